/*
 * Implements X25519 key generation, public-key derivation and key agreement by building OpenSSL
 * EVP_PKEY objects from raw 32-byte keys. Sizes are checked before OpenSSL is called. Each OpenSSL
 * object is held in a unique_ptr whose deleter frees it on every return path. Any OpenSSL failure
 * becomes a fixed message through Failed, which also empties the error queue. X25519GenerateKey
 * draws the private key from RAND_priv_bytes and gets its public half from X25519PublicKey.
 */
#include "crypto/x25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace kiv::crypto {

namespace {

// Deleters that let the unique_ptr aliases call OpenSSL's free functions, so keys and contexts are
// released on early returns too.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A failed OpenSSL call leaves entries in the thread's error queue; they
// are not ours to report.
Error Failed(const char* text) {
  ERR_clear_error();
  return Error::New(text);
}

Error PrivateSize() { return Error::New("crypto: x25519 private key must be 32 bytes"); }

}  // namespace

Result<X25519KeyPair> X25519GenerateKey() {
  SecretBytes priv(kX25519KeySize);
  // RAND_priv_bytes takes an int length, which 32 fits. Any result other than 1 is treated as
  // failure.
  if (RAND_priv_bytes(priv.data(), static_cast<int>(priv.size())) != 1)
    return Failed("crypto: random source failed");
  Result<Bytes> pub = X25519PublicKey(priv.span());
  // Errors from X25519PublicKey pass through unchanged.
  if (!pub) return pub.error();
  return X25519KeyPair{std::move(priv), std::move(*pub)};
}

Result<Bytes> X25519PublicKey(std::span<const std::uint8_t> private_key) {
  if (private_key.size() != kX25519KeySize) return PrivateSize();
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                         private_key.size()));
  Bytes pub(kX25519KeySize);
  // len goes in as the buffer size and comes back as the number of bytes written, so a short
  // result is refused as well as a failed call.
  std::size_t len = pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 ||
      len != kX25519KeySize)
    return Failed("crypto: x25519 key derivation failed");
  return pub;
}

Result<SecretBytes> X25519(std::span<const std::uint8_t> private_key,
                           std::span<const std::uint8_t> peer_public_key) {
  if (private_key.size() != kX25519KeySize) return PrivateSize();
  if (peer_public_key.size() != kX25519KeySize)
    return Error::New("crypto: x25519 public key must be 32 bytes");
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                         private_key.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(),
                                        peer_public_key.size()));
  if (!priv || !peer) return Failed("crypto: x25519 key agreement failed");
  // The derive context is made from the private key. The peer is attached only after derive_init,
  // the order OpenSSL requires before EVP_PKEY_derive.
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  SecretBytes shared(kX25519KeySize);
  std::size_t len = shared.size();
  // OpenSSL refuses a result of all zeros (a peer key of small order).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != kX25519KeySize)
    return Failed("crypto: x25519 key agreement failed");
  return shared;
}

}  // namespace kiv::crypto
