// The fixture of serve's tests: a host in a temporary directory (runtime,
// state and configuration directories, keys, a signed bundle), the real
// daemon with its HTTPS server on loopback, and the approval app's side:
// an HTTPS client whose address the daemon's local test treats as another
// machine (127.0.0.2; 127.0.0.1 stays this host), the envelope checked by
// the real ssh-keygen, and the halves sealed by an encryptor of the test's
// own, written on OpenSSL.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts.h"
#include "base/duration.h"
#include "base/encoding.h"
#include "base/secret.h"
#include "kiv/core/config.h"
#include "kiv/core/shutdown.h"
#include "kiv/serve/serve.h"
#include "net/client.h"
#include "net/server.h"
#include "support/fake_clock.h"
#include "support/logs.h"
#include "support/owner.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::serve::testing {

using namespace std::chrono_literals;
using kiv::testing::TempDir;

// Accounts from tables, changeable while the daemon runs.
using FakeAccounts = accounts::Table;

// One credential of the test's bundle, with the app's half of it.
struct Cred {
  std::string name;
  std::uint32_t version = 1;
  std::string value;
  bool hidden = false;
  Bytes appHalf;  // 32 bytes
};

// A run of the release timers: what the daemon asked for.
struct Timer {
  Duration after;
  std::function<void()> run;
};

// What the app saw in a release request after checking its signature.
struct SeenRequest {
  std::string envelope;  // the GET answer's body
  std::string body;      // the signed JSON
  std::string sig;       // the armored signature
  bool verified = false; // ssh-keygen -Y verify said so
  std::string verifyOutput;
  std::string kind, host, id, code, requester, reason, ttl, sudo;
  std::vector<std::string> hidden;
  std::vector<std::pair<std::string, std::uint32_t>> credentials;
  Bytes recipient;
};

// A gate double: an HTTP server on the gate's unix socket that records
// what reaches it and answers 418, or what the test sets.
class GateDouble {
 public:
  explicit GateDouble(const std::string& socket) : path_(socket) {
    server_.Handle("", "/{rest...}", [this](const net::Request& req, net::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
      res = net::Response::JSON(status_, body_);
      res.headers.Set("X-Gate", "yes");
    });
    {
      Error err = server_.ListenUnix(socket);
      EXPECT_FALSE(err) << err;
    }
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~GateDouble() { Close(); }
  void Close() {
    if (!thread_.joinable()) return;
    server_.Close();
    thread_.join();
    ::unlink(path_.c_str());
  }
  std::vector<net::Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Every answer from now on.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

 private:
  std::string path_;
  net::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<net::Request> seen_;
  int status_ = 418;
  std::string body_ = "{\"gate\":true}\n";
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The daemon: Serve on its own thread; Start waits for its server.
  void Start();
  // Serve until it returns by itself (a start failure): its error.
  Error StartFails();
  void Stop();

  // The host's files.
  void InstallBundle(const std::vector<Cred>& creds, const std::string& lastmodified = "2026-11-06T15:30:27Z");
  void InstallPolicy(const std::string& yaml);
  void InstallApprovers();

  // The default credentials: DB_USER and DB_PASS, and API_TOKEN hidden.
  std::vector<Cred> DefaultCreds();

  // Request bodies.
  static std::string RenderBody(const std::string& id, const std::string& tmpl,
                                const std::string& ttl = "10m", const std::string& code = "ABCDE");
  static std::string SudoSecretsBody(const std::string& id, const std::string& sudoID,
                                     const std::vector<std::string>& names,
                                     const std::string& ttl = "1h");
  // Drops a request file into the spool as the writer does (.tmp, then
  // renamed to .req); returns the .req path.
  std::string Spool(const std::string& name, const std::string& body);

  // The output file of a request, and its refusal note.
  std::string Out(const std::string& id) const { return c.outDir("alice") + "/" + id; }
  std::string Err(const std::string& id) const { return Out(id) + ".err"; }
  static bool Exists(const std::string& path);
  static Time MTime(const std::string& path);

  // Polls until f holds; false at the timeout.
  static bool WaitFor(const std::function<bool()>& f, Duration timeout = 10s);
  // Waits until the request is pending in the queue.
  bool WaitPending(const std::string& id, Duration timeout = 10s);

  // The app's HTTPS exchanges with the daemon, from the given local
  // address (127.0.0.2: another machine; 127.0.0.1: this host).
  net::ClientResponse Do(const std::string& method, const std::string& path,
                         const std::string& body = "", const std::string& from = "127.0.0.2",
                         net::Headers headers = {});
  net::ClientResponse Get(const std::string& path, const std::string& from = "127.0.0.2") {
    return Do("GET", path, "", from);
  }
  net::ClientResponse Post(const std::string& path, const std::string& body,
                           const std::string& from = "127.0.0.2") {
    return Do("POST", path, body, from);
  }

  // One request written as it is over TLS from the given address; the
  // answer as read until the daemon closes the connection.
  std::string RawTLS(const std::string& request, const std::string& from = "127.0.0.2");

  // The app: fetch the release request and check its signature against
  // the release key with ssh-keygen.
  SeenRequest Fetch(const std::string& id);
  // The app: the release body for a fetched request, the halves of the
  // listed credentials sealed to its recipient. wrongHalf spoils one half.
  std::string ReleaseBody(const SeenRequest& seen, bool wrongHalf = false);

  // The release key's public half as an authorized-keys entry.
  std::string ReleasePublicKey() const;

  // The timers the daemon set so far.
  std::vector<Timer> Timers();
  std::vector<std::string> Rings();

  TempDir tmp;
  core::config c;
  kiv::testing::FakeClock clock{Time::Unix(Now().UnixSec())};
  std::shared_ptr<FakeAccounts> accts = std::make_shared<FakeAccounts>();
  std::uint32_t uid = 0;  // the test's own uid: alice's requests
  std::uint32_t gid = 0;  // alice's primary group
  std::uint32_t selfUID = 4242424;  // the daemon's uid as it sees itself
  kiv::testing::SshKey admin;
  kiv::testing::ApprovalKey approver;
  std::vector<Cred> creds;
  LocalTest local;  // 127.0.0.1 only, unless a test sets another
  Options opts;     // filled by SetUp; tests may change it before Start
  Daemon* d = nullptr;

 private:
  std::thread thread_;
  core::Shutdown* stop_ = nullptr;
  std::unique_ptr<core::Shutdown> stopOwned_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, ended_ = false;
  Error served_;
  std::vector<Timer> timers_;
  std::vector<std::string> rings_;
  Bytes releaseSeed_;
};

// The app's encryptor on OpenSSL alone: X25519 with a fresh key, HKDF-SHA256
// (salt ephemeral || recipient, info "kiv-release v1"), ChaCha20-Poly1305
// with associated data "kiv-release v1" || id. Returns the release JSON.
std::string SealForRelease(const Bytes& recipient, const std::string& id,
                           const std::string& plaintext);

// Standard base64 with padding, on OpenSSL.
std::string B64(const Bytes& b);
Bytes UnB64(const std::string& s);

}  // namespace kiv::serve::testing
