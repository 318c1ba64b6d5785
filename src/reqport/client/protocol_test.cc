/*
 * Tests the request port's wire format. It covers encoding and strict parsing of the signed body,
 * and the envelope that carries that body as base64 next to an armored SSH signature. It also
 * covers UTC time stamps and the request state names. Body tests start from one minimal body and
 * its exact JSON text. Envelope tests compose the JSON by hand through Envelope and ArmorOf, so
 * size limits can be hit to the byte. Several tests pass what the parser accepted back through the
 * encoder and the parser to show that the two agree.
 */
#include "reqport/client/protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace kiv::reqport {
namespace {

// A body with every string member set and root, batch and command left at their defaults;
// kMinimalJSON is its exact encoding.
signedBody Minimal() {
  signedBody b;
  b.v = 1;
  b.kind = "ssh";
  b.target = "web1";
  b.machine = "builder";
  b.principal = "agent-ci";
  b.duration = "1h0m0s";
  b.reason = "deploy";
  b.ts = "2026-01-02T15:00:00Z";
  b.nonce = "bbbbbbbbbbbbbbbbbbbbbbbbbb";
  b.id = "aaaaaaaaaaaaaaaaaaaaaaaaaa";
  b.code = "ABCDE";
  return b;
}

// Members appear in the order encodeBody writes them, and root, batch and command are absent
// because they are empty or false.
constexpr char kMinimalJSON[] =
    R"({"v":1,"kind":"ssh","target":"web1","machine":"builder","principal":"agent-ci",)"
    R"("duration":"1h0m0s","reason":"deploy","ts":"2026-01-02T15:00:00Z",)"
    R"("nonce":"bbbbbbbbbbbbbbbbbbbbbbbbbb","id":"aaaaaaaaaaaaaaaaaaaaaaaaaa","code":"ABCDE"})";

TEST(SignedBody, EncodesInOrderAndLeavesOutWhatIsEmpty) {
  EXPECT_EQ(encodeBody(Minimal()), kMinimalJSON);

  // Setting root and batch puts them between duration and reason, so the encoder's order is fixed
  // by member, not by which members are set.
  signedBody b = Minimal();
  b.root = true;
  b.batch = req::Batch{"cccccccccccccccccccccccccc", {"web1", "db1"}};
  EXPECT_EQ(encodeBody(b),
            R"({"v":1,"kind":"ssh","target":"web1","machine":"builder","principal":"agent-ci",)"
            R"("duration":"1h0m0s","root":true,)"
            R"("batch":{"id":"cccccccccccccccccccccccccc","targets":["web1","db1"]},)"
            R"("reason":"deploy","ts":"2026-01-02T15:00:00Z",)"
            R"("nonce":"bbbbbbbbbbbbbbbbbbbbbbbbbb","id":"aaaaaaaaaaaaaaaaaaaaaaaaaa","code":"ABCDE"})");

  b = Minimal();
  b.command = {"/usr/bin/systemctl", "restart", "postfix"};
  std::string s = encodeBody(b);
  // Only a substring is checked here, to show that command sits between reason and ts without
  // repeating the whole text.
  EXPECT_NE(s.find(R"("reason":"deploy","command":["/usr/bin/systemctl","restart","postfix"],"ts")"),
            std::string::npos)
      << s;
}

TEST(SignedBody, RoundTrips) {
  signedBody b = Minimal();
  b.root = true;
  b.batch = req::Batch{"cccccccccccccccccccccccccc", {"web1", "db1"}};
  b.command = {"/bin/true"};
  // Comparing the re-encoded text, not just members, catches any member the parser drops or the
  // encoder adds.
  Result<signedBody> back = parseBody(encodeBody(b));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(encodeBody(*back), encodeBody(b));
  EXPECT_TRUE(back->root);
  EXPECT_EQ(back->batch, b.batch);
  EXPECT_EQ(back->command, b.command);
}

TEST(SignedBody, ReadStrictly) {
  const std::string ok = kMinimalJSON;
  // Inserts ,key:value before the final closing brace, so each case differs from the valid minimal
  // body by one member.
  auto with = [&](std::string_view key, std::string_view value) {
    std::string s = ok;
    s.insert(s.size() - 1, "," + std::string(key) + ":" + std::string(value));
    return s;
  };
  struct Case {
    std::string name, in;
    bool ok;
  };
  // For example, "member twice" appends a second reason, so a parser that kept the last value
  // would pass without the duplicate check; batch null is the one added member that is accepted.
  const std::vector<Case> cases = {
      {"minimal", ok, true},
      {"white space after", ok + " \n", true},
      {"batch null", with(R"("batch")", "null"), true},
      {"unknown member", with(R"("extra")", "1"), false},
      {"member in other letter case", with(R"("Root")", "true"), false},
      {"member twice", with(R"("reason")", R"("again")"), false},
      {"second object after", ok + "{}", false},
      {"anything after", ok + "x", false},
      {"wrong type", with(R"("root")", R"("yes")"), false},
      {"v as text", R"({"v":"1"})", false},
      {"v with a fraction", R"({"v":1.5})", false},
      {"batch member unknown", with(R"("batch")", R"({"id":"x","targets":[],"more":1})"), false},
      {"not an object", "[]", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    Result<signedBody> b = parseBody(c.in);
    EXPECT_EQ(b.ok(), c.ok) << c.name << ": " << (b.ok() ? "" : b.error().message());
    if (!b.ok()) {
      // Every refusal, whatever its cause, carries the same "reqport: body: " prefix, so callers
      // can tell a body error from an envelope error.
      EXPECT_EQ(b.error().message().rfind("reqport: body: ", 0), 0u) << c.name;
    }
  }
  // Missing members are the checks' business, not the shape's.
  Result<signedBody> empty = parseBody(std::string_view("{}"));
  // v is 0 because it was never set; checking required members is left to later validation, not to
  // parseBody.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->v, 0);
}

// Inserts both values without escaping, so sig must already be JSON text, with line feeds written
// as \n.
std::string Envelope(std::string_view body64, std::string_view sig) {
  return R"({"body":")" + std::string(body64) + R"(","sig":")" + std::string(sig) + R"("})";
}

// The JSON text of a "sig" that wraps armor (JSON text too) in the BEGIN
// and END lines: 59 characters more than armor once decoded.
std::string ArmorOf(std::string_view armor) {
  return "-----BEGIN SSH SIGNATURE-----\\n" + std::string(armor) + "\\n-----END SSH SIGNATURE-----\\n";
}

TEST(Envelope, Rules) {
  const std::string sig = "-----BEGIN SSH SIGNATURE-----\\nAAAA\\n-----END SSH SIGNATURE-----\\n";
  const std::string body64 = Base64Encode(std::string_view(kMinimalJSON));
  struct Case {
    std::string name, in, err;  // err empty: accepted; else the error starts with it
  };
  // 2048 and 2049 bytes both encode to 4 × 683 = 2732 base64 characters, so the byte limit is
  // checked after decoding. With ArmorOf, 1989 armor characters decode to 1989 + 59 = 2048 and
  // pass, while 1990 gives 2049 and is refused.
  const std::vector<Case> cases = {
      {"valid", Envelope(body64, sig), ""},
      {"2048-byte body (2732 characters)", Envelope(Base64Encode(std::string(2048, 'x')), sig), ""},
      {"2049-byte body (also 2732 characters)", Envelope(Base64Encode(std::string(2049, 'x')), sig),
       "reqport: envelope body: not 1 to 2048 bytes"},
      {"empty body", Envelope("", sig), "reqport: envelope body: not 1 to 2048 bytes"},
      {"missing body", R"({"sig":")" + sig + R"("})", "reqport: envelope body: not 1 to 2048 bytes"},
      {"body not strict base64", Envelope("eyJ2IjoxfQ", sig),
       "reqport: envelope body: illegal base64 data at input byte "},
      {"body with a line break", Envelope("eyJ2\\nIjoxfQ==", sig),
       "reqport: envelope body: illegal base64 data at input byte "},
      {"sig without the BEGIN line", Envelope(body64, "AAAA\\n-----END SSH SIGNATURE-----\\n"),
       "reqport: envelope sig: not an armored SSH signature"},
      {"sig of 2049 characters", Envelope(body64, ArmorOf(std::string(1990, 'A'))),
       "reqport: envelope sig: too long"},
      {"sig of 2048 characters", Envelope(body64, ArmorOf(std::string(1989, 'A'))), ""},
      {"sig with a control character in its armor", Envelope(body64, ArmorOf("AA\\bAA")),
       "reqport: envelope sig: not an armored SSH signature"},
      {"unknown member", R"({"body":")" + body64 + R"(","sig":")" + sig + R"(","x":1})",
       R"(reqport: envelope: json: unknown field "x")"},
      {"second object after", Envelope(body64, sig) + "{}",
       "reqport: envelope: json: trailing data after object"},
      {"not JSON", "body=x", "reqport: envelope: json: "},
      {"over 4096 bytes", Envelope(body64, sig) + std::string(4097, ' '), "reqport: envelope too large"},
  };
  for (const Case& c : cases) {
    Result<parsedEnvelope> e = parseEnvelope(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.error();
    } else {
      ASSERT_FALSE(e.ok()) << c.name;
      EXPECT_EQ(e.error().message().rfind(c.err, 0), 0u) << c.name << ": " << e.error();
    }
  }
  Result<parsedEnvelope> e = parseEnvelope(Envelope(body64, sig));
  ASSERT_TRUE(e.ok());
  // The decoded body bytes are exactly the JSON that was base64-encoded.
  EXPECT_EQ(AsText(e->body), kMinimalJSON);
  EXPECT_EQ(e->env.sig, "-----BEGIN SSH SIGNATURE-----\nAAAA\n-----END SSH SIGNATURE-----\n");
  // The encoder writes what the parser reads.
  Result<parsedEnvelope> again = parseEnvelope(encodeEnvelope(e->env));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->body, e->body);
}

// A real signature's armor, as ssh-keygen writes it.
constexpr char kArmor[] =
    "-----BEGIN SSH SIGNATURE-----\n"
    "U1NIU0lHAAAAAQAAADMAAAALc3NoLWVkMjU1MTkAAAAgA7eSSg4Sq+qiNA/VEPi2quIFIk\n"
    "3rSSsrL5TGhkQdCmUAAAAHa2l2LXNzaAAAAAAAAAAGc2hhNTEyAAAAUwAAAAtzc2gtZWQy\n"
    "NTUxOQAAAECLHVtMImZsodC/V8YOt3OhcvjXHIPCIX5e4HWjnUPJnJVQGdRr6zfMVDUPYb\n"
    "dlLaHpl6fpuDT5KAuPAQBb5SkC\n"
    "-----END SSH SIGNATURE-----\n";

// Replaces the first occurrence only. A missing pattern fails the test but still returns s
// unchanged, so the case list can still be built.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(Envelope, SigIsLaidOutAsArmor) {
  const std::string armor = kArmor;
  const std::string begin = "-----BEGIN SSH SIGNATURE-----\n";
  const std::string end = "-----END SSH SIGNATURE-----\n";
  struct Case {
    std::string name, sig;
    bool ok;
  };
  // The accepted cases show the tolerated variations: CR before LF, a missing final LF, blank
  // lines inside or after. Everything else, including blanks after END and anything before BEGIN,
  // is refused.
  const std::vector<Case> cases = {
      {"as ssh-keygen writes it", armor, true},
      {"carriage returns before the line feeds", Replace(Replace(armor, "Ik\n", "Ik\r\n"), "-----\n", "-----\r\n"), true},
      {"no line feed after the END line", armor.substr(0, armor.size() - 1), true},
      {"empty lines after the END line", armor + "\n\r\n", true},
      {"an empty line inside", Replace(armor, "Ik\n", "Ik\n\n"), true},
      {"one short line", begin + "AAAA\n" + end, true},
      {"the BEGIN line alone", "-----BEGIN SSH SIGNATURE-----", false},
      {"nothing between the markers", begin + end, false},
      {"only empty lines between the markers", begin + "\n\n" + end, false},
      {"no END line", armor.substr(0, armor.size() - end.size()), false},
      {"text after the END line", armor + "x", false},
      {"blanks after the END line", armor + "  ", false},
      {"white space before the BEGIN line", "\n" + armor, false},
      {"the BEGIN line without its line end", "-----BEGIN SSH SIGNATURE-----AAAA\n" + end, false},
      {"a lower-case marker", Replace(armor, "END SSH", "end SSH"), false},
      {"a blank inside a line", Replace(armor, "Ik\n", "I k\n"), false},
      {"a tab inside a line", Replace(armor, "Ik\n", "I\tk\n"), false},
      {"a lone carriage return", Replace(armor, "Ik\n", "I\rk\n"), false},
      {"two carriage returns before a line feed", Replace(armor, "Ik\n", "Ik\r\r\n"), false},
      {"angle brackets", Replace(armor, "Ik\n", "I<<<<k\n"), false},
      {"a backspace", Replace(armor, "Ik\n", "I\bk\n"), false},
      {"a letter beyond ASCII", Replace(armor, "Ik\n", "I\xc3\xa9k\n"), false},
      {"URL-safe base64", Replace(armor, "Ik\n", "I-_k\n"), false},
  };
  const std::string body64 = Base64Encode(std::string_view(kMinimalJSON));
  for (const Case& c : cases) {
    // Checks the layout rule twice: directly, and through a full envelope, where encodeEnvelope
    // escapes the raw sig so control bytes reach the parser intact.
    EXPECT_EQ(armoredLayout(c.sig), c.ok) << c.name;
    envelope e;
    e.body = body64;
    e.sig = c.sig;
    Result<parsedEnvelope> got = parseEnvelope(encodeEnvelope(e));
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    // When a layout case is refused through the envelope, it is for the layout reason, not for
    // JSON or length.
    if (!got.ok() && !c.ok) {
      EXPECT_EQ(got.error().message(), "reqport: envelope sig: not an armored SSH signature")
          << c.name;
    }
  }
}

// Every envelope the parser takes is written again by the encoder within
// the envelope's limit and reads the same: the seeds of the envelope
// fuzzer, and what it found once (a "sig" that began with the BEGIN line
// and then held '<' and a control character, which the encoder escaped
// past 4096 bytes).
TEST(Envelope, WhatIsAcceptedReadsTheSameAgain) {
  // The corpus is read from the source tree, so the test depends on the environment ctest
  // provides.
  const char* source = std::getenv("KIV_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "run through ctest, which names the source directory";
  const std::filesystem::path dir = std::filesystem::path(source) / "fuzz/corpus/reqport_envelope";
  int accepted = 0, files = 0;
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    found = found || entry.path().filename() == "sig_escaped_past_the_limit";
    Result<parsedEnvelope> e = parseEnvelope(data);
    if (!e.ok()) continue;
    ++accepted;
    const std::string again = encodeEnvelope(e->env);
    // Re-encoding escapes characters, so the output can grow past the input; this bounds it by the
    // same limit the parser enforces.
    EXPECT_LE(again.size(), kMaxEnvelope) << entry.path();
    Result<parsedEnvelope> reread = parseEnvelope(again);
    ASSERT_TRUE(reread.ok()) << entry.path() << ": " << reread.error();
    EXPECT_EQ(reread->body, e->body) << entry.path();
    EXPECT_EQ(reread->env.sig, e->env.sig) << entry.path();
  }
  EXPECT_TRUE(found) << "the fuzzer's finding is in the corpus";
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, files);
}

TEST(Envelope, BodyOverTheCharacterLimitIsRefusedBeforeDecoding) {
  // 2736 characters of valid base64 (2052 bytes): refused on its length.
  Result<parsedEnvelope> e = parseEnvelope(
      Envelope(Base64Encode(std::string(2052, 'x')), "-----BEGIN SSH SIGNATURE-----"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "reqport: envelope body: too long");
}

TEST(TimeStamps, UTCFormOnly) {
  // The input is one hour ahead with a fractional second. The output drops the nanoseconds and
  // shows the same instant in the Z form.
  EXPECT_EQ(formatUTC(Time::Unix(1767366000, 999999999).In(3600)), "2026-01-02T15:00:00Z");
  struct Case {
    std::string in;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"2026-01-02T15:00:00Z", true},
      {"2026-01-02T15:00:00.5Z", false},
      {"2026-01-02T15:00:00+00:00", false},
      {"2026-01-02T16:00:00+01:00", false},
      {"2026-01-02t15:00:00Z", false},
      {"2026-01-02T15:00:00z", false},
      {"2026-01-02 15:00:00Z", false},
      {"2026-13-02T15:00:00Z", false},
      {"", false},
  };
  // Only the exact upper-case T and Z form with whole seconds passes; offsets, even +00:00,
  // fractions and out-of-range months are refused.
  for (const Case& c : cases) EXPECT_EQ(parseUTC(c.in).ok(), c.ok) << c.in;
  Result<Time> t = parseUTC("2026-01-02T15:00:00Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->UnixSec(), 1767366000);
}

TEST(States, NamesAndFinalOnes) {
  // Each of these six names is valid and final; pending is valid but not final.
  for (const char* s : {"done", "refused", "expired", "failed", "denied", "declined"}) {
    EXPECT_TRUE(validState(s)) << s;
    EXPECT_TRUE(finalState(s)) << s;
  }
  EXPECT_TRUE(validState("pending"));
  EXPECT_FALSE(finalState("pending"));
  // Matching is exact: letter case, unknown names and a trailing line feed all fail.
  for (const char* s : {"", "Pending", "approved", "pending\n"}) {
    EXPECT_FALSE(validState(s)) << s;
    EXPECT_FALSE(finalState(s)) << s;
  }
}

}  // namespace
}  // namespace kiv::reqport
