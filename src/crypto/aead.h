// ChaCha20-Poly1305 (RFC 8439, section 2.8) over OpenSSL's EVP interface.
//
// A cipher is set up once from its 32-byte key: OpenSSL keeps its own copy
// of the key in the cipher context, so the caller can wipe its key buffer
// as soon as the cipher exists. The context (and with it the key) is wiped
// and freed by OpenSSL when the cipher goes away. Each call of Seal or Open
// takes a 12-byte nonce; a nonce must never be used twice with one key.
// A cipher is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "base/secret.h"

struct evp_cipher_ctx_st;

namespace kiv::crypto {

inline constexpr std::size_t kChaChaKeySize = 32;
inline constexpr std::size_t kChaChaNonceSize = 12;
inline constexpr std::size_t kChaChaTagSize = 16;

class ChaCha20Poly1305 {
 public:
  // A cipher for key. Errors: "crypto: chacha20-poly1305 key must be 32
  // bytes", "crypto: chacha20-poly1305 setup failed".
  static Result<ChaCha20Poly1305> New(std::span<const std::uint8_t> key);

  // The ciphertext of plaintext followed by its 16-byte tag. Errors:
  // "crypto: chacha20-poly1305 nonce must be 12 bytes", "crypto:
  // chacha20-poly1305 encryption failed".
  Result<Bytes> Seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plaintext,
                     std::span<const std::uint8_t> aad);

  // The plaintext of ciphertext (which ends with its tag) when the tag
  // authenticates ciphertext and aad under the key and nonce. Nothing of the
  // plaintext is returned (or kept) when it does not. Errors: "crypto:
  // chacha20-poly1305 nonce must be 12 bytes", "crypto: message
  // authentication failed" (a wrong key, nonce, associated data or tag, or
  // a ciphertext shorter than the tag).
  Result<SecretBytes> Open(std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> ciphertext,
                           std::span<const std::uint8_t> aad);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* c) const;
  };
  explicit ChaCha20Poly1305(evp_cipher_ctx_st* c) : ctx_(c) {}
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};

}  // namespace kiv::crypto
