/*
 * Seals and opens ChaCha20-Poly1305 messages through one OpenSSL cipher context per object. New
 * loads the key into the context once. Every Seal or Open then re-initialises that same context
 * with only a fresh nonce. Seal appends the 16-byte tag to the ciphertext; Open splits that tag
 * off, decrypts the rest and lets the final OpenSSL step check the tag.
 */
#include "crypto/aead.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>

namespace kiv::crypto {

namespace {

// Empties OpenSSL's thread-local error queue, so entries left by the failing call do not surface
// later in an unrelated OpenSSL caller.
Error Failed(const char* text) {
  ERR_clear_error();
  return Error::New(text);
}

Error BadNonce() { return Error::New("crypto: chacha20-poly1305 nonce must be 12 bytes"); }

// OpenSSL wants a valid pointer even for empty input.
const unsigned char* DataOf(std::span<const std::uint8_t> b) {
  static const unsigned char kEmpty = 0;
  return b.empty() ? &kEmpty : b.data();
}

// Upper bound on plaintext, ciphertext and associated data. The OpenSSL update calls take int
// lengths, and half of INT_MAX keeps sums such as total + len within int.
constexpr std::size_t kMaxInput = static_cast<std::size_t>(std::numeric_limits<int>::max()) / 2;

}  // namespace

void ChaCha20Poly1305::CtxFree::operator()(evp_cipher_ctx_st* c) const { EVP_CIPHER_CTX_free(c); }

Result<ChaCha20Poly1305> ChaCha20Poly1305::New(std::span<const std::uint8_t> key) {
  if (key.size() != kChaChaKeySize)
    return Error::New("crypto: chacha20-poly1305 key must be 32 bytes");
  ChaCha20Poly1305 c(EVP_CIPHER_CTX_new());
  // The key goes into the context now; the nonce comes with each call.
  if (!c.ctx_ ||
      EVP_CipherInit_ex2(c.ctx_.get(), EVP_chacha20_poly1305(), key.data(), nullptr, -1,
                         nullptr) != 1)
    return Failed("crypto: chacha20-poly1305 setup failed");
  return c;
}

Result<Bytes> ChaCha20Poly1305::Seal(std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> plaintext,
                                     std::span<const std::uint8_t> aad) {
  if (nonce.size() != kChaChaNonceSize) return BadNonce();
  if (plaintext.size() > kMaxInput || aad.size() > kMaxInput)
    return Error::New("crypto: chacha20-poly1305 encryption failed");
  EVP_CIPHER_CTX* ctx = ctx_.get();
  Bytes out(plaintext.size() + kChaChaTagSize);
  int len = 0;
  int total = 0;
  // The cipher and key are passed as null, so the context keeps those from New and only the nonce
  // changes. Associated data goes in with a null output pointer, which OpenSSL takes as AAD, and
  // the call is skipped when there is none.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx, out.data(), &len, DataOf(plaintext),
                        static_cast<int>(plaintext.size())) != 1)
    return Failed("crypto: chacha20-poly1305 encryption failed");
  total = len;
  // The final call of this stream cipher adds no bytes, so total + len must equal the plaintext
  // size. The tag is then written right after it, into the last 16 bytes of out. Example: 10 bytes
  // of plaintext give a 26-byte result with the tag at offset 10.
  if (EVP_EncryptFinal_ex(ctx, out.data() + total, &len) != 1 ||
      static_cast<std::size_t>(total + len) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kChaChaTagSize),
                          out.data() + plaintext.size()) != 1)
    return Failed("crypto: chacha20-poly1305 encryption failed");
  return out;
}

Result<SecretBytes> ChaCha20Poly1305::Open(std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> ciphertext,
                                           std::span<const std::uint8_t> aad) {
  if (nonce.size() != kChaChaNonceSize) return BadNonce();
  static const char kAuth[] = "crypto: message authentication failed";
  if (ciphertext.size() < kChaChaTagSize || ciphertext.size() > kMaxInput ||
      aad.size() > kMaxInput)
    return Error::New(kAuth);
  EVP_CIPHER_CTX* ctx = ctx_.get();
  // n is the ciphertext length without its tag. The size check above keeps it from underflowing,
  // so an input of exactly 16 bytes decrypts to an empty plaintext.
  std::size_t n = ciphertext.size() - kChaChaTagSize;
  // OpenSSL takes the expected tag through a non-const pointer but only
  // reads it.
  unsigned char tag[kChaChaTagSize];
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(n), ciphertext.end(), tag);
  SecretBytes out(n);
  unsigned char scratch = 0;
  // With no ciphertext bytes, out may have no storage, so a one-byte scratch gives OpenSSL a valid
  // output address.
  unsigned char* dst = n ? out.data() : &scratch;
  int len = 0;
  int total = 0;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx, dst, &len, DataOf(ciphertext), static_cast<int>(n)) != 1)
    return Failed(kAuth);  // out is wiped on the way out
  total = len;
  // The expected tag must be set before the final call, because the final call is where OpenSSL
  // compares it. A tag mismatch and any other failure here give the same authentication message.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kChaChaTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, dst + total, &len) != 1 ||
      static_cast<std::size_t>(total + len) != n)
    return Failed(kAuth);
  return out;
}

}  // namespace kiv::crypto
