/*
 * Derives keys with HKDF over SHA-256 through OpenSSL's EVP_KDF interface, either in the full
 * extract-and-expand form or as either half alone. The public functions check the requested
 * lengths where there are any and hand a mode to Run. Run fetches the HKDF implementation, builds
 * the parameter list for that mode and writes the output into a SecretBytes buffer.
 */
#include "crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace kiv::crypto {

namespace {

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

Error Failed() {
  ERR_clear_error();
  return Error::New("crypto: hkdf failed");
}

// OpenSSL takes octet-string parameters through non-const pointers but
// only reads them; an empty span still needs a valid address.
void* Param(std::span<const std::uint8_t> b) {
  static unsigned char empty = 0;
  return b.empty() ? &empty : const_cast<std::uint8_t*>(b.data());
}

// One run of the KDF in the given mode; key is the ikm (extract modes) or
// the prk (expand only).
Result<SecretBytes> Run(int mode, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info,
                        std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return Failed();
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Failed();
  // A writable array, because OSSL_PARAM_construct_utf8_string takes a non-const char pointer. The
  // length of 0 passed with it lets OpenSSL find the length from the terminating null.
  char digest[] = "SHA256";
  // Six slots fit the longest list, the one for extract-and-expand: mode, digest, key, salt, info
  // and the end marker.
  OSSL_PARAM params[6];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, Param(key), key.size());
  // Salt is passed only in modes that extract, and info only in modes that expand.
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY)
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, Param(salt), salt.size());
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, Param(info), info.size());
  *p = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return Failed();
  return out;
}

// 8160 is 255 blocks of SHA-256's 32-byte output, the most that the HKDF expand step can produce.
Error BadLength() { return Error::New("crypto: hkdf length must be 1 to 8160 bytes"); }

}  // namespace

Result<SecretBytes> HkdfSha256(std::span<const std::uint8_t> ikm,
                               std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> info, std::size_t length) {
  if (length == 0 || length > kHkdfSha256MaxLength) return BadLength();
  return Run(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info, length);
}

Result<SecretBytes> HkdfSha256Extract(std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> salt) {
  // The extract output is one SHA-256 block, 32 bytes, so the length is fixed here.
  return Run(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, 32);
}

Result<SecretBytes> HkdfSha256Expand(std::span<const std::uint8_t> prk,
                                     std::span<const std::uint8_t> info, std::size_t length) {
  if (length == 0 || length > kHkdfSha256MaxLength) return BadLength();
  // A pseudorandom key shorter than one SHA-256 output is refused before OpenSSL is called.
  if (prk.size() < 32) return Failed();
  return Run(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, length);
}

}  // namespace kiv::crypto
