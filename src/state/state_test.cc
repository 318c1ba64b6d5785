#include "state/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "crypto/ed25519.h"
#include "support/temp_dir.h"

namespace kiv::state {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The SubjectPublicKeyInfo of a key, to tell keys apart.
std::string PublicDER(const P256Key& k) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(k.get(), &der);
  EXPECT_GT(n, 0);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(n, 0)));
  OPENSSL_free(der);
  return out;
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.Path("state");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  }
  testing::TempDir tmp;
  std::string dir;
};

TEST_F(StateTest, DirectoryCheck) {
  EXPECT_TRUE(State::Load(dir).ok());

  std::string loose = tmp.Path("loose");
  ASSERT_EQ(::mkdir(loose.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(loose.c_str(), 0750), 0);
  std::string link = tmp.Path("link");
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  std::string file = tmp.Write("file", "", 0600);
  for (const std::string& bad : {loose, link, file}) {
    SCOPED_TRACE(bad);
    Result<State> s = State::Load(bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "state: state directory must be a real directory with mode 0700");
  }
  Result<State> missing = State::Load(tmp.Path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "state: lstat " + tmp.Path("missing") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
}

TEST_F(StateTest, ReleaseKeyCreatedOnceThenRead) {
  Result<State> s = State::Load(dir);
  ASSERT_TRUE(s.ok());
  Result<SecretBytes> none = s->ReleaseKey(false);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrNotExist()));
  EXPECT_EQ(none.error().message(), "state: open release_key: open " + dir +
                                        "/release_key: no such file or directory");

  Result<SecretBytes> made = s->ReleaseKey(true);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->size(), 64u);
  EXPECT_EQ(ModeOf(dir + "/release_key"), 0600u);
  EXPECT_EQ(testing::ReadFile(dir + "/release_key"),
            std::string(made->view().substr(0, 32)));
  EXPECT_FALSE(::access((dir + "/release_key.tmp").c_str(), F_OK) == 0);

  Result<SecretBytes> again = s->ReleaseKey(true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->view(), made->view());
  Result<SecretBytes> read = s->ReleaseKey(false);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->view(), made->view());
}

TEST_F(StateTest, ReleaseKeyOfTheWrongSize) {
  Result<State> s = State::Load(dir);
  ASSERT_TRUE(s.ok());
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(n);
    tmp.Write("state/release_key", std::string(n, 'k'), 0600);
    for (bool create : {false, true}) {
      Result<SecretBytes> k = s->ReleaseKey(create);
      ASSERT_FALSE(k.ok());
      EXPECT_EQ(k.error().message(), "state: release key has the wrong size");
    }
  }
  // A fixed seed gives its known key.
  tmp.Write("state/release_key", std::string(32, '\x01'), 0600);
  Result<SecretBytes> k = s->ReleaseKey(false);
  ASSERT_TRUE(k.ok());
  Result<SecretBytes> want = crypto::Ed25519KeyFromSeed(Bytes(32, 1));
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(k->view(), want->view());
}

TEST_F(StateTest, TLSKeyCreatedReadAndReplaced) {
  Result<State> s = State::Load(dir);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->TLSKey(false).error().Is(ErrNotExist()));
  Result<P256Key> made = s->TLSKey(true);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(ModeOf(dir + "/tls_key"), 0600u);
  std::string pub = PublicDER(*made);
  Result<P256Key> read = s->TLSKey(false);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(PublicDER(*read), pub);

  // The file is PKCS #8 DER as OpenSSL reads it.
  std::string der = testing::ReadFile(dir + "/tls_key");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(info, nullptr);
  PKCS8_PRIV_KEY_INFO_free(info);

  EXPECT_FALSE(s->RemoveTLSKey());
  EXPECT_FALSE(s->RemoveTLSKey()) << "a missing key is no error";
  Result<P256Key> fresh = s->TLSKey(true);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(PublicDER(*fresh), pub);
}

// PKCS #8 DER of an OpenSSL key of any type.
std::string Pkcs8Of(EVP_PKEY* k) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k);
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(k);
  return der;
}

TEST_F(StateTest, TLSKeyOfAnotherKind) {
  Result<State> s = State::Load(dir);
  ASSERT_TRUE(s.ok());
  Result<P256Key> good = P256Key::Generate();
  ASSERT_TRUE(good.ok());
  Result<SecretBytes> goodDer = good->PKCS8();
  ASSERT_TRUE(goodDer.ok());
  struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"garbage", "not a key"},
      {"empty", ""},
      {"P-384", Pkcs8Of(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"))},
      {"Ed25519", Pkcs8Of(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))},
      {"trailing byte", std::string(goodDer->view()) + "x"},
      {"cut", std::string(goodDer->view().substr(0, goodDer->size() - 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmp.Write("state/tls_key", c.data, 0600);
    Result<P256Key> k = s->TLSKey(true);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().message(), "state: TLS key is not an ECDSA P-256 key");
  }
}

TEST_F(StateTest, ReadFileLimitsAndLinks) {
  std::string exact = tmp.Write("exact", std::string(kMaxFileSize, 'a'), 0600);
  Result<SecretBytes> r = readFile(exact);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), kMaxFileSize);
  std::string big = tmp.Write("big", std::string(kMaxFileSize + 1, 'a'), 0600);
  EXPECT_EQ(readFile(big).error().message(), "state: big too large");

  std::string link = tmp.Path("link");
  ASSERT_EQ(::symlink(exact.c_str(), link.c_str()), 0);
  Result<SecretBytes> viaLink = readFile(link);
  ASSERT_FALSE(viaLink.ok());
  EXPECT_EQ(viaLink.error().message(),
            "state: open link: open " + link + ": too many levels of symbolic links");
}

TEST_F(StateTest, WriteFileModeAndFailure) {
  std::string path = tmp.Write("key", "old", 0644);
  ASSERT_FALSE(writeFile(path, AsBytes("new")));
  EXPECT_EQ(testing::ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);

  // A rename onto a directory fails; the temporary file goes.
  std::string target = tmp.Path("adir");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  Error e = writeFile(target, AsBytes("x"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("state: rename: rename " + target + ".tmp " + target + ": ", 0), 0u)
      << e.message();
  EXPECT_NE(::access((target + ".tmp").c_str(), F_OK), 0);

  // A temporary name that is a symbolic link is not followed.
  std::string victim = tmp.Write("victim", "keep", 0600);
  std::string other = tmp.Path("other");
  ASSERT_EQ(::symlink(victim.c_str(), (other + ".tmp").c_str()), 0);
  EXPECT_TRUE(writeFile(other, AsBytes("x")));
  EXPECT_EQ(testing::ReadFile(victim), "keep");
}

TEST(P256Test, PrivateKeyPEM) {
  Result<P256Key> k = P256Key::Generate();
  ASSERT_TRUE(k.ok());
  Result<SecretBytes> pem = k->PrivateKeyPEM();
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(pem->view().rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  EVP_PKEY* back = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back, k->get()), 1);
  EVP_PKEY_free(back);
}

TEST(P256Test, SelfSignedCertificate) {
  Result<P256Key> k = P256Key::Generate();
  ASSERT_TRUE(k.ok());
  Result<Time> now = ParseRFC3339("2028-02-29T12:00:00Z");
  ASSERT_TRUE(now.ok());
  Result<std::string> pem = SelfSignedCertificate(*k, "alpha.example.org", *now);
  ASSERT_TRUE(pem.ok()) << pem.error();

  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  EXPECT_EQ(X509_verify(cert, k->get()), 1);

  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "alpha.example.org");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);

  GENERAL_NAMES* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  int type = 0;
  auto* value = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<std::size_t>(ASN1_STRING_length(value))),
            "alpha.example.org");
  GENERAL_NAMES_free(names);

  EXPECT_EQ(X509_get_key_usage(cert), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  int critical = -1;
  ASN1_BIT_STRING* ku =
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, &critical, nullptr));
  EXPECT_EQ(critical, 1);
  ASN1_BIT_STRING_free(ku);
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<std::uint32_t>(XKU_SSL_SERVER));

  // From an hour before now to ten years after (a leap day goes to March 1).
  ASN1_TIME* from = ASN1_TIME_new();
  ASN1_TIME* to = ASN1_TIME_new();
  ASSERT_TRUE(ASN1_TIME_set_string_X509(from, "20280229110000Z"));
  ASSERT_TRUE(ASN1_TIME_set_string_X509(to, "20380301120000Z"));
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert), from), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert), to), 0);
  ASN1_TIME_free(from);
  ASN1_TIME_free(to);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_LE(BN_num_bits(serial), 127);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);
  X509_free(cert);
}

}  // namespace
}  // namespace kiv::state
