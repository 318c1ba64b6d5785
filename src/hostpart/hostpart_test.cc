#include "hostpart/hostpart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "policy/policy.h"
#include "support/ssh_sign.h"
#include "support/temp_dir.h"

namespace kiv::hostpart {
namespace {

// Fixed keys, made once with ssh-keygen (the security-key ones written by
// hand in OpenSSH's wire format: the type, the key, the application "ssh:").
constexpr char kOwner1[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIL/ugWvvrmLyW1zawwXuuee/5LmPjzXz66h4rMYO5xAR";
constexpr char kOwner2[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB2weqgbvYIiPU8lkIeXo5LPOTVMqMtn/etPWdM+6UNX";
constexpr char kBundle1[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG+nBDRZRvXzIEmas9dbdnf2PRDQcEwvE9EjiyrGl/r1";
constexpr char kApprove1[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAII/OFk/jC75gEcpu9jVid79L9wiH/YOZCP8Qj62CitiQ";
constexpr char kMachine1[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIApGjeSwWurjlUshv/c7Z6k34kd57tEkvra+VBSeyqAs";
constexpr char kEcdsa1[] =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBNzoEkuwEH1sebZVughfS542hymBYHGiJdaH5Mt1IS"
    "BwzZ4HXrsaapdda4n4vipvE6nB9UxOwXJ9Du2k6/fJMwQ=";
constexpr char kSkEd25519[] =
    "sk-ssh-ed25519@openssh.com "
    "AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29tAAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fAAAABH"
    "NzaDo=";
constexpr char kSkEcdsa[] =
    "sk-ecdsa-sha2-nistp256@openssh.com "
    "AAAAInNrLWVjZHNhLXNoYTItbmlzdHAyNTZAb3BlbnNzaC5jb20AAAAIbmlzdHAyNTYAAABBBNzoEkuwEH1sebZVughfS5"
    "42hymBYHGiJdaH5Mt1ISBwzZ4HXrsaapdda4n4vipvE6nB9UxOwXJ9Du2k6/fJMwQAAAAEc3NoOg==";
constexpr char kRsa1[] =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQC4dTIfj89AII9c+RA6IxmqFyslkoR5WPG7zbbYye8tHMo7xNuVsVKayNImJQ+JPh"
    "GVOPOwzlFSnV0C6pSNwm0bMf0vO4lX5P4Fs1m3zaCtFkTVoI3n2VmJRlMk4AdoLwg8K0Edo1iUyySo8x+Weove2Kb2kc8g"
    "3ptAK17pm8WkIQ==";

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
// A private key block (the Ed25519 key of an all-zero seed).
constexpr char kPrivateKey[] = R"(-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
-----END PRIVATE KEY-----
)";

sshsig::PublicKey Key(std::string_view line) {
  Result<sshsig::AuthorizedKeyLine> k = sshsig::ParseAuthorizedKey(line);
  EXPECT_TRUE(k.ok()) << k.error() << ": " << line;
  return k.ok() ? k->key : sshsig::PublicKey();
}

std::string S(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

// ---------------------------------------------------------------------------
// Parts as YAML: a base mapping and the changes of one case (a value
// replaced, a key added at the end, or a key left out with nullopt).

using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::string Mapping(const Changes& base, const Changes& changes, std::string_view indent) {
  Changes all = base;
  for (const auto& [key, value] : changes) {
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& kv) { return kv.first == key; });
    if (it == all.end())
      all.emplace_back(key, value);
    else
      it->second = value;
  }
  std::string out;
  for (const auto& [key, value] : all)
    if (value) out += S(indent, key) + ":" + (value->empty() || (*value)[0] == '\n' ? "" : " ") + *value + "\n";
  return out;
}

const Changes kSiteBase = {
    {"domain", "example.org"},
    {"networks", R"([100.64.0.0/10, "fd7a:115c:a1e0::/48"])"},
    {"relay", "https://push.example.org/"},
    {"sudo_log_server", "logs.example.org:30344"},
};

// The site mapping's value: a block below the key.
std::string SiteYaml(const Changes& changes = {}) {
  std::string body = Mapping(kSiteBase, changes, "  ");
  body.pop_back();
  return "\n" + body;
}

constexpr char kPolicy[] = R"(
  ssh:
    - machine: builder
      principals: [agent-ci]
      max_duration: 2h
      sudo: command
  sudo:
    - user: alice
      max_duration: 1h
      root: true
  render:
    - group: deploy
      names: [DB_PASSWORD]
      max_ttl: 15m)";

// The same policy as a document of its own.
constexpr char kPolicyDoc[] = R"(ssh:
  - machine: builder
    principals: [agent-ci]
    max_duration: 2h
    sudo: command
sudo:
  - user: alice
    max_duration: 1h
    root: true
render:
  - group: deploy
    names: [DB_PASSWORD]
    max_ttl: 15m
)";

const std::string kMachineLine = S("builder 100.64.0.7 fd7a:115c::7 ", kMachine1) + " build box";

// Lines: host 1, version 2, site 3-7, signing_keys 8, approve_keys 9,
// machines 10, agent_users 11, policy 12-25; an added key is line 26.
Changes PartBase() {
  return {
      {"host", "web1"},
      {"version", "2026-03-01T10:00:00.5+01:00"},
      {"site", SiteYaml()},
      {"signing_keys", S(R"([")", kOwner1) + R"( owner's laptop"])"},
      {"approve_keys", S(R"([")", kApprove1) + R"( kiv-approve"])"},
      {"machines", "[\"" + kMachineLine + "\"]"},
      {"agent_users", "[alice, bob_2]"},
      {"policy", kPolicy},
  };
}

std::string PartDoc(const Changes& changes = {}) { return Mapping(PartBase(), changes, ""); }

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string ParseError(const std::string& doc) {
  Result<Part> p = Parse(doc);
  return p.ok() ? "<parsed>" : p.error().message();
}

Part MustParse(const std::string& doc) {
  Result<Part> p = Parse(doc);
  EXPECT_TRUE(p.ok()) << p.error() << "\n" << doc;
  return p.ok() ? std::move(*p) : Part{};
}

// ---------------------------------------------------------------------------

TEST(HostPartTest, ParsesAPart) {
  Part p = MustParse(PartDoc());
  EXPECT_EQ(p.Host, "web1");
  EXPECT_EQ(FormatRFC3339Nano(p.Version), "2026-03-01T10:00:00.5+01:00");

  Site want;
  want.Domain = "example.org";
  want.Networks = {"100.64.0.0/10", "fd7a:115c:a1e0::/48"};
  want.Relay = "https://push.example.org/";
  want.Ports = {4436, 4437};
  want.SudoLogServer = "logs.example.org:30344";
  EXPECT_EQ(p.Site, want);
  EXPECT_EQ(p.site.Domain, "example.org");
  EXPECT_EQ(p.site.Relay, "https://push.example.org");
  EXPECT_EQ(p.site.ApprovalPort, 4436);
  EXPECT_EQ(p.site.RequestPort, 4437);
  ASSERT_EQ(p.site.Networks.size(), 2u);

  EXPECT_EQ(p.SigningKeys, std::vector<sshsig::PublicKey>{Key(kOwner1)});
  EXPECT_TRUE(p.BundleKeys.empty());
  EXPECT_EQ(p.ApproveKeys, std::vector<std::string>{S(kApprove1, " kiv-approve")});
  ASSERT_EQ(p.Machines.size(), 1u);
  EXPECT_EQ(p.Machines[0].Machine, "builder");
  EXPECT_EQ(p.Machines[0].Key, Key(kMachine1));
  EXPECT_EQ(p.machineText, kMachineLine + "\n");
  EXPECT_EQ(p.AgentUsers, (std::vector<std::string>{"alice", "bob_2"}));

  // The policy is the one the document holds, read back from its
  // re-encoding.
  Result<policy::Policy> direct = policy::Parse(kPolicyDoc);
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(p.Policy, *direct);
  EXPECT_EQ(p.Policy.AgentPrincipals(), std::vector<std::string>{"agent-ci"});
  EXPECT_EQ(p.Policy.SSH.size(), 1u);
  EXPECT_EQ(p.Policy.Sudo.size(), 1u);
  EXPECT_EQ(p.Policy.Render.size(), 1u);
}

TEST(HostPartTest, PortDefaults) {
  const struct {
    std::optional<std::string> ports;
    Ports want;
  } cases[] = {
      {std::nullopt, {4436, 4437}},
      {"{}", {4436, 4437}},
      {"{approval: 0, request: 0}", {4436, 4437}},
      {"{approval: 8443, request: 8444}", {8443, 8444}},
      {"{request: 9000}", {4436, 9000}},
      {"{approval: 443}", {443, 4437}},
  };
  for (const auto& c : cases) {
    Changes site;
    if (c.ports) site.emplace_back("ports", *c.ports);
    Part p = MustParse(PartDoc({{"site", SiteYaml(site)}}));
    EXPECT_EQ(p.Site.Ports, c.want) << c.ports.value_or("no ports");
    EXPECT_EQ(p.site.ApprovalPort, c.want.Approval);
    EXPECT_EQ(p.site.RequestPort, c.want.Request);
    std::string line = fmt::format("ports {} {}\n", c.want.Approval, c.want.Request);
    EXPECT_NE(siteText(p.Site).find(line), std::string::npos) << siteText(p.Site);
  }
}

TEST(HostPartTest, SiteText) {
  Site s;
  s.Domain = "example.org";
  s.Networks = {"100.64.0.0/10", "fd7a:115c:a1e0::/48"};
  s.Relay = "https://push.example.org/";
  s.Ports = {4436, 4437};
  EXPECT_EQ(siteText(s),
            "# This host's site settings, from its part of the policy; replaced by the next one.\n"
            "domain example.org\n"
            "networks 100.64.0.0/10 fd7a:115c:a1e0::/48\n"
            "relay https://push.example.org/\n"
            "ports 4436 4437\n");
  s.Interface = "tailscale0";
  s.SudoLogServer = "logs.example.org:30344";
  s.SudoLogServerPlain = "10.0.0.2:30343";
  s.SudoLogCA = kCACert;  // not part of the site file
  EXPECT_EQ(siteText(s),
            "# This host's site settings, from its part of the policy; replaced by the next one.\n"
            "domain example.org\n"
            "networks 100.64.0.0/10 fd7a:115c:a1e0::/48\n"
            "interface tailscale0\n"
            "relay https://push.example.org/\n"
            "ports 4436 4437\n"
            "sudo_log_server logs.example.org:30344\n"
            "sudo_log_server_plain 10.0.0.2:30343\n");
}

constexpr char kPolicyHeader2[] =
    "# This host's part of the policy, from the kiv app; replaced by the next one.\n";

TEST(HostPartTest, PolicyTextHeaderIsTheSigningTimeInThePartsOffset) {
  const struct {
    std::string version, header;
  } cases[] = {
      {"2026-03-01T10:00:00.5+01:00", "2026-03-01T10:00:00+01:00"},
      {"2026-03-01T10:00:00.999999999-07:30", "2026-03-01T10:00:00-07:30"},
      {"2026-03-01T09:00:00Z", "2026-03-01T09:00:00Z"},
      {"2026-12-31T23:59:59.1+14:00", "2026-12-31T23:59:59+14:00"},
  };
  for (const auto& c : cases) {
    Part p = MustParse(PartDoc({{"version", c.version}}));
    EXPECT_EQ(p.policyText.substr(0, p.policyText.find('\n') + 1),
              "# kiv-policy-signed " + c.header + "\n")
        << c.version;
  }
}

TEST(HostPartTest, PolicyBody) {
  const std::string noRules = S("# kiv-policy-signed 2026-03-01T10:00:00+01:00\n", kPolicyHeader2) +
                              "render: []\n";
  const struct {
    std::optional<std::string> policy;
    std::string want;  // the policy document it must equal; empty: no rules
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"~", ""},
      {"{}", ""},
      {"{render: [], ssh: [], sudo: []}", "render: []\nssh: []\nsudo: []\n"},
      {kPolicy, kPolicyDoc},
      // Anchors and aliases are written out in full.
      {"\n  ssh:\n    - {machine: builder, principals: &p [agent-ci], max_duration: &d 2h, sudo: command}\n"
       "    - {machine: builder, principals: *p, max_duration: *d}",
       "ssh:\n  - {machine: builder, principals: [agent-ci], max_duration: 2h, sudo: command}\n"
       "  - {machine: builder, principals: [agent-ci], max_duration: 2h}\n"},
  };
  for (const auto& c : cases) {
    std::string doc = PartDoc({{"policy", c.policy}});
    Part p = MustParse(doc);
    if (c.want.empty()) {
      EXPECT_EQ(p.policyText, noRules) << doc;
      EXPECT_EQ(p.Policy, policy::Policy{}) << doc;
    } else {
      Result<policy::Policy> want = policy::Parse(c.want);
      ASSERT_TRUE(want.ok()) << want.error();
      EXPECT_EQ(p.Policy, *want) << p.policyText;
      EXPECT_EQ(p.policyText.find_first_of("&*"), std::string::npos) << p.policyText;
    }
    EXPECT_EQ(p.Files()["policy"], p.policyText);
  }
}

// Every check, in the order Parse makes them; an expected text ending in
// "..." is a prefix.
TEST(HostPartTest, Refusals) {
  const std::string rsa = Quoted(kRsa1);
  const struct {
    Changes changes;
    std::string err;
  } cases[] = {
      // The document.
      {{{"colour", "blue"}}, R"(part: yaml: line 26: unknown key "colour" in the part)"},
      {{{"host", "[web1]"}}, "part: yaml: line 1: want a text, found a list"},
      {{{"host", "\"web1"}}, "part: yaml: line ..."},
      {{{"site", "[]"}}, "part: yaml: line 3: want a mapping for the site, found a list"},
      {{{"site", SiteYaml({{"colour", "blue"}})}}, R"(part: yaml: line 8: unknown key "colour" in the site)"},
      {{{"site", SiteYaml({{"ports", "{approval: 1, sweep: 2}"}})}},
       R"(part: yaml: line 8: unknown key "sweep" in the ports)"},
      {{{"site", SiteYaml({{"ports", "{approval: many}"}})}},
       R"(part: yaml: line 8: cannot decode "many" as an integer)"},
      {{{"site", SiteYaml({{"ports", "{approval: 99999999999}"}})}},
       R"(part: yaml: line 8: cannot decode "99999999999" as an integer)"},
      {{{"machines", "{builder: 1}"}}, "part: yaml: line 10: want a list, found a mapping"},
      {{{"agent_users", "[alice, bob_2]\n---\nhost: web2"}}, "part: more than one YAML document"},
      {{{"agent_users", "[alice, bob_2]\n--- ["}}, "part: more than one YAML document"},
      // host and version.
      {{{"host", "Web1"}}, R"(part: host "Web1" is not a host name)"},
      {{{"host", std::nullopt}}, R"(part: host "" is not a host name)"},
      {{{"version", "yesterday"}}, R"(part: version "yesterday" is not an RFC 3339 time)"},
      {{{"version", "2026-03-01 10:00:00Z"}}, R"(part: version "2026-03-01 10:00:00Z" is not an RFC 3339 time)"},
      // The site.
      {{{"site", std::nullopt}}, "part: site: line 2: domain must be one DNS name"},
      {{{"site", SiteYaml({{"domain", std::nullopt}})}}, "part: site: line 2: domain must be one DNS name"},
      {{{"site", SiteYaml({{"relay", std::nullopt}})}}, "part: site: line 4: relay must be one https URL"},
      {{{"site", SiteYaml({{"networks", "[100.64.0.1/10]"}})}},
       R"(part: site: line 3: "100.64.0.1/10" is not a network prefix)"},
      {{{"site", SiteYaml({{"ports", "{approval: 8443, request: 8443}"}})}},
       "part: site: line 5: ports must be two different ports: approval, then request"},
      {{{"site", SiteYaml({{"ports", "{approval: -1}"}})}},
       "part: site: line 5: ports must be two different ports: approval, then request"},
      {{{"site", SiteYaml({{"sudo_log_server", "logs.example.org"}})}},
       "part: site: line 6: sudo_log_server must be one host:port"},
      // A value that would add a setting, or be cut short, in the site file.
      {{{"site", SiteYaml({{"domain", R"("example.org\nsudo_log_server_plain 10.0.0.9:1")"}})}},
       R"(part: site: domain "example.org\nsudo_log_server_plain 10.0.0.9:1" is not one line)"},
      {{{"site", SiteYaml({{"relay", R"("https://push.example.org/#x")"}})}},
       R"(part: site: relay "https://push.example.org/#x" is not one line)"},
      {{{"site", SiteYaml({{"networks", R"(["100.64.0.0/10\nrelay https://x.example.org"])"}})}},
       R"(part: site: networks "100.64.0.0/10\nrelay https://x.example.org" is not one line)"},
      // Signing and bundle keys.
      {{{"signing_keys", std::nullopt}}, "part: no signing_keys"},
      {{{"signing_keys", "[]"}}, "part: no signing_keys"},
      {{{"signing_keys", "[" + rsa + "]"}}, "part: signing_keys: a ssh-rsa key cannot sign for kiv"},
      {{{"signing_keys", "[nonsense]"}}, R"(part: signing_keys: "nonsense" is not one public key)"},
      {{{"bundle_keys", "[" + rsa + "]"}}, "part: bundle_keys: signing_keys: a ssh-rsa key cannot sign for kiv"},
      {{{"bundle_keys", "[" + Quoted(S(kOwner1, " bundles")) + "]"}},
       "part: a key in both signing_keys and bundle_keys"},
      // Approval keys.
      {{{"approve_keys", std::nullopt}}, "part: no approve_keys: nothing could approve a request"},
      {{{"approve_keys", "[" + Quoted(kEcdsa1) + "]"}},
       "part: approve_keys: approval key: not an ssh-ed25519 key"},
      {{{"approve_keys", "[nonsense]"}}, "part: approve_keys: approval key: ssh: no key found"},
      // Machines.
      {{{"machines", "[\"" + kMachineLine + " # laptop\"]"}},
       R"(part: machines: ")" + kMachineLine + R"( # laptop" is not one line)"},
      {{{"machines", R"(["builder 100.64.0.7\nlaptop"])"}},
       R"(part: machines: "builder 100.64.0.7\nlaptop" is not one line)"},
      {{{"machines", "[builder 100.64.0.7]"}},
       "part: machines: pinned_keys: line 1: want machine, ipv4, ipv6, keytype, key"},
      {{{"machines", "[\"" + kMachineLine + "\", \"" + kMachineLine + "\"]"}},
       "part: machines: pinned_keys: line 2: duplicate machine"},
      // Agent users (the full table is AgentUsers below).
      {{{"agent_users", "[alice, root]"}},
       R"(part: agent_users: "root" is not a local user kiv can let run agents)"},
      // The policy.
      {{{"policy", "hello"}}, "part: policy: parse: yaml: line 3: want a mapping for the policy, found a text"},
      {{{"policy", "{render: [{group: g, names: [A], max_ttl: 1h, extra: 1}]}"}},
       // The line of the re-encoded policy: the two header lines, then
       // render:, - group:, names:, - A, max_ttl:, extra:.
       R"(part: policy: parse: yaml: line 8: unknown key "extra" in a render rule)"},
      {{{"policy", "{ssh: [{machine: builder, principals: [root], max_duration: 1h}]}"}},
       "part: policy: ssh[0]: invalid principal"},
      {{{"policy", "&p {render: [*p]}"}}, "part: policy: yaml: nested deeper than 64"},
      // The rules against the rest of the part.
      {{{"policy", "{ssh: [{machine: laptop, principals: [agent-dev], max_duration: 1h}]}"}},
       "part: an ssh rule names machine laptop, which machines does not list"},
      {{{"policy", "{sudo: [{user: carol, max_duration: 1h}]}"}}, "part: sudo user carol is not in agent_users"},
  };
  for (const auto& c : cases) {
    std::string doc = PartDoc(c.changes);
    std::string got = ParseError(doc);
    if (c.err.ends_with("...")) {
      EXPECT_THAT(got, ::testing::StartsWith(c.err.substr(0, c.err.size() - 3))) << doc;
    } else {
      EXPECT_EQ(got, c.err) << doc;
    }
  }

  EXPECT_EQ(ParseError(""), "part: EOF");
}

TEST(HostPartTest, SizeLimit) {
  std::string doc = PartDoc();
  std::string pad = "#" + std::string(kMaxPartSize - doc.size() - 2, 'x') + "\n";
  EXPECT_EQ(doc.size() + pad.size(), kMaxPartSize);
  EXPECT_EQ(ParseError(doc + pad), "<parsed>");
  EXPECT_EQ(ParseError(doc + pad + "\n"), "part: larger than 128 KiB");
}

TEST(HostPartTest, AliasesCannotBlowUpThePolicy) {
  // Each level names the one below ten times: 10^6 rules from a few lines.
  std::string levels = "\n  render: &a0 [{group: g, names: [A], max_ttl: 1h}]";
  for (int i = 1; i <= 6; ++i) {
    levels += fmt::format("\n  x{}: &a{} [", i, i);
    for (int j = 0; j < 10; ++j) levels += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    levels += "]";
  }
  EXPECT_EQ(ParseError(PartDoc({{"policy", levels}})),
            "part: policy: yaml: the tree takes more than 1 MiB to write out");
}

TEST(HostPartTest, AgentUsers) {
  const struct {
    std::string user;
    bool ok;
  } cases[] = {
      {"alice", true},     {"bob_2", true},   {"_svc", true},     {"a-b", true},
      {"kiv-gate", false}, {"kiv", false},    {"root", false},    {"agent-ci", false},
      {"agent-", false},   {"Alice", false},  {"2bob", false},    {"", false},
      {"a23456789012345678901234567890123", false},  // 33 characters
  };
  for (const auto& c : cases) {
    std::string doc = PartDoc({{"agent_users", "[alice, " + Quoted(c.user) + "]"}});
    std::string want = c.ok ? "<parsed>"
                            : "part: agent_users: " + Quoted(c.user) +
                                  " is not a local user kiv can let run agents";
    EXPECT_EQ(ParseError(doc), want) << c.user;
  }
}

TEST(HostPartTest, RulesThatNeedASudoLogServer) {
  const std::string refused =
      "part: the rules allow sudo or root, but the site names no sudo_log_server to record them";
  const std::string noServer = SiteYaml({{"sudo_log_server", std::nullopt}});
  const std::string plainServer =
      SiteYaml({{"sudo_log_server", std::nullopt}, {"sudo_log_server_plain", "10.0.0.2:30343"}});
  const struct {
    std::string site, policy, err;
  } cases[] = {
      {noServer, "{sudo: [{user: alice, max_duration: 1h}]}", refused},
      {noServer, "{ssh: [{machine: builder, principals: [agent-ci], max_duration: 1h, sudo: command}]}", refused},
      {noServer, "{ssh: [{machine: builder, principals: [agent-ci], max_duration: 1h, root: true}]}", refused},
      {noServer,
       "{render: [{group: deploy, names: ['*'], max_ttl: 1h}],"
       " ssh: [{machine: builder, principals: [agent-ci], max_duration: 1h, sudo: none},"
       " {machine: builder, principals: [agent-ci], max_duration: 2h}]}",
       "<parsed>"},
      {plainServer, "{sudo: [{user: alice, max_duration: 1h, root: true}]}", "<parsed>"},
      {SiteYaml(), "{sudo: [{user: alice, max_duration: 1h, root: true}]}", "<parsed>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseError(PartDoc({{"site", c.site}, {"policy", c.policy}})), c.err) << c.policy;
}

TEST(HostPartTest, SudoLogCA) {
  auto block = [](std::string_view pem) {
    std::string out = "|\n";
    std::string_view rest = pem;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      out += "    " + std::string(rest.substr(0, nl)) + "\n";
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    out.pop_back();
    return out;
  };
  const std::string two = S(kCACert, kCACert);
  const struct {
    std::string ca;
    bool logServer;
    std::string err;
  } cases[] = {
      {block(kCACert), true, "<parsed>"},
      {block(two), true, "<parsed>"},
      {block(S("subject=CN=kiv-test-ca\n", kCACert)), true, "<parsed>"},
      {block(S(kCACert, kPrivateKey)), true,
       "part: site: sudo_log_ca holds something other than certificates"},
      {block(S(kPrivateKey, kCACert)), true,
       "part: site: sudo_log_ca holds something other than certificates"},
      {"not a certificate", true, "part: site: sudo_log_ca is not PEM certificates"},
      {block(S(kCACert, "trailing words\n")), true, "part: site: sudo_log_ca is not PEM certificates"},
      {block(kCACert), false, "part: site: sudo_log_ca without sudo_log_server"},
  };
  for (const auto& c : cases) {
    Changes site = {{"sudo_log_ca", c.ca}};
    if (!c.logServer) site.emplace_back("sudo_log_server", std::nullopt);
    std::string doc = PartDoc({{"site", SiteYaml(site)}, {"policy", std::nullopt}});
    EXPECT_EQ(ParseError(doc), c.err) << doc;
  }
  // Installed as written.
  Part p = MustParse(PartDoc({{"site", SiteYaml({{"sudo_log_ca", block(two)}})}}));
  EXPECT_EQ(p.Site.SudoLogCA, two);
  EXPECT_EQ(p.Files()["sudo-log-server.pem"], two);
}

TEST(HostPartTest, Files) {
  std::string doc = PartDoc({
      {"site", SiteYaml({{"interface", "tailscale0"},
                         {"ports", "{approval: 8443, request: 8444}"},
                         {"sudo_log_server_plain", "10.0.0.2:30343"},
                         {"repository", "https://pkg.example.org/kiv"},
                         {"release_key", "ignored"}})},
      {"signing_keys", "[" + Quoted(S(kOwner1, " laptop")) + ", " + Quoted(S(kEcdsa1, " phone")) + "]"},
      {"bundle_keys", "[" + Quoted(kBundle1) + "]"},
      {"approve_keys", "[" + Quoted(S(kApprove1, " kiv-approve")) + ", " + Quoted(kApprove1) + "]"},
      {"agent_users", "[alice]"},
  });
  Part p = MustParse(doc);
  std::map<std::string, std::string> files = p.Files();
  std::string owner1b64 = std::string(kOwner1).substr(12);
  std::string ecdsab64 = std::string(kEcdsa1).substr(20);
  std::string bundleb64 = std::string(kBundle1).substr(12);
  std::map<std::string, std::string> want = {
      {"site",
       "# This host's site settings, from its part of the policy; replaced by the next one.\n"
       "domain example.org\n"
       "networks 100.64.0.0/10 fd7a:115c:a1e0::/48\n"
       "interface tailscale0\n"
       "relay https://push.example.org/\n"
       "ports 8443 8444\n"
       "sudo_log_server logs.example.org:30344\n"
       "sudo_log_server_plain 10.0.0.2:30343\n"},
      {"admin_signers",
       "# The owner's signing keys, from this host's part of the policy.\n"
       "admin namespaces=\"kiv-split,kiv-policy\" ssh-ed25519 " + owner1b64 + "\n"
       "admin namespaces=\"kiv-split,kiv-policy\" ecdsa-sha2-nistp256 " + ecdsab64 + "\n"
       "admin namespaces=\"kiv-split\" ssh-ed25519 " + bundleb64 + "\n"},
      {"approve_keys", S(kApprove1, " kiv-approve\n") + kApprove1 + "\n"},
      {"pinned_keys", kMachineLine + "\n"},
      {"agent_users", "alice\n"},
      {"policy", p.policyText},
      {"sudo-log-server.pem", ""},
  };
  EXPECT_EQ(files, want);
  EXPECT_TRUE(files["policy"].starts_with(
      S("# kiv-policy-signed 2026-03-01T10:00:00+01:00\n", kPolicyHeader2)));

  // No agent users: an empty file.
  Part none = MustParse(PartDoc({{"agent_users", "[]"}, {"policy", std::nullopt}}));
  EXPECT_EQ(none.Files()["agent_users"], "");
}

// admin_signers is what the real ssh-keygen reads: a list signed under
// "kiv-policy" by a signing key verifies, by a bundle key it does not; a
// bundle signed under "kiv-split" verifies for both.
TEST(HostPartTest, AdminSignersWorkWithSshKeygen) {
  testing::TempDir dir;
  testing::SshKey owner = testing::MakeSshKey(dir, "owner", "ed25519");
  testing::SshKey phone = testing::MakeSshKey(dir, "phone", "ecdsa", 256);
  testing::SshKey bundle = testing::MakeSshKey(dir, "bundle", "ed25519");
  testing::SshKey stranger = testing::MakeSshKey(dir, "stranger", "ed25519");
  ASSERT_FALSE(owner.public_key.empty());
  std::string doc = PartDoc({
      {"signing_keys", "[" + Quoted(owner.public_key + " owner") + ", " + Quoted(phone.public_key) + "]"},
      {"bundle_keys", "[" + Quoted(bundle.public_key) + "]"},
  });
  Part p = MustParse(doc);
  std::string signers = dir.Write("admin_signers", p.Files()["admin_signers"]);
  std::string list = "kiv policy list v1\nversion 2026-03-01T09:00:00Z\nweb1 " + Sum(doc) + "\n";
  std::string bundleText = R"({"v":1})";

  const struct {
    const testing::SshKey* key;
    std::string ns, data;
    bool ok;
  } cases[] = {
      {&owner, "kiv-policy", list, true},
      {&phone, "kiv-policy", list, true},
      {&bundle, "kiv-policy", list, false},
      {&stranger, "kiv-policy", list, false},
      {&owner, "kiv-split", bundleText, true},
      {&bundle, "kiv-split", bundleText, true},
      {&owner, "kiv-ssh", list, false},
  };
  for (const auto& c : cases) {
    std::string sig = testing::SshSign(dir, *c.key, c.ns, c.data);
    testing::SshVerifyResult r = testing::SshVerify(dir, signers, "admin", c.ns, sig, c.data);
    EXPECT_EQ(r.ok, c.ok) << c.key->path << " " << c.ns << ": " << r.output;
  }
}

// ---------------------------------------------------------------------------

TEST(SigningKeysTest, ParseSigningKeys) {
  const struct {
    std::vector<std::string> keys;
    std::string err;  // empty: accepted
  } cases[] = {
      {{kSkEd25519, kSkEcdsa, kEcdsa1, kOwner1}, ""},
      {{S(kOwner1, " with a comment"), S("  ", kOwner2) + "  \n"}, ""},
      {{}, "no signing_keys"},
      {{kRsa1}, "signing_keys: a ssh-rsa key cannot sign for kiv"},
      {{kOwner1, S(kOwner1, " same key, other comment")}, "signing_keys: a key twice"},
      {{S("from=\"10.0.0.1\" ", kOwner1)},
       "signing_keys: " + Quote(S("from=\"10.0.0.1\" ", kOwner1)) + " is not one public key"},
      {{S(kOwner1, "\n") + kOwner2}, "signing_keys: " + Quote(S(kOwner1, "\n") + kOwner2) + " is not one public key"},
      {{S("# owner\n", kOwner1)}, "signing_keys: " + Quote(S("# owner\n", kOwner1)) + " is not one public key"},
      {{""}, R"(signing_keys: "" is not one public key)"},
      {{"ssh-ed25519 AAAA"}, R"(signing_keys: "ssh-ed25519 AAAA" is not one public key)"},
  };
  for (const auto& c : cases) {
    Result<std::vector<sshsig::PublicKey>> got = ParseSigningKeys(c.keys);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_EQ(got->size(), c.keys.size());
      for (std::size_t i = 0; i < c.keys.size(); ++i) EXPECT_EQ((*got)[i], Key(c.keys[i]));
    } else {
      EXPECT_EQ(got.ok() ? "<parsed>" : got.error().message(), c.err);
    }
  }
}

// ---------------------------------------------------------------------------
// The codes. The literals were worked out by hand from the algorithm with
// Python (hashlib.sha256 over the exact text, base64.b32encode with the
// RFC 4648 letters mapped to Crockford's alphabet, cut and grouped), not
// with this code.

TEST(CodesTest, OwnerFingerprintOfFixedKeys) {
  // sha256("kiv owner v1\n" + the four "<type> <base64>" lines sorted + "\n")
  EXPECT_EQ(OwnerFingerprint({Key(kOwner1), Key(kEcdsa1), Key(kSkEd25519), Key(kSkEcdsa)}),
            "53H0-83D4-MKV8-T232-W6JC-PZSB-KEMJ");
  EXPECT_EQ(OwnerFingerprint({Key(kOwner1)}), "KSAK-S04Z-WM43-HEMB-SZ9A-D702-ZG8A");
  EXPECT_EQ(OwnerFingerprint({Key(kOwner1), Key(kSkEd25519)}), "VAAP-VJ7C-W112-Y8X0-F0W5-DFBW-67EY");
}

TEST(CodesTest, OwnerFingerprintIgnoresOrderRepeatsAndComments) {
  const std::string want = "53H0-83D4-MKV8-T232-W6JC-PZSB-KEMJ";
  const std::vector<std::vector<std::string>> sets = {
      {kSkEcdsa, kSkEd25519, kEcdsa1, kOwner1},
      {kOwner1, kOwner1, kEcdsa1, kSkEd25519, kSkEcdsa, kEcdsa1},
      {S(kOwner1, " laptop"), S(kEcdsa1, " phone"), S(kSkEd25519, " yubikey"), kSkEcdsa},
  };
  for (const auto& set : sets) {
    std::vector<sshsig::PublicKey> keys;
    for (const std::string& k : set) keys.push_back(Key(k));
    EXPECT_EQ(OwnerFingerprint(keys), want);
  }
  EXPECT_NE(OwnerFingerprint({Key(kOwner1), Key(kEcdsa1)}), want);
}

TEST(CodesTest, TypedFingerprints) {
  const std::vector<sshsig::PublicKey> keys = {Key(kOwner1), Key(kSkEd25519)};  // VAAP-VJ7C-W112-Y8X0-F0W5-DFBW-67EY
  const struct {
    std::string typed;
    bool same;
  } cases[] = {
      {"VAAP-VJ7C-W112-Y8X0-F0W5-DFBW-67EY", true},
      {"vaap vj7c-wil2 y8xo-fow5 dfbw 67ey", true},
      {"  VAAPVJ7CW112Y8X0F0W5DFBW67EY\n", true},
      {"VAAP-VJ7C-W1L2-Y8XO-FOW5-DFBW-67EY", true},
      {"VAAP-VJ7C-W112-Y8X0-F0W5-DFBW-67E", false},   // 27 characters
      {"VAAP-VJ7C-W112-Y8X0-F0W5-DFBW-67EYA", false},  // 29
      {"VAAP-VJ7C-W112-Y8X0-F0W5-DFBW-67EZ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameFingerprint(c.typed, keys), c.same) << c.typed;
  EXPECT_EQ(NormalizeFingerprint("vaap vj7c-wil2\ty8xo"), "VAAPVJ7CW112Y8X0");
}

TEST(CodesTest, EnrollCode) {
  const std::vector<std::string> keys = {kBundle1, kMachine1};
  // sha256("kiv enroll v1\n" + host + "\n" + the keys sorted and joined + "\n")
  EXPECT_EQ(EnrollCode("web1", keys), "0T6B-TBPK-V9M4");
  EXPECT_EQ(EnrollCode("web2", keys), "04Y7-G6GS-QM49");
  EXPECT_EQ(EnrollCode("web1", {kMachine1, kBundle1}), "0T6B-TBPK-V9M4");
  EXPECT_NE(EnrollCode("web1", {kMachine1, kBundle1, kBundle1}), "0T6B-TBPK-V9M4");  // repeats count
}

TEST(CodesTest, Sum) {
  EXPECT_EQ(Sum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---------------------------------------------------------------------------

const std::string kSumA(64, 'a');
const std::string kSumB(64, 'b');

TEST(ListTest, Parses) {
  for (std::string_view end : {"\n", ""}) {
    std::string text = "kiv policy list v1\nversion 2026-03-01T10:00:00.25+01:00\nweb1 " + kSumA +
                       "\nweb2\t  " + kSumB + std::string(end);
    Result<List> l = ParseList(text);
    ASSERT_TRUE(l.ok()) << l.error();
    EXPECT_EQ(FormatRFC3339Nano(l->Version), "2026-03-01T10:00:00.25+01:00");
    EXPECT_EQ(l->Sums, (std::map<std::string, std::string>{{"web1", kSumA}, {"web2", kSumB}}));
  }
}

TEST(ListTest, Errors) {
  const std::string head = "kiv policy list v1\nversion 2026-03-01T09:00:00Z\n";
  const std::string notHeader = R"(list: does not start with "kiv policy list v1" and a version)";
  const struct {
    std::string text, err;
  } cases[] = {
      {"", notHeader},
      {head, notHeader},
      {head + "\n", "list: line 3 is not a host and a SHA-256"},  // one line feed dropped: an empty line 3
      {"kiv policy list v2\nversion 2026-03-01T09:00:00Z\nweb1 " + kSumA + "\n", notHeader},
      {"kiv policy list v1\r\nversion 2026-03-01T09:00:00Z\nweb1 " + kSumA + "\n", notHeader},
      {"kiv policy list v1\nVersion 2026-03-01T09:00:00Z\nweb1 " + kSumA + "\n",
       "list: the second line is not the version"},
      {"kiv policy list v1\nversion yesterday\nweb1 " + kSumA + "\n",
       R"(list: version "yesterday" is not an RFC 3339 time)"},
      {head + "web1 " + kSumA + "\n\n", "list: line 4 is not a host and a SHA-256"},
      {head + "web1 " + kSumA + "\n\nweb2 " + kSumB + "\n", "list: line 4 is not a host and a SHA-256"},
      {head + "web1\n", "list: line 3 is not a host and a SHA-256"},
      {head + "web1 " + kSumA + " extra\n", "list: line 3 is not a host and a SHA-256"},
      {head + "Web1 " + kSumA + "\n", "list: line 3 is not a host and a SHA-256"},
      {head + "web1 " + std::string(64, 'A') + "\n", "list: line 3 is not a host and a SHA-256"},
      {head + "web1 " + std::string(63, 'a') + "\n", "list: line 3 is not a host and a SHA-256"},
      {head + "web1 " + kSumA + "\nweb2 " + kSumB + "\nweb1 " + kSumB + "\n", "list: web1 twice"},
  };
  for (const auto& c : cases) {
    Result<List> l = ParseList(c.text);
    EXPECT_EQ(l.ok() ? "<parsed>" : l.error().message(), c.err) << c.text;
  }
}

TEST(ListTest, SizeLimit) {
  std::string text = "kiv policy list v1\nversion 2026-03-01T09:00:00Z\n";
  for (int i = 0; text.size() < kMaxListSize - 1000; ++i)
    text += fmt::format("host{} {}\n", i, kSumA);
  // The last line takes the room left with blanks between host and hash.
  std::size_t room = kMaxListSize - text.size();
  text += "last" + std::string(room - 4 - 64 - 1, ' ') + kSumB + "\n";
  ASSERT_EQ(text.size(), kMaxListSize);
  Result<List> l = ParseList(text);
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(l->Sums["last"], kSumB);
  l = ParseList(text + "\n");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "list: larger than 64 KiB");
}

TEST(ListTest, ForHost) {
  const std::string part = PartDoc();  // web1, 2026-03-01T10:00:00.5+01:00
  const std::string web2 = PartDoc({{"host", "web2"}});
  const std::string broken = PartDoc({{"approve_keys", std::nullopt}});
  auto list = [](std::string_view version, std::vector<std::pair<std::string, std::string>> sums) {
    std::string text = "kiv policy list v1\nversion " + std::string(version) + "\n";
    for (const auto& [host, sum] : sums) text += host + " " + sum + "\n";
    Result<List> l = ParseList(text);
    EXPECT_TRUE(l.ok()) << l.error();
    return l.ok() ? *l : List{};
  };
  const std::string v = "2026-03-01T10:00:00.5+01:00";
  const struct {
    List list;
    std::string host, part, err;
  } cases[] = {
      {list(v, {{"web1", Sum(part)}}), "web1", part, "<parsed>"},
      // The same instant written in another offset.
      {list("2026-03-01T09:00:00.5Z", {{"web1", Sum(part)}}), "web1", part, "<parsed>"},
      {list("2026-03-01T04:30:00.5-04:30", {{"web1", Sum(part)}}), "web1", part, "<parsed>"},
      {list(v, {{"web1", Sum(part)}}), "web2", part, "the list has no part for web2"},
      {list(v, {{"web1", Sum(part)}, {"web2", Sum(web2)}}), "web2", part,
       "the part is not the one the list names for web2"},
      {list(v, {{"web2", Sum(part)}}), "web2", part, "the part is for web1, not web2"},
      {list(v, {{"web1", Sum(broken)}}), "web1", broken,
       "part: no approve_keys: nothing could approve a request"},
      {list("2026-03-01T09:00:00Z", {{"web1", Sum(part)}}), "web1", part,
       "the part is of 2026-03-01T10:00:00.5+01:00, the list of 2026-03-01T09:00:00Z"},
      {list("2026-03-01T10:00:00+01:00", {{"web1", Sum(part)}}), "web1", part,
       "the part is of 2026-03-01T10:00:00.5+01:00, the list of 2026-03-01T10:00:00+01:00"},
  };
  for (const auto& c : cases) {
    Result<Part> p = c.list.ForHost(c.host, c.part);
    EXPECT_EQ(p.ok() ? "<parsed>" : p.error().message(), c.err) << c.host;
    if (p.ok()) {
      EXPECT_EQ(p->Host, c.host);
    }
  }
}

}  // namespace
}  // namespace kiv::hostpart
