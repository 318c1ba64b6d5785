/*
 * Checks ChaCha20Poly1305 against the RFC 8439 AEAD example, the reuse of one cipher across calls,
 * the refusal of altered inputs with the single authentication error, and the empty-plaintext and
 * wrong-size cases. Each sealed message here is built as the vector's ciphertext followed by its
 * tag, the layout Seal produces and Open expects.
 */
#include "crypto/aead.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.h"

namespace kiv::crypto {
namespace {

using testing::FromHex;
using testing::Range;

// RFC 8439, section 2.8.2.
struct Rfc8439 {
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  Bytes aad = FromHex("50515253c0c1c2c3c4c5c6c7");
  Bytes key = Range(0x80, 0x9f);
  Bytes nonce = FromHex("070000004041424344454647");
  Bytes ciphertext = FromHex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
      "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
      "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116");
  Bytes tag = FromHex("1ae10b594f09e26a7e902ecbd0600691");
};

TEST(AeadTest, Rfc8439Seal) {
  Rfc8439 v;
  Result<ChaCha20Poly1305> c = ChaCha20Poly1305::New(v.key);
  ASSERT_TRUE(c.ok()) << c.error();
  Result<Bytes> sealed = c->Seal(v.nonce, AsBytes(v.plaintext), v.aad);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  Bytes want = v.ciphertext;
  want.insert(want.end(), v.tag.begin(), v.tag.end());
  EXPECT_EQ(*sealed, want);
}

TEST(AeadTest, Rfc8439Open) {
  Rfc8439 v;
  Result<ChaCha20Poly1305> c = ChaCha20Poly1305::New(v.key);
  ASSERT_TRUE(c.ok()) << c.error();
  Bytes sealed = v.ciphertext;
  sealed.insert(sealed.end(), v.tag.begin(), v.tag.end());
  // One cipher serves several calls.
  for (int i = 0; i < 2; ++i) {
    // The second pass shows that the context re-initialised by the first Open still decrypts
    // correctly with the same nonce.
    Result<SecretBytes> opened = c->Open(v.nonce, sealed, v.aad);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened->view(), v.plaintext);
  }
}

TEST(AeadTest, TamperingFails) {
  Rfc8439 v;
  Bytes sealed = v.ciphertext;
  sealed.insert(sealed.end(), v.tag.begin(), v.tag.end());
  Bytes otherKey = v.key;
  otherKey[0] ^= 1;
  Bytes otherNonce = v.nonce;
  otherNonce[11] ^= 1;
  Bytes otherAad = v.aad;
  otherAad.push_back(0);
  Bytes flippedCt = sealed;
  // Flips the top bit of one ciphertext byte and leaves the tag untouched.
  flippedCt[5] ^= 0x80;
  Bytes flippedTag = sealed;
  flippedTag.back() ^= 1;
  // Each case alters one input. The "no aad" case makes Open skip the AAD update entirely. The
  // "cut" case drops the last tag byte, so Open reads a tag that takes in the last ciphertext
  // byte. The 15-byte and empty cases fail the length check before OpenSSL is reached.
  struct {
    const char* name;
    Bytes key, nonce, ct, aad;
  } cases[] = {
      {"key", otherKey, v.nonce, sealed, v.aad},
      {"nonce", v.key, otherNonce, sealed, v.aad},
      {"aad", v.key, v.nonce, sealed, otherAad},
      {"no aad", v.key, v.nonce, sealed, Bytes()},
      {"ciphertext", v.key, v.nonce, flippedCt, v.aad},
      {"tag", v.key, v.nonce, flippedTag, v.aad},
      {"cut", v.key, v.nonce, Bytes(sealed.begin(), sealed.end() - 1), v.aad},
      {"shorter than a tag", v.key, v.nonce, Bytes(15, 0), v.aad},
      {"empty", v.key, v.nonce, Bytes(), v.aad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new cipher because the key itself is one of the inputs varied.
    Result<ChaCha20Poly1305> cipher = ChaCha20Poly1305::New(c.key);
    ASSERT_TRUE(cipher.ok());
    Result<SecretBytes> r = cipher->Open(c.nonce, c.ct, c.aad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "crypto: message authentication failed");
  }
}

TEST(AeadTest, EmptyPlaintextAndSizes) {
  Bytes key(32, 3), nonce(12, 4);
  Result<ChaCha20Poly1305> c = ChaCha20Poly1305::New(key);
  ASSERT_TRUE(c.ok());
  Result<Bytes> sealed = c->Seal(nonce, {}, {});
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  // With nothing to encrypt, the sealed output is just the 16-byte tag.
  EXPECT_EQ(sealed->size(), 16u);
  Result<SecretBytes> opened = c->Open(nonce, *sealed, {});
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(opened->empty());

  // Each wrong size is refused by a length check before the OpenSSL context is touched.
  EXPECT_EQ(ChaCha20Poly1305::New(Bytes(31)).error().message(),
            "crypto: chacha20-poly1305 key must be 32 bytes");
  EXPECT_EQ(c->Seal(Bytes(8), {}, {}).error().message(),
            "crypto: chacha20-poly1305 nonce must be 12 bytes");
  EXPECT_EQ(c->Open(Bytes(24), *sealed, {}).error().message(),
            "crypto: chacha20-poly1305 nonce must be 12 bytes");
}

}  // namespace
}  // namespace kiv::crypto
