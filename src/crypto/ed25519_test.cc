/*
 * Tests the Ed25519 functions on the four RFC 8032 section 7.1 vectors, run as one parameterised
 * suite. Each vector must give the listed public key and exactly the listed signature, and any
 * altered message, signature byte or key must fail verification. Separate tests cover a
 * non-canonical S scalar, round trips with freshly generated keys, and the error messages for
 * wrong sizes and mismatched key halves.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.h"

namespace kiv::crypto {
namespace {

using testing::FromHex;

// One test vector as hex strings. message_size is the decoded length of message, which the first
// parameterised test checks.
struct Vector {
  const char* name;
  const char* secret;
  const char* public_key;
  std::size_t message_size;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1: TEST 1, TEST 2, TEST 3 and TEST 1024.
const Vector kVectors[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", 0, "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", 1, "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", 2, "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"test1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", 1023,
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98"
     "fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
     "79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
     "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
     "1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
     "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
     "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
     "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
     "aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
     "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
     "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
     "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
     "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc"
     "2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
     "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
     "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
     "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429e"
     "c96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
     "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c"
     "42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
     "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
     "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
     "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
     "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
     "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
     "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
     "6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
     "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
     "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1"
     "369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
     "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c"
     "0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
     "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
};

class Rfc8032 : public ::testing::TestWithParam<Vector> {};

TEST_P(Rfc8032, SeedGivesPublicKeyAndSignature) {
  const Vector& v = GetParam();
  Bytes seed = FromHex(v.secret);
  Bytes pub = FromHex(v.public_key);
  Bytes msg = FromHex(v.message);
  Bytes sig = FromHex(v.signature);
  // Guards against a miscopied vector, which would otherwise show up only as a signature mismatch
  // with no clear cause.
  ASSERT_EQ(msg.size(), v.message_size);

  Result<SecretBytes> key = Ed25519KeyFromSeed(seed);
  ASSERT_TRUE(key.ok()) << key.error().message();
  ASSERT_EQ(key->size(), kEd25519PrivateKeySize);
  // The private key must hold the seed unchanged in its first half and the public key in its
  // second half.
  EXPECT_EQ(Bytes(key->data(), key->data() + 32), seed);
  EXPECT_EQ(Bytes(key->data() + 32, key->data() + 64), pub);

  // Called with the bare 32-byte seed, the form that skips the match check.
  Result<Bytes> derived = Ed25519PublicKey(seed);
  ASSERT_TRUE(derived.ok()) << derived.error().message();
  EXPECT_EQ(*derived, pub);

  Result<Bytes> made = Ed25519Sign(key->span(), msg);
  ASSERT_TRUE(made.ok()) << made.error().message();
  // Ed25519 signing is deterministic, so the signature made here must equal the vector's byte for
  // byte, compared as hex text.
  EXPECT_EQ(HexEncode(*made), v.signature);
  // Verification uses the vector's own signature, so its result does not depend on Sign.
  EXPECT_TRUE(Ed25519Verify(pub, msg, sig));
}

TEST_P(Rfc8032, AnyChangeFailsVerification) {
  const Vector& v = GetParam();
  Bytes pub = FromHex(v.public_key);
  Bytes msg = FromHex(v.message);
  Bytes sig = FromHex(v.signature);

  // Appending a zero byte changes the message even when the message is empty, as the first
  // vector's is.
  Bytes longer = msg;
  longer.push_back(0);
  EXPECT_FALSE(Ed25519Verify(pub, longer, sig));
  if (!msg.empty()) {
    Bytes changed = msg;
    changed.back() ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(pub, changed, sig));
  }
  // Bytes 0 and 31 lie in R, the first half of the signature, and bytes 32 and 63 lie in S, the
  // second half. Flipping the top bit of any of them must break verification.
  for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
    Bytes bad = sig;
    bad[at] ^= 0x80;
    EXPECT_FALSE(Ed25519Verify(pub, msg, bad)) << "signature byte " << at;
  }
  Bytes other_key = pub;
  // A one-bit change to the key must give false whether or not the result still decodes as a curve
  // point.
  other_key[0] ^= 0x01;
  EXPECT_FALSE(Ed25519Verify(other_key, msg, sig));
  // A key or signature one byte short is refused by the length check alone.
  EXPECT_FALSE(Ed25519Verify(Bytes(pub.begin(), pub.end() - 1), msg, sig));
  EXPECT_FALSE(Ed25519Verify(pub, msg, Bytes(sig.begin(), sig.end() - 1)));
}

// Each instance is named after its vector, for example
// Vectors/Rfc8032.SeedGivesPublicKeyAndSignature/test2.
INSTANTIATE_TEST_SUITE_P(Vectors, Rfc8032, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ed25519, NonCanonicalSignatureScalarIsRefused) {
  // S + L, where L is the order of the base point, is the same point in the
  // group but not the encoding RFC 8032 allows; verifiers must refuse it.
  const Vector& v = kVectors[0];
  Bytes sig = FromHex(v.signature);
  const Bytes order = FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds order to S, the signature's second half, as little-endian 32-byte numbers, one byte at a
  // time, carrying each overflow into the next byte.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // A final carry of zero confirms that the sum fit in 32 bytes. Had it overflowed, the stored
  // bytes would hold S + L minus 2^256 rather than S + L.
  ASSERT_EQ(carry, 0u);
  // The first vector signs the empty message, hence the empty span.
  EXPECT_FALSE(Ed25519Verify(FromHex(v.public_key), {}, sig));
}

TEST(Ed25519, GeneratedKeysRoundTrip) {
  Result<SecretBytes> a = Ed25519GenerateKey();
  Result<SecretBytes> b = Ed25519GenerateKey();
  ASSERT_TRUE(a.ok() && b.ok());
  // Two draws from the random source are expected to give different keys.
  EXPECT_NE(Bytes(a->data(), a->data() + 64), Bytes(b->data(), b->data() + 64));

  Result<Bytes> pub = Ed25519PublicKey(a->span());
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  // The public key derived from the 64-byte key matches the key's own second half, as the match
  // check requires.
  EXPECT_EQ(*pub, Bytes(a->data() + 32, a->data() + 64));
  const std::string msg = "a message";
  Result<Bytes> sig = Ed25519Sign(a->span(), AsBytes(msg));
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_TRUE(Ed25519Verify(*pub, AsBytes(msg), *sig));
  Result<Bytes> pub_b = Ed25519PublicKey(b->span());
  ASSERT_TRUE(pub_b.ok());
  // A valid signature must not verify under a different key.
  EXPECT_FALSE(Ed25519Verify(*pub_b, AsBytes(msg), *sig));
}

TEST(Ed25519, BadKeysAreRefused) {
  Bytes seed = FromHex(kVectors[0].secret);
  EXPECT_EQ(Ed25519KeyFromSeed(Bytes(31)).error().message(),
            "crypto: ed25519 seed must be 32 bytes");
  EXPECT_EQ(Ed25519PublicKey(Bytes(33)).error().message(),
            "crypto: ed25519 private key must be 32 or 64 bytes");
  // A 32-byte seed is enough for Ed25519PublicKey but not for Ed25519Sign, which needs the full
  // 64-byte key.
  EXPECT_EQ(Ed25519Sign(seed, {}).error().message(), "crypto: ed25519 private key must be 64 bytes");

  // A private key whose second half is another key's public key.
  Result<SecretBytes> key = Ed25519KeyFromSeed(seed);
  ASSERT_TRUE(key.ok());
  // Byte 40 lies inside the public half (bytes 32 to 63), so the seed stays intact but the stored
  // public key no longer matches it.
  key->data()[40] ^= 0x01;
  EXPECT_EQ(Ed25519Sign(key->span(), {}).error().message(),
            "crypto: ed25519 private key does not match its public half");
  EXPECT_EQ(Ed25519PublicKey(key->span()).error().message(),
            "crypto: ed25519 private key does not match its public half");
}

}  // namespace
}  // namespace kiv::crypto
