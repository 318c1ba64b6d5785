/*
 * Tests the release cipher and the signers. IndependentSeal builds releases directly on OpenSSL,
 * which OpenRelease must open, and altered copies of a good release check each refusal message.
 * Wipes installs a SecretBytes wipe hook that asserts each wiped buffer is all zero and records
 * its size, so tests can count which secrets were cleared. The signing tests compare exact JSON
 * bodies and check the signatures with sshsig and with ssh-keygen through support helpers.
 */
#include "split/release.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/ed25519.h"
#include "crypto/x25519.h"
#include "sshsig/public_key.h"
#include "sshsig/sshsig.h"
#include "support/ssh_sign.h"
#include "support/temp_dir.h"

namespace kiv::split {
namespace {

// An encryptor of releases written straight on OpenSSL from the protocol's
// description, independent of the code under test: X25519 between a fresh
// ephemeral key and the recipient, HKDF-SHA256 with salt ephemeral ||
// recipient and info "kiv-release v1", ChaCha20-Poly1305 with the
// associated data "kiv-release v1" + request id.
Release IndependentSeal(const Bytes& recipient, const std::string& aadID,
                        const std::string& plaintext, Bytes* ephemeralOut = nullptr) {
  Release rel;
  rel.v = 1;
  // A fresh ephemeral key per call, so two calls with the same inputs give different ephemeral
  // keys and ciphertexts.
  EVP_PKEY* eph = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  EXPECT_NE(eph, nullptr);
  std::size_t len = 32;
  rel.ephemeral.resize(32);
  // len is in and out: it passes the 32-byte buffer size and receives the length written.
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(eph, rel.ephemeral.data(), &len), 1);
  EVP_PKEY* peer =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, recipient.data(), recipient.size());
  EXPECT_NE(peer, nullptr);
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(eph, nullptr);
  unsigned char shared[32];
  len = sizeof shared;
  EXPECT_EQ(EVP_PKEY_derive_init(dctx), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(dctx, peer), 1);
  EXPECT_EQ(EVP_PKEY_derive(dctx, shared, &len), 1);
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(eph);

  // The salt repeats the ephemeral || recipient order that ReleaseCipher uses.
  Bytes salt = rel.ephemeral;
  salt.insert(salt.end(), recipient.begin(), recipient.end());
  std::string info = "kiv-release v1";
  unsigned char key[32];
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared, sizeof shared),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  EXPECT_EQ(EVP_KDF_derive(kctx, key, sizeof key, params), 1);
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);

  rel.nonce = RandomBytes(12);
  // The label and the id are joined with no separator, matching ReleaseAAD.
  std::string aad = "kiv-release v1" + aadID;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // ct is sized for the plaintext plus the 16-byte tag. The tag is stored at offset
  // plaintext.size(), directly after the ciphertext, which is the layout Release.ct carries.
  rel.ct.resize(plaintext.size() + 16);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key, rel.nonce.data()), 1);
  // The associated data goes in first with a null output buffer, before any plaintext, as
  // OpenSSL's AEAD interface requires.
  EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(c, rel.ct.data(), &n,
                              reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())),
            1);
  // Final is called at offset n after the update.
  EXPECT_EQ(EVP_EncryptFinal_ex(c, rel.ct.data() + n, &m), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, rel.ct.data() + plaintext.size()), 1);
  EVP_CIPHER_CTX_free(c);
  if (ephemeralOut) *ephemeralOut = rel.ephemeral;
  return rel;
}

// The two ids differ only in their first byte, so the associated-data test shows that a one-byte
// change in the id breaks decryption.
const std::string kID = "abcdefghijklmnopqrstuvwxyz";
const std::string kOtherID = "bbcdefghijklmnopqrstuvwxyz";

// Builds the halves JSON by hand with version 2, so the decoder is tested against text that the
// encoder did not produce. The size check puts a comma before every entry except the first.
std::string HalvesJSON(const std::vector<std::pair<std::string, Bytes>>& halves) {
  std::string out = "[";
  for (const auto& [name, h] : halves) {
    if (out.size() > 1) out += ",";
    out += R"({"name":)" + json::QuoteString(name) + R"(,"version":2,"half":")" +
           Base64Encode(h) + R"("})";
  }
  return out + "]";
}

class ReleaseTest : public ::testing::Test {
 protected:
  // Each test gets a fresh recipient key pair.
  void SetUp() override {
    Result<crypto::X25519KeyPair> kp = crypto::X25519GenerateKey();
    ASSERT_TRUE(kp.ok());
    pair = std::move(*kp);
  }
  crypto::X25519KeyPair pair;
  // Two distinct 32-byte halves, the length OpenRelease requires.
  Bytes h1 = Bytes(32, 0x11), h2 = Bytes(32, 0x22);
};

TEST_F(ReleaseTest, OpensAnIndependentlyMadeRelease) {
  Release rel = IndependentSeal(pair.public_key, kID, HalvesJSON({{"DB", h1}, {"API", h2}}));
  Result<std::vector<Half>> halves = OpenRelease(pair.private_key.span(), kID, rel);
  ASSERT_TRUE(halves.ok()) << halves.error();
  ASSERT_EQ(halves->size(), 2u);
  EXPECT_EQ((*halves)[0].name, "DB");
  EXPECT_EQ((*halves)[0].version, 2u);
  EXPECT_EQ(Bytes((*halves)[0].half.span().begin(), (*halves)[0].half.span().end()), h1);
  EXPECT_EQ((*halves)[1].name, "API");

  // Bound to the request id through the associated data.
  Release other = IndependentSeal(pair.public_key, kOtherID, HalvesJSON({{"DB", h1}}));
  // A release sealed for another id fails only at decryption, since the version and nonce checks
  // still pass.
  EXPECT_EQ(OpenRelease(pair.private_key.span(), kID, other).error().message(),
            "release decrypt failed");
  // And to the recipient's key.
  Result<crypto::X25519KeyPair> stranger = crypto::X25519GenerateKey();
  ASSERT_TRUE(stranger.ok());
  // With another private key, both the shared secret and the recomputed salt differ, so decryption
  // fails.
  EXPECT_EQ(OpenRelease(stranger->private_key.span(), kID, rel).error().message(),
            "release decrypt failed");
}

TEST_F(ReleaseTest, SealReleaseRoundTrip) {
  std::vector<Half> in;
  in.push_back(Half{"DB", 7, SecretBytes::CopyOf(h1)});
  Result<Release> rel = SealRelease(pair.public_key, kID, in);
  ASSERT_TRUE(rel.ok()) << rel.error();
  Result<std::vector<Half>> out = OpenRelease(pair.private_key.span(), kID, *rel);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].name, "DB");
  EXPECT_EQ((*out)[0].version, 7u);
  // It travels as strict JSON.
  std::string wire = json::EncodeCompact(*rel);
  // Decoding the compact JSON back must give a release that still opens, so the byte fields
  // survive encoding.
  Result<Release> back = json::Decode<Release>(wire);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(OpenRelease(pair.private_key.span(), kID, *back).ok());
}

TEST_F(ReleaseTest, SealReleaseWithGivenKeyAndNonce) {
  std::vector<Half> in;
  in.push_back(Half{"DB", 7, SecretBytes::CopyOf(h1)});
  Result<crypto::X25519KeyPair> eph = crypto::X25519GenerateKey();
  ASSERT_TRUE(eph.ok());
  const Bytes nonce(12, 0x42);
  // The ephemeral key and nonce are fixed, so two seals must give identical ciphertexts.
  Result<Release> a = SealReleaseWith(eph->private_key.span(), nonce, pair.public_key, kID, in);
  Result<Release> b = SealReleaseWith(eph->private_key.span(), nonce, pair.public_key, kID, in);
  ASSERT_TRUE(a.ok() && b.ok()) << a.error();
  // The same key and nonce give the same bytes; the ephemeral key is the
  // given one's public half.
  EXPECT_EQ(a->ct, b->ct);
  EXPECT_EQ(a->ephemeral, eph->public_key);
  EXPECT_EQ(a->nonce, nonce);
  Result<std::vector<Half>> out = OpenRelease(pair.private_key.span(), kID, *a);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ((*out)[0].half.view(), SecretBytes::CopyOf(h1).view());
  // An 11-byte nonce is refused before any key work.
  EXPECT_EQ(SealReleaseWith(eph->private_key.span(), Bytes(11), pair.public_key, kID, in).error().message(),
            "malformed release");
}

TEST_F(ReleaseTest, Refusals) {
  Release good = IndependentSeal(pair.public_key, kID, HalvesJSON({{"DB", h1}}));
  // Copies the good release and applies one change, so each case differs from a release that opens
  // in exactly one way.
  auto changed = [&](auto f) {
    Release r = good;
    f(r);
    return r;
  };
  // The refusal order shows in the expected messages. The header checks run first, then key
  // agreement, then decryption, then decoding, then the half checks. The unknown member case has
  // an empty half, yet still gets the decode error, so unknown members are rejected before any
  // half length is checked.
  struct Case {
    const char* name;
    Release rel;
    std::string want;
  } cases[] = {
      {"version 2", changed([](Release& r) { r.v = 2; }), "malformed release"},
      {"version 0", changed([](Release& r) { r.v = 0; }), "malformed release"},
      {"short nonce", changed([](Release& r) { r.nonce.resize(11); }), "malformed release"},
      {"short ephemeral", changed([](Release& r) { r.ephemeral.resize(31); }),
       "crypto: x25519 public key must be 32 bytes"},
      {"small-order ephemeral", changed([](Release& r) { r.ephemeral.assign(32, 0); }),
       "crypto: x25519 key agreement failed"},
      {"tampered", changed([](Release& r) { r.ct[0] ^= 1; }), "release decrypt failed"},
      {"not an array", IndependentSeal(pair.public_key, kID, R"({"name":"DB"})"),
       "malformed release contents"},
      {"unknown member",
       IndependentSeal(pair.public_key, kID, R"([{"name":"DB","version":1,"half":"","x":1}])"),
       "malformed release contents"},
      {"short half", IndependentSeal(pair.public_key, kID, HalvesJSON({{"DB", Bytes(31, 1)}})),
       "malformed half in release"},
      {"empty name", IndependentSeal(pair.public_key, kID, HalvesJSON({{"", h1}})),
       "malformed half in release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is opened with the right key and id, so only the applied change causes the
    // failure.
    Result<std::vector<Half>> r = OpenRelease(pair.private_key.span(), kID, c.rel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// The plaintext, the shared secret and the key are wiped on success and on
// failure.
struct Wipes {
  // A function-local static shared by Hook and Count, because the hook is a plain function pointer
  // with no state of its own.
  static std::vector<std::size_t>& sizes() {
    static std::vector<std::size_t> s;
    return s;
  }
  // Each byte is checked at the moment of the wipe, then the size is recorded.
  static void Hook(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(p[i], 0) << "byte " << i << " of " << n;
    sizes().push_back(n);
  }
  // Clears earlier records so counts cover only this scope. The destructor removes the hook so
  // other tests are unaffected.
  Wipes() {
    sizes().clear();
    SecretBytes::SetWipeHookForTest(&Hook);
  }
  ~Wipes() { SecretBytes::SetWipeHookForTest(nullptr); }
  // The number of wiped buffers of exactly n bytes.
  std::size_t Count(std::size_t n) const {
    return static_cast<std::size_t>(std::count(sizes().begin(), sizes().end(), n));
  }
};

TEST_F(ReleaseTest, PlaintextIsWipedOnEveryPath) {
  std::string good = HalvesJSON({{"DB", h1}});
  std::string bad = HalvesJSON({{"DB", Bytes(31, 1)}});
  {
    Wipes w;
    Result<std::vector<Half>> r =
        OpenRelease(pair.private_key.span(), kID, IndependentSeal(pair.public_key, kID, good));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(w.Count(good.size()), 1u) << "the plaintext";
    // The shared secret and the derived key are both 32 bytes. At least two are expected, since
    // other 32-byte buffers may also be wiped.
    EXPECT_GE(w.Count(32), 2u) << "the shared secret and the key";
  }
  {
    Wipes w;
    Result<std::vector<Half>> r =
        OpenRelease(pair.private_key.span(), kID, IndependentSeal(pair.public_key, kID, bad));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(w.Count(bad.size()), 1u) << "the plaintext";
    // The decoded 31-byte half is wiped when the failing list is discarded.
    EXPECT_EQ(w.Count(31), 1u) << "the decoded half";
  }
}

TEST_F(ReleaseTest, SignReleaseBody) {
  Result<SecretBytes> key = crypto::Ed25519GenerateKey();
  ASSERT_TRUE(key.ok());
  ReleaseRequest req;
  req.host = "alpha";
  req.id = kID;
  req.code = "ABC23";
  req.credentials = {{"DB", 3}, {"API", 1}};
  req.requester = "alice";
  req.reason = "deploy";
  req.ttl = "10m0s";
  req.recipient = Bytes(32, 9);
  // The time has a 0.7 s fraction and a one-hour offset. The expected ts drops both.
  Time now = Time::Unix(1793979000, 700000000).In(3600);

  // The lower-case signRelease takes a fixed 16-byte nonce, so the body can be compared byte for
  // byte.
  Result<Envelope> env = signRelease(key->span(), now, req, Bytes(16, 1));
  ASSERT_TRUE(env.ok()) << env.error();
  // Members follow JsonFields order. sudo and hidden are empty and marked omit-empty, so they do
  // not appear. The recipient and nonce appear base64-encoded.
  EXPECT_EQ(AsText(env->body),
            R"({"v":1,"kind":"release","host":"alpha","id":"abcdefghijklmnopqrstuvwxyz",)"
            R"("code":"ABC23","credentials":[{"name":"DB","version":3},{"name":"API","version":1}],)"
            R"("requester":"alice","reason":"deploy","ttl":"10m0s",)"
            R"("recipient":"CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk=",)"
            R"("ts":"2026-11-06T15:30:00Z","nonce":"AQEBAQEBAQEBAQEBAQEBAQ=="})");
  Result<Bytes> pub = crypto::Ed25519PublicKey(key->span());
  ASSERT_TRUE(pub.ok());
  Result<sshsig::PublicKey> spk = sshsig::NewEd25519PublicKey(*pub);
  ASSERT_TRUE(spk.ok());
  EXPECT_FALSE(sshsig::Verify(*spk, "kiv-release", env->body, env->sig));
  EXPECT_TRUE(sshsig::Verify(*spk, "kiv-tls", env->body, env->sig));

  // For a sudo window: the kind, and the sudo and hidden members.
  req.sudo = kOtherID;
  req.hidden = {"API"};
  // SignRelease draws its own nonce, so the body is decoded and checked in parts rather than
  // compared whole.
  Result<Envelope> sudo = SignRelease(key->span(), now, req);
  ASSERT_TRUE(sudo.ok()) << sudo.error();
  Result<ReleaseRequest> back = json::Decode<ReleaseRequest>(AsText(sudo->body));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->kind, "sudo-release");
  EXPECT_EQ(back->sudo, kOtherID);
  EXPECT_EQ(back->hidden, std::vector<std::string>{"API"});
  EXPECT_EQ(back->nonce.size(), 16u);
  // With sudo set, sudo and hidden appear between ttl and recipient, as the field order places
  // them.
  EXPECT_NE(AsText(sudo->body).find(R"("ttl":"10m0s","sudo":")" + kOtherID + R"(","hidden":["API"],"recipient")"),
            std::string::npos);
}

TEST_F(ReleaseTest, SignReleaseNeedsItsParts) {
  Result<SecretBytes> key = crypto::Ed25519GenerateKey();
  ASSERT_TRUE(key.ok());
  ReleaseRequest good;
  good.host = "alpha";
  good.id = kID;
  good.credentials = {{"DB", 3}};
  good.recipient = Bytes(32, 9);
  ASSERT_TRUE(SignRelease(key->span(), Now(), good).ok());
  // Five copies, each breaking one requirement. The recipient is refused at both 31 and 33 bytes.
  std::vector<ReleaseRequest> bad(5, good);
  bad[0].host.clear();
  bad[1].id.clear();
  bad[2].credentials.clear();
  bad[3].recipient.resize(31);
  bad[4].recipient.resize(33);
  for (const ReleaseRequest& r : bad)
    EXPECT_EQ(SignRelease(key->span(), Now(), r).error().message(), "incomplete release request");
}

TEST(SignTLSTest, WholeSecondsAndAnHour) {
  Result<SecretBytes> key = crypto::Ed25519GenerateKey();
  ASSERT_TRUE(key.ok());
  Result<Time> at = ParseRFC3339("2026-11-06T10:00:00.7Z");
  ASSERT_TRUE(at.ok());
  Result<Envelope> env = SignTLS(key->span(), "alpha", "p256/abc=", *at);
  ASSERT_TRUE(env.ok()) << env.error();
  // The 0.7 s is dropped from ts, and notAfter is exactly one hour after the truncated ts.
  EXPECT_EQ(AsText(env->body),
            R"({"v":1,"kind":"tls","host":"alpha","tls":"p256/abc=",)"
            R"("ts":"2026-11-06T10:00:00Z","notAfter":"2026-11-06T11:00:00Z"})");

  // The real ssh-keygen accepts the signature under kiv-tls.
  testing::TempDir dir;
  Result<Bytes> pub = crypto::Ed25519PublicKey(key->span());
  ASSERT_TRUE(pub.ok());
  Result<sshsig::PublicKey> spk = sshsig::NewEd25519PublicKey(*pub);
  ASSERT_TRUE(spk.ok());
  // The allowed-signers file names the principal "host" followed by the key.
  std::string signers = dir.Write("signers", "host " + sshsig::AuthorizedKeyText(*spk) + "\n");
  EXPECT_TRUE(testing::SshVerify(dir, signers, "host", "kiv-tls", env->sig, AsText(env->body)).ok);
  // The same signature fails under the other namespace, so the namespace is part of what is
  // signed.
  EXPECT_FALSE(
      testing::SshVerify(dir, signers, "host", "kiv-release", env->sig, AsText(env->body)).ok);

  // An empty host or an empty pin is each refused on its own.
  EXPECT_EQ(SignTLS(key->span(), "", "p256/x", *at).error().message(), "incomplete TLS statement");
  EXPECT_EQ(SignTLS(key->span(), "alpha", "", *at).error().message(), "incomplete TLS statement");
}

}  // namespace
}  // namespace kiv::split
