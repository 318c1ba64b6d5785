// kiv-request ssh against real `kiv reqport` daemons on loopback, each
// with a stand-in gate behind it that verifies what arrives with the
// request port's Verifier (the signature made by the real ssh-keygen
// included) and publishes states with WriteState, as kiv gate does. The
// client runs in a mount namespace of its own whose /etc/hosts names the
// hosts: hosta.kiv.test at 127.0.0.1, hostb.kiv.test at 127.0.0.2 and
// hostc.kiv.test at 127.0.0.3, each host's daemon on the same port.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "kiv-request/env.h"
#include "reqport/state.h"
#include "reqport/verifier.h"
#include "sshsig/public_key.h"
#include "support/loopback.h"
#include "support/spawn.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::kivrequest {
namespace {

using namespace std::chrono_literals;
using kiv::testing::SpawnEnd;
using kiv::testing::Spawned;
using kiv::testing::SpawnOptions;
using kiv::testing::TempDir;

// Used as both the uid and the gid the reqport daemons run under, and as the group that owns each
// host's state directory.
constexpr uid_t kNobody = 65534;

// What one stand-in gate does with a verified request: the final state it
// publishes after "pending", or "" to leave it pending.
using Decide = std::function<std::string(const req::Request&)>;

// kiv gate's SSH intake, reduced to what the client sees: it takes each
// spooled envelope, verifies it, publishes "pending" and then its decision.
class StandInGate {
 public:
  // The gate's spool and state paths are the same run-directory subpaths StartHost creates and
  // hands to the daemon, so the gate reads what the daemon spools and the daemon reads what the
  // gate publishes.
  StandInGate(std::string self, std::string runDir, grant::Pin pin, Decide decide,
              std::function<Error()> policy = [] { return Error(); })
      : spool_(runDir + "/ssh-in"), states_(runDir + "/ssh-state"), decide_(std::move(decide)) {
    reqport::VerifyConfig vc;
    vc.Self = std::move(self);
    // Pins returns only the pin captured here by value, so changing the fixture's pin after
    // StartHost has no effect on this gate.
    vc.Pins = [pin]() -> Result<std::vector<grant::Pin>> { return std::vector<grant::Pin>{pin}; };
    // Allow ignores who, what and for how long, and returns whatever policy returns; a default
    // Error() lets the request through, while Error::New(...) makes the verifier refuse with
    // reason "policy".
    vc.Allow = [policy](const std::string&, const std::string&, Duration, policy::Level) {
      return policy();
    };
    // The verifier's start is set a minute before now rather than at this instant.
    vc.Start = Now().Add(-1min);
    vc.Logf = [](std::string_view) {};
    verifier_ = std::make_unique<reqport::Verifier>(vc);
    // The thread starts last, after verifier_ is built, because Loop uses verifier_ from its first
    // pass.
    thread_ = std::thread([this] { Loop(); });
  }
  // The loop reads stop_ only between passes, so the destructor can wait up to one pass: 50 ms of
  // idle sleep, plus 300 ms for each request decided in that pass.
  ~StandInGate() {
    stop_ = true;
    thread_.join();
  }

  // Each accessor returns a copy taken under mu_, so a test reads a stable snapshot while the loop
  // thread may still be appending.
  std::vector<req::Request> verified() {
    std::lock_guard<std::mutex> lock(mu_);
    return verified_;
  }
  std::vector<std::string> refused() {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_;
  }
  std::vector<std::string> withdrawn() {
    std::lock_guard<std::mutex> lock(mu_);
    return withdrawn_;
  }

 private:
  void Loop() {
    while (!stop_) {
      for (const std::string& name : kiv::testing::ListDir(spool_)) {
        // Only names of exactly 30 characters ending in ".req" (a 26-character stem) are taken;
        // any other entry in the spool is ignored and left where it is.
        if (name.size() != 30 || name.substr(26) != ".req") continue;
        const std::string path = spool_ + "/" + name;
        // The file is unlinked before its read result is checked, so an unreadable or oversized
        // envelope is dropped once rather than retried on every pass.
        Result<std::string> data = readRegular(path, 8192);
        ::unlink(path.c_str());
        if (!data.ok()) continue;
        if (reqport::Verifier::IsWithdrawal(*data)) {
          reqport::Verifier::Withdrawal w = verifier_->VerifyWithdraw(*data);
          std::lock_guard<std::mutex> lock(mu_);
          if (!w.ok()) {
            // Refused withdrawals are recorded with a "withdrawal: " prefix, which is how
            // InterruptWithdrawsAndAnotherKeyCannot tells a refused forged withdrawal apart from a
            // refused request.
            refused_.push_back("withdrawal: " + w.refused->reason);
            continue;
          }
          // Every verified withdrawal is recorded here, even one that matches no request and so
          // publishes nothing.
          withdrawn_.push_back(w.id);
          // As kiv gate's queue: only the machine's own pending request.
          for (const req::Request& r : verified_) {
            // A withdrawal declines a request only when its id, machine and fingerprint all match
            // a request this gate verified, so a withdrawal signed by another key under the same
            // machine name changes nothing.
            if (r.ID == w.id && r.Grant->Machine == w.machine && r.Grant->Fingerprint == w.fingerprint) {
              EXPECT_FALSE(reqport::WriteState(states_, w.id, "declined"));
            }
          }
          continue;
        }
        reqport::Verified v = verifier_->Verify(*data);
        if (!v.ok()) {
          std::lock_guard<std::mutex> lock(mu_);
          refused_.push_back(v.refused->reason);
          // Only a kDenied refusal publishes a state ("denied"); any other refusal publishes
          // nothing, and the client's poll for that id then finds no state, as in
          // AHostThatDidNotTakeTheRequestNamesTheLikelyCauses (HTTP 404).
          if (v.refused->kind == reqport::RefusalKind::kDenied) {
            EXPECT_FALSE(reqport::WriteState(states_, v.id, "denied"));
          }
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          verified_.push_back(v.request);
        }
        // "pending" is written before decide_ is consulted, so even a host that approves at once
        // shows pending first.
        EXPECT_FALSE(reqport::WriteState(states_, v.id, "pending"));
        const std::string state = decide_(v.request);
        if (state.empty()) continue;
        // The pause keeps "pending" published for 300 ms before it is replaced by the final state.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(reqport::WriteState(states_, v.id, state));
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string spool_, states_;
  Decide decide_;
  std::unique_ptr<reqport::Verifier> verifier_;
  std::mutex mu_;
  std::vector<req::Request> verified_;
  std::vector<std::string> refused_;
  std::vector<std::string> withdrawn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Splits on '\n' with getline, so a trailing newline adds no empty last element and empty text
// gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Takes its argument by value and returns it sorted, so lines printed by concurrent hosts can be
// compared without depending on their order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Returns lines.size() when the line is absent, which is why tests check presence with
// EXPECT_NE(IndexOf(...), lines.size()).
std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

class SSH : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: mount namespace for the hosts file, daemons as another account";
    if (::access(kSystemSiteFile, F_OK) == 0)
      GTEST_SKIP() << "this machine has a site file at " << kSystemSiteFile;
    ::chmod(dir.path().c_str(), 0755);
    // One port is shared by every host; each daemon binds it on its own loopback address, which is
    // also why all hosts can use the single "ports" line written to the site file.
    port = kiv::testing::FreeLoopbackPort();
    for (const char* d : {"home", "home/.ssh", "xdg", "xdg/kiv"})
      ASSERT_EQ(::mkdir(dir.Path(d).c_str(), 0755), 0) << d;
    // The key goes to the path the client uses when no -key is given;
    // InterruptWithdrawsAndAnotherKeyCannot finds this same path in the client's note.
    key = kiv::testing::MakeEd25519Key(dir, "home/.ssh/id_ed25519");
    Result<sshsig::AuthorizedKeyLine> line = sshsig::ParseAuthorizedKey(key.public_key);
    ASSERT_TRUE(line.ok()) << line.error();
    // "builder" matches the -machine every client call passes and the name written to each host's
    // pinned_keys.
    pin.Machine = "builder";
    pin.Key = line->key;
    pin.Fingerprint = sshsig::Fingerprint(line->key);
    hosts = dir.Write("hosts",
                      "127.0.0.1 localhost\n127.0.0.1 hosta.kiv.test\n127.0.0.2 hostb.kiv.test\n"
                      "127.0.0.3 hostc.kiv.test\n");
    Site("networks 127.0.0.0/8", port);
  }

  void Site(const std::string& networks, int requestPort) {
    std::string text = "domain kiv.test\n" + networks + "\nrelay https://relay.kiv.test\n";
    // With requestPort 0 the "ports" line is left out, and the client then posts to port 8444, as
    // NoPlainHTTPOutsideTheTailnet's expected error shows.
    if (requestPort != 0) text += "ports 8443 " + std::to_string(requestPort) + "\n";
    dir.Write("xdg/kiv/site", text);
  }

  // Starts kiv reqport for host at address:port, as an account of its
  // own, with its spool and state directory and its configuration
  // directory, where this machine is pinned at 127.0.0.1 (the address the
  // client's connections to loopback come from); and a stand-in gate.
  void StartHost(const std::string& host, const std::string& address, Decide decide,
                 std::function<Error()> policy = [] { return Error(); }) {
    const std::string run = dir.Path(host);
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    const std::string etc = run + "/etc";
    ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
    dir.Write(host + "/etc/pinned_keys", "builder 127.0.0.1 ::1 " + key.public_key + "\n", 0644);
    const std::string spool = run + "/ssh-in", states = run + "/ssh-state";
    // The chmod follows mkdir because mkdir's mode is reduced by the umask; only chmod guarantees
    // 0777, so the daemon running as kNobody can write into the spool.
    ASSERT_EQ(::mkdir(spool.c_str(), 0777), 0);
    ::chmod(spool.c_str(), 0777);
    // The daemon's group reads what the gate publishes (files 0640).
    ASSERT_EQ(::mkdir(states.c_str(), 0750), 0);
    // Owned by root with group kNobody and mode 02750: the setgid bit makes the state files the
    // gate writes as root inherit group kNobody, which the daemon reads through.
    ASSERT_EQ(::chown(states.c_str(), 0, kNobody), 0);
    ::chmod(states.c_str(), 02750);
    SpawnOptions opts;
    opts.uid = kNobody;
    opts.gid = kNobody;
    daemons.push_back(std::make_unique<Spawned>(
        KIV_BIN_PATH,
        std::vector<std::string>{"reqport", "-run", run, "-etc", etc, "-host", host, "-reqport",
                                 address + ":" + std::to_string(port), "-kiv-user",
                                 "kiv-no-such-account"},
        opts));
    // The gate is started only after the daemon prints its "forwarding" line, within 10 s; on
    // timeout the daemon's stderr is shown.
    ASSERT_TRUE(daemons.back()->WaitForErr("kiv: reqport: forwarding", 10s))
        << daemons.back()->err();
    // gates is declared after daemons, so the fixture destroys the gates, stopping their threads,
    // before it destroys the daemons.
    gates[host] = std::make_unique<StandInGate>(host, run, pin, std::move(decide), std::move(policy));
  }

  SpawnEnd Client(std::vector<std::string> args) {
    SpawnOptions opts;
    // Only HOME and XDG_CONFIG_HOME are set, which points the client at the test's site file,
    // default key and state directory.
    opts.env = {"HOME=" + dir.Path("home"), "XDG_CONFIG_HOME=" + dir.Path("xdg")};
    opts.binds = {{hosts, "/etc/hosts"}};
    args.insert(args.begin(), "ssh");
    Spawned p(KIV_REQUEST_BIN_PATH, std::move(args), opts);
    SpawnEnd end = p.Wait(90s);
    // end.ran false is read as the client failing to get its own mount namespace for the hosts
    // bind.
    EXPECT_TRUE(end.ran) << "no mount namespace";
    EXPECT_TRUE(end.exited) << end.err;
    // Without -json, every client message goes to stderr and stdout stays empty; the one -json
    // test spawns its client directly instead of through Client.
    EXPECT_EQ(end.out, "");
    return end;
  }

  // The success line every approved host produces, parameterised only by host; it always names
  // principal agent-ci.
  std::string Approved(const std::string& host) {
    return "kiv: approved; ssh agent-ci@" + host +
           ".kiv.test (if refused, retry within 30 s: the grant is being announced)";
  }

  TempDir dir;
  int port = 0;
  kiv::testing::SshKey key;
  grant::Pin pin;
  std::string hosts;
  std::vector<std::unique_ptr<Spawned>> daemons;
  std::map<std::string, std::unique_ptr<StandInGate>> gates;
};

TEST_F(SSH, OneBatchReachesBothHostsAndEachAnswerIsReported) {
  StartHost("hosta", "127.0.0.1", [](const req::Request&) { return "done"; });
  StartHost("hostb", "127.0.0.2", [](const req::Request&) { return "declined"; });
  SpawnEnd end = Client({"-machine", "builder", "hosta,hostb", "agent-ci", "1h", "-reason",
                         "deploy the release", "-wait", "60s"});
  // Exit 2 when a host declined; compare exit 1 when a host could not be reached and 3 when the
  // only problem is a timeout.
  EXPECT_EQ(end.code, 2);

  std::vector<req::Request> a = gates["hosta"]->verified(), b = gates["hostb"]->verified();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // One batch, the same on both hosts, naming both in the order given.
  ASSERT_TRUE(a[0].Grant->Batch.has_value());
  // Batch compares whole, so both hosts received the same batch ID and the same target list.
  EXPECT_EQ(a[0].Grant->Batch, b[0].Grant->Batch);
  const req::Batch& batch = *a[0].Grant->Batch;
  EXPECT_TRUE(ValidID(batch.ID));
  EXPECT_EQ(batch.Targets, (std::vector<std::string>{"hosta", "hostb"}));
  for (const req::Request& r : {a[0], b[0]}) {
    // Signed by this machine's key (the verifier checked the SSHSIG).
    EXPECT_EQ(r.Requester, "builder");
    EXPECT_EQ(r.Grant->Fingerprint, pin.Fingerprint);
    EXPECT_EQ(r.Grant->Principal, "agent-ci");
    EXPECT_EQ(r.Grant->Duration, Duration(1h));
    EXPECT_EQ(r.Grant->Reason, "deploy the release");
    EXPECT_FALSE(r.Grant->Root);
  }
  // The batch is shared but each host's request has its own ID, and each gets its own pending line
  // with its own code.
  EXPECT_NE(a[0].ID, b[0].ID);

  const std::vector<std::string> lines = Lines(end.err);
  const std::string pendingA = "kiv: request " + a[0].ID + " pending on hosta, code " + a[0].Code;
  const std::string pendingB = "kiv: request " + b[0].ID + " pending on hostb, code " + b[0].Code;
  const std::string batchLine =
      "kiv: batch " + batch.ID + ": approve all 2 hosts at once in the kiv approval app";
  const std::string summary = "kiv: 1 of 2 hosts approved, 1 refused or failed";
  // Sorted on both sides because the two hosts answer concurrently; only the relative order of
  // batch line, pending lines and summary is fixed, and that is checked below.
  EXPECT_EQ(Sorted(lines), Sorted({pendingA, pendingB, batchLine, Approved("hosta"),
                                   "kiv: hostb: declined in the kiv app", summary}))
      << end.err;
  // The batch line once both took it; the summary last.
  EXPECT_GT(IndexOf(lines, batchLine), IndexOf(lines, pendingA));
  EXPECT_GT(IndexOf(lines, batchLine), IndexOf(lines, pendingB));
  EXPECT_EQ(lines.back(), summary);
}

TEST_F(SSH, AHostThatIsDownGivesItsErrorBesideTheOthersAnswer) {
  StartHost("hosta", "127.0.0.1", [](const req::Request&) { return "done"; });
  // hostb.kiv.test resolves, but nothing listens there.
  SpawnEnd end = Client({"-machine", "builder", "-root", "-reason", "patch", "hosta,hostb",
                         "agent-ci", "30m", "-wait", "60s"});
  // Exit 1, not 2: hostb's failure is a refused connection rather than a decline.
  EXPECT_EQ(end.code, 1);
  std::vector<req::Request> a = gates["hosta"]->verified();
  ASSERT_EQ(a.size(), 1u);
  // -root reaches the signed grant, and the approval adds the sudo-recording line for hosta.
  EXPECT_TRUE(a[0].Grant->Root);
  const std::string batchID = a[0].Grant->Batch->ID;
  const std::vector<std::string> lines = Lines(end.err);
  EXPECT_EQ(Sorted(lines),
            Sorted({"kiv: request " + a[0].ID + " pending on hosta, code " + a[0].Code,
                    "kiv-request: hostb: POST http://hostb.kiv.test:" + std::to_string(port) +
                        "/request: dial tcp 127.0.0.2:" + std::to_string(port) +
                        ": connection refused",
                    "kiv: batch " + batchID +
                        ": hosta took the request, hostb did not (why: below); approve hosta in "
                        "the kiv approval app",
                    Approved("hosta"),
                    "kiv: hosta: root through sudo for the same window; every sudo session is "
                    "recorded on the log server",
                    "kiv: 1 of 2 hosts approved, 1 refused or failed"}))
      << end.err;
  EXPECT_EQ(lines.back(), "kiv: 1 of 2 hosts approved, 1 refused or failed");
}

TEST_F(SSH, OneTargetApprovedWithTheDefaultKeyAndTheSitesPort) {
  StartHost("hosta", "127.0.0.1", [](const req::Request&) { return "done"; });
  SpawnEnd end = Client({"-machine", "builder", "-command", "/usr/bin/systemctl restart nginx",
                         "-reason", "reload", "hosta", "agent-web", "2h"});
  // A single target gets no batch, no batch line and no summary, and with no -wait the client
  // still waits long enough for the 300 ms answer.
  EXPECT_EQ(end.code, 0);
  std::vector<req::Request> a = gates["hosta"]->verified();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_FALSE(a[0].Grant->Batch.has_value());
  // The -command string arrives split on spaces into an argument vector.
  EXPECT_EQ(a[0].Grant->Command,
            (std::vector<std::string>{"/usr/bin/systemctl", "restart", "nginx"}));
  // No batch line and no summary.
  EXPECT_EQ(end.err, "kiv: request " + a[0].ID + " pending on hosta, code " + a[0].Code +
                         "\nkiv: approve in the kiv approval app\n"
                         "kiv: approved; ssh agent-web@hosta.kiv.test (if refused, retry within "
                         "30 s: the grant is being announced)\n");
}

TEST_F(SSH, DeniedForFullRoot) {
  StartHost(
      "hosta", "127.0.0.1", [](const req::Request&) { return "done"; },
      [] { return Error::New("not allowed"); });
  SpawnEnd end = Client({"-machine", "builder", "-root", "-reason", "r", "hosta", "agent-ci",
                         "90m"});
  EXPECT_EQ(end.code, 2);
  // The verifier's refusal reason for a policy failure is exactly "policy", and its kDenied kind
  // makes the gate publish "denied".
  EXPECT_EQ(gates["hosta"]->refused(), std::vector<std::string>{"policy"});
  const std::vector<std::string> lines = Lines(end.err);
  ASSERT_EQ(lines.size(), 3u) << end.err;
  // 90m is printed as 1h30m0s, and the full-root hint appears because -root was asked.
  EXPECT_EQ(lines[2],
            "kiv: denied by hosta: it does not allow agent-ci from builder for 1h30m0s with full "
            "root (its rule needs \"root: true\" for this machine, and some hosts offer no full "
            "root: Macs, and hosts that hide secrets; ask for one command with -command)");
}

TEST_F(SSH, ThreeHostsApprovedDeniedAndNotAnsweredInTime) {
  // hosta's decide would leave it pending, but its policy refuses first, so the client sees a
  // denial (worded without the full-root hint, as no -root is passed) instead of a timeout.
  StartHost(
      "hosta", "127.0.0.1", [](const req::Request&) { return ""; },
      [] { return Error::New("not allowed"); });
  StartHost("hostb", "127.0.0.2", [](const req::Request&) { return ""; });
  StartHost("hostc", "127.0.0.3", [](const req::Request&) { return "done"; });
  SpawnEnd end = Client({"-machine", "builder", "-reason", "r", "-wait", "4s",
                         "hosta,hostb,hostc", "agent-ci", "1h"});
  // Exit 2 because of hosta's denial, even though hostb timed out and hostc approved.
  EXPECT_EQ(end.code, 2);
  std::vector<req::Request> b = gates["hostb"]->verified(), c = gates["hostc"]->verified();
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  // hostb's batch lists all three targets, hosta included, although hosta refused.
  EXPECT_EQ(b[0].Grant->Batch->Targets, (std::vector<std::string>{"hosta", "hostb", "hostc"}));
  const std::vector<std::string> lines = Lines(end.err);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line :
       {std::string("kiv: denied by hosta's policy: it does not allow agent-ci from builder for "
                    "1h0m0s"),
        std::string("kiv: hostb: timed out waiting for approval"), Approved("hostc"),
        "kiv: batch " + c[0].Grant->Batch->ID +
            ": approve all 3 hosts at once in the kiv approval app"})
    EXPECT_NE(IndexOf(lines, line), lines.size()) << line << "\n" << end.err;
  EXPECT_EQ(lines.back(),
            "kiv: 1 of 3 hosts approved, 1 did not answer in time, 1 refused or failed");
}

// A request still pending when the wait ends is withdrawn, signed with the
// same key, and the host's "declined" confirms it.
TEST_F(SSH, PendingUntilTheWaitEndsIsWithdrawn) {
  StartHost("hosta", "127.0.0.1", [](const req::Request&) { return ""; });
  SpawnEnd end = Client({"-machine", "builder", "-reason", "r", "-wait", "3s", "hosta",
                         "agent-ci", "1h"});
  // Exit 3 when a pending request is withdrawn after the wait ends.
  EXPECT_EQ(end.code, 3);
  std::vector<req::Request> a = gates["hosta"]->verified();
  ASSERT_EQ(a.size(), 1u);
  const std::vector<std::string> lines = Lines(end.err);
  ASSERT_GE(lines.size(), 2u) << end.err;
  EXPECT_EQ(lines[lines.size() - 2], "kiv: timed out waiting for approval");
  EXPECT_EQ(lines.back(), "kiv: request " + a[0].ID + " withdrawn");
  // The gate verified the withdrawal with the same pinned key and published "declined", which is
  // the confirmation the client reports.
  EXPECT_EQ(gates["hosta"]->withdrawn(), std::vector<std::string>{a[0].ID});
}

// Ctrl-C withdraws the pending requests of a batch and says so; wait ID
// then finds them no longer pending; withdraw ID signed with another key
// in this machine's name is refused by the host.
TEST_F(SSH, InterruptWithdrawsAndAnotherKeyCannot) {
  StartHost("hosta", "127.0.0.1", [](const req::Request&) { return ""; });
  StartHost("hostb", "127.0.0.2", [](const req::Request&) { return ""; });
  SpawnOptions opts;
  opts.env = {"HOME=" + dir.Path("home"), "XDG_CONFIG_HOME=" + dir.Path("xdg")};
  opts.binds = {{hosts, "/etc/hosts"}};
  Spawned p(KIV_REQUEST_BIN_PATH,
            {"ssh", "-machine", "builder", "-reason", "r", "hosta,hostb", "agent-ci", "1h", "-json"},
            opts);
  // The batch line appears once both hosts took the request; the sleep below then waits for their
  // "pending" states.
  ASSERT_TRUE(p.WaitForErr("kiv: batch ", 30s)) << p.err();
  std::this_thread::sleep_for(1500ms);  // both gates have published "pending"
  p.Signal(SIGINT);
  SpawnEnd end = p.Wait(60s);
  // 130 is the exit status after SIGINT, also repeated in the JSON record's "status".
  EXPECT_EQ(end.code, 130) << end.err;
  std::vector<req::Request> a = gates["hosta"]->verified(), b = gates["hostb"]->verified();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  const std::vector<std::string> lines = Lines(end.err);
  for (const std::string& line :
       {std::string("kiv: interrupted: withdrawing the request on 2 hosts"),
        "kiv: hosta: request " + a[0].ID + " withdrawn", "kiv: hostb: request " + b[0].ID + " withdrawn"})
    EXPECT_NE(IndexOf(lines, line), lines.size()) << line << "\n" << end.err;
  const std::string batch = a[0].Grant->Batch->ID;
  // rfind(prefix, 0) == 0 checks that stdout begins with the JSON record for the batch's
  // interrupted result.
  EXPECT_EQ(end.out.rfind("{\"v\":1,\"kind\":\"ssh\",\"id\":\"" + batch + "\",\"result\":\"interrupted\"", 0),
            0u)
      << end.out;
  EXPECT_NE(end.out.find("\"withdrawn\":true,\"status\":130}"), std::string::npos) << end.out;

  // Nothing is pending any more.
  auto run = [&](std::vector<std::string> args) {
    Spawned q(KIV_REQUEST_BIN_PATH, std::move(args), opts);
    return q.Wait(60s);
  };
  SpawnEnd listed = run({"list", "-json"});
  // After the interrupt both requests are declined, so list -json prints an empty array.
  EXPECT_EQ(listed.out, "[]\n") << listed.err;
  SpawnEnd late = run({"withdraw", batch});
  // Withdrawing a batch whose requests are already declined exits 2 and says no longer pending
  // (declined).
  EXPECT_EQ(late.code, 2) << late.err;
  EXPECT_NE(late.err.find("kiv: hosta: request " + a[0].ID + " is no longer pending (declined)"),
            std::string::npos)
      << late.err;

  // A new request, and a withdrawal signed by another key claiming to be
  // builder: the host refuses it and the request stays pending.
  std::this_thread::sleep_for(10s);  // the request port's post limit
  // This request is killed while pending so its note remains on disk for the forged withdrawal
  // below.
  Spawned second(KIV_REQUEST_BIN_PATH,
                 {"ssh", "-machine", "builder", "-reason", "r", "hosta", "agent-ci", "1h"}, opts);
  ASSERT_TRUE(second.WaitForErr("kiv: approve in the kiv approval app", 30s)) << second.err();
  std::this_thread::sleep_for(1s);  // its note written
  second.Signal(SIGKILL);
  second.Wait(10s);
  std::vector<req::Request> a2 = gates["hosta"]->verified();
  ASSERT_EQ(a2.size(), 2u);
  // The client keeps a note per request under ~/.local/state/kiv-request, and the note records the
  // key path used to sign.
  const std::string note = dir.Path("home/.local/state/kiv-request/" + a2[1].ID + ".json");
  Result<std::string> text = readSmall(note, 65536);
  ASSERT_TRUE(text.ok()) << text.error();
  kiv::testing::SshKey other = kiv::testing::MakeEd25519Key(dir, "home/.ssh/other");
  std::string changed = *text;
  const std::string own = dir.Path("home/.ssh/id_ed25519");
  ASSERT_NE(changed.find(own), std::string::npos);
  // Rewriting that path makes the next withdraw sign with the other key while still claiming
  // machine builder.
  changed.replace(changed.find(own), own.size(), dir.Path("home/.ssh/other"));
  dir.Write("home/.local/state/kiv-request/" + a2[1].ID + ".json", changed, 0644);
  SpawnEnd forged = run({"withdraw", a2[1].ID});
  // Exit 1 with "filed, but not confirmed": the host took the withdrawal but published no state
  // for it.
  EXPECT_EQ(forged.code, 1) << forged.err;
  EXPECT_EQ(forged.err, "kiv: the withdrawal of " + a2[1].ID +
                            " is filed, but the host has not confirmed it yet\n");
  const std::vector<std::string> refused = gates["hosta"]->refused();
  EXPECT_NE(std::find(refused.begin(), refused.end(), "withdrawal: bad signature"), refused.end());
  SpawnEnd still = run({"list"});
  // The request is still listed, so the forged withdrawal left it pending.
  EXPECT_NE(still.out.find(a2[1].ID), std::string::npos) << still.out << still.err;
}

// A host that took the post but whose gate dropped it (here: no machine
// of that name pinned) is named with the likely causes.
TEST_F(SSH, AHostThatDidNotTakeTheRequestNamesTheLikelyCauses) {
  // Changed before StartHost, so the daemon's pinned_keys still names builder while the gate's
  // verifier knows only "another"; the daemon accepts the post, and the gate refuses it without
  // publishing a state.
  pin.Machine = "another";
  StartHost("hosta", "127.0.0.1", [](const req::Request&) { return "done"; });
  SpawnEnd end = Client({"-machine", "builder", "-reason", "r", "hosta", "agent-ci", "1h"});
  EXPECT_EQ(end.code, 1);
  const std::vector<std::string> lines = Lines(end.err);
  ASSERT_GE(lines.size(), 2u) << end.err;
  EXPECT_EQ(lines[lines.size() - 2],
            "kiv-request: polling failed: HTTP 404 (request unknown to the server?)");
  EXPECT_EQ(lines.back(),
            "kiv: hosta did not take the request; likely causes: no machine \"builder\" is pinned "
            "there, its pin is another key than this machine's, or the clocks of the two differ by "
            "more than 2 minutes");
}

// The client's own refusals before anything is sent, and a 429 that says
// when to try again.
TEST_F(SSH, OversizeRequestAndRateLimit) {
  StartHost("hosta", "127.0.0.1", [](const req::Request&) { return "done"; });
  std::string command = "/usr/bin/true";
  // 13 characters plus 16 times 151 gives a 2429-character command, over the 2048-byte limit
  // before signing overhead is even counted.
  for (int i = 0; i < 16; ++i) command += " " + std::string(150, 'a');
  SpawnEnd big = Client({"-machine", "builder", "-reason", "r", "-command", command, "hosta",
                         "agent-ci", "1h"});
  EXPECT_EQ(big.code, 1);
  EXPECT_EQ(big.err.rfind("kiv-request: the signed request would be ", 0), 0u) << big.err;
  EXPECT_NE(big.err.find(" bytes, over the request port's limit of 2048 bytes: shorten -reason or "
                         "-command\n"),
            std::string::npos)
      << big.err;
  // The oversize request was refused by the client itself, so nothing reached the gate.
  EXPECT_TRUE(gates["hosta"]->verified().empty());

  SpawnEnd first = Client({"-machine", "builder", "-reason", "r", "hosta", "agent-ci", "1h"});
  EXPECT_EQ(first.code, 0) << first.err;
  // The same request straight after a successful one hits the request port's post limit and is
  // told the retry delay in seconds.
  SpawnEnd second = Client({"-machine", "builder", "-reason", "r", "hosta", "agent-ci", "1h"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err,
            "kiv-request: request refused by hosta: HTTP 429 (rate limited); try again in 10 "
            "seconds\n");
}

TEST_F(SSH, NoPlainHTTPOutsideTheTailnet) {
  // The site's networks leave out loopback, and it names no request port.
  Site("networks 100.64.0.0/10 fd7a:115c:a1e0::/48", 0);
  SpawnEnd end = Client({"-machine", "builder", "-reason", "r", "hosta", "agent-ci", "1h"});
  EXPECT_EQ(end.code, 1);
  EXPECT_EQ(end.err,
            "kiv-request: POST http://hosta.kiv.test:8444/request: hosta.kiv.test has no tailnet "
            "address; refusing plain HTTP outside the tailnet\n");
}

TEST_F(SSH, AKeyThatCannotSign) {
  const std::string bad = dir.Write("not-a-key", "garbage\n", 0600);
  SpawnEnd end = Client({"-key", bad, "-machine", "builder", "-reason", "r", "hosta", "agent-ci",
                         "1h"});
  EXPECT_EQ(end.code, 1);
  // The client signs by running ssh-keygen, whose exit status 255 is passed through in the
  // message.
  EXPECT_EQ(end.err, "kiv-request: ssh-keygen sign failed (is " + bad +
                         " a readable, unencrypted private key?): exit status 255\n");
}

}  // namespace
}  // namespace kiv::kivrequest
