/*
 * Wraps an OpenSSL EVP_PKEY as the ECDSA P-256 TLS key. The code generates it, loads and stores it
 * as PKCS #8 DER, writes it as PEM, and issues a self-signed certificate for it. Each OpenSSL
 * object is held by a unique_ptr with a Deleter that calls the matching free function, so early
 * returns release what was built. Failures go through Failed, which empties OpenSSL's error queue
 * before making the error, so no entry is left for a later call to find.
 */
#include "state/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "base/zone.h"

namespace kiv::state {

namespace {

// Adapts an OpenSSL free function to the deleter form unique_ptr needs, so each alias below frees
// with the right function.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using P8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

Error Failed(const char* text) {
  ERR_clear_error();
  return Error::New(text);
}

Error NotP256() { return Failed("state: TLS key is not an ECDSA P-256 key"); }

// Accepts the curve under either name OpenSSL may report for it. Any other key type, or a group
// name that cannot be read, is refused.
bool IsP256(EVP_PKEY* k) {
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) return false;
  char group[64] = {0};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(k, group, sizeof group, &len) != 1) return false;
  return std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0;
}

// The bytes a memory BIO holds, copied into a secret buffer. OpenSSL wipes
// the BIO's own buffer when it is freed.
SecretBytes Drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // An empty BIO gives an empty buffer, not an error.
  if (n <= 0) return {};
  return SecretBytes::CopyOf(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n)));
}

// t as an ASN.1 time in the certificate.
bool SetTime(ASN1_TIME* field, std::int64_t unix) {
  // false when OpenSSL cannot set the time.
  return ASN1_TIME_set(field, static_cast<time_t>(unix)) != nullptr;
}

// The same wall-clock instant years later, in UTC; February 29th becomes
// March 1st in a year without it.
std::int64_t AddYears(std::int64_t unix, int years) {
  // Floors toward negative infinity so times before 1970 fall on the right day. For example, -1
  // gives days -1 and secs 86399, not day 0.
  std::int64_t days = unix >= 0 ? unix / 86400 : (unix - 86399) / 86400;
  std::int64_t secs = unix - days * 86400;
  CivilDate d = CivilFromDays(days);
  std::int64_t year = d.year + years;
  int month = d.month;
  int day = d.day;
  if (month == 2 && day == 29 && !IsLeapYear(year)) {
    month = 3;
    day = 1;
  }
  return DaysFromCivil(year, month, day) * 86400 + secs;
}

bool AddExtension(X509* cert, int nid, bool critical, void* value) {
  Ext ext(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
  // The Ext holding the encoded extension is freed on return whatever the outcome.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

void P256Key::Free::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }

Result<P256Key> P256Key::Generate() {
  // A null result means any generation failure.
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (k == nullptr) return Failed("state: cannot generate a P-256 key");
  return P256Key(k);
}

Result<P256Key> P256Key::FromPKCS8(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  // Refuses empty input and anything over 1 MiB before parsing; the size then also fits the long
  // that d2i takes.
  if (der.empty() || der.size() > (1u << 20)) return NotP256();
  P8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // d2i advances p past what it parsed, so p short of the end means trailing bytes, which are
  // refused.
  if (!info || p != der.data() + der.size()) return NotP256();
  EVP_PKEY* k = EVP_PKCS82PKEY(info.get());
  if (k == nullptr) return NotP256();
  // Wrapped before the curve check so the key is freed when it is not P-256.
  P256Key key(k);
  if (!IsP256(k)) return NotP256();
  return key;
}

Result<SecretBytes> P256Key::PKCS8() const {
  P8 info(EVP_PKEY2PKCS8(key_.get()));
  if (!info) return Failed("state: cannot encode the TLS key");
  // Called first with a null output to learn the length, then again to write into a SecretBytes of
  // that size. A second length that differs from the first is an error.
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (n <= 0) return Failed("state: cannot encode the TLS key");
  SecretBytes der(static_cast<std::size_t>(n));
  unsigned char* out = der.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) != n)
    return Failed("state: cannot encode the TLS key");
  return der;
}

Result<SecretBytes> P256Key::PrivateKeyPEM() const {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no password are given, so the PEM is unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1)
    return Failed("state: cannot encode the TLS key");
  return Drain(bio.get());
}

Result<std::string> SelfSignedCertificate(const P256Key& key, std::string_view name, Time now) {
  // Every OpenSSL failure below returns this one message.
  auto fail = [] { return Failed("state: cannot make the TLS certificate"); };
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail();

  // A serial number drawn below 2^127.
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail();
  // Clearing the first byte's top bit bounds the 128-bit big-endian value below 2^127.
  raw[0] &= 0x7f;
  BigNum serial(BN_bin2bn(raw, sizeof raw, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return fail();

  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The issuer is set to the subject, so both carry the same name.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.data()),
                                 static_cast<int>(name.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1)
    return fail();

  std::int64_t unix = now.UnixSec();
  // notBefore one hour before now accepts clocks up to an hour behind.
  if (!SetTime(X509_getm_notBefore(cert.get()), unix - 3600) ||
      !SetTime(X509_getm_notAfter(cert.get()), AddYears(unix, 10)))
    return fail();
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail();

  // The DNS name is built as a structure, never parsed from text, so no
  // character of the name can add another entry.
  Names names(GENERAL_NAMES_new());
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  // dns and text are not owned yet, so on this path they are freed by hand. After set0 hands text
  // to dns and the push hands dns to names, the names deleter frees both.
  if (!names || !dns || !text ||
      ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(text);
    return fail();
  }
  GENERAL_NAME_set0_value(dns, GEN_DNS, text);
  // If the push fails dns still owns text, so freeing dns frees both.
  if (sk_GENERAL_NAME_push(names.get(), dns) <= 0) {
    GENERAL_NAME_free(dns);
    return fail();
  }
  if (!AddExtension(cert.get(), NID_subject_alt_name, false, names.get())) return fail();

  std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>> usage(
      ASN1_BIT_STRING_new());
  // Bit 0 is digitalSignature, and this extension is marked critical.
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||  // digitalSignature
      !AddExtension(cert.get(), NID_key_usage, true, usage.get()))
    return fail();

  std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>> eku(
      EXTENDED_KEY_USAGE_new());
  ASN1_OBJECT* server = OBJ_nid2obj(NID_server_auth);
  // OBJ_dup gives the stack its own copy, freed with eku.
  if (!eku || server == nullptr || sk_ASN1_OBJECT_push(eku.get(), OBJ_dup(server)) <= 0 ||
      !AddExtension(cert.get(), NID_ext_key_usage, false, eku.get()))
    return fail();

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail();
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return fail();
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  if (n <= 0) return fail();
  // Copies the PEM out before bio and its buffer are freed.
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace kiv::state
