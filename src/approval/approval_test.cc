/*
 * Tests the approval statements: the grant challenge digest, the time-window rules, the strict
 * JSON parsers for the batch, end, decline, extend and sudo statements, signature checks against
 * pinned approval keys, and loading of the approvers file. Most parser tests share one pattern. A
 * valid statement is copied, changed, encoded with json::EncodeCompact and parsed again. The
 * result must be "ok" or one exact refusal message, and an accepted result must round-trip equal.
 * The Verify tests sign statements with keys from the testing support and check which parts belong
 * to the host the Approvers were made for.
 */
#include "approval/approval.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "support/owner.h"
#include "support/temp_dir.h"

namespace kiv::approval {
namespace {

using namespace std::chrono_literals;
using testing::ApprovalKey;
using testing::MakeApprovalKey;

// Parses a fixed RFC 3339 literal. On failure it records a test failure and returns a default
// Time, so later checks fail instead of dereferencing an error.
Time T(std::string_view s) {
  Result<Time> t = ParseRFC3339(s);
  EXPECT_TRUE(t.ok()) << s;
  return t.ok() ? *t : Time();
}

// Turns success into "ok" and failure into its message, so one EXPECT_EQ string comparison checks
// both the outcome and the exact refusal text.
std::string Msg(const Error& e) { return e ? e.message() : "ok"; }
template <class R>
std::string Msg(const Result<R>& r) {
  return r.ok() ? "ok" : r.error().message();
}

// Fixed reference instant used as "now" and as the issue time of the base statements, so the
// boundary cases are deterministic.
const Time kT0 = T("2026-11-06T15:30:27Z");
// One nanosecond, the smallest step, used to sit just outside each inclusive limit.
constexpr Duration kNs = 1ns;

// ---------------------------------------------------------------------------
// Challenge

Statement HandStatement() {
  Statement s;
  s.host = "web1";
  s.target = "web1";
  s.machine = "m<1>&";
  s.fingerprint = "SHA256:abc";
  s.principal = "agent-ci";
  s.requestID = "abcdefghijklmnopqrstuvwxyz";
  // Given with nanoseconds and a +01:00 offset, it appears in the canonical form as 14:30:27Z.
  // That is UTC, cut to whole seconds; notAfter likewise loses its .999.
  s.issuedAt = T("2026-11-06T15:30:27.123456789+01:00");
  s.notAfter = T("2026-11-06T16:30:27.999Z");
  for (int i = 0; i < 16; ++i) s.nonce.push_back(static_cast<std::uint8_t>(i));
  return s;
}

// Rebuilds the challenge input separately: the domain tag, a NUL separator, then the canonical
// JSON, hashed with SHA-256 and hex encoded. Each case checks Challenge against this digest of its
// expected JSON.
std::string Digest(std::string_view json) {
  std::string data("kiv-grant-v1");
  data.push_back('\0');
  data.append(json);
  return HexEncode(Sha256(data));
}

TEST(ChallengeTest, CanonicalBytes) {
  // Expected canonical prefix for HandStatement: fixed member order starting with "v":1, escaped
  // machine name, UTC whole-second times and base64 nonce. Each case closes it differently.
  const std::string head =
      R"({"v":1,"host":"web1","target":"web1","machine":"m\u003c1\u003e\u0026",)"
      R"("fingerprint":"SHA256:abc","principal":"agent-ci","requestID":"abcdefghijklmnopqrstuvwxyz",)"
      R"("issuedAt":"2026-11-06T14:30:27Z","notAfter":"2026-11-06T16:30:27Z",)"
      R"("nonce":"AAECAwQFBgcICQoLDA0ODw==")";
  struct Case {
    std::string name;
    bool root;
    std::vector<std::string> command;
    std::string json;
    std::string hex;  // computed apart from this code base
  };
  std::vector<Case> cases = {
      {"plain",
       false,
       {},
       head + "}",
       "0f033c2cafc24208c218034d6b68cf6b8ac7a25afd1b2f5b6bd94cce2d3e369c"},
      {"root and command",
       true,
       {"sh", "-c", "a<b && c>d"},
       head + R"(,"root":true,"command":["sh","-c","a\u003cb \u0026\u0026 c\u003ed"]})",
       "f05828e9a5864b8d149790072e083d5d0687e77bc4108ed15a96cd573fa535cf"},
      {"command only", false, {"/usr/bin/id"}, head + R"(,"command":["/usr/bin/id"]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Statement s = HandStatement();
    s.root = c.root;
    s.command = c.command;
    std::string got = HexEncode(s.Challenge());
    EXPECT_EQ(got, Digest(c.json));
    // An empty hex skips the fixed-digest check.
    if (!c.hex.empty()) {
      EXPECT_EQ(got, c.hex);
    }
    // The challenge is a raw SHA-256 digest, so always 32 bytes.
    EXPECT_EQ(s.Challenge().size(), 32u);
  }
}

TEST(ChallengeTest, SameGrantExactlyWhenEqual) {
  Statement a = HandStatement();
  Statement b = a;
  // Same instants as a after UTC conversion and truncation to seconds: 15:30:27.123+01:00 versus
  // 14:30:27Z, and 16:30:27.999Z versus 17:30:27.000000001+01:00.
  b.issuedAt = T("2026-11-06T14:30:27Z");
  b.notAfter = T("2026-11-06T17:30:27.000000001+01:00");
  EXPECT_EQ(a.Challenge(), b.Challenge()) << "only sub-second parts and offsets differ";

  // Each change alters one signed field by the smallest amount, one second or one bit, and must
  // change the challenge.
  std::vector<std::function<void(Statement&)>> changes = {
      [](Statement& s) { s.root = true; },
      [](Statement& s) { s.command = {"id"}; },
      [](Statement& s) { s.principal = "agent-other"; },
      [](Statement& s) { s.issuedAt = s.issuedAt.Add(1s); },
      [](Statement& s) { s.notAfter = s.notAfter.Add(1s); },
      [](Statement& s) { s.nonce[0] ^= 1; },
      [](Statement& s) { s.target = "web2"; },
  };
  // Each change is applied alone to a fresh copy of a, so a failure names the single field that
  // was not covered.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Statement c = a;
    changes[i](c);
    EXPECT_NE(a.Challenge(), c.Challenge()) << "change " << i;
  }
}

// ---------------------------------------------------------------------------
// Time rules

TEST(TimeRulesTest, FromNowAndProofCurrent) {
  struct Case {
    Duration offset;  // issuedAt - now
    bool fromNow;
    bool current;
  };
  // Worked limits: IsFromNow accepts issuedAt within 2 minutes either side of now. IsProofCurrent
  // accepts up to 2 minutes ahead and up to 8h6m behind, so -2min-1ns is current but not from now.
  std::vector<Case> cases = {
      {0s, true, true},
      {2min, true, true},
      {2min + kNs, false, false},
      {-2min, true, true},
      {-2min - kNs, false, true},
      {-(8h + 6min), false, true},
      {-(8h + 6min) - kNs, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DurationString(c.offset));
    EXPECT_EQ(IsFromNow(kT0.Add(c.offset), kT0), c.fromNow);
    EXPECT_EQ(IsProofCurrent(kT0.Add(c.offset), kT0), c.current);
  }
}

TEST(TimeRulesTest, UTCSeconds) {
  // 16:30:27.999999999+01:00 becomes 15:30:27Z. The offset is dropped to UTC and the fraction is
  // cut, not rounded up.
  Time t = UTCSeconds(T("2026-11-06T16:30:27.999999999+01:00"));
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-11-06T15:30:27Z");
  EXPECT_EQ(t.Offset(), 0);
}

// ---------------------------------------------------------------------------
// Parsers

// A valid statement changed by a mutation, encoded, then parsed.
template <class S>
using Mutation = std::function<void(S&)>;

// want is "ok" or the exact refusal message the parser must give for that change.
template <class S>
struct MutationCase {
  std::string name;
  Mutation<S> change;
  std::string want;
};

// Copies base for each case so changes never leak between cases. An accepted parse must equal the
// changed statement, which checks the encoder and parser agree on every field.
template <class S, class Parse>
void RunMutations(const S& base, Parse parse, const std::vector<MutationCase<S>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S s = base;
    c.change(s);
    std::string text = json::EncodeCompact(s);
    auto r = parse(text);
    EXPECT_EQ(Msg(r), c.want) << text;
    if (r.ok()) {
      EXPECT_EQ(*r, s);
    }
  }
}

// Statement texts that never reach the rules: each gives the kind's
// "malformed" message.
void ExpectMalformed(std::string_view valid, const std::function<Error(std::string_view)>& parse,
                     const std::string& want) {
  // The valid text without its closing brace, so members can be appended to make a still-complete
  // object.
  std::string inner(valid.substr(0, valid.size() - 1));
  // Each text fails before any rule is checked: empty, null, an array, trailing data, an unknown
  // member, a repeated member and a truncated half.
  std::vector<std::string> texts = {
      "",
      "null",
      "[]",
      std::string(valid) + "{}",
      std::string(valid) + " x",
      inner + R"(,"extra":1})",
      inner + R"(,"nonce":"AAAA"})",  // the member twice
      std::string(valid.substr(0, valid.size() / 2)),
  };
  for (const std::string& t : texts) EXPECT_EQ(Msg(parse(t)), want) << t;
  // White space around the object is fine.
  EXPECT_EQ(Msg(parse("\n " + std::string(valid) + " \n")), "ok");
}

// Base batch issued at kT0 with a one-hour window and two grants, for web1 and web2, built by the
// testing helpers.
BatchStatement BaseBatch() {
  return testing::NewBatch(kT0, 1h,
                           {testing::NewBatchGrant("web1"), testing::NewBatchGrant("web2")});
}

// The messages group the rules: header fields, each grant, and the validity window.
TEST(ParseBatchTest, Rules) {
  const std::string header = "batch statement: bad version, kind, batch or nonce";
  const std::string grant = "batch statement: bad or repeated grant";
  const std::string window = "batch statement covers no window or more than one approval may";
  using B = BatchStatement;
  std::vector<MutationCase<B>> cases = {
      {"valid", [](B&) {}, "ok"},
      {"root and command",
       [](B& b) {
         b.grants[0].root = true;
         b.grants[1].command = {"id"};
       },
       "ok"},
      {"v 2", [](B& b) { b.v = 2; }, header},
      {"v 0", [](B& b) { b.v = 0; }, header},
      {"kind", [](B& b) { b.kind = "ssh-end"; }, header},
      {"batch id", [](B& b) { b.batch = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"; }, header},
      {"nonce 15", [](B& b) { b.nonce.pop_back(); }, header},
      {"nonce 17", [](B& b) { b.nonce.push_back(0); }, header},
      {"no grants", [](B& b) { b.grants.clear(); }, "batch statement: 1 to 5 grants"},
      {"five grants",
       [](B& b) {
         // Three more grants make five, the largest count accepted; the next case with six is
         // refused.
         for (auto h : {"web3", "web4", "web5"}) b.grants.push_back(testing::NewBatchGrant(h));
       },
       "ok"},
      {"six grants",
       [](B& b) {
         for (auto h : {"web3", "web4", "web5", "web6"})
           b.grants.push_back(testing::NewBatchGrant(h));
       },
       "batch statement: 1 to 5 grants"},
      {"host twice", [](B& b) { b.grants[1].host = "web1"; }, grant},
      {"bad host", [](B& b) { b.grants[1].host = "Web2"; }, grant},
      {"no machine", [](B& b) { b.grants[1].machine.clear(); }, grant},
      {"no fingerprint", [](B& b) { b.grants[1].fingerprint.clear(); }, grant},
      {"no principal", [](B& b) { b.grants[1].principal.clear(); }, grant},
      {"bad request id", [](B& b) { b.grants[1].requestID = "x"; }, grant},
      {"window 8h1m", [](B& b) { b.notAfter = b.issuedAt.Add(8h + 1min); }, "ok"},
      {"window 8h1m and 1ns", [](B& b) { b.notAfter = b.issuedAt.Add(8h + 1min + kNs); }, window},
      {"empty window", [](B& b) { b.notAfter = b.issuedAt; }, window},
      {"window backwards", [](B& b) { b.notAfter = b.issuedAt.Add(-1s); }, window},
      {"no issuedAt", [](B& b) { b.issuedAt = Time(); }, window},
      {"nanoseconds and offsets",
       [](B& b) {
         // 15:30:27.5 UTC to 16:30:27.000000001 UTC is just under an hour, so sub-second parts and
         // offsets are accepted in the text.
         b.issuedAt = T("2026-11-06T16:30:27.5+01:00");
         b.notAfter = T("2026-11-06T16:30:27.000000001Z");
       },
       "ok"},
  };
  RunMutations(BaseBatch(), ParseBatch, cases);
  ExpectMalformed(
      json::EncodeCompact(BaseBatch()), [](std::string_view t) { return ParseBatch(t).error(); },
      "batch statement is malformed");
}

// Builds the text by hand so JSON types can differ from what the struct encoder would write.
TEST(ParseBatchTest, WrongJsonTypesAreMalformed) {
  const std::string id = "abcdefghijklmnopqrstuvwxyz";
  const std::string tail =
      R"(,"issuedAt":"2026-11-06T15:30:27Z","notAfter":"2026-11-06T16:30:27Z",)"
      R"("nonce":"AAECAwQFBgcICQoLDA0ODw=="})";
  const std::string grant = R"({"host":"web1","machine":"m","fingerprint":"f","principal":"p",)"
                            R"("requestID":")" +
                            id + R"("})";
  auto text = [&](std::string v, std::string g) {
    return R"({"v":)" + v + R"(,"kind":"ssh-batch","batch":")" + id + R"(","grants":[)" + g + "]" +
           tail;
  };
  EXPECT_EQ(Msg(ParseBatch(text("1", grant))), "ok");
  // v must be the integer 1; a string or 1.0 is malformed rather than a bad version.
  EXPECT_EQ(Msg(ParseBatch(text("\"1\"", grant))), "batch statement is malformed");
  EXPECT_EQ(Msg(ParseBatch(text("1.0", grant))), "batch statement is malformed");
  // root given as the string "true" instead of a boolean.
  std::string rootString = grant.substr(0, grant.size() - 1) + R"(,"root":"true"})";
  EXPECT_EQ(Msg(ParseBatch(text("1", rootString))), "batch statement is malformed");
  std::string badNonce = text("1", grant);
  // Dropping the padding makes the nonce unpadded base64, which is refused.
  badNonce.replace(badNonce.find("Dw=="), 4, "Dw");
  EXPECT_EQ(Msg(ParseBatch(badNonce)), "batch statement is malformed");
  std::string badTime = text("1", grant);
  // A lowercase z suffix is refused even though RFC 3339 readers often allow it.
  badTime.replace(badTime.find("15:30:27Z"), 9, "15:30:27z");
  EXPECT_EQ(Msg(ParseBatch(badTime)), "batch statement is malformed");
}

// Builds host and request-id pairs from short literals.
std::vector<HostRequest> Refs(std::initializer_list<std::pair<const char*, const char*>> l) {
  std::vector<HostRequest> out;
  for (auto [h, id] : l) out.push_back({h, id});
  return out;
}

// Two well-formed 26-character request ids.
const char* kIdA = "aaaaaaaaaaaaaaaaaaaaaaaaaa";
const char* kIdB = "bbbbbbbbbbbbbbbbbbbbbbbbbb";

TEST(ParseEndDeclineTest, Rules) {
  using E = EndStatement;
  const std::string endEntry = "end statement: bad or repeated grant";
  // End and decline share one shape: v, kind, time and nonce faults give one header message, then
  // a count limit and per-entry checks.
  std::vector<MutationCase<E>> ends = {
      {"valid", [](E&) {}, "ok"},
      {"v", [](E& s) { s.v = 2; }, "end statement: bad version, kind, time or nonce"},
      {"kind", [](E& s) { s.kind = "decline"; }, "end statement: bad version, kind, time or nonce"},
      {"nonce", [](E& s) { s.nonce.clear(); }, "end statement: bad version, kind, time or nonce"},
      {"time", [](E& s) { s.issuedAt = Time(); },
       "end statement: bad version, kind, time or nonce"},
      {"none", [](E& s) { s.ends.clear(); }, "end statement: 1 to 20 grants"},
      {"20",
       [](E& s) {
         s.ends.resize(20);
         for (int i = 0; i < 20; ++i) s.ends[i] = {"h" + std::to_string(i), kIdA};
       },
       "ok"},
      {"21",
       [](E& s) {
         s.ends.resize(21);
         for (int i = 0; i < 21; ++i) s.ends[i] = {"h" + std::to_string(i), kIdA};
       },
       "end statement: 1 to 20 grants"},
      {"pair twice",
       [](E& s) {
         // The base already has web1 with kIdA, so this repeats a pair and is refused.
         s.ends.push_back({"web1", kIdA});
       },
       endEntry},
      {"same id two hosts",
       [](E& s) {
         // Uniqueness is per host and id pair, so the same id under another host is accepted.
         s.ends.push_back({"web2", kIdA});
       },
       "ok"},
      {"bad host", [](E& s) { s.ends[0].host = "-web"; }, endEntry},
      {"bad id", [](E& s) { s.ends[0].requestID = "a"; }, endEntry},
  };
  // Base end statement ending two grants on web1.
  EndStatement end = testing::NewEnd(kT0, Refs({{"web1", kIdA}, {"web1", kIdB}}));
  RunMutations(end, ParseEnd, ends);
  ExpectMalformed(
      json::EncodeCompact(end), [](std::string_view t) { return ParseEnd(t).error(); },
      "end statement is malformed");

  using D = DeclineStatement;
  const std::string declineEntry = "decline statement: bad or repeated request";
  std::vector<MutationCase<D>> declines = {
      {"valid", [](D&) {}, "ok"},
      {"kind", [](D& s) { s.kind = "ssh-end"; },
       "decline statement: bad version, kind, time or nonce"},
      {"time", [](D& s) { s.issuedAt = Time(); },
       "decline statement: bad version, kind, time or nonce"},
      {"none", [](D& s) { s.requests.clear(); }, "decline statement: 1 to 20 requests"},
      {"21",
       [](D& s) {
         s.requests.resize(21);
         for (int i = 0; i < 21; ++i) s.requests[i] = {"h" + std::to_string(i), kIdA};
       },
       "decline statement: 1 to 20 requests"},
      {"pair twice",
       [](D& s) {
         // Repeats the base's only pair.
         s.requests.push_back({"web1", kIdA});
       },
       declineEntry},
      {"bad id", [](D& s) { s.requests[0].requestID = "A"; }, declineEntry},
  };
  // Base decline with one request on web1.
  DeclineStatement decline = testing::NewDecline(kT0, Refs({{"web1", kIdA}}));
  RunMutations(decline, ParseDecline, declines);
  ExpectMalformed(
      json::EncodeCompact(decline), [](std::string_view t) { return ParseDecline(t).error(); },
      "decline statement is malformed");
}

TEST(ParseExtendTest, Rules) {
  using X = ExtendStatement;
  const std::string entry = "extend statement: bad or repeated grant, or end";
  std::vector<MutationCase<X>> cases = {
      {"valid", [](X&) {}, "ok"},
      {"v", [](X& s) { s.v = 0; }, "extend statement: bad version, kind, time or nonce"},
      {"kind", [](X& s) { s.kind = "ssh-batch"; },
       "extend statement: bad version, kind, time or nonce"},
      {"time", [](X& s) { s.issuedAt = Time(); },
       "extend statement: bad version, kind, time or nonce"},
      {"none", [](X& s) { s.extends.clear(); }, "extend statement: 1 to 20 grants"},
      {"pair twice", [](X& s) { s.extends.push_back(s.extends[0]); }, entry},
      {"bad host", [](X& s) { s.extends[0].host = ""; }, entry},
      {"until 8h1m", [](X& s) { s.extends[0].until = s.issuedAt.Add(8h + 1min); }, "ok"},
      {"until 8h1m and 1ns", [](X& s) { s.extends[0].until = s.issuedAt.Add(8h + 1min + kNs); },
       entry},
      {"until at issuedAt", [](X& s) { s.extends[0].until = s.issuedAt; }, entry},
      {"until missing", [](X& s) { s.extends[0].until = Time(); }, entry},
  };
  // kIdA appears under two hosts with different end times, which is allowed because only the host
  // and id pair must be unique.
  ExtendStatement base =
      testing::NewExtend(kT0, {{"web1", kIdA, kT0.Add(2h)}, {"web2", kIdA, kT0.Add(3h)}});
  RunMutations(base, ParseExtend, cases);
  ExpectMalformed(
      json::EncodeCompact(base), [](std::string_view t) { return ParseExtend(t).error(); },
      "extend statement is malformed");
}

TEST(ParseSudoTest, Rules) {
  using S = SudoStatement;
  const std::string header = "sudo statement: bad version, kind, request or nonce";
  const std::string who = "sudo statement: bad host or user";
  const std::string one = "sudo statement: exactly one of root and commands";
  const std::string secret = "sudo statement: bad or repeated secret";
  const std::string secrets = "sudo statement: 1 to 4 secrets, for commands only";
  const std::string window = "sudo statement covers no window or more than one approval may";
  // Switches the base root form to the commands form, which the secret and command-count cases
  // need.
  auto commands = [](S& s) {
    s.root = false;
    s.commands = {{"/usr/bin/systemctl", "restart", "web"}};
  };
  std::vector<MutationCase<S>> cases = {
      {"root", [](S&) {}, "ok"},
      {"commands", commands, "ok"},
      {"v", [](S& s) { s.v = 2; }, header},
      {"kind", [](S& s) { s.kind = "ssh-batch"; }, header},
      {"nonce", [](S& s) { s.nonce.resize(8); }, header},
      {"request id", [](S& s) { s.requestID = "x"; }, header},
      {"host", [](S& s) { s.host = "WEB"; }, who},
      {"user root", [](S& s) { s.user = "root"; }, who},
      {"user agent", [](S& s) { s.user = "agent-ci"; }, who},
      {"user kiv-gate", [](S& s) { s.user = "kiv-gate"; }, who},
      {"uid 0", [](S& s) { s.uid = 0; }, who},
      {"root and a command", [](S& s) { s.commands = {{"id"}}; }, one},
      {"neither", [](S& s) { s.root = false; }, one},
      {"8 commands",
       [&](S& s) {
         // Eight copies of the command list is the most accepted; nine gives "too many commands".
         commands(s);
         s.commands.resize(8, {"id"});
       },
       "ok"},
      {"9 commands",
       [&](S& s) {
         commands(s);
         s.commands.resize(9, {"id"});
       },
       "sudo statement: too many commands"},
      {"empty command",
       [&](S& s) {
         commands(s);
         s.commands.push_back({});
       },
       "sudo statement: an empty command"},
      {"4 secrets",
       [&](S& s) {
         commands(s);
         s.secrets = {"A", "B", "C", "D"};
       },
       "ok"},
      {"5 secrets",
       [&](S& s) {
         commands(s);
         s.secrets = {"A", "B", "C", "D", "E"};
       },
       secrets},
      {"secret twice",
       [&](S& s) {
         commands(s);
         s.secrets = {"A", "A"};
       },
       secret},
      {"bad secret",
       [&](S& s) {
         commands(s);
         s.secrets = {"A-B"};
       },
       secret},
      {"root with a secret", [](S& s) { s.secrets = {"TOKEN"}; }, secrets},
      {"window 8h1m", [](S& s) { s.notAfter = s.issuedAt.Add(8h + 1min); }, "ok"},
      {"window 8h1m and 1ns", [](S& s) { s.notAfter = s.issuedAt.Add(8h + 1min + kNs); }, window},
      {"no window", [](S& s) { s.notAfter = s.issuedAt; }, window},
  };
  // Base sudo statement in root form for user alice, uid 1000 on web1, valid for 30 minutes from
  // kT0.
  SudoStatement base = testing::NewSudo("web1", "alice", 1000, kT0, 30min);
  RunMutations(base, ParseSudo, cases);
  ExpectMalformed(
      json::EncodeCompact(base), [](std::string_view t) { return ParseSudo(t).error(); },
      "sudo statement is malformed");
  // uid is unsigned 32-bit.
  std::string text = json::EncodeCompact(base);
  std::string big = text;
  // 4294967296 is one past the largest unsigned 32-bit value. The replaced length 10 is that of
  // "uid":1000 with its quotes.
  big.replace(big.find("\"uid\":1000"), 10, "\"uid\":4294967296");
  EXPECT_EQ(Msg(ParseSudo(big)), "sudo statement is malformed");
  std::string negative = text;
  negative.replace(negative.find("\"uid\":1000"), 10, "\"uid\":-1000");
  EXPECT_EQ(Msg(ParseSudo(negative)), "sudo statement is malformed");
}

// ---------------------------------------------------------------------------
// Verification

class VerifyTest : public ::testing::Test {
 protected:
  // Only key_ is pinned for web1; other_ is a valid key that the base approvers do not trust.
  VerifyTest() : key_(MakeApprovalKey()), other_(MakeApprovalKey()) {
    approvers_ = testing::ApproversFor("web1", {&key_});
  }
  ApprovalKey key_;
  ApprovalKey other_;
  Approvers approvers_;
};

TEST_F(VerifyTest, BatchYieldsThisHostsStatement) {
  BatchStatement b = BaseBatch();
  // In UTC these are 15:30:27.75 and 17:30:27.25, which the derived statement must show cut to
  // whole seconds.
  b.issuedAt = T("2026-11-06T16:30:27.75+01:00");
  b.notAfter = T("2026-11-06T17:30:27.25Z");
  b.grants[0].root = true;
  b.grants[0].command = {"id"};
  BatchProof p = testing::SignBatch(key_, b);
  Result<VerifiedBatch> v = approvers_.VerifyBatch(p);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->batch, b);
  // The per-host statement copies the matching grant's fields and the batch nonce, and sets target
  // to the host.
  const Statement& s = v->statement;
  EXPECT_EQ(s.v, 1);
  EXPECT_EQ(s.host, "web1");
  EXPECT_EQ(s.target, "web1");
  EXPECT_EQ(s.machine, b.grants[0].machine);
  EXPECT_EQ(s.fingerprint, b.grants[0].fingerprint);
  EXPECT_EQ(s.principal, b.grants[0].principal);
  EXPECT_EQ(s.requestID, b.grants[0].requestID);
  EXPECT_TRUE(s.root);
  EXPECT_EQ(s.command, std::vector<std::string>{"id"});
  EXPECT_EQ(s.nonce, b.nonce);
  EXPECT_EQ(FormatRFC3339Nano(s.issuedAt), "2026-11-06T15:30:27Z");
  EXPECT_EQ(FormatRFC3339Nano(s.notAfter), "2026-11-06T17:30:27Z");

  // The same signed proof verifies on web2 and yields web2's grant, which has no root.
  Approvers web2 = testing::ApproversFor("web2", {&key_});
  Result<VerifiedBatch> v2 = web2.VerifyBatch(p);
  ASSERT_TRUE(v2.ok()) << v2.error();
  EXPECT_EQ(v2->statement.requestID, b.grants[1].requestID);
  EXPECT_FALSE(v2->statement.root);

  Approvers web3 = testing::ApproversFor("web3", {&key_});
  // A host with no grant in the batch is refused even though the signature is valid.
  EXPECT_EQ(Msg(web3.VerifyBatch(p)), "batch has no grant for this host");
}

TEST_F(VerifyTest, Signatures) {
  EndStatement end = testing::NewEnd(kT0, Refs({{"web1", kIdA}}));
  std::string text = json::EncodeCompact(end);
  EndProof good = testing::SignEnd(key_, end);

  Approvers none = testing::ApproversFor("web1", {});
  Approvers otherOnly = testing::ApproversFor("web1", {&other_});
  Approvers both = testing::ApproversFor("web1", {&other_, &key_});
  Approvers badKey = both;
  // An unparsable key placed before the valid ones.
  badKey.approveKeys.insert(badKey.approveKeys.begin(), "ssh-ed25519 AAAA kiv-approve");

  struct Case {
    std::string name;
    const Approvers* a;
    EndProof proof;
    std::string want;
  };
  // Changing the last byte of the signed statement must break the signature.
  EndProof flipped = good;
  flipped.statement.back() = ' ';
  EndProof shortSig = good;
  shortSig.sig.pop_back();
  std::vector<Case> cases = {
      {"pinned key", &approvers_, good, "ok"},
      {"second key", &both, good, "ok"},
      {"no key", &none, good, "no approval key pinned (kiv approve-key)"},
      {"unknown key", &otherOnly, good, "signature does not verify"},
      {"statement changed", &approvers_, flipped, "signature does not verify"},
      {"short signature", &approvers_, shortSig, "signature does not verify"},
      {"signed as decline", &approvers_, testing::SignBytes<EndStatement>(key_, kDeclineTag, text),
       "signature does not verify"},
      {"no tag", &approvers_, testing::SignBytes<EndStatement>(key_, "", text),
       "signature does not verify"},
  };
  for (const Case& c : cases) EXPECT_EQ(Msg(c.a->VerifyEnd(c.proof)), c.want) << c.name;
  // A key that does not parse stops the check at once, even though a later
  // key would verify.
  std::string badFirst = Msg(badKey.VerifyEnd(good));
  // rfind at position 0 checks that the message starts with this prefix.
  EXPECT_EQ(badFirst.rfind("approval key: ssh: ", 0), 0u) << badFirst;

  // The same bytes signed under one tag never verify as another kind.
  std::string decl = json::EncodeCompact(testing::NewDecline(kT0, Refs({{"web1", kIdA}})));
  // A decline text signed under the end tag fails as a decline; the same text under the decline
  // tag passes.
  DeclineProof asEnd = testing::SignBytes<DeclineStatement>(key_, kEndTag, decl);
  EXPECT_EQ(Msg(approvers_.VerifyDecline(asEnd)), "signature does not verify");
  EXPECT_EQ(
      Msg(approvers_.VerifyDecline(testing::SignBytes<DeclineStatement>(key_, kDeclineTag, decl))),
      "ok");

  // A batch has its own refusal; the signature is checked before parsing.
  BatchProof junk = testing::SignBytes<BatchStatement>(other_, kBatchTag, "not json");
  // approvers_ trusts only key_, so other_'s signature fails. With no key pinned, that refusal
  // comes first. Trusting other_ passes the signature, and only then does the junk text fail to
  // parse.
  EXPECT_EQ(Msg(approvers_.VerifyBatch(junk)), "batch signature does not verify");
  EXPECT_EQ(Msg(none.VerifyBatch(junk)), "no approval key pinned (kiv approve-key)");
  EXPECT_EQ(Msg(otherOnly.VerifyBatch(junk)), "batch statement is malformed");
  BatchProof endAsBatch = testing::SignBytes<BatchStatement>(key_, kEndTag, text);
  EXPECT_EQ(Msg(approvers_.VerifyBatch(endAsBatch)), "batch signature does not verify");
  // Unlike a batch, a sudo proof under the wrong tag gets the common signature message.
  SudoProof endAsSudo = testing::SignBytes<SudoStatement>(key_, kEndTag, text);
  EXPECT_EQ(Msg(approvers_.VerifySudo(endAsSudo)), "signature does not verify");
}

TEST_F(VerifyTest, EndAndDeclinePickThisHost) {
  auto refs = Refs({{"web2", kIdA}, {"web1", kIdB}, {"web1", kIdA}});
  Result<VerifiedEnd> e = approvers_.VerifyEnd(testing::SignEnd(key_, testing::NewEnd(kT0, refs)));
  ASSERT_TRUE(e.ok()) << e.error();
  // Only this host's ids are returned, in statement order, while the statement keeps every entry.
  EXPECT_EQ(e->requestIDs, (std::vector<std::string>{kIdB, kIdA}));
  EXPECT_EQ(e->statement.ends, refs);
  Result<VerifiedDecline> d =
      approvers_.VerifyDecline(testing::SignDecline(key_, testing::NewDecline(kT0, refs)));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->requestIDs, (std::vector<std::string>{kIdB, kIdA}));

  auto elsewhere = Refs({{"web2", kIdA}});
  EXPECT_EQ(Msg(approvers_.VerifyEnd(testing::SignEnd(key_, testing::NewEnd(kT0, elsewhere)))),
            "end statement names no grant on this host");
  EXPECT_EQ(Msg(approvers_.VerifyDecline(
                testing::SignDecline(key_, testing::NewDecline(kT0, elsewhere)))),
            "decline statement names no request on this host");
  // A signed statement that breaks a rule is refused with the parser's message.
  EndStatement twice = testing::NewEnd(kT0, Refs({{"web1", kIdA}, {"web1", kIdA}}));
  // The duplicate pair is signed correctly, so the refusal proves parsing rules still run after
  // the signature passes.
  EXPECT_EQ(Msg(approvers_.VerifyEnd(testing::SignEnd(key_, twice))),
            "end statement: bad or repeated grant");
}

TEST_F(VerifyTest, ExtendMapsThisHostsEnds) {
  // In UTC issuedAt is 15:30:27.5. kIdA's until is 18:00:00.9Z, and kIdB's 23:31:27.5Z lies
  // exactly 8h1m later, on the accepted limit.
  ExtendStatement x = testing::NewExtend(T("2026-11-06T16:30:27.5+01:00"),
                                         {{"web1", kIdA, T("2026-11-06T19:00:00.9+01:00")},
                                          {"web2", kIdA, kT0.Add(3h)},
                                          {"web1", kIdB, T("2026-11-06T23:31:27.5Z")}});
  Result<VerifiedExtend> v = approvers_.VerifyExtend(testing::SignExtend(key_, x));
  ASSERT_TRUE(v.ok()) << v.error();
  // The map holds only web1's two ids, keyed by request id; web2's entry is left out.
  ASSERT_EQ(v->until.size(), 2u);
  // 19:00:00.9+01:00 is stored as 18:00:00Z, in UTC with seconds cut.
  EXPECT_EQ(FormatRFC3339Nano(v->until.at(kIdA)), "2026-11-06T18:00:00Z");
  EXPECT_EQ(v->until.at(kIdA).Offset(), 0);
  EXPECT_EQ(FormatRFC3339Nano(v->until.at(kIdB)), "2026-11-06T23:31:27Z");
  EXPECT_EQ(v->statement, x);

  ExtendStatement elsewhere = testing::NewExtend(kT0, {{"web2", kIdA, kT0.Add(1h)}});
  EXPECT_EQ(Msg(approvers_.VerifyExtend(testing::SignExtend(key_, elsewhere))),
            "extend statement names no grant on this host");
}

TEST_F(VerifyTest, SudoMustBeForThisHost) {
  SudoStatement s = testing::NewSudo("web1", "alice", 1000, kT0, 1h);
  Result<SudoStatement> v = approvers_.VerifySudo(testing::SignSudo(key_, s));
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, s);
  // Refused after a valid signature and parse, because the host differs from the approvers' host.
  s.host = "web2";
  EXPECT_EQ(Msg(approvers_.VerifySudo(testing::SignSudo(key_, s))),
            "sudo statement is for another host");
  s.host = "web1";
  s.root = false;
  // A rule break still gives the parser's message through VerifySudo.
  EXPECT_EQ(Msg(approvers_.VerifySudo(testing::SignSudo(key_, s))),
            "sudo statement: exactly one of root and commands");
}

TEST(ProofRecordTest, JsonForms) {
  // Statement bytes "{}" and signature bytes 1, 2, 3 are written as padded base64 strings.
  EndProof p{{'{', '}'}, {1, 2, 3}};
  EXPECT_EQ(json::EncodeCompact(p), R"({"statement":"e30=","sig":"AQID"})");
  Result<EndProof> back = json::Decode<EndProof>(R"({"statement":"e30=","sig":"AQID"})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);
  // Decoding a proof refuses unknown members.
  EXPECT_FALSE(json::Decode<EndProof>(R"({"statement":"e30=","sig":"AQID","x":1})").ok());
  // The request body is bytes, written as base64, while its signature is kept as text.
  SignedRequest r{{'h', 'i'}, "-----BEGIN SSH SIGNATURE-----\n"};
  EXPECT_EQ(json::EncodeCompact(r), R"({"body":"aGk=","sig":"-----BEGIN SSH SIGNATURE-----\n"})");
}

// ---------------------------------------------------------------------------
// The approvers file

class ApproversFileTest : public ::testing::Test {
 protected:
  // Five fresh keys, one more than an approvers file may list.
  ApproversFileTest() {
    for (int i = 0; i < 5; ++i) keys_.push_back(MakeApprovalKey());
  }
  // Full key text of key i, which is also the normalised form the parser produces.
  std::string K(int i) const { return keys_[i].text(); }
  std::vector<ApprovalKey> keys_;
};

TEST_F(ApproversFileTest, Normalises) {
  // The bare key part of key 0, with options and another comment.
  std::string bare = K(0).substr(0, K(0).rfind(' '));
  // Key 0 with an options prefix and a different two-word comment.
  std::string withOptions = "from=\"10.0.0.1\" " + bare + " owner phone";
  struct Case {
    std::string name;
    std::string json;
    std::vector<std::string> want;
  };
  // Keys are replaced by canonical text and repeats dropped, keeping first order. The single
  // approveKey is appended unless already listed, and passkey fields are accepted but emptied.
  std::vector<Case> cases = {
      {"no keys", R"({"v":1,"host":"web1"})", {}},
      {"canonical text",
       R"({"v":1,"host":"web1","approveKeys":[)" + json::QuoteString(withOptions) + "]}",
       {K(0)}},
      {"repeats dropped",
       R"({"v":1,"host":"web1","approveKeys":[)" + json::QuoteString(K(1)) + "," +
           json::QuoteString(bare) + "," + json::QuoteString(K(1)) + "]}",
       {K(1), K(0)}},
      {"single key merged",
       R"({"v":1,"host":"web1","approveKeys":[)" + json::QuoteString(K(1)) +
           "],\"approveKey\":" + json::QuoteString(K(0)) + "}",
       {K(1), K(0)}},
      {"single key already listed",
       R"({"v":1,"host":"web1","approveKeys":[)" + json::QuoteString(K(0)) +
           "],\"approveKey\":" + json::QuoteString(K(0)) + "}",
       {K(0)}},
      {"passkey fields dropped",
       R"({"v":1,"host":"web1","rpID":"web1.example.net","origin":"https://web1.example.net",)"
       R"("userID":"AQID","approvers":[{"id":"x","key":{"nested":true}}],"approveKey":)" +
           json::QuoteString(K(2)) + "}",
       {K(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Approvers> a = ParseApprovers(c.json);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->host, "web1");
    EXPECT_EQ(a->approveKeys, c.want);
    // After parsing, the single-key field is always folded into approveKeys.
    EXPECT_TRUE(a->approveKey.empty());
    EXPECT_TRUE(a->rpID.empty() && a->origin.empty() && a->userID.empty() && a->approvers.empty());
  }
}

TEST_F(ApproversFileTest, Refusals) {
  // Builds an approvers file listing the given keys.
  auto list = [&](std::vector<std::string> ks) {
    std::string out = R"({"v":1,"host":"web1","approveKeys":[)";
    for (std::size_t i = 0; i < ks.size(); ++i) out += (i ? "," : "") + json::QuoteString(ks[i]);
    return out + "]}";
  };
  const std::string malformed = "approvers file is malformed";
  struct Case {
    std::string json;
    std::string want;
  };
  std::string rsa = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAAQC7 me";
  // The version must be 1 and the host non-empty. Unknown members and trailing data are refused.
  std::vector<Case> cases = {
      {"", malformed},
      {R"({"v":2,"host":"web1"})", malformed},
      {R"({"host":"web1"})", malformed},
      {R"({"v":1})", malformed},
      {R"({"v":1,"host":""})", malformed},
      {R"({"v":1,"host":"web1","extra":1})", malformed},
      {R"({"v":1,"host":"web1"} {})", malformed},
      {list({K(0), K(1), K(2), K(3)}), "ok"},
      {list({K(0), K(1), K(2), K(3), K(0)}), "ok"},
      {list({K(0), K(1), K(2), K(3), K(4)}), "approvers file is malformed: too many approval keys"},
      {list({K(0), "nonsense"}),
       "approvers file is malformed: approval key \"nonsense\": approval key: ssh: no key found"},
  };
  for (const Case& c : cases) EXPECT_EQ(Msg(ParseApprovers(c.json)), c.want) << c.json;
  // An RSA key is refused with a message that quotes the key text.
  Result<Approvers> r = ParseApprovers(list({rsa}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("approvers file is malformed: approval key \"ssh-rsa ", 0),
            0u)
      << r.error();
}

TEST_F(ApproversFileTest, Load) {
  testing::TempDir dir;
  // A missing file reports ErrNotExist rather than a malformed file.
  EXPECT_TRUE(Is(Load(dir.Path("approvers.json")).error(), ErrNotExist()));

  std::string path = testing::WriteApprovers(dir, "web1", {&keys_[0], &keys_[1]});
  Result<Approvers> a = Load(path);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->approveKeys, (std::vector<std::string>{K(0), K(1)}));

  // Only the first 64 KiB are read: padding after the object is cut off
  // harmlessly, an object that runs past the limit is cut and refused.
  std::string small = R"({"v":1,"host":"web1"})";
  // The object is followed by kMaxApproversSize spaces; reading stops inside the padding, so the
  // object is still complete.
  dir.Write("padded.json", small + std::string(kMaxApproversSize, ' '));
  EXPECT_EQ(Msg(Load(dir.Path("padded.json"))), "ok");
  // The origin string alone is kMaxApproversSize long, so the read is cut inside it and the text
  // is malformed.
  std::string big =
      R"({"v":1,"host":"web1","origin":")" + std::string(kMaxApproversSize, 'x') + "\"}";
  dir.Write("big.json", big);
  EXPECT_EQ(Msg(Load(dir.Path("big.json"))), "approvers file is malformed");
}

}  // namespace
}  // namespace kiv::approval
