/*
 * Checks HkdfSha256 and its separate extract and expand steps against the three SHA-256 vectors of
 * RFC 5869, appendix A, then checks the output-length bounds of the one-call form. Each vector
 * goes through both paths, so extract followed by expand must give the same output as the single
 * call.
 */
#include "crypto/hkdf.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/hex.h"

#include <string>

namespace kiv::crypto {
namespace {

using testing::FromHex;
using testing::Range;

// Copies the secret's bytes into a plain Bytes value, so EXPECT_EQ can compare it with the Bytes
// that FromHex returns.
Bytes Of(const SecretBytes& s) { return Bytes(s.span().begin(), s.span().end()); }

// RFC 5869, appendix A: test cases 1 to 3 (SHA-256).
TEST(HkdfTest, Rfc5869) {
  // One RFC vector: inputs, output length, and the expected pseudorandom key and output as hex.
  // Case 3 has an empty salt and info.
  struct {
    const char* name;
    Bytes ikm, salt, info;
    std::size_t length;
    const char* prk;
    const char* okm;
  } cases[] = {
      {"case 1", Bytes(22, 0x0b), Range(0x00, 0x0c), Range(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3", Bytes(22, 0x0b), Bytes(), Bytes(), 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SecretBytes> okm = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.ok()) << okm.error();
    EXPECT_EQ(Of(*okm), FromHex(c.okm));

    Result<SecretBytes> prk = HkdfSha256Extract(c.ikm, c.salt);
    ASSERT_TRUE(prk.ok()) << prk.error();
    EXPECT_EQ(Of(*prk), FromHex(c.prk));
    // The expand step takes the extract result rather than the expected hex key, so the two steps
    // are tested as a chain.
    Result<SecretBytes> expanded = HkdfSha256Expand(prk->span(), c.info, c.length);
    ASSERT_TRUE(expanded.ok()) << expanded.error();
    EXPECT_EQ(Of(*expanded), FromHex(c.okm));
  }
}

// 8160 is kHkdfSha256MaxLength (255 blocks of 32 bytes). Lengths 0 and 8161, just outside 1..8160,
// must give the length error, and 8160 itself must succeed.
TEST(HkdfTest, Lengths) {
  Bytes ikm(32, 1);
  EXPECT_EQ(HkdfSha256(ikm, {}, {}, 0).error().message(),
            "crypto: hkdf length must be 1 to 8160 bytes");
  EXPECT_EQ(HkdfSha256(ikm, {}, {}, 8161).error().message(),
            "crypto: hkdf length must be 1 to 8160 bytes");
  Result<SecretBytes> longest = HkdfSha256(ikm, {}, {}, 8160);
  ASSERT_TRUE(longest.ok()) << longest.error();
  EXPECT_EQ(longest->size(), 8160u);
  // A shorter output is a prefix of a longer one.
  Result<SecretBytes> short32 = HkdfSha256(ikm, {}, {}, 32);
  ASSERT_TRUE(short32.ok());
  // Compares the 32-byte output with the first 32 bytes of the 8160-byte output from the same
  // inputs.
  EXPECT_EQ(Of(*short32), Bytes(longest->span().begin(), longest->span().begin() + 32));
}

}  // namespace
}  // namespace kiv::crypto
