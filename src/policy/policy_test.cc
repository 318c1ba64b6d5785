/*
 * Unit tests for the policy package: they parse YAML documents with Parse or read files with Load,
 * then check the decoded rules, the exact validation messages and the decisions of AllowGrant,
 * AllowSudo, AllowSudoSecrets and AllowRender. MustParse and ParseError both wrap Parse. MustParse
 * is for documents that must be valid, and ParseError reduces any outcome to one comparable
 * string. The table tests run each case under SCOPED_TRACE, so a failure names its input. The Load
 * tests write their files into a testing::TempDir.
 */
#include "policy/policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/temp_dir.h"

namespace kiv::policy {
namespace {

using namespace std::chrono_literals;

// Parses a document that must be valid.
Policy MustParse(std::string_view doc) {
  // On failure the EXPECT reports both the error and the document. An empty Policy is returned so
  // the caller goes on without dereferencing a failed result.
  Result<Policy> p = Parse(doc);
  EXPECT_TRUE(p.ok()) << p.error() << "\n" << doc;
  return p.ok() ? *p : Policy{};
}

// Success maps to "<parsed>", a text no policy error uses, so one string comparison covers both
// success and the exact refusal.
std::string ParseError(std::string_view doc) {
  Result<Policy> p = Parse(doc);
  if (p.ok()) return "<parsed>";
  return p.error().message();
}

// The third ssh rule repeats agent-ci for builder with 30m and no sudo. It parses because both
// rules name the same machine. The AllowGrant cases below rely on the first builder rule's 2h
// command limit.
constexpr std::string_view kExample = R"(# the rules of one host
render:
  - group: deploy
    names: [DB_PASSWORD, API_TOKEN]
    max_ttl: 15m
  - group: ops
    names: ["*"]
    max_ttl: 1h
ssh:
  - machine: builder
    principals: [agent-ci, agent-build]
    max_duration: 2h
    sudo: command
  - machine: laptop
    principals: [agent-dev]
    max_duration: 8h
    root: true
  - machine: builder
    principals: [agent-ci]
    max_duration: 30m
sudo:
  - user: alice
    max_duration: 1h
    root: true
  - user: bob
    max_duration: 4h
    secrets: [DB_PASSWORD]
  - user: carol
    max_duration: 90m
    secrets: ["*"]
)";

// The level comes from sudo and root: sudo command gives kCommand, root: true with no sudo gives
// kRoot, and neither gives kNone. agent-ci appears in two rules but AgentPrincipals lists it once,
// sorted by bytes so agent-build comes first.
TEST(PolicyTest, ParsesTheExample) {
  Policy p = MustParse(kExample);
  ASSERT_EQ(p.Render.size(), 2u);
  EXPECT_EQ(p.Render[0].Group, "deploy");
  EXPECT_EQ(p.Render[0].Names, (std::vector<std::string>{"DB_PASSWORD", "API_TOKEN"}));
  EXPECT_EQ(p.Render[0].TTL, "15m");
  EXPECT_EQ(p.Render[0].MaxTTL, 15min);
  EXPECT_FALSE(p.Render[0].any);
  ASSERT_EQ(p.SSH.size(), 3u);
  EXPECT_EQ(p.SSH[0].level, Level::kCommand);
  EXPECT_EQ(p.SSH[1].level, Level::kRoot);
  EXPECT_EQ(p.SSH[2].level, Level::kNone);
  EXPECT_EQ(p.SSH[0].MaxDuration, 2h);
  ASSERT_EQ(p.Sudo.size(), 3u);
  EXPECT_TRUE(p.Sudo[0].Root);
  EXPECT_EQ(p.Sudo[1].MaxDuration, 4h);
  EXPECT_EQ(p.AgentPrincipals(), (std::vector<std::string>{"agent-build", "agent-ci", "agent-dev"}));
  EXPECT_TRUE(p.AllowsRoot());
}

// A missing file yields Default(). Its render rule serves every group, so an empty group list
// still passes. The limit is exactly 15min, so 15min plus 1ns is refused. With no SSH or sudo
// rules, every grant and sudo request is refused.
TEST(PolicyTest, DefaultPolicy) {
  testing::TempDir dir;
  Result<Policy> p = Load(dir.Path("policy"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, Default());
  EXPECT_TRUE(p->AllowRender({}, {"ANY_NAME", "OTHER"}, 15min).ok());
  EXPECT_TRUE(p->AllowRender({"whatever"}, {"X"}, 1s).ok());
  EXPECT_EQ(p->AllowRender({"g"}, {"X"}, 15min + 1ns).message(), "policy: render not allowed");
  EXPECT_EQ(p->AllowGrant("builder", "agent-ci", 1min, Level::kNone).message(),
            "policy: grant not allowed");
  EXPECT_EQ(p->AllowSudo("alice", 1min, false).message(), "policy: sudo not allowed");
  EXPECT_FALSE(p->AllowsRoot());
  EXPECT_TRUE(p->AgentPrincipals().empty());
}

// The document is padded to exactly 65536 bytes, which is accepted, and one byte more is refused.
// This shows the limit is inclusive.
TEST(PolicyTest, SizeLimit) {
  // The trailing "#" opens a YAML comment, so the padding of 'x' bytes adds size without adding
  // content.
  std::string doc = "render: []\n#";
  std::string exact = doc + std::string(kMaxPolicySize - doc.size(), 'x');
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(Parse(exact).ok());
  EXPECT_EQ(ParseError(exact + "x"), "policy: file larger than 64 KiB");

  // Load reads one byte past the limit and lets Parse refuse it.
  testing::TempDir dir;
  // The exact-size file loads, which shows Load's extra byte does not trip the limit on its own.
  EXPECT_TRUE(Load(dir.Write("exact", exact)).ok());
  // The file is 165536 bytes, but Load stops after 65537. The refusal is therefore Parse's size
  // message, not a read error.
  Result<Policy> big = Load(dir.Write("big", exact + std::string(100000, 'x')));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "policy: file larger than 64 KiB");
}

// An empty list, an empty mapping, a bare document start and keys with null values all leave the
// three rule lists empty. Empty lists refuse every render.
TEST(PolicyTest, EmptyRuleListsAllowNothing) {
  for (std::string_view doc : {"render: []", "{}", "---\n", "ssh:\nsudo:\n"}) {
    SCOPED_TRACE(doc);
    Policy p = MustParse(doc);
    EXPECT_TRUE(p.Render.empty() && p.SSH.empty() && p.Sudo.empty());
    EXPECT_EQ(p.AllowRender({"g"}, {"X"}, 1min).message(), "policy: render not allowed");
  }
}

// Decoder-level refusals. An empty input and a comment-only input both surface as the decoder's
// EOF. Garbage after a "..." end marker counts as a second document. An unknown key is refused
// before any later document is looked at.
TEST(PolicyTest, DocumentErrors) {
  struct Case {
    std::string doc;
    std::string want;  // exact, or a prefix when it ends with "..."
  } cases[] = {
      {"", "policy: parse: EOF"},
      {"# only a comment\n", "policy: parse: EOF"},
      {"render: []\n---\nssh: []\n", "policy: more than one YAML document"},
      {"render: []\n---\n", "policy: more than one YAML document"},
      {"render: []\n...\n]]] garbage\n", "policy: more than one YAML document"},
      {"render: [\n", "policy: parse: yaml: ..."},
      {"render: []\nextra: 1\n", "policy: parse: yaml: line 2: unknown key \"extra\" in the policy"},
      {"ssh:\n  - machine: m\n    principal: [agent-x]\n",
       "policy: parse: yaml: line 3: unknown key \"principal\" in an ssh rule"},
      {"render: []\nrender: []\n", "policy: parse: yaml: line 2: key \"render\" given twice in the policy"},
      {"- a\n- b\n", "policy: parse: yaml: line 1: want a mapping for the policy, found a list"},
      {"render: {group: x}\n", "policy: parse: yaml: line 1: want a list of render rules, found a mapping"},
      {"render:\n  - names: {a: b}\n", "policy: parse: yaml: line 2: want a list, found a mapping"},
      {"sudo:\n  - user: bob\n    root: maybe\n",
       "policy: parse: yaml: line 3: cannot decode \"maybe\" as true or false"},
      {"render: *nowhere\n", "policy: parse: yaml: ..."},
      // A second document is only looked at once the first one decoded.
      {"bogus: 1\n---\nssh: []\n", "policy: parse: yaml: line 1: unknown key \"bogus\" in the policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string got = ParseError(c.doc);
    // A want ending in "..." is compared as a prefix with the three dots dropped, for decoder
    // messages whose tail is not fixed.
    if (c.want.ends_with("...")) {
      EXPECT_EQ(got.substr(0, c.want.size() - 3), c.want.substr(0, c.want.size() - 3)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The bracketed number is the zero-based position of the rule in its list. Only the first failure
// is reported.
TEST(PolicyTest, ValidationMessages) {
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"render:\n  - {group: 'bad group', names: [A], max_ttl: 1h}\n",
       "policy: render[0]: invalid group"},
      {"render:\n  - {group: g, names: [], max_ttl: 1h}\n",
       "policy: render[0]: names must have 1..256 entries"},
      {"render:\n  - {group: g, names: [A, 9x], max_ttl: 1h}\n", "policy: render[0]: invalid name"},
      {"render:\n  - {group: g, names: [A]}\n", "policy: render[0]: max_ttl: not a duration"},
      {"render:\n  - {group: g, names: [A], max_ttl: 30s}\n",
       "policy: render[0]: max_ttl: must be between 1m0s and 24h0m0s"},
      {"render:\n  - {group: g, names: [A], max_ttl: 24h1ns}\n",
       "policy: render[0]: max_ttl: must be between 1m0s and 24h0m0s"},
      {"render:\n  - {group: g, names: [A], max_ttl: 1h}\n  - {group: '', names: [A], max_ttl: 1h}\n",
       "policy: render[1]: invalid group"},
      {"ssh:\n  - {machine: m1, principals: [agent-x], max_duration: 1h}\n"
       "  - {machine: m2, principals: [agent-y, agent-x], max_duration: 1h}\n",
       "policy: ssh[1]: agent-x is already allowed for m1; an agent account belongs to one machine"},
      // The one-machine rule runs over all rules before the others.
      {"ssh:\n  - {machine: BAD, principals: [agent-x], max_duration: 1h}\n"
       "  - {machine: m2, principals: [agent-x], max_duration: 1h}\n",
       "policy: ssh[1]: agent-x is already allowed for BAD; an agent account belongs to one machine"},
      {"ssh:\n  - {machine: -m, principals: [agent-x], max_duration: 1h}\n",
       "policy: ssh[0]: invalid machine"},
      {"ssh:\n  - {machine: m, principals: [], max_duration: 1h}\n",
       "policy: ssh[0]: principals must have 1..64 entries"},
      {"ssh:\n  - {machine: m, principals: [root], max_duration: 1h}\n",
       "policy: ssh[0]: invalid principal"},
      {"ssh:\n  - {machine: m, principals: [agent-], max_duration: 1h}\n",
       "policy: ssh[0]: invalid principal"},
      {"ssh:\n  - {machine: m, principals: [agent-x], max_duration: 9h}\n",
       "policy: ssh[0]: max_duration: must be between 1m0s and 8h0m0s"},
      {"ssh:\n  - {machine: m, principals: [agent-x], max_duration: soon}\n",
       "policy: ssh[0]: max_duration: not a duration"},
      {"ssh:\n  - {machine: m, principals: [agent-x], max_duration: 1h, sudo: all}\n",
       "policy: ssh[0]: sudo is none, command or root"},
      {"ssh:\n  - {machine: m, principals: [agent-x], max_duration: 1h, root: true, sudo: command}\n",
       "policy: ssh[0]: root: true and sudo: command disagree; give sudo only"},
      {"ssh:\n  - {machine: m, principals: [agent-x], max_duration: 1h, root: true, sudo: none}\n",
       "policy: ssh[0]: root: true and sudo: none disagree; give sudo only"},
      {"sudo:\n  - {user: root, max_duration: 1h}\n",
       "policy: sudo[0]: invalid user (never root or an agent-* account)"},
      {"sudo:\n  - {user: agent-x, max_duration: 1h}\n",
       "policy: sudo[0]: invalid user (never root or an agent-* account)"},
      {"sudo:\n  - {user: kiv-gate, max_duration: 1h}\n",
       "policy: sudo[0]: invalid user (never root or an agent-* account)"},
      {"sudo:\n  - {user: bob, max_duration: 1h}\n  - {user: alice, max_duration: 1h}\n"
       "  - {user: bob, max_duration: 2h}\n",
       "policy: sudo[2]: bob is listed twice"},
      {"sudo:\n  - {user: bob, max_duration: 0s}\n",
       "policy: sudo[0]: max_duration: must be between 1m0s and 8h0m0s"},
      {"sudo:\n  - {user: bob, max_duration: 1h, secrets: [\"*\", A]}\n",
       "policy: sudo[0]: invalid or reserved secret name \"*\""},
      {"sudo:\n  - {user: bob, max_duration: 1h, secrets: [A, \"*\"]}\n",
       "policy: sudo[0]: invalid or reserved secret name \"*\""},
      {"sudo:\n  - {user: bob, max_duration: 1h, secrets: [PATH]}\n",
       "policy: sudo[0]: invalid or reserved secret name \"PATH\""},
      {"sudo:\n  - {user: bob, max_duration: 1h, secrets: [\"a\\tb\"]}\n",
       "policy: sudo[0]: invalid or reserved secret name \"a\\tb\""},
      // Render rules are validated before SSH rules, SSH before sudo.
      {"sudo:\n  - {user: root, max_duration: 1h}\n"
       "ssh:\n  - {machine: M, principals: [agent-x], max_duration: 1h}\n"
       "render:\n  - {group: g, names: [A]}\n",
       "policy: render[0]: max_ttl: not a duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(ParseError(c.doc), c.want);
  }

  // 65 secrets are too many; 64 are fine.
  std::string secrets;
  for (int i = 0; i < 64; ++i) secrets += fmt::format("S{}, ", i);
  EXPECT_EQ(ParseError("sudo:\n  - {user: bob, max_duration: 1h, secrets: [" + secrets + "]}\n"),
            "<parsed>");
  EXPECT_EQ(ParseError("sudo:\n  - {user: bob, max_duration: 1h, secrets: [" + secrets + "S64]}\n"),
            "policy: sudo[0]: at most 64 secrets");
}

// sudo, when given, decides the level on its own, so "root: false, sudo: root" is kRoot. root:
// true only lifts an absent or empty sudo to root. "yes" decodes as true. With no sudo rules,
// AllowsRoot depends only on this one SSH rule's level.
TEST(PolicyTest, SSHLevels) {
  struct Case {
    std::string fields;
    Level level;
  } cases[] = {
      {"root: true", Level::kRoot},         {"root: true, sudo: root", Level::kRoot},
      {"sudo: root", Level::kRoot},         {"sudo: command", Level::kCommand},
      {"sudo: none", Level::kNone},         {"", Level::kNone},
      {"root: false", Level::kNone},        {"root: false, sudo: root", Level::kRoot},
      {"root: yes", Level::kRoot},          {"sudo: ''", Level::kNone},
  };
  for (const Case& c : cases) {
    // Extra fields are appended after a comma only when a case has any, which keeps the flow
    // mapping valid for the empty case.
    std::string doc = "ssh:\n  - {machine: m, principals: [agent-x], max_duration: 1h" +
                      (c.fields.empty() ? "" : ", " + c.fields) + "}\n";
    SCOPED_TRACE(doc);
    Policy p = MustParse(doc);
    ASSERT_EQ(p.SSH.size(), 1u);
    EXPECT_EQ(p.SSH[0].level, c.level);
    EXPECT_EQ(p.AllowsRoot(), c.level != Level::kNone);
  }
}

// The one-machine check compares machines, so agent-x under two rules that both name m1 is
// accepted. AgentPrincipals still lists it once.
TEST(PolicyTest, OneMachinePerAgentAccount) {
  // The same principal under two rules of one machine is fine.
  Policy p = MustParse(
      "ssh:\n  - {machine: m1, principals: [agent-x], max_duration: 1h}\n"
      "  - {machine: m1, principals: [agent-x, agent-y], max_duration: 8h, sudo: root}\n");
  EXPECT_EQ(p.AgentPrincipals(), (std::vector<std::string>{"agent-x", "agent-y"}));
}

// Secret matching is exact and case-sensitive: api_token is allowed but API_TOKEN is not. A user
// name starting with an underscore is valid.
TEST(PolicyTest, SudoSecretLists) {
  Policy p = MustParse(
      "sudo:\n  - {user: bob, max_duration: 1h, secrets: [\"*\"]}\n"
      "  - {user: _svc, max_duration: 1h, secrets: [DB_PASSWORD, api_token]}\n");
  EXPECT_TRUE(p.Sudo[0].allowsSecret("ANYTHING"));
  EXPECT_TRUE(p.Sudo[1].allowsSecret("api_token"));
  EXPECT_FALSE(p.Sudo[1].allowsSecret("API_TOKEN"));
}

// A rule of level L covers requests at L and below. The duration must not exceed the rule's limit:
// 2h plus 1ns exceeds both builder rules for agent-ci, 2h and 30m. laptop with agent-ci is refused
// because agent-ci's rules name only builder.
TEST(PolicyTest, AllowGrant) {
  Policy p = MustParse(kExample);
  struct Case {
    std::string machine, principal;
    Duration d;
    Level level;
    // An empty want means the call must return no error.
    std::string want;  // empty: allowed
  } cases[] = {
      {"builder", "agent-ci", 2h, Level::kCommand, ""},
      {"builder", "agent-ci", 2h, Level::kNone, ""},  // command rule covers none
      {"builder", "agent-ci", 2h, Level::kRoot, "policy: grant not allowed"},
      {"builder", "agent-ci", 2h + 1ns, Level::kNone, "policy: grant not allowed"},
      {"builder", "agent-build", 1min, Level::kCommand, ""},
      {"laptop", "agent-dev", 8h, Level::kRoot, ""},
      {"laptop", "agent-dev", 8h, Level::kCommand, ""},  // root rule covers command
      {"laptop", "agent-ci", 1h, Level::kNone, "policy: grant not allowed"},
      {"other", "agent-ci", 1h, Level::kNone, "policy: grant not allowed"},
      {"builder", "agent-ci", 0s, Level::kNone, "policy: duration must be positive"},
      {"builder", "agent-ci", -1s, Level::kNone, "policy: duration must be positive"},
      // Refused before any rule is read.
      {"builder", "ci", 1h, Level::kCommand, "policy: root is only for agent accounts"},
      {"builder", "ci", 1h, Level::kNone, "policy: grant not allowed"},
  };
  for (const Case& c : cases) {
    // The trace joins machine, principal, duration text and level name, so a failing row can be
    // told apart from rows that differ in one field.
    SCOPED_TRACE(c.machine + " " + c.principal + " " + DurationString(c.d) + " " +
                 std::string(LevelName(c.level)));
    Error err = p.AllowGrant(c.machine, c.principal, c.d, c.level);
    // A falsy Error maps to the empty string, so allowed and refused rows compare the same way.
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
}

// alice's root rule also covers a non-root window. alice has no secrets list, so any secret is
// refused. bob's rule lacks root, so a root window is refused. carol may be root, but secrets with
// root are refused because secrets are only for a command. dave has no rule.
TEST(PolicyTest, AllowSudo) {
  Policy p = MustParse(
      "sudo:\n"
      "  - {user: alice, max_duration: 1h, root: true}\n"
      "  - {user: bob, max_duration: 4h, secrets: [DB_PASSWORD]}\n"
      "  - {user: carol, max_duration: 90m, secrets: [\"*\"], root: true}\n");
  struct Case {
    std::string user;
    Duration d;
    bool root;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"alice", 1h, true, {}, ""},
      {"alice", 1h, false, {}, ""},
      {"alice", 1h + 1s, false, {}, "policy: sudo not allowed"},
      {"alice", 1h, false, {"DB_PASSWORD"}, "policy: secret not allowed for sudo"},
      {"bob", 4h, false, {"DB_PASSWORD"}, ""},
      {"bob", 4h, true, {}, "policy: sudo not allowed"},
      {"bob", 1h, false, {"OTHER"}, "policy: secret not allowed for sudo"},
      {"carol", 1h, false, {"A", "B"}, ""},
      {"carol", 1h, true, {"A"}, "policy: secrets are for a command, not root"},
      {"dave", 1h, false, {}, "policy: sudo not allowed"},
      {"alice", 0s, false, {}, "policy: duration must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + DurationString(c.d));
    Error err = p.AllowSudo(c.user, c.d, c.root, c.secrets);
    EXPECT_EQ(err ? err.message() : "", c.want);
  }

  // AllowSudoSecrets: the first rule for the user decides, whatever the time.
  EXPECT_TRUE(p.AllowSudoSecrets("bob", {"DB_PASSWORD"}).ok());
  EXPECT_TRUE(p.AllowSudoSecrets("bob", {}).ok());
  EXPECT_EQ(p.AllowSudoSecrets("bob", {"DB_PASSWORD", "X"}).message(),
            "policy: secret not allowed for sudo");
  EXPECT_TRUE(p.AllowSudoSecrets("carol", {"X"}).ok());
  EXPECT_EQ(p.AllowSudoSecrets("dave", {}).message(), "policy: sudo not allowed");
}

// The Policy is built directly, skipping validation, which would refuse bob listed twice. With 1h
// the narrow rule fits first and refuses B. 2h exceeds narrow's 1h, so wide is the first fitting
// rule and allows B.
TEST(PolicyTest, AllowSudoTakesTheFirstFittingRule) {
  // A later rule that would allow the secret is not tried.
  Policy p;
  // Aggregate initialisation follows field order: User, duration text, MaxDuration, Root, Secrets.
  SudoRule narrow{"bob", "1h", 1h, false, {"A"}};
  SudoRule wide{"bob", "2h", 2h, false, {"*"}};
  p.Sudo = {narrow, wide};
  EXPECT_EQ(p.AllowSudo("bob", 1h, false, {"B"}).message(), "policy: secret not allowed for sudo");
  EXPECT_TRUE(p.AllowSudo("bob", 2h, false, {"B"}).ok());
}

// Group a has two rules with one name each. Asking for A and B together is refused because one
// rule must allow every name. For groups {x, c}, any one of the requester's groups may match a
// rule.
TEST(PolicyTest, AllowRender) {
  Policy p = MustParse(
      "render:\n"
      "  - {group: a, names: [A], max_ttl: 1h}\n"
      "  - {group: a, names: [B], max_ttl: 1h}\n"
      "  - {group: b, names: [\"*\"], max_ttl: 10m}\n"
      "  - {group: c, names: [A, B, C], max_ttl: 24h}\n");
  struct Case {
    std::vector<std::string> groups, names;
    Duration ttl;
    std::string want;
  } cases[] = {
      {{"a"}, {"A"}, 1h, ""},
      {{"a"}, {"B"}, 1h, ""},
      {{"a"}, {"A", "B"}, 1h, "policy: render not allowed"},  // never split across rules
      {{"x", "c"}, {"A", "B"}, 24h, ""},
      {{"b"}, {"ANYTHING"}, 10min, ""},
      {{"b"}, {"ANYTHING"}, 10min + 1ns, "policy: render not allowed"},
      {{"a"}, {"A"}, 0s, "policy: ttl must be positive"},
      {{"a"}, {}, 1h, "policy: no names requested"},
      {{}, {"A"}, 1h, "policy: render not allowed"},
  };
  for (const Case& c : cases) {
    Error err = p.AllowRender(c.groups, c.names, c.ttl);
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
}

// Both bounds are inclusive. A leading space, a bare number and a unit alone are not durations.
// "-1h" parses but falls below the minimum, so it gets the bounds message.
TEST(PolicyTest, ParseDurationBounds) {
  EXPECT_EQ(*parseDuration("1m", 1min, 8h), 1min);
  EXPECT_EQ(*parseDuration("8h", 1min, 8h), 8h);
  EXPECT_EQ(*parseDuration("1h30m", 1min, 8h), 90min);
  for (std::string_view bad : {"", "1", "1x", "h", " 1h"})
    EXPECT_EQ(parseDuration(bad, 1min, 8h).error().message(), "not a duration") << bad;
  EXPECT_EQ(parseDuration("59s", 1min, 8h).error().message(), "must be between 1m0s and 8h0m0s");
  EXPECT_EQ(parseDuration("-1h", 1min, 8h).error().message(), "must be between 1m0s and 8h0m0s");
}

// An alias yields the same values as its anchor, for lists and scalars alike.
TEST(PolicyTest, AnchorsAndAliases) {
  Policy p = MustParse(
      "ssh:\n"
      "  - {machine: m, principals: &who [agent-a, agent-b], max_duration: &d 1h}\n"
      "  - {machine: m, principals: *who, max_duration: *d, sudo: command}\n");
  ASSERT_EQ(p.SSH.size(), 2u);
  EXPECT_EQ(p.SSH[1].Principals, (std::vector<std::string>{"agent-a", "agent-b"}));
  EXPECT_EQ(p.SSH[1].MaxDuration, 1h);

  // A document that names one list many times through aliases costs a
  // bounded amount of work.
  std::string doc = "render:\n  - &r {group: g, names: &a [N";
  for (int i = 0; i < 4000; ++i) doc += ", N";
  doc += "], max_ttl: 1h}\n";
  for (int i = 0; i < 3000; ++i) doc += "  - *r\n";
  std::string got = ParseError(doc);
  EXPECT_NE(got.find("document contains excessive aliasing"), std::string::npos) << got;

  // A node that contains itself is refused, not followed.
  EXPECT_EQ(ParseError("render: &a [*a]\n").substr(0, 20), "policy: parse: yaml:");
}

TEST(PolicyTest, LoadErrors) {
  testing::TempDir dir;
  // A directory path fails under "policy: read:", so the failure comes at the read step, not at
  // open.
  Result<Policy> p = Load(dir.path());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "policy: read: read " + dir.path() + ": is a directory");

  // Write returns the path of the file it created. The unclosed list is a decoder error, which
  // Load passes through Parse.
  std::string bad = dir.Write("bad", "ssh: [");
  Result<Policy> q = Load(bad);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message().substr(0, 20), "policy: parse: yaml:");
}

}  // namespace
}  // namespace kiv::policy
