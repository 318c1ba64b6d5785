// kiv enroll as the operator runs it, in a host of the test's own (its
// accounts kiv and kiv-gate, kiv's directories, the built kiv at its fixed
// path, a stand-in systemctl that records its arguments), answered by an
// app on another machine (a second network namespace). The codes are
// computed here from their definitions, not through the library.
#include "kiv/admin/enroll.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <sstream>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "appwire/appwire.h"
#include "base/hostname.h"
#include "base/json.h"
#include "base/text.h"
#include "kiv/install/test_parts.h"
#include "net/client.h"
#include "support/loopback.h"
#include "support/namespace_host.h"
#include "support/other_machine.h"
#include "support/program.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::admin {
namespace {

using namespace std::chrono_literals;
using testing::NamespaceHost;
using testing::Outcome;
using testing::TempDir;
namespace parts = kiv::install::testing;

// Crockford's base32 of SHA-256(text), the first n characters in groups
// of four joined by "-".
std::string Code(const std::string& text, std::size_t n) {
  // SHA-256 yields 32 bytes, 256 bits, enough for 51 five-bit characters; the last bit is never
  // emitted, and only the first n characters are used.
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  static const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string b32;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char byte : md) {
    // Characters come from the top of the unread bits; bits shifted out of the unsigned value were
    // already emitted, and at most 12 unread bits exist at once.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      // The mask keeps five bits, an index from 0 to 31 into the 32-character alphabet.
      b32 += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // A dash precedes every fourth character after the first, so n = 12 gives 14 characters in
    // three groups and n = 28 gives 34 in seven.
    if (i > 0 && i % 4 == 0) out += "-";
    out += b32[i];
  }
  return out;
}

// The enrollment code: "kiv enroll v1\n", host, "\n", the keys sorted and
// joined by line feeds, "\n"; 12 characters.
std::string EnrollCodeOf(const std::string& host, std::vector<std::string> keys) {
  // keys is a copy, sorted so the code does not depend on the order the server lists them in.
  std::sort(keys.begin(), keys.end());
  std::string text = "kiv enroll v1\n" + host + "\n";
  // An empty key list gives "kiv enroll v1\n<host>\n" and then the final "\n" below.
  for (std::size_t i = 0; i < keys.size(); ++i) text += (i ? "\n" : "") + keys[i];
  return Code(text + "\n", 12);
}

// The owner fingerprint of one key: "kiv owner v1\n" and "<type> <base64>\n";
// 28 characters.
std::string FingerprintOf(const std::string& key) { return Code("kiv owner v1\n" + key + "\n", 28); }

// A host ready for kiv enroll.
class EnrollHost : public ::testing::Test {
 protected:
  // Each test here runs as root in a host of its own; without root or a working namespace host it
  // is skipped, not failed.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a host of its own with kiv's accounts";
    testing::NamespaceHostOptions opts = parts::InstallHostOptions(dir_);
    // The built kiv is bound at /usr/local/bin/kiv inside the host.
    opts.binds.push_back({KIV_BIN_PATH, "/usr/local/bin/kiv"});
    host_ = std::make_unique<NamespaceHost>(opts);
    if (!host_->ok()) GTEST_SKIP() << host_->why();
    ASSERT_EQ(parts::PrepareInstallHost(*host_), "");
    // kiv joins an existing kiv group while kiv-gate gets its own through -U; both are system
    // accounts with no home and no login shell.
    const std::vector<std::vector<std::string>> cmds = {
        {"/usr/sbin/useradd", "-r", "-g", "kiv", "-M", "-s", "/usr/sbin/nologin", "kiv"},
        {"/usr/sbin/useradd", "-r", "-U", "-M", "-s", "/usr/sbin/nologin", "kiv-gate"},
        {"/bin/chown", "kiv:kiv", "/var/db/kiv"},
        {"/bin/mkdir", "-p", "-m", "0700", "/var/db/kiv-gate", "/var/db/kiv-expire"},
        {"/bin/chown", "kiv-gate:kiv-gate", "/var/db/kiv-gate"},
    };
    for (const auto& cmd : cmds) {
      Outcome o = host_->Run(cmd);
      // A failing setup command is named by its first and last words, with its output.
      ASSERT_EQ(o.code, 0) << cmd[0] << " " << cmd.back() << ": " << o.output;
    }
  }

  // Maps a name under /usr/local/etc/kiv to its path as seen from outside the host.
  std::string Etc(std::string_view name) const { return host_->Path("/usr/local/etc/kiv/" + std::string(name)); }

  TempDir dir_;
  std::unique_ptr<NamespaceHost> host_;
};

// Each case expects exit 1 and exactly the one error line kiv prints with its "kiv: " prefix.
TEST_F(EnrollHost, RefusesWhatItCannotEnroll) {
  const std::string fp = FingerprintOf(testing::MakeEd25519Key(dir_, "owner").public_key);
  struct Case {
    std::vector<std::string> args;
    std::string applied;  // policy.applied beforehand, when not empty
    std::string want;
  };
  // Only the second case plants policy.applied, to reach the already-enrolled refusal; each case
  // removes it afterwards.
  const std::vector<Case> cases = {
      {{"-owner", fp.substr(0, 33)},  // 27 characters once the dashes go
       "",
       "kiv: that is not an owner fingerprint: seven groups of four characters, as the app shows it\n"},
      {{"-owner", fp}, "2026-03-01T10:00:00Z\n",
       "kiv: " + ShortHostname() + " is enrolled already (/usr/local/etc/kiv/policy.applied); to move a host "
                                   "installed before packages over, use kiv enroll -keep\n"},
      {{"-owner", fp, "extra"}, "", "kiv: enroll: unexpected arguments [extra]\n"},
  };
  for (const Case& c : cases) {
    if (!c.applied.empty()) {
      ASSERT_FALSE(replaceFile(Etc("policy.applied"), c.applied));
    }
    std::vector<std::string> argv = {KIV_BIN_PATH, "enroll"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome o = host_->Run(argv);
    EXPECT_EQ(o.code, 1) << c.want;
    EXPECT_EQ(o.output, c.want);
    ::unlink(Etc("policy.applied").c_str());
  }
}

TEST_F(EnrollHost, ABusyPortIsNamedWithTheHint) {
  const std::string fp = FingerprintOf(testing::MakeEd25519Key(dir_, "owner").public_key);
  // Holds a loopback port so the enrollment's listener on every interface cannot bind it.
  testing::BoundSocket busy = testing::BindLoopback(4);
  // The same port on every interface collides with the loopback listener.
  Outcome o = host_->Run({KIV_BIN_PATH, "enroll", "-owner", fp, "-port", std::to_string(busy.port)});
  ::close(busy.fd);
  EXPECT_EQ(o.code, 1);
  const std::string port = std::to_string(busy.port);
  // The port appears twice, in kiv's own prefix and in the listen error.
  EXPECT_NE(o.output.find("kiv: port " + port + ": listen tcp :" + port + ": "), std::string::npos) << o.output;
  EXPECT_TRUE(o.output.ends_with("(is another program using it? kiv enroll -port <n>, and the same port for this "
                                 "host in the policy)\n"))
      << o.output;
  // What came before the wait stays for the next try.
  EXPECT_EQ(std::count(o.output.begin(), o.output.end(), '\n'), 6) << o.output;
  // 29 characters are the 28-character normalized fingerprint and its line feed; the start time
  // follows.
  EXPECT_EQ(testing::ReadFile(Etc("owner-fingerprint")).substr(0, 29), hostpart::NormalizeFingerprint(fp) + "\n");
  const std::string hostKeys = testing::ReadFile(Etc("host-keys"));
  // Four key lines: release, gate, announce and tls.
  EXPECT_EQ(std::count(hostKeys.begin(), hostKeys.end(), '\n'), 4) << hostKeys;
}

TEST_F(EnrollHost, KeepChecksTheSignersAgainstTheFingerprint) {
  const testing::SshKey owner = testing::MakeEd25519Key(dir_, "owner");
  const testing::SshKey other = testing::MakeEd25519Key(dir_, "other");
  ASSERT_FALSE(replaceFile(Etc("admin_signers"), parts::SignersLine("kiv-split,kiv-policy", owner.public_key)));
  const std::string host = ShortHostname();

  // The signers are owner's but the fingerprint is other's: refused, and the message gives the
  // fingerprint the signers really have.
  Outcome o = host_->Run({KIV_BIN_PATH, "enroll", "-keep", "-owner", FingerprintOf(other.public_key)});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.output, "kiv: the signing keys " + host + " trusts are not the owner's of that fingerprint (theirs: " +
                          FingerprintOf(owner.public_key) + "): check the fingerprint, or enroll it anew\n");

  // With the matching fingerprint the run succeeds, and the printed code is recomputed from the
  // host-keys it wrote.
  o = host_->Run({KIV_BIN_PATH, "enroll", "-keep", "-owner", FingerprintOf(owner.public_key)});
  EXPECT_EQ(o.code, 0) << o.output;
  std::vector<std::string> keys;
  std::istringstream lines(testing::ReadFile(Etc("host-keys")));
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) keys.push_back(l);
  EXPECT_EQ(o.output, host + " keeps its keys and the owner's signing keys (fingerprint checked).\nEnrollment code: " +
                          host + " · " + EnrollCodeOf(host, keys) + "\nIt takes the shared policy at the next Publish.\n");
  EXPECT_FALSE(std::filesystem::exists(Etc("owner-fingerprint")));

  // Without -keep a host with signing keys is not enrolled anew.
  o = host_->Run({KIV_BIN_PATH, "enroll", "-owner", FingerprintOf(owner.public_key)});
  // Without -keep the existing admin_signers is refused even though no policy was applied.
  EXPECT_EQ(o.output, "kiv: " + host + " has signing keys already (/usr/local/etc/kiv/admin_signers): run kiv enroll "
                                       "-keep, or remove that file to enroll anew\n");
}

// A host set up with a part (kiv policy-apply) and moved over with kiv
// enroll -keep: kiv status tells enrollment, code, policy and ports; kiv
// check names each thing broken in turn.
TEST_F(EnrollHost, CheckAndStatusOfASetUpHost) {
  const std::string host = ShortHostname();
  const testing::SshKey owner = testing::MakeEd25519Key(dir_, "owner");
  ASSERT_FALSE(replaceFile(Etc("admin_signers"), parts::SignersLine("kiv-split,kiv-policy", owner.public_key)));
  parts::PartFields fields;
  fields.host = host;
  fields.owner = owner.public_key;
  fields.bundle = testing::MakeEd25519Key(dir_, "bundle").public_key;
  const parts::Published p = parts::Publish(dir_, owner, fields);
  // The host is first set up by kiv policy-apply with a part owner published, then moved over with
  // -keep.
  Outcome o = host_->Run({KIV_BIN_PATH, "policy-apply", dir_.Write("part", p.part), dir_.Write("list", p.list),
                          dir_.Write("list.sig", p.sig)});
  ASSERT_EQ(o.code, 0) << o.output;
  o = host_->Run({KIV_BIN_PATH, "enroll", "-keep", "-owner", FingerprintOf(owner.public_key)});
  ASSERT_EQ(o.code, 0) << o.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.output, m, std::regex("Enrollment code: \\S+ · (\\S+)\n"))) << o.output;
  const std::string code = m[1].str();

  o = host_->Run({KIV_BIN_PATH, "status"});
  EXPECT_EQ(o.code, 0) << o.output;
  // The hour in the policy line depends on the local zone, so any two digits match; each port may
  // or may not be listening.
  const std::regex status("kiv \\S+ on " + host + "\n"
                          "enrolled: owner " + FingerprintOf(owner.public_key) + "\n"
                          "enrollment code: " + host + " · " + code + "\n"
                          "policy of 2026-03-01T10:00:00\\+01:00 \\(1 Mar \\d\\d:00\\): 1 agent machines, 1 sudo "
                          "users, 1 secrets rules\n"
                          "approval port 8443: (not )?listening\n"
                          "request port 8444: (not )?listening\n");
  EXPECT_TRUE(std::regex_match(o.output, status)) << o.output;

  // The checks of the set-up host that the breaks below undo.
  const std::vector<std::string> good = {"ok    site file, domain example.test\n", "ok    pinned_keys\n",
                                         "ok    policy\n", "ok    admin_signers\n",
                                         "ok    approval key ssh-ed25519 "};
  o = host_->Run({KIV_BIN_PATH, "check"});
  for (const std::string& line : good) EXPECT_NE(o.output.find(line), std::string::npos) << line << o.output;
  // Kept so the approval-key break can restore the file exactly.
  const std::string approvers = testing::ReadFile(Etc("approvers.json"));

  struct Break {
    std::string what;
    std::function<void()> apply, undo;
    std::string line;  // the FAIL line's start
  };
  const std::string incoming = host_->Path("/var/db/kiv/policy-incoming.json");
  const std::vector<Break> breaks = {
      {"a policy writable by others", [&] { ::chmod(Etc("policy").c_str(), 0666); },
       [&] { ::chmod(Etc("policy").c_str(), 0644); }, "FAIL  policy: policy file: "},
      {"admin_signers of another owner", [&] { ASSERT_EQ(::chown(Etc("admin_signers").c_str(), 65534, 0), 0); },
       [&] { ASSERT_EQ(::chown(Etc("admin_signers").c_str(), 0, 0), 0); }, "FAIL  admin_signers: "},
      {"no approval key", [&] { ASSERT_FALSE(replaceFile(Etc("approvers.json"), "{\"v\":1,\"host\":\"" + host + "\"}")); },
       [&] { ASSERT_FALSE(replaceFile(Etc("approvers.json"), approvers)); },
       "FAIL  approval keys: none pinned: every approval is refused (kiv approve-key as root)\n"},
      {"a stale incoming part",
       [&] {
         ASSERT_FALSE(replaceFile(incoming, "{}"));
         // Access and modification times are both set 120 seconds back so the incoming file counts
         // as waiting too long.
         const timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, incoming.c_str(), old, 0), 0);
       },
       [&] { ::unlink(incoming.c_str()); },
       "FAIL  root takes what the app sends: policy-incoming.json has waited since "},
  };
  // Each break is undone right after its check run and before the assertions, so a failed
  // expectation never carries it into the next run.
  for (const Break& b : breaks) {
    b.apply();
    o = host_->Run({KIV_BIN_PATH, "check"});
    b.undo();
    EXPECT_EQ(o.code, 1) << b.what;
    EXPECT_NE(o.output.find("\n" + b.line), std::string::npos) << b.what << "\n" << o.output;
    // The failure count line must end the output; any number of failures is accepted.
    EXPECT_TRUE(std::regex_search(o.output, std::regex("\nkiv: \\d+ check\\(s\\) failed\n$"))) << o.output;
  }
  // Each break showed only in its own run.
  o = host_->Run({KIV_BIN_PATH, "check"});
  // A final run with everything restored must show none of the FAIL lines.
  for (const Break& b : breaks) EXPECT_EQ(o.output.find(b.line), std::string::npos) << b.what << "\n" << o.output;
}

// The app on another machine: HTTPS to the waiting server, trusting any
// certificate (the app pins it by the keys it fetches; that is kiv-owner's).
struct App {
  const testing::OtherMachine& other;
  int port;

  Result<net::ClientResponse> Do(const std::string& method, const std::string& path, std::string body = "") const {
    net::Transport t;
    t.dial = [this](const std::string&, std::uint16_t p, net::Deadline) -> Result<net::Conn> {
      // The server listens just after it printed the code.
      int fd = other.Connect(other.hostIP, p);
      // Up to 50 retries 100 ms apart, about five seconds, cover the gap between the printed code
      // and the listen.
      for (int i = 0; fd < 0 && i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        fd = other.Connect(other.hostIP, p);
      }
      if (fd < 0) return Error::New("connect from the other machine failed: " + other.lastError);
      return net::Conn(fd);
    };
    // verify_peer accepts any certificate by returning an empty Error.
    t.verify_peer = [](std::span<const std::uint8_t>) { return Error(); };
    net::ClientOptions co;
    co.transport = t;
    co.timeout = 60s;
    net::Client client(co);
    net::ClientRequest req;
    req.method = method;
    // The URL uses the host's address as the other machine sees it, not loopback.
    req.url = "https://" + other.hostIP + ":" + std::to_string(port) + path;
    req.body = std::move(body);
    return client.Do(req);
  }
};

// The incomingPolicy JSON the app posts for a published part.
std::string Body(const parts::Published& p) {
  return json::EncodeCompact(appwire::incomingPolicy{p.part, p.list, p.sig});
}

TEST_F(EnrollHost, TheAppFetchesTheKeysAndPostsTheFirstPart) {
  testing::OtherMachine other;
  if (HasFailure()) return;
  const std::string host = ShortHostname();
  const testing::SshKey owner = testing::MakeEd25519Key(dir_, "owner");
  const testing::SshKey stranger = testing::MakeEd25519Key(dir_, "stranger");
  const std::string fp = FingerprintOf(owner.public_key);
  // Typed in lower case with blanks for dashes.
  std::string typed = fp;
  // Dashes become spaces and letters lower case, so the command must normalize what was typed.
  std::replace(typed.begin(), typed.end(), '-', ' ');
  std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const int port = testing::FreeLoopbackPort();

  std::unique_ptr<testing::ChildProcess> enroll =
      host_->Start({KIV_BIN_PATH, "enroll", "-owner", typed, "-port", std::to_string(port)});
  // "Ctrl-C to stop" is only in the waiting message, printed after host-keys and owner-fingerprint
  // are written.
  ASSERT_TRUE(enroll->WaitForOutput("Ctrl-C to stop", 60s)) << enroll->output();
  std::smatch m;
  const std::string printed = enroll->output();
  ASSERT_TRUE(std::regex_search(printed, m, std::regex("Enrollment code: (\\S+) · (\\S+)\n"))) << printed;
  EXPECT_EQ(m[1].str(), host);
  const std::string code = m[2].str();
  EXPECT_NE(printed.find("Waiting for the approval on port " + std::to_string(port) + " "), std::string::npos);

  const App app{other, port};
  // The keys, and the code computed from them here.
  Result<net::ClientResponse> r = app.Do("GET", "/app/v1/enroll");
  ASSERT_TRUE(r.ok()) << r.error() << "\n" << enroll->output();
  EXPECT_EQ(r->status, 200) << r->body;
  // no-store is set on successful answers too, not only on errors.
  EXPECT_EQ(r->headers.Get("Cache-Control"), "no-store");
  Result<appwire::enrollInfo> info = appwire::Decode<appwire::enrollInfo>(r->body);
  ASSERT_TRUE(info.ok()) << info.error() << r->body;
  EXPECT_EQ(info->host, host);
  ASSERT_EQ(info->keys.size(), 4u);
  const std::vector<std::string> roles = {"release ssh-ed25519 ", "gate ssh-ed25519 ", "announce ssh-ed25519 ",
                                          "tls p256/"};
  // The order is makeHostKeys' return order, and the tls line is a pin beginning "p256/".
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(info->keys[i].starts_with(roles[i])) << info->keys[i];
  EXPECT_EQ(EnrollCodeOf(info->host, info->keys), code);
  std::string written;
  for (const std::string& k : info->keys) written += k + "\n";
  // host-keys holds the same lines in the same order, each ended by a line feed.
  EXPECT_EQ(testing::ReadFile(Etc("host-keys")), written);

  // From the host itself: refused, whatever is asked.
  {
    // A plain connect first shows the port is open on loopback, so the 403s below come from the
    // handler, not from a refused connection.
    int fd = testing::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    ::close(fd);
    net::ClientOptions co;
    net::Transport t;
    t.verify_peer = [](std::span<const std::uint8_t>) { return Error(); };
    co.transport = t;
    // All three paths, including one with no route, get 403 because the local check precedes
    // routing.
    for (const char* path : {"/app/v1/enroll", "/app/v1/policy", "/elsewhere"}) {
      net::ClientRequest req;
      req.url = "https://127.0.0.1:" + std::to_string(port) + path;
      Result<net::ClientResponse> local = net::Client(co).Do(req);
      ASSERT_TRUE(local.ok()) << local.error();
      EXPECT_EQ(local->status, 403) << path;
      EXPECT_EQ(local->body, "{\"error\":\"not reachable from this host\"}\n");
      EXPECT_EQ(local->headers.Get("Cache-Control"), "no-store");
    }
  }

  parts::PartFields fields;
  fields.host = host;
  fields.owner = owner.public_key;
  fields.bundle = testing::MakeEd25519Key(dir_, "bundle").public_key;
  // at(15min) is the time fifteen minutes before now, in RFC 3339.
  auto at = [](Duration ago) { return FormatRFC3339(Now().Add(-ago)); };

  struct Refusal {
    std::string what;
    parts::PartFields fields;
    const testing::SshKey* signer;
    std::string body;  // as posted; empty: the part of fields
    int status;
    std::string want;  // a piece of the error
  };
  // old falls before the enrollment's recorded start, ten minutes back; foreign is recent but
  // names and is signed by the stranger's key.
  parts::PartFields old = fields, foreign = fields;
  old.version = at(15min);
  foreign.version = at(1min);
  foreign.owner = stranger.public_key;
  const std::vector<Refusal> refusals = {
      {"not a policy", fields, &owner, "{\"part\":\"x\"}", 400, "not a policy part"},
      {"published before the enrollment began", old, &owner, "", 422,
       "this part is of " + old.version + ", from before kiv enroll began on " + host},
      {"another owner's keys", foreign, &stranger, "", 422,
       "the owner's keys in this part (fingerprint " + FingerprintOf(stranger.public_key) +
           ") are not the ones typed into kiv enroll: check the fingerprint"},
  };
  for (const Refusal& c : refusals) {
    // An empty body means publish the case's fields with its signer; otherwise the body is posted
    // as is.
    const std::string body = c.body.empty() ? Body(parts::Publish(dir_, *c.signer, c.fields)) : c.body;
    Result<net::ClientResponse> res = app.Do("POST", "/app/v1/policy", body);
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    EXPECT_NE(res->body.find(c.want), std::string::npos) << c.what << ": " << res->body;
  }
  // No refusal installed anything, so the enrollment is still pending.
  EXPECT_TRUE(std::filesystem::exists(Etc("owner-fingerprint")));

  // Five minutes before the start: taken; a second post gets 409.
  fields.version = at(5min);
  const parts::Published good = parts::Publish(dir_, owner, fields);
  r = app.Do("POST", "/app/v1/policy", Body(good));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200) << r->body;
  Result<appwire::policyResult> result = appwire::Decode<appwire::policyResult>(r->body);
  ASSERT_TRUE(result.ok()) << result.error() << r->body;
  EXPECT_TRUE(result->ok);
  // sum is the hex SHA-256 of the part text.
  EXPECT_EQ(result->sum, parts::Sha256Hex(good.part));
  EXPECT_NE(result->message.find("policy of " + fields.version + " installed"), std::string::npos) << result->message;
  // The same good part again meets the installed flag and gets 409 without another apply.
  Result<net::ClientResponse> again = app.Do("POST", "/app/v1/policy", Body(good));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, "{\"error\":\"enrolled already\"}\n");

  // After the success the command closes its server, removes owner-fingerprint, starts the
  // services and exits 0.
  testing::ChildEnd end = enroll->Wait(60s);
  EXPECT_EQ(end.code, 0) << end.output;
  EXPECT_TRUE(end.output.ends_with("\n" + host + " is enrolled and kiv is running.\n")) << end.output;
  // The install report sent to the app was also printed by the command.
  EXPECT_NE(end.output.find(result->message), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Etc("owner-fingerprint")));
  EXPECT_EQ(testing::ReadFile(Etc("policy.part")), good.part);
  EXPECT_NE(testing::ReadFile(Etc("admin_signers")).find(owner.public_key), std::string::npos);
  // The installation left the services to kiv enroll, which started them
  // once the part was in.
  const std::string calls = testing::ReadFile(dir_.Path("systemctl.calls"));
  // The last systemctl call starts every service and unit at once.
  EXPECT_TRUE(calls.ends_with("start kiv.service kiv-gate.service kiv-reqport.service kiv-sudo-relay.service "
                              "kiv-expire.timer kiv-expire.path kiv-policy.path\n"))
      << calls;
  // find and rfind agree, so a line starting with "start " follows a line feed at most once.
  EXPECT_EQ(calls.find("\nstart "), calls.rfind("\nstart ")) << calls;
}


// The owner's console on the other machine enrolls the host: the same code
// on both sides, the keys kept, the first part published and installed.
TEST_F(EnrollHost, TheOwnersConsoleEnrollsTheHost) {
  testing::OtherMachine other;
  if (HasFailure()) return;
  const std::string host = ShortHostname();
  const std::string console = dir_.Path("console");
  // Runs kiv-owner inside the other machine's namespace through ip netns exec, on a console
  // directory of its own, with input fed to stdin.
  auto owner = [&](std::vector<std::string> args, std::string input = "") {
    std::vector<std::string> argv = {"netns", "exec", other.name(), KIV_OWNER_BIN_PATH, "-dir", console};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram("/usr/sbin/ip", argv, testing::WithInput(std::move(input)));
  };
  Outcome o = owner({"init"});
  ASSERT_EQ(o.code, 0) << o.output;
  // The host's entry supplies domain, networks, relay and agent users for the first part the
  // console publishes.
  dir_.Write("console/hosts.yaml", "hosts:\n  " + host +
                                       ":\n    site:\n      domain: example.test\n      networks: [100.64.0.0/10]\n"
                                       "      relay: https://127.0.0.1:9/\n    agent_users: [" +
                                       parts::kAgentUser + "]\n");
  o = owner({"keys", "-admin"});
  ASSERT_EQ(o.code, 0) << o.output;
  std::smatch key;
  ASSERT_TRUE(std::regex_search(o.output, key, std::regex("(ssh-ed25519 \\S+)"))) << o.output;
  const std::string adminKey = key[1].str();
  o = owner({"fingerprint"});
  ASSERT_EQ(o.code, 0) << o.output;
  const std::string fp = FingerprintOf(adminKey);
  // The console's fingerprint must equal the one computed here from its admin key.
  EXPECT_EQ(o.output, fp + "\n");

  const int port = testing::FreeLoopbackPort();
  std::unique_ptr<testing::ChildProcess> enroll =
      host_->Start({KIV_BIN_PATH, "enroll", "-owner", fp, "-port", std::to_string(port)});
  ASSERT_TRUE(enroll->WaitForOutput("Ctrl-C to stop", 60s)) << enroll->output();
  std::smatch m;
  const std::string printed = enroll->output();
  ASSERT_TRUE(std::regex_search(printed, m, std::regex("Enrollment code: \\S+ · (\\S+)\n"))) << printed;
  const std::string line = "Enrollment code: " + host + " · " + m[1].str() + "\n";
  const std::string address = other.hostIP + ":" + std::to_string(port);
  // Half a second for the listen that follows the printed code.
  std::this_thread::sleep_for(500ms);  // the server listens just after the code

  // Not confirmed: nothing kept, the host still waits.
  o = owner({"enroll", host, address}, "no\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.output.find(line), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("kiv-owner: " + host + " is not enrolled: the codes were not confirmed\n"), std::string::npos)
      << o.output;
  EXPECT_FALSE(std::filesystem::exists(console + "/hosts/" + host + ".json"));

  o = owner({"enroll", host, address}, "yes\n");
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_NE(o.output.find(line), std::string::npos) << o.output;
  EXPECT_NE(o.output.find(host + ": installed: "), std::string::npos) << o.output;
  testing::ChildEnd end = enroll->Wait(60s);
  EXPECT_EQ(end.code, 0) << end.output;
  EXPECT_TRUE(end.output.ends_with(host + " is enrolled and kiv is running.\n")) << end.output;
  const std::string record = testing::ReadFile(console + "/hosts/" + host + ".json");
  const std::string hostKeys = testing::ReadFile(Etc("host-keys"));
  // host-keys starts with the release line, and "release " is 8 characters, so this is its "<type>
  // <base64>".
  const std::string release = hostKeys.substr(8, hostKeys.find('\n') - 8);
  EXPECT_NE(record.find(release), std::string::npos) << record;
  // The host record keeps the address the host was reached at.
  EXPECT_NE(record.find(address), std::string::npos) << record;
  const std::string signers = testing::ReadFile(Etc("admin_signers"));
  EXPECT_NE(signers.find(adminKey), std::string::npos) << signers;
}

}  // namespace
}  // namespace kiv::admin
