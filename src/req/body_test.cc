/*
 * Tests the three body parsers by encoding a known-good body with json::EncodeCompact, changing
 * one thing per table case and comparing the refusal's message, where an empty expected message
 * means the body is accepted. The Good* builders give each table its base body, and Msg turns "no
 * error" into "" so that acceptance and refusal compare in one EXPECT_EQ. Further tests pin the
 * order in which shape, trailing data, version and kind are told apart, the size limits, the
 * accepted "ts" forms, the exact encoding the client writes, and what PeekKind and PeekID pull out
 * of a body.
 */
#include "req/body.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "req/spool.h"

namespace kiv::req {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Three distinct 26-character ids: the secrets cases need a second id because a sudo request id
// equal to the body's own id is refused, and kID3 gives the set-environment case a third one.
const std::string kID = "abcdefghijklmnopqrstuvwxyz";
const std::string kID2 = "zyxwvutsrqponmlkjihgfedcba";
const std::string kID3 = "222222abcdefghijklmnopqrst";
const std::string kCode = "ABC23";
// Passed as now to every parser and expected back as the request's Created; GoodSudo's TS is the
// same instant, so its "ts" is a time the parser accepts.
const Time kNow = Time::Unix(1800000000);

// The expected refusals are compared as whole strings, so rewording a message in the parser breaks
// these tables.
const std::string kShape = "request is not valid JSON of the expected shape";
const std::string kTrailing = "trailing data after request";
const std::string kVersionKind = "unsupported request version or kind";
const std::string kReason = "reason must be 1 to 200 printable characters on one line";
const std::string kTTL = "ttl must be a duration between 1m0s and 24h0m0s";
const std::string kSudoDuration = "duration must be whole seconds between 1m0s and 8h0m0s";

// A falsy Error stands for success and maps to "", so a case whose err is "" asserts acceptance.
std::string Msg(const Error& e) { return e ? e.message() : ""; }

// V is left at its default, which the encoding test shows is written as "v":1; the "version 2" and
// "version 0" cases show that no other value passes.
RenderBody GoodRender() {
  RenderBody b;
  b.Kind = "render";
  b.ID = kID;
  b.Code = kCode;
  b.Template = "password: {{ .db }}\n";
  b.Reason = "rotate the database password";
  b.TTL = "10m0s";
  return b;
}

// Sudo names kID while the body's own id is kID2, since the two must differ; TTL "1h12m0s" is 72
// minutes, checked in Accepts as hours(1) + minutes(12).
SudoSecretsBody GoodSecrets() {
  SudoSecretsBody b;
  b.Kind = "sudo-secrets";
  b.ID = kID2;
  b.Code = kCode;
  b.Sudo = kID;
  b.Names = {"API_TOKEN"};
  b.Reason = "deploy";
  b.TTL = "1h12m0s";
  return b;
}

// One command and Root left false keep exactly one of root and commands set, which the sudo checks
// require.
SudoBody GoodSudo() {
  SudoBody b;
  b.Kind = "sudo";
  b.ID = kID;
  b.Code = kCode;
  b.Host = "web1";
  b.User = "alice";
  b.Reason = "restart the mail server";
  b.Duration = "15m0s";
  b.Commands = {{"/usr/bin/systemctl", "restart", "postfix"}};
  b.TS = Time::Unix(1800000000);
  return b;
}

TEST(ParseRender, Accepts) {
  std::string body = json::EncodeCompact(GoodRender());
  auto r = ParseRender(body, 1001, kNow);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Kind, "render");
  EXPECT_EQ(r->ID, kID);
  EXPECT_EQ(r->Code, kCode);
  EXPECT_EQ(r->Reason, "rotate the database password");
  EXPECT_EQ(r->UID, 1001u);
  EXPECT_EQ(r->Created, kNow);
  EXPECT_EQ(r->State, "pending");
  ASSERT_TRUE(r->Render);
  EXPECT_EQ(r->Render->Template, "password: {{ .db }}\n");
  EXPECT_EQ(r->Render->TTL, minutes(10));
  // Names stay empty for a template request because they come from the template later, not from
  // the body.
  EXPECT_TRUE(r->Render->Names.empty());
  EXPECT_TRUE(r->Render->SudoFor.empty());
  EXPECT_FALSE(r->Grant || r->Release || r->Sudo);
}

// Boundaries sit on both sides of each limit: a 65536-byte template passes and 65537 fails, a
// 201-character reason fails, "60s" and "24h" pass while "59s" and "24h1s" fail.
TEST(ParseRender, Fields) {
  struct {
    const char* what;
    std::function<void(RenderBody&)> change;
    std::string err;
  } cases[] = {
      {"as written", [](RenderBody&) {}, ""},
      {"bad id", [](RenderBody& b) { b.ID = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"; },
       "bad request id or code"},
      {"empty id", [](RenderBody& b) { b.ID.clear(); }, "bad request id or code"},
      {"bad code", [](RenderBody& b) { b.Code = "ABCDI"; }, "bad request id or code"},
      {"empty template", [](RenderBody& b) { b.Template.clear(); },
       "template empty, too large or not UTF-8"},
      {"template of 65536", [](RenderBody& b) { b.Template = std::string(65536, 'x'); }, ""},
      {"template of 65537", [](RenderBody& b) { b.Template = std::string(65537, 'x'); },
       "template empty, too large or not UTF-8"},
      {"empty reason", [](RenderBody& b) { b.Reason.clear(); }, kReason},
      {"reason with tab", [](RenderBody& b) { b.Reason = "a\tb"; }, kReason},
      {"reason with line break", [](RenderBody& b) { b.Reason = "a\nb"; }, kReason},
      {"reason with U+200B", [](RenderBody& b) { b.Reason = "a\u200bb"; }, kReason},
      {"reason with U+202E", [](RenderBody& b) { b.Reason = "a\u202eb"; }, kReason},
      {"reason of 201", [](RenderBody& b) { b.Reason = std::string(201, 'r'); }, kReason},
      {"ttl 60s", [](RenderBody& b) { b.TTL = "60s"; }, ""},
      {"ttl 24h", [](RenderBody& b) { b.TTL = "24h"; }, ""},
      {"ttl 1.5h", [](RenderBody& b) { b.TTL = "1.5h"; }, ""},
      {"ttl 59s", [](RenderBody& b) { b.TTL = "59s"; }, kTTL},
      {"ttl 24h1s", [](RenderBody& b) { b.TTL = "24h1s"; }, kTTL},
      {"ttl -10m", [](RenderBody& b) { b.TTL = "-10m"; }, kTTL},
      {"ttl without unit", [](RenderBody& b) { b.TTL = "600"; }, kTTL},
      {"ttl empty", [](RenderBody& b) { b.TTL.clear(); }, kTTL},
      {"kind Render", [](RenderBody& b) { b.Kind = "Render"; }, kVersionKind},
      {"kind sudo-secrets", [](RenderBody& b) { b.Kind = "sudo-secrets"; }, kVersionKind},
      {"kind empty", [](RenderBody& b) { b.Kind.clear(); }, kVersionKind},
      {"version 2", [](RenderBody& b) { b.V = 2; }, kVersionKind},
      {"version 0", [](RenderBody& b) { b.V = 0; }, kVersionKind},
  };
  // Each case starts from a fresh GoodRender, so the changes of earlier cases never carry over.
  for (const auto& c : cases) {
    RenderBody b = GoodRender();
    c.change(b);
    auto r = ParseRender(json::EncodeCompact(b), 1001, kNow);
    EXPECT_EQ(Msg(r.error()), c.err) << c.what;
  }
}

// Shape, trailing data, version and kind, told apart in that order, the same
// for all three parsers.
TEST(ParseBodies, StrictShape) {
  const std::string good = json::EncodeCompact(GoodRender());
  // Dropping the first and last character of the compact encoding strips the braces, so cases can
  // add members after it or, via find("\"kind\""), drop the leading "v" member, which works only
  // because the encoding writes "v" before "kind".
  const std::string inner = good.substr(1, good.size() - 2);  // members without braces
  struct {
    const char* what;
    std::string body;
    std::string err;
  } cases[] = {
      {"white space around", " \n\t" + good + "\r\n ", ""},
      {"extra member", "{" + inner + R"(,"x":1})", kShape},
      {"member twice", "{" + inner + R"(,"id":")" + kID + R"("})", kShape},
      {"member name in capitals", "{" + inner + R"(,"Reason":"x"})", kShape},
      {"second object", good + good, kTrailing},
      {"second object after blank", good + " {}", kTrailing},
      {"trailing garbage", good + "x", kTrailing},
      {"version 2", R"({"v":2,)" + inner.substr(inner.find("\"kind\"")) + "}", kVersionKind},
      {"no version", "{" + inner.substr(inner.find("\"kind\"")) + "}", kVersionKind},
      {"version as text", R"({"v":"1",)" + inner.substr(inner.find("\"kind\"")) + "}", kShape},
      {"version 1.0", R"({"v":1.0,)" + inner.substr(inner.find("\"kind\"")) + "}", kShape},
      {"extra member beats version", R"({"v":2,"x":1})", kShape},
      {"trailing data beats version", R"({"v":2} {})", kTrailing},
      {"no kind", R"({"v":1})", kVersionKind},
      {"reason as number", R"({"v":1,"kind":"render","reason":5})", kShape},
      {"null template", R"({"v":1,"kind":"render","template":null})", kShape},
      {"array", "[" + good + "]", kShape},
      {"not JSON", "kind=render", kShape},
      {"empty", "", kShape},
      {"cut short", good.substr(0, good.size() - 1), kShape},
      {"invalid UTF-8 in a string",
       R"({"v":1,"kind":"render","reason":")"
       "\xff"
       R"("})",
       kShape},
      {"lone surrogate escape", R"({"v":1,"kind":"render","reason":"\ud800"})", kShape},
  };
  // The order of the checks shows in the cases: an extra member is a shape error even when the
  // version is 2, and trailing data wins over a bad version.
  for (const auto& c : cases) {
    auto r = ParseRender(c.body, 1001, kNow);
    EXPECT_EQ(Msg(r.error()), c.err) << c.what << ": " << c.body;
  }
  // The other parsers share the steps.
  EXPECT_EQ(Msg(ParseSudo(R"({"v":1,"kind":"sudo","x":1})", 1001, kNow).error()), kShape);
  // An empty array after the object counts as trailing data just as a second object does.
  EXPECT_EQ(Msg(ParseSudo(R"({"v":1,"kind":"sudo"}[])", 1001, kNow).error()), kTrailing);
  // A valid render body given to ParseSudo fails on shape, not on kind, because its render members
  // are foreign to the sudo shape and shape is checked first.
  EXPECT_EQ(Msg(ParseSudo(json::EncodeCompact(GoodRender()), 1001, kNow).error()), kShape);
  EXPECT_EQ(Msg(ParseSudoSecrets(R"({"v":3,"kind":"sudo-secrets"})", 1001, kNow).error()),
            kVersionKind);
  // A body of kind "render" is refused by ParseSudoSecrets even though a secrets request later
  // travels as a render request.
  EXPECT_EQ(Msg(ParseSudoSecrets(R"({"v":1,"kind":"render"})", 1001, kNow).error()), kVersionKind);
}

TEST(ParseBodies, SizeLimits) {
  // White space pads a valid body to the exact limit.
  auto pad = [](std::string s, std::size_t size) {
    // resize pads with spaces, which the shape check accepts around a body, so only the length
    // changes; with a 60000-byte template the encoded render body stays under 81920 and is
    // lengthened, never cut.
    s.resize(size, ' ');
    return s;
  };
  RenderBody rb = GoodRender();
  rb.Template = std::string(60000, 't');
  std::string render = json::EncodeCompact(rb);
  // Limits: 81920 bytes for a render body, 16384 for a sudo or secrets body, each accepted at
  // exactly the limit and refused one byte over.
  EXPECT_TRUE(ParseRender(pad(render, 81920), 1001, kNow).ok());
  EXPECT_EQ(Msg(ParseRender(pad(render, 81921), 1001, kNow).error()), "request too large");
  // Besides the text, the refusal matches ErrTooLarge() through Is, so callers can test for it
  // without comparing messages.
  EXPECT_TRUE(ParseRender(pad(render, 81921), 1001, kNow).error().Is(ErrTooLarge()));

  std::string sudo = json::EncodeCompact(GoodSudo());
  EXPECT_TRUE(ParseSudo(pad(sudo, 16384), 1001, kNow).ok());
  EXPECT_EQ(Msg(ParseSudo(pad(sudo, 16385), 1001, kNow).error()), "request too large");

  std::string secrets = json::EncodeCompact(GoodSecrets());
  EXPECT_TRUE(ParseSudoSecrets(pad(secrets, 16384), 1001, kNow).ok());
  EXPECT_EQ(Msg(ParseSudoSecrets(pad(secrets, 16385), 1001, kNow).error()), "request too large");
  // The size is checked before anything else.
  EXPECT_EQ(Msg(ParseSudo(std::string(16385, 'x'), 1001, kNow).error()), "request too large");
}

TEST(ParseSudoSecrets, Accepts) {
  auto r = ParseSudoSecrets(json::EncodeCompact(GoodSecrets()), 1001, kNow);
  ASSERT_TRUE(r.ok()) << r.error();
  // Template stays empty, which tells this request apart from a template render request of the
  // same kind.
  EXPECT_EQ(r->Kind, "render") << "a secrets request travels as a render request";
  EXPECT_EQ(r->ID, kID2);
  EXPECT_EQ(r->Code, kCode);
  EXPECT_EQ(r->Reason, "deploy");
  EXPECT_EQ(r->UID, 1001u);
  EXPECT_EQ(r->Created, kNow);
  EXPECT_EQ(r->State, "pending");
  ASSERT_TRUE(r->Render);
  EXPECT_TRUE(r->Render->Template.empty());
  EXPECT_EQ(r->Render->Names, std::vector<std::string>{"API_TOKEN"});
  EXPECT_EQ(r->Render->TTL, hours(1) + minutes(12));
  // SudoFor carries the body's "sudo" member, the id of the sudo window these secrets are for.
  EXPECT_EQ(r->Render->SudoFor, kID);
}

TEST(ParseSudoSecrets, Fields) {
  // One message covers all three ids, so a bad own id, a bad code and a bad or missing sudo id
  // cannot be told apart by the text.
  const std::string kIDs = "bad request id, code or sudo request id";
  struct {
    const char* what;
    std::function<void(SudoSecretsBody&)> change;
    std::string err;
  } cases[] = {
      {"as written", [](SudoSecretsBody&) {}, ""},
      {"bad id", [](SudoSecretsBody& b) { b.ID = "x"; }, kIDs},
      {"bad code", [](SudoSecretsBody& b) { b.Code = "abcde"; }, kIDs},
      {"bad sudo id", [](SudoSecretsBody& b) { b.Sudo = "x"; }, kIDs},
      {"no sudo id", [](SudoSecretsBody& b) { b.Sudo.clear(); }, kIDs},
      {"sudo id equal to id", [](SudoSecretsBody& b) { b.Sudo = b.ID; }, kIDs},
      {"no names", [](SudoSecretsBody& b) { b.Names.clear(); }, "secrets: 1 to 4 names"},
      {"five names",
       [](SudoSecretsBody& b) {
         b.Names = {"A", "B", "C", "D", "E"};
       },
       "secrets: 1 to 4 names"},
      {"reserved name", [](SudoSecretsBody& b) { b.Names = {"LD_PRELOAD"}; },
       "secrets: bad, repeated or reserved name"},
      {"bad reason", [](SudoSecretsBody& b) { b.Reason = "a\u2028b"; }, kReason},
      {"ttl 24h", [](SudoSecretsBody& b) { b.TTL = "24h"; }, ""},
      {"ttl 24h1s", [](SudoSecretsBody& b) { b.TTL = "24h1s"; }, kTTL},
      {"ttl 59s", [](SudoSecretsBody& b) { b.TTL = "59s"; }, kTTL},
      {"kind render", [](SudoSecretsBody& b) { b.Kind = "render"; }, kVersionKind},
  };
  for (const auto& c : cases) {
    SudoSecretsBody b = GoodSecrets();
    c.change(b);
    auto r = ParseSudoSecrets(json::EncodeCompact(b), 1001, kNow);
    EXPECT_EQ(Msg(r.error()), c.err) << c.what;
  }
}

TEST(ParseSudo, Accepts) {
  // The body is kept byte for byte, white space and member order included.
  const std::string body =
      "{ \"kind\": \"sudo\", \"v\": 1, \"id\": \"" + kID + "\", \"code\": \"" + kCode +
      "\",\n \"host\": \"web1\", \"user\": \"alice\", \"reason\": \"caf\\u00e9 restart\","
      " \"duration\": \"90s\", \"commands\": [[\"/usr/bin/systemctl\", \"restart\", \"postfix\"],"
      " [\"/usr/bin/deploy\"]], \"ts\": \"2027-01-15T08:00:00.25+01:00\", \"secrets\": "
      "[\"API_TOKEN\"],"
      " \"secretsRequest\": \"" +
      kID2 + "\" }\n";
  auto r = ParseSudo(body, 1001, kNow);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Kind, "sudo");
  EXPECT_EQ(r->ID, kID);
  EXPECT_EQ(r->Code, kCode);
  // Reason holds the decoded character, while Body further down keeps the escape as it was
  // written.
  EXPECT_EQ(r->Reason, "caf\u00e9 restart");
  EXPECT_EQ(r->UID, 1001u);
  EXPECT_EQ(r->Requester, "alice");
  EXPECT_EQ(r->Created, kNow);
  EXPECT_EQ(r->State, "pending");
  ASSERT_TRUE(r->Sudo);
  const SudoReq& s = *r->Sudo;
  EXPECT_EQ(s.Host, "web1");
  EXPECT_EQ(s.User, "alice");
  // "90s" passes because it is whole seconds inside the 1m to 8h window.
  EXPECT_EQ(s.Duration, seconds(90));
  EXPECT_FALSE(s.Root);
  EXPECT_EQ(s.Commands, (std::vector<std::vector<std::string>>{
                            {"/usr/bin/systemctl", "restart", "postfix"}, {"/usr/bin/deploy"}}));
  // The +01:00 offset puts the instant 3600 seconds before the same wall-clock time in UTC, and
  // ".25" is 250000000 nanoseconds; formatting gives back the exact text, offset included.
  EXPECT_EQ(s.TS, Time::Unix(1800000000 - 3600, 250000000));
  EXPECT_EQ(FormatRFC3339Nano(s.TS), "2027-01-15T08:00:00.25+01:00");
  EXPECT_EQ(s.Secrets, std::vector<std::string>{"API_TOKEN"});
  EXPECT_EQ(s.SecretsRequest, kID2);
  EXPECT_EQ(s.Body, body);
  // Statement and Proof are never set by parsing, only Body.
  EXPECT_FALSE(s.Statement.has_value() || s.Proof.has_value());
  EXPECT_FALSE(r->Render || r->Grant || r->Release);

  // A root window must come without commands, so the command list is cleared before Root is set.
  SudoBody root = GoodSudo();
  root.Commands.clear();
  root.Root = true;
  auto rr = ParseSudo(json::EncodeCompact(root), 1001, kNow);
  ASSERT_TRUE(rr.ok()) << rr.error();
  EXPECT_TRUE(rr->Sudo->Root);
  EXPECT_TRUE(rr->Sudo->Commands.empty());
}

// The uid column is the file owner's uid; uid 0 is refused with the host or user message even for
// a user that uid 1001 may name.
TEST(ParseSudo, Fields) {
  const std::string kHostUser = "bad host or user";
  const std::string kOneOf = "ask for exactly one of root and commands";
  struct {
    const char* what;
    std::function<void(SudoBody&)> change;
    std::uint32_t uid;
    std::string err;
  } cases[] = {
      {"as written", [](SudoBody&) {}, 1001, ""},
      {"bad id", [](SudoBody& b) { b.ID += "a"; }, 1001, "bad request id or code"},
      {"bad code", [](SudoBody& b) { b.Code = "ABC2"; }, 1001, "bad request id or code"},
      {"bad host", [](SudoBody& b) { b.Host = "web1.example.org"; }, 1001, kHostUser},
      {"no host", [](SudoBody& b) { b.Host.clear(); }, 1001, kHostUser},
      {"user root", [](SudoBody& b) { b.User = "root"; }, 1001, kHostUser},
      {"user agent-x", [](SudoBody& b) { b.User = "agent-x"; }, 1001, kHostUser},
      {"user kiv-gate", [](SudoBody& b) { b.User = "kiv-gate"; }, 1001, kHostUser},
      {"user Alice", [](SudoBody& b) { b.User = "Alice"; }, 1001, kHostUser},
      {"from uid 0", [](SudoBody&) {}, 0, kHostUser},
      {"from uid 0 as root", [](SudoBody& b) { b.User = "root"; }, 0, kHostUser},
      {"bad reason", [](SudoBody& b) { b.Reason = "two\nlines"; }, 1001, kReason},
      {"duration 90s", [](SudoBody& b) { b.Duration = "90s"; }, 1001, ""},
      {"duration 1m", [](SudoBody& b) { b.Duration = "1m"; }, 1001, ""},
      {"duration 8h", [](SudoBody& b) { b.Duration = "8h"; }, 1001, ""},
      {"duration 1.5h", [](SudoBody& b) { b.Duration = "1.5h"; }, 1001, ""},
      {"duration 90.5s", [](SudoBody& b) { b.Duration = "90.5s"; }, 1001, kSudoDuration},
      {"duration 60001ms", [](SudoBody& b) { b.Duration = "60001ms"; }, 1001, kSudoDuration},
      {"duration 8h1s", [](SudoBody& b) { b.Duration = "8h1s"; }, 1001, kSudoDuration},
      {"duration 59s", [](SudoBody& b) { b.Duration = "59s"; }, 1001, kSudoDuration},
      {"duration empty", [](SudoBody& b) { b.Duration.clear(); }, 1001, kSudoDuration},
      {"duration text", [](SudoBody& b) { b.Duration = "an hour"; }, 1001, kSudoDuration},
      {"root and a command", [](SudoBody& b) { b.Root = true; }, 1001, kOneOf},
      {"neither root nor commands", [](SudoBody& b) { b.Commands.clear(); }, 1001, kOneOf},
      {"bad command",
       [](SudoBody& b) {
         b.Commands = {{"/usr/bin/sudo", "-i"}};
       },
       1001, "command: sudo is not allowed as one command"},
      {"a command twice",
       [](SudoBody& b) {
         b.Commands = {{"/bin/true"}, {"/bin/true"}};
       },
       1001, "commands: the same command twice"},
      {"nine commands",
       [](SudoBody& b) {
         b.Commands.clear();
         for (int i = 0; i < 9; ++i) b.Commands.push_back({"/bin/echo", std::to_string(i)});
       },
       1001, "commands: 1 to 8"},
      {"no time", [](SudoBody& b) { b.TS = Time(); }, 1001, "request has no time"},
      {"secrets for commands",
       [](SudoBody& b) {
         b.Secrets = {"API_TOKEN"};
         b.SecretsRequest = kID2;
       },
       1001, ""},
      {"secrets for root",
       [](SudoBody& b) {
         b.Commands.clear();
         b.Root = true;
         b.Secrets = {"API_TOKEN"};
         b.SecretsRequest = kID2;
       },
       1001, "secrets are for a command window only, not root"},
      {"secrets request alone for root",
       [](SudoBody& b) {
         b.Commands.clear();
         b.Root = true;
         b.SecretsRequest = kID2;
       },
       1001, "secrets are for a command window only, not root"},
      {"secrets request without secrets", [](SudoBody& b) { b.SecretsRequest = kID2; }, 1001,
       "secrets: 1 to 4 names"},
      {"secrets without request", [](SudoBody& b) { b.Secrets = {"API_TOKEN"}; }, 1001,
       "bad secrets request id"},
      {"secrets request equal to own id",
       [](SudoBody& b) {
         b.Secrets = {"API_TOKEN"};
         b.SecretsRequest = b.ID;
       },
       1001, "bad secrets request id"},
      {"reserved secret",
       [](SudoBody& b) {
         b.Secrets = {"PATH"};
         b.SecretsRequest = kID2;
       },
       1001, "secrets: bad, repeated or reserved name"},
      {"systemctl set-environment with secrets",
       [](SudoBody& b) {
         // Here the set-environment command is refused only because secrets come with the window;
         // without secrets the same command passes in the next case.
         b.Commands = {{"/usr/bin/deploy"}, {"/usr/bin/systemctl", "set-environment", "FOO=1"}};
         b.Secrets = {"API_TOKEN"};
         b.SecretsRequest = kID3;
       },
       1001, "command: systemctl set-environment would publish the secrets"},
      {"systemctl set-environment without secrets",
       [](SudoBody& b) {
         b.Commands = {{"/usr/bin/systemctl", "set-environment", "FOO=1"}};
       },
       1001, ""},
      {"systemd-run with secrets",
       [](SudoBody& b) {
         b.Commands = {{"/usr/bin/systemd-run", "/bin/true"}};
         b.Secrets = {"API_TOKEN"};
         b.SecretsRequest = kID2;
       },
       1001, "command: systemd-run in a window with secrets could publish them"},
  };
  // Each case passes its own uid, so only the uid 0 cases change who files the body.
  for (const auto& c : cases) {
    SudoBody b = GoodSudo();
    c.change(b);
    auto r = ParseSudo(json::EncodeCompact(b), c.uid, kNow);
    EXPECT_EQ(Msg(r.error()), c.err) << c.what;
  }
}

TEST(ParseSudo, TimeForms) {
  // "ts" is RFC 3339 with or without a fraction; anything else is not the
  // expected shape.
  auto with_ts = [](std::string ts) {
    std::string body = json::EncodeCompact(GoodSudo());
    // The offset 6 is the length of the six characters "ts":" that open the member, and the
    // replacement runs to the next quote, the end of the time text.
    std::size_t at = body.find("\"ts\":\"") + 6;
    body.replace(at, body.find('"', at) - at, ts);
    return body;
  };
  EXPECT_TRUE(ParseSudo(with_ts("2027-01-15T07:00:00Z"), 1001, kNow).ok());
  EXPECT_TRUE(ParseSudo(with_ts("2027-01-15T07:00:00.123456789Z"), 1001, kNow).ok());
  EXPECT_EQ(Msg(ParseSudo(with_ts("yesterday"), 1001, kNow).error()), kShape);
  // The zero time parses as a time but counts as none, as Time() does in the Fields table.
  EXPECT_EQ(Msg(ParseSudo(with_ts("0001-01-01T00:00:00Z"), 1001, kNow).error()),
            "request has no time");
}

// Members come out in a fixed order starting with "v" and "kind"; a false root, empty commands and
// empty secrets members are left out, as the root body shows.
TEST(Bodies, EncodeAsTheClientWrites) {
  SudoBody b = GoodSudo();
  EXPECT_EQ(json::EncodeCompact(b),
            R"({"v":1,"kind":"sudo","id":")" + kID +
                R"(","code":"ABC23","host":"web1",)"
                R"("user":"alice","reason":"restart the mail server","duration":"15m0s",)"
                R"("commands":[["/usr/bin/systemctl","restart","postfix"]],)"
                R"("ts":"2027-01-15T08:00:00Z"})");
  b.Commands.clear();
  b.Root = true;
  std::string root = json::EncodeCompact(b);
  EXPECT_NE(root.find(R"("root":true)"), std::string::npos);
  EXPECT_EQ(root.find("commands"), std::string::npos);
  EXPECT_EQ(root.find("secrets"), std::string::npos);
  EXPECT_EQ(json::EncodeCompact(GoodRender()),
            R"({"v":1,"kind":"render","id":")" + kID +
                R"(","code":"ABC23",)"
                R"("template":"password: {{ .db }}\n","reason":"rotate the database password",)"
                R"("ttl":"10m0s"})");
}

// PeekKind answers with the top-level "kind" string only, ignoring nested objects and members the
// parsers would refuse; a non-string kind, a repeated kind, trailing data, a non-object and text
// that is not JSON all give "".
TEST(PeekKind, Table) {
  struct {
    std::string body;
    std::string kind;
  } cases[] = {
      {R"({"kind":"sudo-secrets","x":1})", "sudo-secrets"},
      {R"({"v":1,"kind":"render","template":"x"})", "render"},
      {R"( {"a":{"kind":"inner"},"kind":"sudo"} )", "sudo"},
      {R"({"a":{"kind":"inner"}})", ""},
      {R"({"kind":1})", ""},
      {R"({"kind":null})", ""},
      {R"({"kind":"a","kind":"b"})", ""},
      {R"({"kind":"sudo"} trailing)", ""},
      {R"(["kind","sudo"])", ""},
      {R"("kind")", ""},
      {"not json", ""},
      {"", ""},
      {R"({"kind":"sudo")", ""},
      {R"({"id":5,"kind":"render"})", "render"},
  };
  for (const auto& c : cases) EXPECT_EQ(PeekKind(c.body), c.kind) << c.body;
}

TEST(PeekID, Table) {
  // PeekID takes "id" even when "kind" is not a string, but an "id" that is not a string gives "".
  EXPECT_EQ(PeekID(R"({"kind":3,"id":"abc"})"), "abc");
  EXPECT_EQ(PeekID(R"({"id":["abc"]})"), "");
  EXPECT_EQ(PeekID("garbage"), "");
}

}  // namespace
}  // namespace kiv::req
