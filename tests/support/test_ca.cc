/*
 * Generates P-256 keys and X.509 certificates in memory with OpenSSL for TLS tests. Make builds
 * and signs a certificate, and Encode turns it into PEM and DER. The OpenSSL objects live only
 * inside each call, behind unique_ptr deleters. A TestCA keeps just its encoded certificate and
 * key, so Issue reparses both before signing a fresh leaf, while SelfSignedCert makes a leaf
 * signed by its own key.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace kiv::testing {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

// Aborts instead of returning, because callers have no error path for a broken CA.
[[noreturn]] void Die(const char* what) {
  ADD_FAILURE() << "test CA: " << what;
  std::abort();
}

std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving both issuer and subject lets values such as "hash" for the key identifier be computed.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Die("extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext copies the extension, so this one is freed.
  X509_EXTENSION_free(ext);
}

// A certificate for key, named cn, signed by signer (itself when issuer is
// null).
Cert Make(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* signer, bool ca,
          const std::string& san) {
  Cert cert(X509_new());
  // Version numbers count from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the 16 random bytes stay a positive serial that encodes in at most 16
  // bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The certificate is valid from an hour before now until a day after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer, the certificate names itself as issuer.
  X509* iss = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (ca) {
    AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
    AddExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    // Only leaf certificates get subject alternative names.
    if (!san.empty()) AddExt(cert.get(), iss, NID_subject_alt_name, san);
  }
  AddExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) Die("sign");
  return cert;
}

TestCert Encode(X509* cert, EVP_PKEY* key) {
  TestCert out;
  Bio cb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), cert);
  out.cert_pem = BioText(cb.get());
  Bio kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  // The private key PEM is unencrypted and kept as SecretBytes.
  out.key_pem = SecretBytes::CopyOf(BioText(kb.get()));
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer, which is freed once copied.
  int n = i2d_X509(cert, &der);
  if (n <= 0) Die("der");
  out.cert_der.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

Key NewKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) Die("key");
  return k;
}

Key ReadKey(const SecretBytes& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) Die("read key");
  return k;
}

Cert ReadCert(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) Die("read cert");
  return c;
}

std::string SanOf(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  std::string san;
  // The first entry takes no leading comma.
  for (const std::string& d : dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& i : ips) san += (san.empty() ? "IP:" : ",IP:") + i;
  return san;
}

}  // namespace

TestCA::TestCA() {
  Key key = NewKey();
  // A name of its own, so that two test CAs are never taken for each other.
  unsigned char tag[6];
  RAND_bytes(tag, sizeof tag);
  std::string name = "kiv test CA ";
  // Each random byte becomes two hex digits, giving twelve after the fixed prefix.
  for (unsigned char c : tag) name += "0123456789abcdef"[c >> 4], name += "0123456789abcdef"[c & 15];
  Cert cert = Make(key.get(), name, nullptr, key.get(), true, "");
  ca_ = Encode(cert.get(), key.get());
}

TestCert TestCA::Issue(const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ip_addresses) const {
  Key ca_key = ReadKey(ca_.key_pem);
  Cert ca_cert = ReadCert(ca_.cert_pem);
  Key key = NewKey();
  std::string cn = !dns_names.empty() ? dns_names.front()
                   : !ip_addresses.empty() ? ip_addresses.front()
                                           : "kiv test server";
  Cert cert = Make(key.get(), cn, ca_cert.get(), ca_key.get(), false, SanOf(dns_names, ip_addresses));
  return Encode(cert.get(), key.get());
}

TestCert SelfSignedCert(const std::string& dns_name) {
  Key key = NewKey();
  // The certificate is CA:FALSE yet self-issued, so it chains to no TestCA.
  Cert cert = Make(key.get(), dns_name, nullptr, key.get(), false, SanOf({dns_name}, {}));
  return Encode(cert.get(), key.get());
}

}  // namespace kiv::testing
