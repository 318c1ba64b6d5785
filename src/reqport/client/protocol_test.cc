#include "reqport/client/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kiv::reqport {
namespace {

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

constexpr char kMinimalJSON[] =
    R"({"v":1,"kind":"ssh","target":"web1","machine":"builder","principal":"agent-ci",)"
    R"("duration":"1h0m0s","reason":"deploy","ts":"2026-01-02T15:00:00Z",)"
    R"("nonce":"bbbbbbbbbbbbbbbbbbbbbbbbbb","id":"aaaaaaaaaaaaaaaaaaaaaaaaaa","code":"ABCDE"})";

TEST(SignedBody, EncodesInOrderAndLeavesOutWhatIsEmpty) {
  EXPECT_EQ(encodeBody(Minimal()), kMinimalJSON);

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
  EXPECT_NE(s.find(R"("reason":"deploy","command":["/usr/bin/systemctl","restart","postfix"],"ts")"),
            std::string::npos)
      << s;
}

TEST(SignedBody, RoundTrips) {
  signedBody b = Minimal();
  b.root = true;
  b.batch = req::Batch{"cccccccccccccccccccccccccc", {"web1", "db1"}};
  b.command = {"/bin/true"};
  Result<signedBody> back = parseBody(encodeBody(b));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(encodeBody(*back), encodeBody(b));
  EXPECT_TRUE(back->root);
  EXPECT_EQ(back->batch, b.batch);
  EXPECT_EQ(back->command, b.command);
}

TEST(SignedBody, ReadStrictly) {
  const std::string ok = kMinimalJSON;
  auto with = [&](std::string_view key, std::string_view value) {
    std::string s = ok;
    s.insert(s.size() - 1, "," + std::string(key) + ":" + std::string(value));
    return s;
  };
  struct Case {
    std::string name, in;
    bool ok;
  };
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
      EXPECT_EQ(b.error().message().rfind("reqport: body: ", 0), 0u) << c.name;
    }
  }
  // Missing members are the checks' business, not the shape's.
  Result<signedBody> empty = parseBody(std::string_view("{}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->v, 0);
}

std::string Envelope(std::string_view body64, std::string_view sig) {
  return R"({"body":")" + std::string(body64) + R"(","sig":")" + std::string(sig) + R"("})";
}

TEST(Envelope, Rules) {
  const std::string sig = "-----BEGIN SSH SIGNATURE-----\\nAAAA\\n-----END SSH SIGNATURE-----\\n";
  const std::string body64 = Base64Encode(std::string_view(kMinimalJSON));
  struct Case {
    std::string name, in, err;  // err empty: accepted; else the error starts with it
  };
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
      {"sig of 2049 characters", Envelope(body64, "-----BEGIN SSH SIGNATURE-----" + std::string(2020, 'A')),
       "reqport: envelope sig: too long"},
      {"sig of 2048 characters", Envelope(body64, "-----BEGIN SSH SIGNATURE-----" + std::string(2019, 'A')),
       ""},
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
  EXPECT_EQ(AsText(e->body), kMinimalJSON);
  EXPECT_EQ(e->env.sig, "-----BEGIN SSH SIGNATURE-----\nAAAA\n-----END SSH SIGNATURE-----\n");
  // The encoder writes what the parser reads.
  Result<parsedEnvelope> again = parseEnvelope(encodeEnvelope(e->env));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->body, e->body);
}

TEST(Envelope, BodyOverTheCharacterLimitIsRefusedBeforeDecoding) {
  // 2736 characters of valid base64 (2052 bytes): refused on its length.
  Result<parsedEnvelope> e = parseEnvelope(
      Envelope(Base64Encode(std::string(2052, 'x')), "-----BEGIN SSH SIGNATURE-----"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "reqport: envelope body: too long");
}

TEST(TimeStamps, UTCFormOnly) {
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
  for (const Case& c : cases) EXPECT_EQ(parseUTC(c.in).ok(), c.ok) << c.in;
  Result<Time> t = parseUTC("2026-01-02T15:00:00Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->UnixSec(), 1767366000);
}

TEST(States, NamesAndFinalOnes) {
  for (const char* s : {"done", "refused", "expired", "failed", "denied", "declined"}) {
    EXPECT_TRUE(validState(s)) << s;
    EXPECT_TRUE(finalState(s)) << s;
  }
  EXPECT_TRUE(validState("pending"));
  EXPECT_FALSE(finalState("pending"));
  for (const char* s : {"", "Pending", "approved", "pending\n"}) {
    EXPECT_FALSE(validState(s)) << s;
    EXPECT_FALSE(finalState(s)) << s;
  }
}

}  // namespace
}  // namespace kiv::reqport
