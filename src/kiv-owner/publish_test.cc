// Publishing: the parts and the list built from a hosts file, their
// signature as ssh-keygen checks it, the versions, the kept publication
// sent again, the hosts' answers as the owner reads them, and the secrets
// bundle sent to its host.
#include "kiv-owner/publish.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "approvekey/approvekey.h"
#include "crypto/ed25519.h"
#include "hostpart/hostpart.h"
#include "kiv-owner/bundle.h"
#include "kiv-owner/cli.h"
#include "kiv-owner/test_port.h"
#include "split/bundle.h"
#include "sshsig/sshsig.h"
#include "support/program.h"
#include "support/ssh_sign.h"
#include "support/temp_dir.h"

namespace kiv::owner {
namespace {

using namespace std::chrono_literals;
using kiv::testing::TempDir;

// A CA certificate made with openssl req -x509 -newkey ed25519.
constexpr char kCACert[] = R"(-----BEGIN CERTIFICATE-----
MIIBQDCB86ADAgECAhQvPGzeKQBAiSn9ob3buNphzPl9sDAFBgMrZXAwFjEUMBIG
A1UEAwwLa2l2LXRlc3QtY2EwHhcNMjYxMjE1MTYwMjQ4WhcNMzYxMjEyMTYwMjQ4
WjAWMRQwEgYDVQQDDAtraXYtdGVzdC1jYTAqMAUGAytlcAMhAE44AXWfqEjjzbtJ
olSWIzuagHGbEUStftAlYluGhbuNo1MwUTAdBgNVHQ4EFgQUjUgNJDEPCng2QM9x
Ucx94GCoDAQwHwYDVR0jBBgwFoAUjUgNJDEPCng2QM9xUcx94GCoDAQwDwYDVR0T
AQH/BAUwAwEB/zAFBgMrZXADQQCTRg6utDHBBYtHBKVv9Z1uzqgtMfubs9OFZ2Pe
dyRK5Du7H0hbWkeZ5yEO9H4D25Ow9GEJasPbmZsTPtdQepYE
-----END CERTIFICATE-----
)";

// The one machines line of alpha, expected back unchanged as the pinned_keys file with a newline
// added.
constexpr char kMachine[] =
    "builder 100.64.0.7 fd7a:115c::7 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIApGjeSwWurjlUshv/c7Z6k34kd57tEkvra+VBSeyqAs";
// Alpha's bundle key; admin_signers must list it under the kiv-split namespace only, never
// kiv-policy.
constexpr char kBundleKey[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG+nBDRZRvXzIEmas9dbdnf2PRDQcEwvE9EjiyrGl/r1";

// Two hosts: alpha with everything a part can carry, beta with the least.
constexpr char kHostsFile[] = R"(# The hosts of example.org.
hosts:
  beta:
    site:
      domain: example.org
      networks: [100.64.0.0/10]
      relay: https://push.example.org
  alpha:
    site:
      domain: example.org
      networks: [100.64.0.0/10, "fd7a:115c:a1e0::/48"]
      interface: tailscale0
      relay: https://push.example.org
      ports: {approval: 8443, request: 8444}
      sudo_log_server: logs.example.org:30344
      sudo_log_ca_file: ca.pem
    machines:
      - builder 100.64.0.7 fd7a:115c::7 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIApGjeSwWurjlUshv/c7Z6k34kd57tEkvra+VBSeyqAs
    agent_users: [alice]
    bundle_keys: ["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG+nBDRZRvXzIEmas9dbdnf2PRDQcEwvE9EjiyrGl/r1"]
    policy:
      ssh:
        - machine: builder
          principals: [agent-ci]
          max_duration: 2h
          sudo: command
      sudo:
        - user: alice
          max_duration: 1h
      render:
        - group: deploy
          names: [DB_PASSWORD]
          max_ttl: 15m
)";

// The console's keys: Ed25519 seeds of all 0x01 (approval) and all 0x02
// (admin) bytes.
SecretBytes FixedKey(std::uint8_t fill) {
  // Ed25519 keys here come from a 32-byte seed, so a fixed fill gives the same key, and the same
  // signatures, on every run.
  const std::vector<std::uint8_t> seed(32, fill);
  Result<SecretBytes> k = crypto::Ed25519KeyFromSeed(seed);
  EXPECT_TRUE(k.ok());
  return std::move(*k);
}

// Turns a console key into the approval key's authorized-key text by copying bytes 32 to 63 of it,
// the public half, into a raw key.
std::string ApproveText(const SecretBytes& key) {
  approvekey::RawKey pub{};
  std::copy(key.data() + 32, key.data() + 64, pub.begin());
  return approvekey::AuthorizedKey(pub);
}

// A quarter second past a whole second: the first version is the whole second, so the fraction
// must be dropped.
const Time kClock = Time::Unix(1793979027, 250000000);  // 2026-11-06T15:30:27.25Z

// The part Build is expected to write for alpha, with ADMIN and APPROVE standing for the admin and
// approval keys that Expected fills in. sudo_log_ca carries the contents of ca.pem, read through
// the hosts file's sudo_log_ca_file, written as one quoted text.
constexpr char kAlphaPart[] = R"(host: alpha
version: 2026-11-06T15:30:27Z
site:
  domain: example.org
  networks:
    - 100.64.0.0/10
    - fd7a:115c:a1e0::/48
  interface: tailscale0
  relay: https://push.example.org
  ports:
    approval: 8443
    request: 8444
  sudo_log_server: logs.example.org:30344
  sudo_log_ca: "-----BEGIN CERTIFICATE-----\nMIIBQDCB86ADAgECAhQvPGzeKQBAiSn9ob3buNphzPl9sDAFBgMrZXAwFjEUMBIG\nA1UEAwwLa2l2LXRlc3QtY2EwHhcNMjYxMjE1MTYwMjQ4WhcNMzYxMjEyMTYwMjQ4\nWjAWMRQwEgYDVQQDDAtraXYtdGVzdC1jYTAqMAUGAytlcAMhAE44AXWfqEjjzbtJ\nolSWIzuagHGbEUStftAlYluGhbuNo1MwUTAdBgNVHQ4EFgQUjUgNJDEPCng2QM9x\nUcx94GCoDAQwHwYDVR0jBBgwFoAUjUgNJDEPCng2QM9xUcx94GCoDAQwDwYDVR0T\nAQH/BAUwAwEB/zAFBgMrZXADQQCTRg6utDHBBYtHBKVv9Z1uzqgtMfubs9OFZ2Pe\ndyRK5Du7H0hbWkeZ5yEO9H4D25Ow9GEJasPbmZsTPtdQepYE\n-----END CERTIFICATE-----\n"
signing_keys:
  - ADMIN
bundle_keys:
  - ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG+nBDRZRvXzIEmas9dbdnf2PRDQcEwvE9EjiyrGl/r1
approve_keys:
  - APPROVE
machines:
  - builder 100.64.0.7 fd7a:115c::7 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIApGjeSwWurjlUshv/c7Z6k34kd57tEkvra+VBSeyqAs
agent_users:
  - alice
policy:
  ssh:
    - machine: builder
      principals:
        - agent-ci
      max_duration: 2h
      sudo: command
  sudo:
    - user: alice
      max_duration: 1h
  render:
    - group: deploy
      names:
        - DB_PASSWORD
      max_ttl: 15m
)";

// Beta's part has no interface, ports, bundle_keys, machines, agent_users or policy: keys the
// hosts file does not give are left out, not written empty.
constexpr char kBetaPart[] = R"(host: beta
version: 2026-11-06T15:30:27Z
site:
  domain: example.org
  networks:
    - 100.64.0.0/10
  relay: https://push.example.org
signing_keys:
  - ADMIN
approve_keys:
  - APPROVE
)";

// The list the admin key signs: a header line, the version, then one line of host name and part
// sum per host in name order. The test replaces ALPHASUM and BETASUM with the sums of the expected
// parts.
constexpr char kList[] = "kiv policy list v1\n"
                         "version 2026-11-06T15:30:27Z\n"
                         "alpha ALPHASUM\n"
                         "beta BETASUM\n";

// Replaces every occurrence of what. The search goes on after the inserted text, so a with that
// contains what is not replaced again.
std::string Replace(std::string s, std::string_view what, std::string_view with) {
  for (std::size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += with.size())
    s.replace(at, what.size(), with);
  return s;
}

// Builds publications straight from a parsed hosts file, without the command line, using the two
// fixed console keys.
class PublishBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ca.pem must exist before parsing, because Parse reads sudo_log_ca_file relative to the
    // directory it is given and fails when the file cannot be opened.
    tmp.Write("ca.pem", kCACert);
    Result<HostsFile> h = HostsFile::Parse(kHostsFile, tmp.path());
    ASSERT_TRUE(h.ok()) << h.error();
    hosts = std::make_unique<HostsFile>(std::move(*h));
  }

  // The admin key's public half as authorized-key text, for the ADMIN placeholders and the signers
  // files.
  std::string AdminText() const { return sshsig::AuthorizedKeyText(*AdminPublicKey(admin.span())); }
  std::string Expected(std::string_view part) const {
    return Replace(Replace(std::string(part), "ADMIN", AdminText()), "APPROVE", ApproveText(approve));
  }

  TempDir tmp;
  std::unique_ptr<HostsFile> hosts;
  // Seeds of 1s and 2s: PublishCliTest's Random hands out the same bytes, so the console it
  // initialises holds these very keys.
  SecretBytes approve = FixedKey(1), admin = FixedKey(2);
};

TEST_F(PublishBuildTest, PartsAndListAreWhatTheHostsChecks) {
  // With no last version, NextVersion gives the clock's whole second.
  Result<Publication> p = Build(*hosts, admin.span(), ApproveText(approve), NextVersion(kClock, std::nullopt));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->version, "2026-11-06T15:30:27Z");
  ASSERT_EQ(p->parts.size(), 2u);
  EXPECT_EQ(p->parts["alpha"], Expected(kAlphaPart));
  EXPECT_EQ(p->parts["beta"], Expected(kBetaPart));
  // The list must name each part by the sum of its exact bytes, so a single changed byte in a part
  // breaks the match.
  EXPECT_EQ(p->list, Replace(Replace(kList, "ALPHASUM", hostpart::Sum(Expected(kAlphaPart))), "BETASUM",
                             hostpart::Sum(Expected(kBetaPart))));

  // Each host finds its part in the list, and installs what the hosts
  // file says.
  Result<hostpart::List> list = hostpart::ParseList(p->list);
  ASSERT_TRUE(list.ok()) << list.error();
  // ForHost accepts a part only if its sum is the one the list gives for that host name.
  Result<hostpart::Part> alpha = list->ForHost("alpha", p->parts["alpha"]);
  ASSERT_TRUE(alpha.ok()) << alpha.error();
  // The certificate comes back byte for byte as ca.pem held it.
  EXPECT_EQ(alpha->Site.SudoLogCA, kCACert);
  EXPECT_EQ(alpha->Site.Ports, (hostpart::Ports{8443, 8444}));
  EXPECT_EQ(alpha->Policy.SSH.size(), 1u);
  EXPECT_EQ(alpha->Policy.Sudo.size(), 1u);
  EXPECT_EQ(alpha->Policy.Render.size(), 1u);
  const std::map<std::string, std::string> files = alpha->Files();
  EXPECT_EQ(files.at("pinned_keys"), std::string(kMachine) + "\n");
  EXPECT_EQ(files.at("agent_users"), "alice\n");
  EXPECT_EQ(files.at("approve_keys"), ApproveText(approve) + "\n");
  EXPECT_EQ(files.at("sudo-log-server.pem"), kCACert);
  Result<hostpart::Part> beta = list->ForHost("beta", p->parts["beta"]);
  ASSERT_TRUE(beta.ok()) << beta.error();
  // Beta's hosts file names no ports, so the part falls back to 4436 and 4437.
  EXPECT_EQ(beta->Site.Ports, (hostpart::Ports{4436, 4437}));
  // A part with no policy still installs a policy file: a header carrying the version, then an
  // empty render list.
  EXPECT_EQ(beta->Files().at("policy"),
            "# kiv-policy-signed 2026-11-06T15:30:27Z\n"
            "# This host's part of the policy, from the kiv app; replaced by the next one.\n"
            "render: []\n");
  // Beta's part offered as alpha's is refused, because its sum is not the one listed for alpha.
  EXPECT_EQ(list->ForHost("alpha", p->parts["beta"]).error().message(),
            "the part is not the one the list names for alpha");
}

// The list's signature as a host's ssh-keygen checks it, against the
// admin_signers file the part installs.
TEST_F(PublishBuildTest, TheListsSignatureVerifiesWithTheRealSshKeygen) {
  Result<Publication> p = Build(*hosts, admin.span(), ApproveText(approve), NextVersion(kClock, std::nullopt));
  ASSERT_TRUE(p.ok()) << p.error();
  Result<hostpart::Part> alpha = hostpart::Parse(p->parts["alpha"]);
  ASSERT_TRUE(alpha.ok()) << alpha.error();
  // The admin key may sign under both namespaces, the bundle key under kiv-split alone, so a
  // bundle key can never pass for a policy signer.
  const std::string signersFile = alpha->Files().at("admin_signers");
  EXPECT_EQ(signersFile,
            "# The owner's signing keys, from this host's part of the policy.\n"
            "admin namespaces=\"kiv-split,kiv-policy\" " +
                AdminText() + "\nadmin namespaces=\"kiv-split\" " + kBundleKey + "\n");
  // Write returns the path of the file it made.
  const std::string signers = tmp.Write("admin_signers", signersFile);
  const struct {
    std::string ns, data;
    bool ok;
  } cases[] = {
      {"kiv-policy", p->list, true},
      {"kiv-split", p->list, false},        // the namespace is part of what was signed
      {"kiv-policy", p->list + "\n", false},  // another text
  };
  // Only the list itself under kiv-policy verifies. Signing the wrong namespace, or one extra
  // newline in the data, makes ssh-keygen refuse.
  for (const auto& c : cases) {
    testing::SshVerifyResult r = testing::SshVerify(tmp, signers, "admin", c.ns, p->sig, c.data);
    EXPECT_EQ(r.ok, c.ok) << c.ns << ": " << r.output;
  }
}

TEST_F(PublishBuildTest, CheckRefusesWhatAHostWouldRefuse) {
  Result<Publication> good = Build(*hosts, admin.span(), ApproveText(approve), NextVersion(kClock, std::nullopt));
  ASSERT_TRUE(good.ok()) << good.error();
  // The approval key's public half is a well-formed key that did not sign the list, which makes it
  // the wrong-signer case.
  const sshsig::PublicKey adminPub = *AdminPublicKey(admin.span());
  const sshsig::PublicKey otherPub = *AdminPublicKey(approve.span());
  // Check returns an Error that tests false when the publication passes.
  EXPECT_FALSE(Check(*good, adminPub));
  // Each case changes a copy of the good publication and names the first refusal a host would
  // give.
  struct Case {
    std::string name;
    std::function<void(Publication&)> change;
    const sshsig::PublicKey* key;
    std::string want;
  } cases[] = {
      {"another signer", [](Publication&) {}, &otherPub,
       "the list's signature is not the admin key's: sshsig: signed by another key"},
      {"a part changed", [](Publication& p) { p.parts["beta"] += "# edited\n"; }, &adminPub,
       "beta: the part is not the one the list names for beta"},
      {"a part missing", [](Publication& p) { p.parts.erase("beta"); }, &adminPub,
       "the list names beta, but the publication has no part for it"},
      {"the list changed", [](Publication& p) { p.list += "gamma " + std::string(64, 'a') + "\n"; }, &adminPub,
       "the list's signature is not the admin key's: sshsig: signature does not verify"},
  };
  for (Case& c : cases) {
    // A fresh copy for each case, so no change leaks into the next one.
    Publication p = *good;
    c.change(p);
    EXPECT_EQ(Check(p, *c.key).message(), c.want) << c.name;
  }
}

// The rule the cases trace: a version is now cut to the whole second, in UTC; if that is not after
// the last version, it becomes the last version plus one second. For example, now at t plus 900ms
// with last t gives t plus 1s, and t minus 1h with last t gives t plus 1s as well.
TEST(PublishVersionTest, VersionsOnlyMoveForward) {
  const Time t = Time::Unix(1793979027);
  const struct {
    Time now;
    std::optional<Time> last;
    std::string want;
  } cases[] = {
      {t.Add(250ms), std::nullopt, "2026-11-06T15:30:27Z"},
      {t.In(3600), std::nullopt, "2026-11-06T15:30:27Z"},  // always in UTC
      {t.Add(1s), t, "2026-11-06T15:30:28Z"},
      {t.Add(900ms), t, "2026-11-06T15:30:28Z"},             // within the same second
      {t, t, "2026-11-06T15:30:28Z"},                        // the same instant
      {t.Add(-1h), t, "2026-11-06T15:30:28Z"},               // the clock went back
      {t.Add(-1h), t.In(7200), "2026-11-06T15:30:28Z"},
      {t.Add(2h), t, "2026-11-06T17:30:27Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(NextVersion(c.now, c.last)), c.want) << c.want;
}

TEST(HostsFileTest, RefusesWhatItDoesNotKnow) {
  TempDir tmp;
  tmp.Write("ca.pem", kCACert);
  // A minimal valid site, reused by the cases below and by the sorting check.
  const std::string site = "    site: {domain: example.org, networks: [100.64.0.0/10], relay: https://p.example.org}\n";
  const struct {
    std::string text, want;
  } cases[] = {
      {"hosts:\n  alpha:\n" + site + "    adress: a:1\n",
       "yaml: line 4: unknown key \"adress\" in host alpha"},
      {"hosts:\n  alpha:\n" + site + "site: {}\n", "yaml: line 4: unknown key \"site\" in the hosts file"},
      {"hosts:\n  alpha:\n    site: {domain: example.org, release_key: x}\n",
       "yaml: line 3: unknown key \"release_key\" in the site of host alpha"},
      {"hosts:\n  alpha:\n    site: {ports: {approval: 1, admin: 2}}\n",
       "yaml: line 3: unknown key \"admin\" in the ports of host alpha"},
      {"hosts:\n  Alpha:\n" + site, "hosts: \"Alpha\" is not a host name"},
      {"hosts:\n  alpha:\n" + site + "  alpha:\n" + site, "yaml: line 4: key \"alpha\" given twice in hosts"},
      {"hosts:\n  alpha:\n" + site + "---\nhosts: {}\n", "more than one YAML document"},
      {"hosts: {}\n", "names no host"},
      {"# nothing yet\n", "names no host"},
      {"hosts:\n  alpha:\n    machines: builder\n", "yaml: line 3: want a list, found a text"},
      {"hosts:\n  alpha:\n    site: {sudo_log_ca_file: ca.pem, sudo_log_ca: x}\n",
       "host alpha: sudo_log_ca and sudo_log_ca_file both given"},
      {"hosts:\n  alpha:\n    site: {sudo_log_ca_file: nothing.pem}\n",
       "host alpha: sudo_log_ca_file: open " + tmp.path() + "/nothing.pem: no such file or directory"},
  };
  for (const auto& c : cases) {
    Result<HostsFile> f = HostsFile::Parse(c.text, tmp.path());
    // A file that parses is shown as "<parsed>", so an unwanted success also fails against the
    // expected error.
    EXPECT_EQ(f.ok() ? "<parsed>" : f.error().message(), c.want) << c.text;
  }
  // Beta is written first, yet hosts() returns the hosts sorted by name.
  Result<HostsFile> f = HostsFile::Parse("hosts:\n  beta:\n" + site + "  alpha:\n" + site, tmp.path());
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_EQ(f->hosts().size(), 2u);
  EXPECT_EQ(f->hosts()[0].host, "alpha");
  EXPECT_EQ(f->hosts()[1].host, "beta");
}

// ---------------------------------------------------------------------------
// The command lines, against approval ports of the test's own.

// One host's approval port and what the console knows of it.
struct TestHost {
  explicit TestHost(std::string n) : name(std::move(n)) {}
  std::string name;
  // An approval port run by the test itself, whose answers each test routes by path.
  Port port;
  // A fresh release key; the console learns it, and the port's TLS statement is signed with it.
  ReleaseKey release = NewReleaseKey();
};

// Runs the command line through Main with an Env that captures output, feeds fixed input, and
// holds a clock the test moves.
class PublishCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Out = [this](std::string_view s) { out += s; };
    env.Err = [this](std::string_view s) { err += s; };
    // Every call returns at most n bytes from the start of input, which suits commands that read
    // their input once.
    env.ReadInput = [this](std::size_t n) -> Result<std::string> { return input.substr(0, n); };
    env.Getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    env.Now = [this] { return now; };
    // The console's keys are the fixed ones; later bytes count up.
    env.Random = [this](std::size_t n) -> Result<SecretBytes> {
      const int call = randoms++;
      const std::vector<std::uint8_t> bytes(n, static_cast<std::uint8_t>(call < 2 ? call + 1 : call));
      return SecretBytes::CopyOf(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
    };
    // Init must come first, so that the first two draws from Random become the console's keys.
    ASSERT_EQ(Run({"init"}), kOK) << err;
    tmp.Write("c/ca.pem", kCACert);
    tmp.Write("c/hosts.yaml", kHostsFile);
    for (TestHost* h : {&alpha, &beta}) Learn(*h);
  }

  void Learn(TestHost& h) {
    // The key text given to learn: the release key followed by a comment naming the host.
    std::string keys = h.release.text + " kiv-release@" + h.name + "\n";
    ASSERT_EQ(Run({"learn", "-address", h.port.Address(), h.name}, keys), kOK) << err;
    // The port now presents a statement, signed with the learned release key and dated now, that
    // binds its TLS pin.
    h.port.Statement(h.release, h.name, h.port.Pin(), now);
  }

  // Moves the clock; the hosts' TLS statements follow it.
  void SetClock(Time t) {
    now = t;
    for (TestHost* h : {&alpha, &beta}) h->port.Statement(h->release, h->name, h->port.Pin(), t);
  }

  // Clears the captured output and puts -dir in front of the arguments, so every run works in the
  // console directory tmp/c.
  int Run(std::vector<std::string> args, std::string in = "") {
    out.clear();
    err.clear();
    input = std::move(in);
    args.insert(args.begin(), {"-dir", tmp.Path("c")});
    return Main(args, env);
  }

  // Returns an empty Publication when the kept file cannot be read, so the comparisons that follow
  // fail instead of crashing.
  Publication Kept() {
    Result<Publication> p = json::Decode<Publication>(testing::ReadFile(tmp.Path("c/publication.json")));
    EXPECT_TRUE(p.ok()) << p.error();
    return p.ok() ? *p : Publication{};
  }

  // The answer a host gives to a part posted now.
  static std::string Answered(const std::string& part, bool ok, std::string message) {
    // A host's answer: the part's sum, the version, whether it installed, its message and a time.
    // The fixed version fits only the first publication.
    appwire::policyResult r{hostpart::Sum(part), "2026-11-06T15:30:27Z", ok, std::move(message), Time::Unix(1793979030)};
    return json::EncodeCompact(r) + "\n";
  }

  TempDir tmp;
  Env env;
  Time now = kClock;
  // Counts the calls to Random across the whole test.
  std::atomic<int> randoms{0};
  std::string out, err, input;
  TestHost alpha{"alpha"}, beta{"beta"};
};

TEST_F(PublishCliTest, PublishesKeepsAndSendsTheSameBytesAgain) {
  // Both hosts install; the parts are the ones the fixed keys and clock give.
  alpha.port.RoutePost("/app/v1/policy", 200, "");
  beta.port.RoutePost("/app/v1/policy", 200, "");
  // The sums are known only once the parts are: build them as the console will.
  Result<HostsFile> hosts = HostsFile::Read(tmp.Path("c/hosts.yaml"));
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  const SecretBytes approve = FixedKey(1), admin = FixedKey(2);
  // The same keys, hosts file and clock as the console will use. Ed25519 signs deterministically,
  // so the kept signature must match this one too.
  Result<Publication> want = Build(*hosts, admin.span(), ApproveText(approve), NextVersion(kClock, std::nullopt));
  ASSERT_TRUE(want.ok()) << want.error();
  alpha.port.RoutePost("/app/v1/policy", 200,
                       Answered(want->parts["alpha"], true,
                              "created agent-ci\npolicy of 2026-11-06T15:30:27Z installed: 1 agent machines, 1 sudo "
                              "users, 1 secrets rules, ports 8443 and 8444; the next request uses it\n"));
  beta.port.RoutePost("/app/v1/policy", 200,
                      Answered(want->parts["beta"], true,
                             "policy of 2026-11-06T15:30:27Z installed: 0 agent machines, 0 sudo users, 0 secrets "
                             "rules, ports 4436 and 4437; the next request uses it\n"));

  ASSERT_EQ(Run({"publish"}), kOK) << err;
  // The summary goes to err and one line per host goes to out; a host's message lines are joined
  // with "; ".
  EXPECT_EQ(err, "kiv-owner: publication of 2026-11-06T15:30:27Z kept, 2 hosts\n");
  EXPECT_EQ(out,
            "alpha: installed: created agent-ci; policy of 2026-11-06T15:30:27Z installed: 1 agent machines, 1 sudo "
            "users, 1 secrets rules, ports 8443 and 8444; the next request uses it\n"
            "beta: installed: policy of 2026-11-06T15:30:27Z installed: 0 agent machines, 0 sudo users, 0 secrets "
            "rules, ports 4436 and 4437; the next request uses it\n");
  const Publication kept = Kept();
  EXPECT_EQ(kept.parts, want->parts);
  EXPECT_EQ(kept.list, want->list);
  EXPECT_EQ(kept.sig, want->sig);
  struct stat st;
  ASSERT_EQ(::stat(tmp.Path("c/publication.json").c_str(), &st), 0);
  // The kept publication is readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What each host got: its own part, the list and the signature.
  const std::string sentAlpha = alpha.port.Posted("/app/v1/policy");
  Result<appwire::incomingPolicy> got = json::Decode<appwire::incomingPolicy>(sentAlpha);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->part, want->parts["alpha"]);
  EXPECT_EQ(got->list, want->list);
  EXPECT_EQ(got->sig, want->sig);
  const std::string sentBeta = beta.port.Posted("/app/v1/policy");

  // A host that was down gets the same bytes later, an hour on.
  SetClock(kClock.Add(1h));
  alpha.port.RoutePost("/app/v1/policy", 200, "");
  ASSERT_EQ(Run({"publish", "-again", "beta"}), kOK) << err;
  EXPECT_EQ(out.rfind("beta: installed: ", 0), 0u) << out;
  EXPECT_EQ(beta.port.Posted("/app/v1/policy"), sentBeta);
  // An empty 200 is not a result for the part, so the run fails, yet the bytes sent are the same
  // as before.
  ASSERT_EQ(Run({"publish", "-again"}), kFailed);  // alpha's double now answers an empty 200
  EXPECT_EQ(alpha.port.Posted("/app/v1/policy"), sentAlpha);
  EXPECT_EQ(Kept().list, want->list);
  EXPECT_EQ(Run({"publish", "-again", "gamma"}), kFailed);
  EXPECT_EQ(err, "kiv-owner: the kept publication of 2026-11-06T15:30:27Z has no part for gamma\n");

  // A new publication for beta alone: newer, kept whole, sent to beta only.
  ASSERT_EQ(Run({"publish", "beta"}), kFailed);  // beta's double still answers about the first part
  EXPECT_EQ(err, "kiv-owner: publication of 2026-11-06T16:30:27Z kept, 2 hosts\n");
  EXPECT_EQ(Kept().parts.size(), 2u);
  EXPECT_NE(beta.port.Posted("/app/v1/policy"), sentBeta);
  EXPECT_EQ(alpha.port.Posted("/app/v1/policy"), sentAlpha);
}

// The clock is set to 27, then 2h back (28), 2h back again (29), 300ms past 27 (still not after
// 29, so 30), then an hour on, which gives a version of its own.
TEST_F(PublishCliTest, VersionsMoveForwardWhenTheClockGoesBack) {
  std::vector<std::string> versions;
  for (Time t : {kClock, kClock.Add(-2h), kClock.Add(-2h), kClock.Add(300ms), kClock.Add(1h)}) {
    SetClock(t);
    // The list inside each kept publication must carry the same version as the publication itself.
    Run({"publish", "-hosts", tmp.Path("c/hosts.yaml")});
    ASSERT_NE(err.find("kept"), std::string::npos) << err;
    const Publication p = Kept();
    versions.push_back(p.version);
    Result<hostpart::List> list = hostpart::ParseList(p.list);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(FormatRFC3339(list->Version), p.version);
  }
  EXPECT_EQ(versions, (std::vector<std::string>{"2026-11-06T15:30:27Z", "2026-11-06T15:30:28Z",
                                                "2026-11-06T15:30:29Z", "2026-11-06T15:30:30Z",
                                                "2026-11-06T16:30:27Z"}));
}

// Every answer a host may give, as the owner reads it.
TEST_F(PublishCliTest, EachAnswerAsTheOwnerReadsIt) {
  // With nothing kept, -again has nothing to send.
  ASSERT_EQ(Run({"publish", "-again"}), kFailed);
  EXPECT_EQ(err, "kiv-owner: no publication is kept yet: publish first (kiv-owner publish)\n");
  // Alpha's port has no route yet and answers 404. The publication is still kept, which supplies
  // the part for the answers below.
  ASSERT_EQ(Run({"publish", "alpha"}), kFailed);  // alpha's double answers 404 to everything
  const std::string part = Kept().parts["alpha"];
  // The zero time a pending answer carries.
  const std::string zero = "0001-01-01T00:00:00Z";
  // Each case gives a status, a body, the line printed for it and the exit code. Only a 200 whose
  // result names this part's sum and says installed counts as installed. Error bodies add the
  // status to the line unless it is 422, and an empty body shows the status text.
  const struct {
    int status;
    std::string body, line;
    int code;
  } cases[] = {
      {200, Answered(part, true, "policy of 2026-11-06T15:30:27Z installed: 0 agent machines\n"),
       "alpha: installed: policy of 2026-11-06T15:30:27Z installed: 0 agent machines\n", kOK},
      {422, Answered(part, false, "this part is of 2026-11-06T15:30:27Z, older than the one alpha has (2026-11-07T00:00:00Z): publish again"),
       "alpha: refused: this part is of 2026-11-06T15:30:27Z, older than the one alpha has (2026-11-07T00:00:00Z): "
       "publish again\n",
       kFailed},
      {422, "{\"error\":\"alpha has another part of 2026-11-06T15:30:27Z already: publish again\"}\n",
       "alpha: refused: alpha has another part of 2026-11-06T15:30:27Z already: publish again\n", kFailed},
      {202,
       json::EncodeCompact(appwire::policyResult{hostpart::Sum(part), "2026-11-06T15:30:27Z", false,
                                        "handed to root; the host's health says when it is in place",
                                        *ParseRFC3339(zero)}),
       "alpha: handed to root and pending: handed to root; the host's health says when it is in place\n", kFailed},
      {400, "{\"error\":\"not a policy part: json: unknown field \\\"x\\\"\"}\n",
       "alpha: refused: not a policy part: json: unknown field \"x\" (400)\n", kFailed},
      {413, "{\"error\":\"the part, the list or the signature is too large\"}\n",
       "alpha: refused: the part, the list or the signature is too large (413)\n", kFailed},
      {500, "{\"error\":\"could not hand the part to root\"}\n",
       "alpha: refused: could not hand the part to root (500)\n", kFailed},
      {503, "", "alpha: refused: Service Unavailable (503)\n", kFailed},
      // Answers that are not about this part are not taken for installed.
      {200, Answered(std::string(part) + "x", true, "installed"),
       "alpha: answered 200 with what is not a result for this part: it names another sum, " +
           hostpart::Sum(part + "x") + "\n",
       kFailed},
      {200, Answered(part, false, "no"),
       "alpha: answered 200 with what is not a result for this part: not installed, yet answered as if it "
       "were: no\n",
       kFailed},
      // A host's text cannot reach the terminal as control characters.
      {422, Answered(part, false, "bad\x1b[2Jnews\nsecond line"), "alpha: refused: bad?[2Jnews; second line\n",
       kFailed},
  };
  // Each case sends the kept bytes to alpha again and reads how its answer is printed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    alpha.port.RoutePost("/app/v1/policy", c.status, c.body);
    EXPECT_EQ(Run({"publish", "-again", "alpha"}), c.code) << err;
    EXPECT_EQ(out, c.line);
  }

  // A host that is down, and one the console has never learned.
  std::string downAddress;
  {
    // A port opened and then closed leaves an address where nothing listens.
    Port gone;
    downAddress = gone.Address();
  }
  // Relearning alpha at that address makes it unreachable.
  ASSERT_EQ(Run({"learn", "-address", downAddress, "alpha"}, alpha.release.text + " kiv-release@alpha\n"), kOK);
  // Without its record, beta is a host the console has never learned.
  ASSERT_EQ(::unlink(tmp.Path("c/hosts/beta.json").c_str()), 0);
  EXPECT_EQ(Run({"publish", "-again"}), kFailed);
  EXPECT_EQ(out.rfind("alpha: not reached: ", 0), 0u) << out;
  EXPECT_NE(out.find("\nbeta: not reached: no host named beta: learn its keys first (kiv-owner learn beta)\n"),
            std::string::npos)
      << out;
  // Each host gets exactly one line, and both are tried in one run even though the first fails.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

// Nothing is kept or sent when the hosts file, or a part made from it, is
// one a host would refuse.
TEST_F(PublishCliTest, ABadHostsFileSendsNothing) {
  // Each case breaks a copy of the good hosts file. Parse errors name the file path, and errors
  // from building a part name the host and "part:".
  const std::string good = kHostsFile;
  const struct {
    std::string name, file, want;
  } cases[] = {
      {"unknown key", good + "    adress: 10.0.0.1:8443\n",
       "kiv-owner: " + tmp.Path("c/hosts.yaml") + ": yaml: line 34: unknown key \"adress\" in host alpha\n"},
      {"bad host name", Replace(good, "  beta:", "  beta_1:"),
       "kiv-owner: " + tmp.Path("c/hosts.yaml") + ": hosts: \"beta_1\" is not a host name\n"},
      {"sudo without a log server", Replace(good, "      sudo_log_server: logs.example.org:30344\n      sudo_log_ca_file: ca.pem\n", ""),
       "kiv-owner: alpha: part: the rules allow sudo or root, but the site names no sudo_log_server to record "
       "them\n"},
      {"a forbidden agent user", Replace(good, "agent_users: [alice]", "agent_users: [alice, root]"),
       "kiv-owner: alpha: part: agent_users: \"root\" is not a local user kiv can let run agents\n"},
      {"an unknown policy key", Replace(good, "          max_ttl: 15m", "          max_ttl: 15m\n          owner: me"),
       "kiv-owner: alpha: part: policy: parse: yaml: line 17: unknown key \"owner\" in a render rule\n"},
      {"a site the site file refuses", Replace(good, "relay: https://push.example.org\n  alpha:", "relay: \"\"\n  alpha:"),
       "kiv-owner: beta: part: site: line 4: relay must be one https URL\n"},
  };
  // For each bad file: an error only, no host lines, and no publication.json written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmp.Write("c/hosts.yaml", c.file);
    EXPECT_EQ(Run({"publish"}), kFailed);
    EXPECT_EQ(err, c.want);
    EXPECT_EQ(out, "");
    struct stat st;
    EXPECT_NE(::stat(tmp.Path("c/publication.json").c_str(), &st), 0);
  }
  // No case reached either host.
  EXPECT_EQ(alpha.port.Posted("/app/v1/policy"), "");
  EXPECT_EQ(beta.port.Posted("/app/v1/policy"), "");
  // A named host the file does not have.
  tmp.Write("c/hosts.yaml", good);
  EXPECT_EQ(Run({"publish", "gamma"}), kFailed);
  EXPECT_EQ(err, "kiv-owner: gamma is not in " + tmp.Path("c/hosts.yaml") + "\n");
  // -again sends the kept publication, so giving a hosts file with it is a usage error.
  EXPECT_EQ(Run({"publish", "-again", "-hosts", "x"}), kUsageError);
}

// The bundle command sends the last split bundle of a host, with its signature, and prints the
// host's answer.
TEST_F(PublishCliTest, SendsTheLastSplitBundleSigned) {
  EXPECT_EQ(Run({"bundle", "alpha"}), kFailed);
  EXPECT_EQ(err, "kiv-owner: this console keeps no split bundle of alpha: make one with kiv-owner split alpha\n");
  const std::string outDir = tmp.Path("out");
  ASSERT_EQ(::mkdir(outDir.c_str(), 0755), 0);
  // Split reads the secrets from input and writes split.json and split.json.sig into outDir.
  ASSERT_EQ(Run({"split", "-out", outDir, "alpha"}, "DB=correct horse\n"), kOK) << err;
  const std::string made = testing::ReadFile(outDir + "/split.json");
  // An answer that names the bundle's sum and says installed.
  alpha.port.RoutePost("/app/v1/bundle", 200,
                       json::EncodeCompact(appwire::policyResult{hostpart::Sum(made), "2026-11-06T15:30:27Z", true,
                                                        "secrets bundle of 2026-11-06T15:30:27Z installed: 1 credentials\n",
                                                        kClock}));
  ASSERT_EQ(Run({"bundle", "alpha"}), kOK) << err;
  EXPECT_EQ(out, "alpha: installed: secrets bundle of 2026-11-06T15:30:27Z installed: 1 credentials\n");
  Result<appwire::incomingBundle> sent = json::Decode<appwire::incomingBundle>(alpha.port.Posted("/app/v1/bundle"));
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(sent->bundle, made);
  EXPECT_EQ(sent->sig, testing::ReadFile(outDir + "/split.json.sig"));
  // Signed by the admin key under "kiv-split", as the host's ssh-keygen checks it.
  const std::string signers = tmp.Write("signers", "admin namespaces=\"kiv-split\" " +
                                                       sshsig::AuthorizedKeyText(*AdminPublicKey(FixedKey(2).span())) +
                                                       "\n");
  testing::SshVerifyResult r = testing::SshVerify(tmp, signers, "admin", "kiv-split", sent->sig, sent->bundle);
  EXPECT_TRUE(r.ok) << r.output;

  // A host's refusal is printed as the owner should read it.
  alpha.port.RoutePost("/app/v1/bundle", 422,
                       "{\"error\":\"this bundle is of 2026-11-06T15:30:27Z, older than the one alpha has "
                       "(2026-11-07T00:00:00Z): send it again from the app\"}\n");
  EXPECT_EQ(Run({"bundle", "alpha"}), kFailed);
  EXPECT_EQ(out,
            "alpha: refused: this bundle is of 2026-11-06T15:30:27Z, older than the one alpha has "
            "(2026-11-07T00:00:00Z): send it again from the app\n");

  // A kept bundle whose halves the console no longer holds never goes out.
  SetClock(kClock.Add(1h));
  // A new split an hour on replaces the halves the console holds. The old bundle is then written
  // back as the kept one, so the two no longer match.
  ASSERT_EQ(Run({"split", "-out", outDir, "alpha"}, "DB=battery staple\n"), kOK) << err;
  tmp.Write("c/bundles/alpha.json", made, 0600);
  EXPECT_EQ(Run({"bundle", "alpha"}), kFailed);
  EXPECT_EQ(err,
            "kiv-owner: the kept bundle of alpha is not the one whose halves this console holds: make a new one "
            "with kiv-owner split alpha\n");
  // The bundle command needs a host name.
  EXPECT_EQ(Run({"bundle"}), kUsageError);
}

}  // namespace
}  // namespace kiv::owner
