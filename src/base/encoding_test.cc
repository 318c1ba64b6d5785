#include "base/encoding.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace kiv {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 4648, section 10.
struct Vector {
  std::string plain, b64, b32;
};
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "my"},
    {"fo", "Zm8=", "mzxq"},
    {"foo", "Zm9v", "mzxw6"},
    {"foob", "Zm9vYg==", "mzxw6yq"},
    {"fooba", "Zm9vYmE=", "mzxw6ytb"},
    {"foobar", "Zm9vYmFy", "mzxw6ytboi"},
};

TEST(EncodingBase64, RFCVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(Base64Encode(v.plain), v.b64);
    Result<Bytes> d = Base64Decode(v.b64);
    ASSERT_TRUE(d) << v.b64 << ": " << d.error().message();
    EXPECT_EQ(*d, B(v.plain));
  }
}

struct BadCase {
  std::string in;
  std::string err;
};

TEST(EncodingBase64, StrictDecodeRefuses) {
  const BadCase cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},      // padding missing
      {"Zg=", "illegal base64 data at input byte 0"},     // padding short
      {"Zm9vZg", "illegal base64 data at input byte 4"},  // last group unpadded
      {"Zh==", "illegal base64 data at input byte 1"},    // stray bits
      {"Zm9=", "illegal base64 data at input byte 2"},    // stray bits
      {"Z===", "illegal base64 data at input byte 1"},
      {"====", "illegal base64 data at input byte 0"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},  // padding inside
      {"Zg==\n", "illegal base64 data at input byte 4"},
      {"Zm9v\nYmFy", "illegal base64 data at input byte 4"},
      {"Zm9v YmFy", "illegal base64 data at input byte 4"},
      {"-_8=", "illegal base64 data at input byte 0"},  // URL alphabet
  };
  for (const auto& c : cases) {
    Result<Bytes> d = Base64Decode(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message(), c.err) << c.in;
  }
}

TEST(EncodingBase64, URLSafeWithoutPadding) {
  const Bytes b = {0xfb, 0xff};
  EXPECT_EQ(Base64Encode(b), "+/8=");
  EXPECT_EQ(Base64URLEncode(b), "-_8");
  EXPECT_EQ(Base64URLEncode(std::string_view("foob")), "Zm9vYg");
  Result<Bytes> d = Base64URLDecode("-_8");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, b);

  const BadCase cases[] = {
      {"-_8=", "illegal base64 data at input byte 3"},
      {"+/8", "illegal base64 data at input byte 0"},
      {"A", "illegal base64 data at input byte 0"},
      {"-_9", "illegal base64 data at input byte 2"},  // stray bits
  };
  for (const auto& c : cases) {
    Result<Bytes> r = Base64URLDecode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
}

TEST(EncodingBase64, RoundTripAllLengths) {
  Bytes b;
  for (int n = 0; n < 70; ++n) {
    Result<Bytes> d = Base64Decode(Base64Encode(b));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, b);
    Result<Bytes> u = Base64URLDecode(Base64URLEncode(b));
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, b);
    Result<Bytes> t = Base32Decode(Base32Encode(b));
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, b);
    b.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(EncodingBase32, LowerCaseWithoutPadding) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(Base32Encode(B(v.plain)), v.b32);
    Result<Bytes> d = Base32Decode(v.b32);
    ASSERT_TRUE(d) << v.b32;
    EXPECT_EQ(*d, B(v.plain));
  }
  const BadCase cases[] = {
      {"MY", "illegal base32 data at input byte 0"},
      {"my======", "illegal base32 data at input byte 2"},
      {"m", "illegal base32 data at input byte 0"},
      {"mzx", "illegal base32 data at input byte 2"},  // no whole byte in the last group
      {"mz", "illegal base32 data at input byte 1"},   // stray bits
      {"my1", "illegal base32 data at input byte 2"},
  };
  for (const auto& c : cases) {
    Result<Bytes> r = Base32Decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
}

// Crockford's alphabet through the same packing: the RFC 4648 results with
// each letter mapped to Crockford's (worked out with Python's base64 module
// and a translation table).
TEST(EncodingBase32, OtherAlphabet) {
  const struct {
    std::string plain, crockford;
  } cases[] = {
      {"", ""}, {"f", "CR"}, {"fo", "CSQG"}, {"foobar", "CSQPYRK1E8"}, {"\xff\xff\xff\xff\xff", "ZZZZZZZZ"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base32Encode(B(c.plain), kBase32Crockford), c.crockford);
  EXPECT_EQ(Base32Encode(B("foobar"), kBase32Lower), Base32Encode(B("foobar")));
  EXPECT_EQ(Base32Encode(Bytes(32, 0), kBase32Crockford), std::string(52, '0'));
}

TEST(EncodingPEM, Blocks) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\nZm9v\nYmFy\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\r\nYmF6\r\n-----END PRIVATE KEY-----\r\n";

  const std::string both = cert + key;  // rest points into it
  std::optional<PEMFound> f = PEMDecode(both);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->block.type, "CERTIFICATE");
  EXPECT_EQ(f->block.bytes, B("foobar"));
  EXPECT_EQ(f->rest, key);
  f = PEMDecode(f->rest);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->block.type, "PRIVATE KEY");
  EXPECT_EQ(f->block.bytes, B("baz"));
  EXPECT_EQ(f->rest, "");

  // Text before a block is skipped, broken blocks included.
  const struct {
    std::string text;
    bool found;
  } cases[] = {
      {"", false},
      {"just text\n", false},
      {"subject=CN=x\n" + cert, true},
      {"-----BEGIN CERTIFICATE-----\nZm9v\n", false},                              // no END
      {"-----BEGIN CERTIFICATE-----\nZm9v\n-----END KEY-----\n", false},           // END of another type
      {"-----BEGIN CERTIFICATE-----\nZm9v!\n-----END CERTIFICATE-----\n", false},  // not base64
      {"-----BEGIN CERTIFICATE-----\nProc-Type: 4\n\nZm9v\n-----END CERTIFICATE-----\n", false},
      {"-----BEGIN CERTIFICATE-----\nZm9v\n" + cert, true},  // a broken block, then a whole one
      {"x-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n", false},  // not at a line start
  };
  for (const auto& c : cases) {
    std::optional<PEMFound> got = PEMDecode(c.text);
    EXPECT_EQ(got.has_value(), c.found) << c.text;
    if (got && c.found) {
      EXPECT_EQ(got->block.bytes, B("foobar")) << c.text;
    }
  }
}

TEST(EncodingIDs, NewIDFromFirstSixteenBytes) {
  EXPECT_EQ(NewID(Bytes(16, 0)), "aaaaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(NewID(Bytes(16, 0xff)), std::string(25, '7') + "4");
  Bytes b32(32, 0);
  b32[20] = 0xff;  // beyond the first 16: not used
  EXPECT_EQ(NewID(b32), "aaaaaaaaaaaaaaaaaaaaaaaaaa");
}

TEST(EncodingIDsDeathTest, NewIDNeedsSixteenBytes) {
  EXPECT_DEATH(NewID(Bytes(15, 0)), "16 bytes");
}

TEST(EncodingIDs, RandomIDForm) {
  const std::regex form("^[a-z2-7]{26}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = RandomID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
    Result<std::string> t = TryRandomID();
    ASSERT_TRUE(t);
    EXPECT_TRUE(std::regex_match(*t, form)) << *t;
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(EncodingCodes, CodeFromBytesSkipsHighBytes) {
  struct {
    Bytes in;
    std::optional<std::string> want;
  } cases[] = {
      {{0, 1, 2, 3, 4}, "ABCDE"},
      {{29, 30, 59, 60, 239}, "9A9A9"},
      {{240, 255, 0, 250, 1, 2, 241, 3, 4, 5}, "ABCDE"},
      {{7, 8, 9, 10}, std::nullopt},
      {{240, 241, 242, 243, 244, 245, 246}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeFromBytes(c.in), c.want);
}

TEST(EncodingCodes, NewCodeFormAndSpread) {
  const std::regex form("^[ABCDEFGHJKMNPQRSTVWXYZ23456789]{5}$");
  std::map<char, int> count;
  const int n = 3000;
  for (int i = 0; i < n; ++i) {
    std::string code = i % 2 ? NewCode() : *TryNewCode();
    ASSERT_TRUE(std::regex_match(code, form)) << code;
    for (char c : code) ++count[c];
  }
  // 15000 draws over 30 characters: 500 each expected, with a standard
  // deviation near 22. Bias of the modulo kind (16 characters at 9/256,
  // 14 at 8/256) would show as 527 against 469.
  EXPECT_EQ(count.size(), 30u);
  for (auto [c, k] : count) {
    EXPECT_GT(k, 400) << c;
    EXPECT_LT(k, 600) << c;
  }
}

TEST(EncodingRandom, Bytes) {
  EXPECT_TRUE(RandomBytes(0).empty());
  Bytes a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  Result<Bytes> r = ReadRandom(100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 100u);
}

TEST(EncodingDigest, KnownValues) {
  EXPECT_EQ(HexEncode(Sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha256(B("abc"))), HexEncode(Sha256(std::string_view("abc"))));
  EXPECT_EQ(HexEncode(Sha512(std::string_view("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(HexEncode(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(HexEncode(Bytes{}), "");
}

TEST(EncodingCompare, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual(Bytes{}, Bytes{}));
  EXPECT_TRUE(ConstantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
  EXPECT_FALSE(ConstantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
  EXPECT_FALSE(ConstantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2}));
  EXPECT_FALSE(ConstantTimeEqual(Bytes{}, Bytes{0}));
  EXPECT_TRUE(ConstantTimeEqual(std::string_view("pin"), std::string_view("pin")));
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("pin"), std::string_view("pIn")));
}

}  // namespace
}  // namespace kiv
