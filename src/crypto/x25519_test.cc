/*
 * Checks the X25519 functions against RFC 7748: two single scalar multiplications, the iterated
 * test up to 1000 rounds, and the Diffie-Hellman example. It then checks that generated pairs
 * agree, and that wrong sizes and small-order peer keys are refused with the declared messages.
 * Shared wraps X25519 and records a failed expectation on error.
 */
#include "crypto/x25519.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.h"

namespace kiv::crypto {
namespace {

using testing::FromHex;

Bytes Shared(const Bytes& scalar, const Bytes& u) {
  Result<SecretBytes> r = X25519(scalar, u);
  EXPECT_TRUE(r.ok()) << r.error();
  // On failure it returns an empty Bytes instead of dereferencing the failed Result. The caller's
  // comparison then fails instead of crashing.
  if (!r) return {};
  return Bytes(r->span().begin(), r->span().end());
}

// RFC 7748, section 5.2: the two single scalar multiplications (the second
// has the top bit of u set, which the function must ignore).
TEST(X25519Test, Rfc7748ScalarMultiplication) {
  // Scalar, input u-coordinate and expected output, all as hex. The second case's u has its top
  // bit set.
  struct {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    EXPECT_EQ(Shared(FromHex(c.scalar), FromHex(c.u)), FromHex(c.out));
  }
}

// RFC 7748, section 5.2: k = u = 9, then k, u = X25519(k, u), k; after 1 and
// after 1000 iterations. (The million-iteration value is left out: it
// takes too long for a unit test.)
TEST(X25519Test, Rfc7748Iterations) {
  Bytes k(32, 0);
  k[0] = 9;
  Bytes u = k;
  // Each round computes X25519(k, u), moves the old k into u and the result into k. Counting from
  // 1 makes i == 1 the state after the first round.
  for (int i = 1; i <= 1000; ++i) {
    Bytes next = Shared(k, u);
    // Stops at the first failed call rather than running the remaining rounds on empty input.
    ASSERT_EQ(next.size(), 32u);
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(k, FromHex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, FromHex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

// RFC 7748, section 6.1: Alice and Bob.
TEST(X25519Test, Rfc7748DiffieHellman) {
  Bytes alice = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes alicePub = FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Bytes bob = FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Bytes bobPub = FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Bytes k = FromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  // The public keys derived from both private keys must equal the RFC's, and each side's secret
  // with the other's public key must be the same k.
  Result<Bytes> a = X25519PublicKey(alice);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, alicePub);
  Result<Bytes> b = X25519PublicKey(bob);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*b, bobPub);
  EXPECT_EQ(Shared(alice, bobPub), k);
  EXPECT_EQ(Shared(bob, alicePub), k);
}

TEST(X25519Test, GeneratedPairsAgree) {
  Result<X25519KeyPair> a = X25519GenerateKey();
  Result<X25519KeyPair> b = X25519GenerateKey();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->private_key.size(), 32u);
  EXPECT_EQ(a->public_key.size(), 32u);
  // Two separate generations must give different keys.
  EXPECT_NE(a->public_key, b->public_key);
  Result<Bytes> pub = X25519PublicKey(a->private_key.span());
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(*pub, a->public_key);
  // Shared takes Bytes, so each private key is copied out of its SecretBytes. Both directions must
  // give the same secret.
  EXPECT_EQ(Shared(Bytes(a->private_key.span().begin(), a->private_key.span().end()), b->public_key),
            Shared(Bytes(b->private_key.span().begin(), b->private_key.span().end()), a->public_key));
}

TEST(X25519Test, Refusals) {
  // A well-formed 32-byte private key, so in the small-order checks only the peer key can be at
  // fault.
  Bytes key(32, 7);
  EXPECT_EQ(X25519(Bytes(31, 1), key).error().message(),
            "crypto: x25519 private key must be 32 bytes");
  EXPECT_EQ(X25519(key, Bytes(33, 1)).error().message(),
            "crypto: x25519 public key must be 32 bytes");
  EXPECT_EQ(X25519PublicKey(Bytes(0)).error().message(),
            "crypto: x25519 private key must be 32 bytes");
  // Points of small order would give the all-zero secret: u = 0 and u = 1.
  Bytes zero(32, 0);
  Bytes one(32, 0);
  one[0] = 1;
  // u = 0 and u = 1 are points of small order. OpenSSL refuses the all-zero result, and X25519
  // reports it as the generic agreement failure.
  EXPECT_EQ(X25519(key, zero).error().message(), "crypto: x25519 key agreement failed");
  EXPECT_EQ(X25519(key, one).error().message(), "crypto: x25519 key agreement failed");
}

}  // namespace
}  // namespace kiv::crypto
