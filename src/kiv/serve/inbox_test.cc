// The approval app's submissions to root on serve's port: the bodies it
// refuses itself (400, 413, 422), the incoming files it hands over, and
// the answers taken from a real kiv apply-incoming that the test runs as
// root in a host of its own (200, 422), or 202 when root never answers;
// and the owner's console (the built kiv-owner) publishing to this host.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "crypto/ed25519.h"
#include "kiv/install/inbox.h"
#include "kiv/install/test_parts.h"
#include "kiv/serve/test_fixture.h"
#include "sshsig/public_key.h"
#include "support/namespace_host.h"
#include "support/program.h"
#include "support/ssh_keys.h"

namespace kiv::serve::testing {
namespace {

namespace parts = kiv::install::testing;
using appwire::incomingBundle;
using appwire::incomingPolicy;
using appwire::policyResult;

class Inbox : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    bundleKey_ = kiv::testing::MakeEd25519Key(tmp, "bundle-key");
  }

  parts::Published Publish(const std::string& version, const std::string& users = parts::kAgentUser) {
    parts::PartFields s;
    s.version = version;
    s.owner = admin.public_key;
    s.bundle = bundleKey_.public_key;
    s.users = users;
    return parts::Publish(tmp, admin, s);
  }
  static std::string Body(const parts::Published& p) { return json::EncodeCompact(incomingPolicy{p.part, p.list, p.sig}); }
  std::string BundleBody(const std::string& bundle) {
    return json::EncodeCompact(incomingBundle{bundle, kiv::testing::SshSign(tmp, admin, "kiv-split", bundle)});
  }

  // Root: a host of the test's own where kiv apply-incoming runs on this
  // host's directories once serve has handed something over.
  void MakeRoot() {
    host_ = std::make_unique<kiv::testing::NamespaceHost>(parts::InstallHostOptions(tmp));
    if (!host_->ok()) GTEST_SKIP() << host_->why();
    ASSERT_EQ(parts::PrepareInstallHost(*host_), "");
  }
  // Waits for the incoming file, then runs kiv apply-incoming as root.
  std::thread RootTakes(const std::string& incoming) {
    return std::thread([this, incoming] {
      ASSERT_TRUE(WaitFor([&] { return Exists(incoming); }, 30s));
      kiv::testing::Outcome o = host_->Run({KIV_BIN_PATH, "apply-incoming", "-host", c.host, "-etc", c.etc, "-state",
                                            c.state, "-ssh-keygen", c.sshKeygen},
                                           60s);
      rootOutput_ = o.output;
    });
  }

  kiv::testing::SshKey bundleKey_;
  std::unique_ptr<kiv::testing::NamespaceHost> host_;
  std::string rootOutput_;
};

policyResult Decoded(const net::ClientResponse& res) {
  Result<policyResult> r = json::Decode<policyResult>(res.body);
  EXPECT_TRUE(r.ok()) << res.body;
  return r.ok() ? *r : policyResult();
}

TEST_F(Inbox, BodiesRefusedBeforeRoot) {
  Start();
  const parts::Published p = Publish("2026-03-01T10:00:00+01:00");
  const std::string partTooLarge = "{\"error\":\"the part, the list or the signature is too large\"}\n";
  const std::string bundleTooLarge = "{\"error\":\"the bundle or its signature is too large\"}\n";
  struct Case {
    std::string name, path, body;
    int status;
    std::string want;     // the body, or empty to skip
    bool prefix = false;  // want is the body's start
  } cases[] = {
      {"policy: a part over 128 KiB", "/app/v1/policy",
       json::EncodeCompact(incomingPolicy{std::string(128 * 1024 + 1, 'x'), p.list, p.sig}), 413, partTooLarge},
      {"policy: a list over 64 KiB", "/app/v1/policy",
       json::EncodeCompact(incomingPolicy{p.part, std::string(64 * 1024 + 1, 'x'), p.sig}), 413, partTooLarge},
      {"policy: a signature over 16 KiB", "/app/v1/policy",
       json::EncodeCompact(incomingPolicy{p.part, p.list, std::string(16 * 1024 + 1, 'x')}), 413, partTooLarge},
      {"policy: not JSON", "/app/v1/policy", "{\"part\":", 400,
       "{\"error\":\"not a policy part: json: unexpected end of JSON input\"}\n"},
      {"policy: an unknown member", "/app/v1/policy", "{\"part\":\"\",\"version\":\"1\"}", 400,
       "{\"error\":\"not a policy part: json: unknown field \\\"version\\\"\"}\n"},
      {"policy: not signed", "/app/v1/policy", json::EncodeCompact(incomingPolicy{p.part, p.list, ""}), 422, ""},
      {"bundle: over 1 MiB", "/app/v1/bundle",
       json::EncodeCompact(incomingBundle{std::string(1024 * 1024 + 1, 'x'), "sig"}), 413, bundleTooLarge},
      {"bundle: 1 MiB exactly goes on to its signature", "/app/v1/bundle",
       json::EncodeCompact(incomingBundle{std::string(1024 * 1024, 'x'), "sig"}), 422, ""},
      {"bundle: not an object", "/app/v1/bundle", "[]", 400, "{\"error\":\"not a secrets bundle: json: ", true},
      {"bundle: an unknown member", "/app/v1/bundle", "{\"bundle\":\"\",\"sig\":\"\",\"x\":0}", 400,
       "{\"error\":\"not a secrets bundle: json: unknown field \\\"x\\\"\"}\n"},
  };
  for (const Case& k : cases) {
    net::ClientResponse res = Post(k.path, k.body);
    EXPECT_EQ(res.status, k.status) << k.name << ": " << res.body;
    if (k.prefix) {
      EXPECT_EQ(res.body.rfind(k.want, 0), 0u) << k.name << ": " << res.body;
    } else if (!k.want.empty()) {
      EXPECT_EQ(res.body, k.want) << k.name;
    }
  }
  // Over an endpoint's cap: refused from the declared size alone, before
  // any of the body is read.
  for (const auto& [path, cap, want] : std::vector<std::tuple<std::string, std::size_t, std::string>>{
           {"/app/v1/policy", install::kMaxPolicyBody, partTooLarge},
           {"/app/v1/bundle", install::kMaxBundleBody, bundleTooLarge}}) {
    SCOPED_TRACE(path);
    const std::string answer =
        RawTLS("POST " + path + " HTTP/1.1\r\nHost: k\r\nContent-Length: " + std::to_string(cap + 1) + "\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + want)) << answer;
  }
  // Nothing was handed to root, and this host's own address is refused.
  EXPECT_FALSE(Exists(c.policyIncoming()));
  EXPECT_FALSE(Exists(c.bundleIncoming()));
  EXPECT_EQ(Post("/app/v1/policy", Body(p), "127.0.0.1").status, 403);
}

TEST_F(Inbox, APartRootNeverTakesGets202) {
  opts.rootWait = 1s;
  Start();
  const parts::Published p = Publish("2026-03-01T10:00:00+01:00");
  kiv::testing::LogCapture logs;
  net::ClientResponse res = Post("/app/v1/policy", Body(p));
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.body, "{\"sum\":\"" + parts::Sha256Hex(p.part) +
                          "\",\"version\":\"2026-03-01T10:00:00+01:00\",\"ok\":false,\"message\":\"handed to root; the "
                          "host's health says when it is in place\",\"at\":\"0001-01-01T00:00:00Z\"}\n");
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  // The incoming file stays for root: serve's, 0644, the submission again.
  struct stat st;
  ASSERT_EQ(::lstat(c.policyIncoming().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(kiv::testing::ReadFile(c.policyIncoming()), Body(p));
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"policy: the part of 2026-03-01T10:00:00+01:00 is waiting for root"});

  // An older part never reaches the inbox once a newer one is installed.
  tmp.Write("etc/policy.applied", "2026-03-02T00:00:00Z\n");
  res = Post("/app/v1/policy", Body(Publish("2026-03-01T11:00:00+01:00")));
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.body,
            "{\"error\":\"this part is of 2026-03-01T11:00:00+01:00, older than the one hosta has "
            "(2026-03-02T00:00:00Z): publish again\"}\n");
}

TEST_F(Inbox, PolicyAnsweredFromRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: kiv apply-incoming makes accounts, in a host of its own";
  MakeRoot();
  if (IsSkipped()) return;
  opts.rootWait = 20s;
  Start();

  // Installed by root: 200 with root's result.
  const parts::Published p = Publish("2026-03-01T10:00:00+01:00");
  std::thread root = RootTakes(c.policyIncoming());
  net::ClientResponse res = Post("/app/v1/policy", Body(p));
  root.join();
  EXPECT_EQ(res.status, 200) << res.body << "\nroot: " << rootOutput_;
  policyResult r = Decoded(res);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.sum, parts::Sha256Hex(p.part));
  EXPECT_EQ(r.version, "2026-03-01T10:00:00+01:00");
  EXPECT_TRUE(r.message.ends_with(
      "policy of 2026-03-01T10:00:00+01:00 installed: 1 agent machines, 1 sudo users, 1 secrets rules, ports 8443 and "
      "8444; the next request uses it\n"))
      << r.message;
  EXPECT_EQ(kiv::testing::ReadFile(c.policyPart()), p.part);
  EXPECT_FALSE(Exists(c.policyIncoming()));

  // Refused by root (an agent user this host lacks, which only root
  // checks): 422 with root's result.
  const parts::Published q = Publish("2026-03-02T10:00:00+01:00", "kivt-alice, kivt-nobody");
  root = RootTakes(c.policyIncoming());
  res = Post("/app/v1/policy", Body(q));
  root.join();
  EXPECT_EQ(res.status, 422) << res.body;
  r = Decoded(res);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.sum, parts::Sha256Hex(q.part));
  EXPECT_EQ(r.message, "agent user kivt-nobody does not exist on hosta: create it first");
  EXPECT_EQ(kiv::testing::ReadFile(c.policyPart()), p.part);

  // A bundle signed by the part's bundle key: installed by root.
  const std::string bundle = parts::BundleText(c.host, "2027-01-01T00:00:00Z", {"DB_PASSWORD"});
  root = RootTakes(c.bundleIncoming());
  res = Post("/app/v1/bundle",
             json::EncodeCompact(incomingBundle{bundle, kiv::testing::SshSign(tmp, bundleKey_, "kiv-split", bundle)}));
  root.join();
  EXPECT_EQ(res.status, 200) << res.body << "\nroot: " << rootOutput_;
  r = Decoded(res);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.version, "2027-01-01T00:00:00Z");
  EXPECT_EQ(r.message, "secrets bundle of 2027-01-01T00:00:00Z installed: 1 credentials\n");
  EXPECT_EQ(kiv::testing::ReadFile(c.splitBundle()), bundle);

  // An older bundle is refused by serve before root sees it.
  res = Post("/app/v1/bundle", BundleBody(parts::BundleText(c.host, "2026-12-01T00:00:00Z", {"DB_PASSWORD"})));
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.body,
            "{\"error\":\"this bundle is of 2026-12-01T00:00:00Z, older than the one hosta has "
            "(2027-01-01T00:00:00Z): send it again from the app\"}\n");
  EXPECT_FALSE(Exists(c.bundleIncoming()));
}

// The owner's console publishes to this host: the built kiv-owner makes
// the part and the signed list from a hosts file, posts them to serve, a
// real kiv apply-incoming installs them as root, and the owner reads the
// host's answer. The kept publication sent again is the same bytes and
// installed again; a part root refuses is printed as refused; the host's
// split bundle is sent and installed.
TEST_F(Inbox, PublishedByTheOwnersConsole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: kiv apply-incoming makes accounts, in a host of its own";
  MakeRoot();
  if (IsSkipped()) return;
  opts.rootWait = 20s;
  local = [](const netaddr::Addr&) { return false; };  // the console posts from loopback
  Start();

  const std::string dir = tmp.Path("console");
  auto owner = [&](std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), {"-dir", dir});
    return kiv::testing::RunProgram(KIV_OWNER_BIN_PATH, std::move(args), kiv::testing::WithInput(std::move(input)));
  };
  kiv::testing::Outcome o = owner({"init"});
  ASSERT_EQ(o.code, 0) << o.output;
  // The host pins the console's admin key, and the console learns the
  // host's release key, which signs the TLS statement of its port.
  o = owner({"keys", "-admin"});
  ASSERT_EQ(o.code, 0) << o.output;
  tmp.Write("etc/admin_signers", o.output, 0644);
  Result<std::string> seed = readSmall(c.releaseKeyFile(), 64);
  ASSERT_TRUE(seed.ok()) << seed.error();
  Result<SecretBytes> release =
      crypto::Ed25519KeyFromSeed({reinterpret_cast<const std::uint8_t*>(seed->data()), seed->size()});
  ASSERT_TRUE(release.ok()) << release.error();
  Result<Bytes> releasePub = crypto::Ed25519PublicKey(release->span());
  ASSERT_TRUE(releasePub.ok()) << releasePub.error();
  Result<sshsig::PublicKey> releaseKey = sshsig::NewEd25519PublicKey(*releasePub);
  ASSERT_TRUE(releaseKey.ok()) << releaseKey.error();
  o = owner({"learn", "-address", d->address(), c.host},
            sshsig::AuthorizedKeyText(*releaseKey) + " kiv-release@" + c.host + "\n");
  ASSERT_EQ(o.code, 0) << o.output;

  tmp.Write("ca.pem", parts::kTestCA);
  auto hostsFile = [&](const std::string& users) {
    return tmp.Write("hosts.yaml", "hosts:\n  " + c.host +
                                       ":\n"
                                       "    site:\n"
                                       "      domain: example.test\n"
                                       "      networks: [100.64.0.0/10]\n"
                                       "      relay: https://127.0.0.1:9/\n"
                                       "      ports: {approval: 8443, request: 8444}\n"
                                       "      sudo_log_server: logs.example.test:30344\n"
                                       "      sudo_log_ca_file: ca.pem\n"
                                       "    machines: [\"builder 100.64.0.7 fd7a:115c:a1e0::7 " +
                                       std::string(parts::kMachineKey) +
                                       "\"]\n"
                                       "    agent_users: [" +
                                       users + "]\n    policy:" + parts::Replace(parts::kTestPolicy, "\n", "\n    ") + "\n");
  };
  const std::string hosts = hostsFile(parts::kAgentUser);
  const std::string installed = "installed: 1 agent machines, 1 sudo users, 1 secrets rules, ports 8443 and 8444; "
                                "the next request uses it\n";

  // Installed: the console's line reads so and it exits 0.
  std::thread root = RootTakes(c.policyIncoming());
  o = owner({"publish", "-hosts", hosts});
  root.join();
  EXPECT_EQ(o.code, 0) << o.output << "\nroot: " << rootOutput_;
  EXPECT_EQ(o.output.rfind("kiv-owner: publication of ", 0), 0u) << o.output;
  EXPECT_NE(o.output.find("\n" + c.host + ": installed: "), std::string::npos) << o.output;
  EXPECT_TRUE(o.output.ends_with(installed)) << o.output;
  const std::string part = kiv::testing::ReadFile(c.policyPart());
  EXPECT_EQ(part.rfind("host: " + c.host + "\n", 0), 0u) << part;
  EXPECT_FALSE(Exists(c.policyIncoming()));

  // The kept publication again: the same bytes, installed again.
  root = RootTakes(c.policyIncoming());
  o = owner({"publish", "-again"});
  root.join();
  EXPECT_EQ(o.code, 0) << o.output << "\nroot: " << rootOutput_;
  EXPECT_EQ(o.output.rfind(c.host + ": installed: ", 0), 0u) << o.output;
  EXPECT_EQ(kiv::testing::ReadFile(c.policyPart()), part);

  // Refused by root (an agent user this host lacks): the reason, exit 1,
  // and the installed part stays.
  root = RootTakes(c.policyIncoming());
  o = owner({"publish", "-hosts", hostsFile(std::string(parts::kAgentUser) + ", kivt-nobody")});
  root.join();
  EXPECT_EQ(o.code, 1) << o.output;
  EXPECT_TRUE(o.output.ends_with(c.host + ": refused: agent user kivt-nobody does not exist on " + c.host +
                                 ": create it first\n"))
      << o.output;
  EXPECT_EQ(kiv::testing::ReadFile(c.policyPart()), part);

  // The host's split bundle, made by the console and sent signed under
  // "kiv-split": installed by root.
  const std::string out = tmp.Path("split");
  ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
  o = owner({"split", "-out", out, c.host}, "DB_PASSWORD=correct horse\n");
  ASSERT_EQ(o.code, 0) << o.output;
  root = RootTakes(c.bundleIncoming());
  o = owner({"bundle", c.host});
  root.join();
  EXPECT_EQ(o.code, 0) << o.output << "\nroot: " << rootOutput_;
  EXPECT_EQ(o.output.rfind(c.host + ": installed: secrets bundle of ", 0), 0u) << o.output;
  EXPECT_TRUE(o.output.ends_with(" installed: 1 credentials\n")) << o.output;
  EXPECT_EQ(kiv::testing::ReadFile(c.splitBundle()), kiv::testing::ReadFile(out + "/split.json"));
}

}  // namespace
}  // namespace kiv::serve::testing
