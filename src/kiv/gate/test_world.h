// For the gate's tests: a host's directories in a temporary tree laid out
// like the real one (usr/local/etc/kiv, var/db/kiv-gate, var/db/kiv-expire,
// var/run/kiv), its configuration, the owner's approval key, pinned agent
// machines with real Ed25519 keys, a policy, and the gate itself running
// with its real unix-socket server, reached by an app client the way kiv
// serve forwards the app.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "approval/approval.h"
#include "base/encoding.h"
#include "base/json.h"
#include "kiv/core/config.h"
#include "kiv/core/shutdown.h"
#include "kiv/gate/gate.h"
#include "net/client.h"
#include "reqport/client/protocol.h"
#include "reqport/test_fixture.h"
#include "support/fake_clock.h"
#include "support/owner.h"
#include "support/temp_dir.h"

namespace kiv::gate::testing {

using namespace std::chrono_literals;
using kiv::testing::TempDir;

inline constexpr char kHost[] = "web1";
// The request-port account and group the tests' lookups know.
inline constexpr char kReqport[] = "kiv-test-reqport";
// The app's address as kiv serve forwards it (not an address of this host
// for the tests' local test).
inline constexpr char kApp[] = "100.64.0.9";

// The policy of the tests: builder may log in as agent-ci for 8 hours with
// root, laptop as agent-dev for 2 hours without sudo; a machine named like
// this host would be allowed too (as agent-web), if the gate let it.
inline constexpr char kPolicy[] = R"(ssh:
  - machine: builder
    principals: [agent-ci]
    max_duration: 8h
    sudo: root
  - machine: laptop
    principals: [agent-dev]
    max_duration: 2h
  - machine: web1
    principals: [agent-web]
    max_duration: 8h
)";

// The agent account each machine of the tests asks for.
inline std::string PrincipalOf(const std::string& machine) {
  if (machine == "laptop") return "agent-dev";
  if (machine == kHost) return "agent-web";
  return "agent-ci";
}

struct Rung {
  std::string type, id, batch;
  bool operator==(const Rung&) const = default;
};

class World {
 public:
  World() {
    for (const char* d : {"usr", "usr/local", "usr/local/etc", "usr/local/etc/kiv", "var",
                          "var/db", "var/db/kiv-gate", "var/db/kiv-expire", "var/run",
                          "var/run/kiv", "var/run/kiv/gate", "var/run/kiv/ssh-in",
                          "var/run/kiv/ssh-state"})
      EXPECT_EQ(::mkdir(tmp.Path(d).c_str(), 0755), 0) << d;
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(tmp.Path("var/run/kiv/ssh-in").c_str(), 01770);
    ::chmod(tmp.Path("var/run/kiv/ssh-state").c_str(), 02750);

    c = core::config::Defaults();
    c.host = kHost;
    c.etc = tmp.Path("usr/local/etc/kiv");
    c.run = tmp.Path("var/run/kiv");
    c.state = tmp.Path("var/db/kiv");
    c.gateState = tmp.Path("var/db/kiv-gate");
    c.expireState = tmp.Path("var/db/kiv-expire");
    c.reqportUser = kReqport;
    c.reqportGroup = kReqport;
    c.pushURL = "http://127.0.0.1:9";
    c.ownerUID = ::geteuid();

    WriteApprovers({&owner});
    tmp.Write("usr/local/etc/kiv/pinned_keys",
              PinLine(builder) + PinLine(laptop) + PinLine(self), 0644);
    WritePolicy(kPolicy);
  }

  static std::string PinLine(const reqport::testing::Machine& m) {
    return m.pin.Machine + " 100.64.0.7 fd7a:115c::7 " + m.key.public_key + "\n";
  }
  void WriteApprovers(const std::vector<const kiv::testing::ApprovalKey*>& keys) {
    ::unlink(c.approvers().c_str());
    tmp.Write("usr/local/etc/kiv/approvers.json",
              json::EncodeIndent(kiv::testing::ApproversFor(kHost, keys)), 0644);
  }
  void WritePolicy(std::string_view yaml) {
    ::unlink(c.policy().c_str());
    tmp.Write("usr/local/etc/kiv/policy", yaml, 0644);
  }

  // The user and group database of the tests: the request-port account is
  // whoever runs the test, its group the test's group.
  static Accounts TestAccounts() {
    Accounts a;
    a.groupID = [](const std::string& name) -> std::optional<gid_t> {
      if (name == kReqport) return ::getegid();
      return std::nullopt;
    };
    a.userID = [](const std::string& name) -> std::optional<uid_t> {
      if (name == kReqport) return ::geteuid();
      return std::nullopt;
    };
    return a;
  }

  // The gate's options: the test's clock, accounts and doorbell; the gate
  // counts as another account than the one that writes the spool files;
  // 10.9.9.9 and loopback are this host's addresses.
  Options Opts() {
    Options o;
    o.clock = clock.Fn();
    o.accounts = TestAccounts();
    o.selfUID = ::geteuid() + 1;
    o.bell = [this](const std::string& type, const std::string& id, const std::string& batch) {
      std::lock_guard<std::mutex> lock(mu);
      rung.push_back({type, id, batch});
    };
    o.local = [](const netaddr::Addr& a) {
      return a.String() == "10.9.9.9" || (a.Is4() && a.As4()[0] == 127) || a.String() == "::1";
    };
    o.expireEvery = 50ms;
    return o;
  }

  std::vector<Rung> Rang() {
    std::lock_guard<std::mutex> lock(mu);
    return rung;
  }

  // A valid body from machine for this host, stamped now, asking for the
  // machine's agent account for an hour.
  reqport::signedBody Body(const std::string& machine = "builder") const {
    reqport::signedBody b = reqport::testing::Body(clock.Now(), machine);
    b.principal = PrincipalOf(machine);
    return b;
  }
  // The envelope of b signed with m's key by ssh-keygen, as kiv reqport
  // spools it; returns the request id.
  std::string Spool(const reqport::signedBody& b, const reqport::testing::Machine& m,
                    std::string_view ns = "kiv-ssh") {
    return SpoolBytes(b.id, reqport::testing::SignedEnvelope(tmp, m.key, b, ns));
  }
  // Written whole beside the spool and renamed into it, so that a gate
  // watching the spool never reads it half-written (kiv reqport renames its
  // own temporary file the same way), nor takes the test's file, on a
  // clock set ahead, for one left half-written long ago.
  std::string SpoolBytes(const std::string& id, std::string_view envelope) {
    const std::string part = tmp.Write("spooling-" + id, envelope, 0644);
    EXPECT_EQ(::rename(part.c_str(), tmp.Path("var/run/kiv/ssh-in/" + id + ".req").c_str()), 0) << part;
    return id;
  }

  // The content of the request's state file; empty when there is none.
  std::string State(const std::string& id) const {
    std::string path = c.sshStateDir() + "/" + id;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "";
    return kiv::testing::ReadFile(path);
  }
  bool WaitState(const std::string& id, const std::string& state, Duration timeout = 10s) const {
    for (auto end = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
      if (State(id) == state + "\n") return true;
    return false;
  }

  // The owner's batch approving request id of machine m as asked: this
  // host's entry, and the batch id and hosts of the request (its own id and
  // this host without a batch).
  approval::BatchStatement BatchFor(const reqport::signedBody& b,
                                    const reqport::testing::Machine& m, Time issued,
                                    Duration window) const {
    std::vector<approval::BatchGrant> grants;
    std::vector<std::string> hosts = b.batch ? b.batch->Targets : std::vector<std::string>{kHost};
    for (const std::string& h : hosts) {
      approval::BatchGrant g = kiv::testing::NewBatchGrant(h);
      if (h == kHost) {
        g.machine = m.pin.Machine;
        g.fingerprint = m.pin.Fingerprint;
        g.principal = b.principal;
        g.requestID = b.id;
        g.root = b.root;
        g.command = b.command;
      }
      grants.push_back(g);
    }
    approval::BatchStatement s = kiv::testing::NewBatch(issued, window, grants);
    s.batch = b.batch ? b.batch->ID : b.id;
    return s;
  }
  std::string BatchBody(const approval::BatchStatement& s) const {
    return json::EncodeCompact(kiv::testing::SignBatch(owner, s));
  }

  TempDir tmp;
  kiv::testing::FakeClock clock{Now().Truncate(std::chrono::seconds(1))};
  kiv::testing::ApprovalKey owner = kiv::testing::MakeApprovalKey();
  reqport::testing::Machine builder{tmp, "builder"};
  reqport::testing::Machine laptop{tmp, "laptop"};
  reqport::testing::Machine self{tmp, kHost};
  core::config c;

 private:
  std::mutex mu;
  std::vector<Rung> rung;
};

// One exchange with the gate's socket at c.gateSocket(), as kiv serve
// forwards the app; client is the X-Kiv-Client header (none when empty).
inline net::ClientResponse AppCall(const core::config& c, const std::string& method,
                                   const std::string& path, std::string body = "",
                                   const std::string& client = kApp) {
  net::ClientOptions opts;
  opts.timeout = 10s;
  net::Transport t;
  t.dial = net::DialUnix(c.gateSocket());
  opts.transport = t;
  net::ClientRequest req;
  req.method = method;
  req.url = "http://kiv-gate" + path;
  if (!client.empty()) req.headers.Set("X-Kiv-Client", client);
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  Result<net::ClientResponse> res = net::Client(opts).Do(req);
  EXPECT_TRUE(res.ok()) << method << " " << path << ": " << res.error();
  return res.ok() ? *res : net::ClientResponse{};
}

// Whether a log holds the line.
inline bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The gate of a World, serving on its thread until the test ends.
class RunningGate {
 public:
  explicit RunningGate(World& w) : RunningGate(w, w.Opts()) {}
  RunningGate(World& w, Options o) : w_(w) {
    o.started = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      started_ = true;
      cv_.notify_all();
    };
    thread_ = std::thread([this, o] {
      Error err = Serve(w_.c, stop_, o);
      std::lock_guard<std::mutex> lock(mu_);
      result_ = err;
      done_ = true;
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return started_ || done_; });
    EXPECT_TRUE(started_) << "the gate did not start: " << result_;
  }
  ~RunningGate() { Stop(); }

  // Stops the gate and returns what Serve returned.
  Error Stop() {
    stop_.Stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return result_;
  }

  // One exchange with the gate's socket (AppCall).
  net::ClientResponse Call(const std::string& method, const std::string& path,
                           std::string body = "", const std::string& client = kApp) const {
    return AppCall(w_.c, method, path, std::move(body), client);
  }
  net::ClientResponse Get(const std::string& path) const { return Call("GET", path); }
  net::ClientResponse Post(const std::string& path, std::string body) const {
    return Call("POST", path, std::move(body));
  }

 private:
  World& w_;
  core::Shutdown stop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool done_ = false;
  Error result_;
};

// {"error":"<text>"} and a line feed.
inline std::string Refusal(std::string_view text) {
  return json::EncodeCompact(std::map<std::string, std::string>{{"error", std::string(text)}}) +
         "\n";
}

}  // namespace kiv::gate::testing
