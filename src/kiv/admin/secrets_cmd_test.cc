// kiv release-key, kiv tls-key and the approval port's TLS configuration.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "kiv/admin/secrets_cmd.h"
#include "kiv/core/tls.h"
#include "support/program.h"
#include "support/ssh_sign.h"
#include "support/temp_dir.h"

namespace kiv::admin {
namespace {

using namespace std::chrono_literals;
using core::config;
using core::TLSConfig;
using core::tlsConfigFor;
using testing::Outcome;
using testing::RunKiv;

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The set-id and sticky bits are kept so that 0600 is checked exactly, with no extra bits.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The pin computed independently: SHA-256 of the last 65 bytes of the
// SubjectPublicKeyInfo (the uncompressed point).
std::string PinOfKeyFile(const std::string& path) {
  std::string der = testing::ReadFile(path);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(k, nullptr);
  if (k == nullptr) return "";
  unsigned char* spki = nullptr;
  // i2d_PUBKEY allocates the DER buffer when given a null pointer, and returns its length, or a
  // negative value on failure.
  int n = i2d_PUBKEY(k, &spki);
  EVP_PKEY_free(k);
  EXPECT_GT(n, 65);
  // The SubjectPublicKeyInfo ends with the BIT STRING holding the point. For P-256 that point is 1
  // + 32 + 32 = 65 bytes, so it is the tail of the encoding.
  Bytes point(spki + n - 65, spki + n);
  OPENSSL_free(spki);
  // The leading 0x04 marks the uncompressed point form, confirming that the slice taken is the
  // point.
  EXPECT_EQ(point[0], 0x04);
  return "p256/" + Base64Encode(Sha256(point));
}

// Must match the note tlsKeyCmd prints after -new, character for character.
const std::string kNote =
    "a new TLS key: restart kiv (systemctl restart kiv) to serve it; the app takes it at once, "
    "and refuses the old one within an hour";

class SecretsCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = config::Defaults();
    c.host = "alpha";
    c.domain = "example.org";
    c.state = tmp.path();  // made with mode 0700
  }
  testing::TempDir tmp;
  config c;
};

TEST_F(SecretsCmdTest, ReleaseKeyPrintsTheKeyAndItsFingerprint) {
  std::ostringstream out;
  ASSERT_FALSE(releaseKeyCmd(out, c));
  std::vector<std::string> lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 2u) << out.str();
  // Exactly two newline-terminated lines and nothing more.
  EXPECT_EQ(out.str(), lines[0] + "\n" + lines[1] + "\n");
  EXPECT_EQ(lines[0].rfind("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" kiv-release@alpha")) << lines[0];
  // The release key is created inside the state directory with owner-only mode.
  EXPECT_EQ(ModeOf(tmp.Path("release_key")), 0600u);
  // ssh-keygen -l reads the printed key and agrees on the fingerprint.
  std::string pub = tmp.Write("printed.pub", lines[0] + "\n");
  EXPECT_EQ(testing::SshFingerprint(pub), lines[1]);

  // The key is made once.
  std::ostringstream again;
  ASSERT_FALSE(releaseKeyCmd(again, c));
  EXPECT_EQ(again.str(), out.str());
}

TEST_F(SecretsCmdTest, ReleaseKeyNeedsTheStateDirectory) {
  // A mode other than 0700 fails the state directory check. The mode is put back at once, so the
  // rest of the test sees the directory as SetUp left it.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0750), 0);
  std::ostringstream out;
  Error e = releaseKeyCmd(out, c);
  ::chmod(tmp.path().c_str(), 0700);
  EXPECT_EQ(e.message(),
            "state: state directory must be a real directory with mode 0700 (run kiv enroll first)");
  EXPECT_EQ(out.str(), "");

  c.state = tmp.Path("missing");
  e = releaseKeyCmd(out, c);
  EXPECT_EQ(e.message(), "state: lstat " + c.state +
                             ": no such file or directory (run kiv enroll first)");
  // The "(run kiv enroll first)" hint is added without hiding the cause: the not-exist error still
  // matches through Is.
  EXPECT_TRUE(e.Is(ErrNotExist()));
}

TEST_F(SecretsCmdTest, TLSKeyPrintsThePin) {
  std::ostringstream out;
  ASSERT_FALSE(tlsKeyCmd(out, c, {}));
  std::string pin = PinOfKeyFile(tmp.Path("tls_key"));
  // The printed pin must equal one computed from the key file itself, followed by the host's
  // comment.
  EXPECT_EQ(out.str(), pin + " kiv-tls@alpha\n");
  EXPECT_EQ(ModeOf(tmp.Path("tls_key")), 0600u);

  std::ostringstream same;
  ASSERT_FALSE(tlsKeyCmd(same, c, {}));
  EXPECT_EQ(same.str(), out.str());

  // -new: the new pin first, the restart note second.
  std::ostringstream fresh;
  ASSERT_FALSE(tlsKeyCmd(fresh, c, {"-new"}));
  // -new removes the key before reading or creating it, so a fresh key gives a different pin.
  std::string newPin = PinOfKeyFile(tmp.Path("tls_key"));
  EXPECT_NE(newPin, pin);
  EXPECT_EQ(fresh.str(), newPin + " kiv-tls@alpha\n" + kNote + "\n");
}

TEST_F(SecretsCmdTest, TLSKeyFailures) {
  tmp.Write("tls_key", "garbage", 0600);
  std::ostringstream out;
  // A key file that does not parse is rejected, and no pin is printed.
  EXPECT_EQ(tlsKeyCmd(out, c, {}).message(), "state: TLS key is not an ECDSA P-256 key");
  EXPECT_EQ(out.str(), "");

  // With -new the note comes even when the new key cannot be made.
  ASSERT_EQ(::mkdir(tmp.Path("tls_key.tmp").c_str(), 0700), 0);
  std::ostringstream failed;
  Error e = tlsKeyCmd(failed, c, {"-new"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("state: open " + tmp.Path("tls_key.tmp") + ": ", 0), 0u)
      << e.message();
  // With -new the note is printed even when the key could not be made, and no pin comes before it.
  EXPECT_EQ(failed.str(), kNote + "\n");
}

TEST_F(SecretsCmdTest, TLSConfigServesTheKey) {
  Result<TLSConfig> none = tlsConfigFor(c, c.fqdn());
  ASSERT_FALSE(none.ok());
  // With no key yet, the error carries the open failure plus the hint to run kiv tls-key as kiv,
  // and it still matches not-exist.
  EXPECT_EQ(none.error().message(), "state: open tls_key: open " + tmp.Path("tls_key") +
                                        ": no such file or directory (run kiv tls-key as kiv)");
  EXPECT_TRUE(none.error().Is(ErrNotExist()));

  std::ostringstream out;
  ASSERT_FALSE(tlsKeyCmd(out, c, {}));
  Result<TLSConfig> cfg = tlsConfigFor(c, c.fqdn());
  ASSERT_TRUE(cfg.ok()) << cfg.error();

  // A TLS 1.3 context takes the pair, and the key is the stable one.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  // With TLS 1.3 as the minimum, the server context must accept both the certificate and the key,
  // and check_private_key confirms they are a matching pair.
  ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION), 1);
  BIO* cb = BIO_new_mem_buf(cfg->certificatePEM.data(), static_cast<int>(cfg->certificatePEM.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  ASSERT_NE(cert, nullptr);
  BIO* kb = BIO_new_mem_buf(cfg->privateKeyPEM.data(), static_cast<int>(cfg->privateKeyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx, cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  // The certificate names the host's fully qualified name (host.domain) both as its common name
  // and for hostname checking.
  EXPECT_STREQ(cn, "alpha.example.org");
  EXPECT_EQ(X509_check_host(cert, "alpha.example.org", 0, 0, nullptr), 1);

  // A certificate made at each start; the key stays.
  Result<TLSConfig> second = tlsConfigFor(c, c.fqdn());
  ASSERT_TRUE(second.ok());
  // Each call makes a new certificate, but the private key PEM stays the same, so the pin does not
  // change between starts.
  EXPECT_NE(second->certificatePEM, cfg->certificatePEM);
  EXPECT_EQ(second->privateKeyPEM.view(), cfg->privateKeyPEM.view());

  X509_free(cert);
  EVP_PKEY_free(key);
  SSL_CTX_free(ctx);
}

TEST_F(SecretsCmdTest, ThroughTheProgram) {
  testing::TempDir etc;  // no site file
  // An empty etc directory means no site file, so only the flags configure the run.
  Outcome rel = RunKiv({"release-key", "-etc", etc.path(), "-state", tmp.path(), "-host", "alpha"});
  EXPECT_EQ(rel.code, 0) << rel.output;
  std::vector<std::string> lines = Lines(rel.output);
  ASSERT_EQ(lines.size(), 2u) << rel.output;
  EXPECT_TRUE(lines[0].ends_with(" kiv-release@alpha"));
  EXPECT_EQ(testing::SshFingerprint(tmp.Write("printed.pub", lines[0] + "\n")), lines[1]);
  EXPECT_EQ(ModeOf(tmp.Path("release_key")), 0600u);

  Outcome tls = RunKiv({"tls-key", "-new", "-etc", etc.path(), "-state", tmp.path(), "-host", "alpha"});
  EXPECT_EQ(tls.code, 0) << tls.output;
  // With -new, the program's output is the new pin line followed by the restart note.
  EXPECT_EQ(tls.output, PinOfKeyFile(tmp.Path("tls_key")) + " kiv-tls@alpha\n" + kNote + "\n");
  EXPECT_EQ(ModeOf(tmp.Path("tls_key")), 0600u);

  // The state directory does not exist, so the program exits with status 1 and prints the state
  // error, prefixed "kiv: ", with its hint.
  Outcome bad = RunKiv({"release-key", "-etc", etc.path(), "-state", etc.path() + "/none"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.output, "kiv: state: lstat " + etc.path() +
                            "/none: no such file or directory (run kiv enroll first)\n");
}

}  // namespace
}  // namespace kiv::admin
