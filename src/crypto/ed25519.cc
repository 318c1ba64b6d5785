/*
 * Derives, generates, signs with and verifies Ed25519 keys. Each call builds a short-lived OpenSSL
 * key object from a 32-byte seed or public key, and a unique_ptr deleter frees it before the call
 * returns. A 64-byte private key given to PublicKey or Sign has its public half rebuilt from the
 * seed and compared with the stored half. Failed OpenSSL calls go through Cleared or
 * DerivationFailed, so no error-queue entries outlive the call.
 */
#include "crypto/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace kiv::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL wants a valid pointer even for an empty message.
const unsigned char* DataOf(std::span<const std::uint8_t> b) {
  static const unsigned char kEmpty = 0;
  return b.empty() ? &kEmpty : b.data();
}

// A failed OpenSSL call leaves entries in the thread's error queue; they
// are not ours to report, and left there they would confuse a later caller.
template <typename T>
T Cleared(T value) {
  ERR_clear_error();
  return value;
}

// Callers pass exactly 32 bytes: either the seed size is checked first, or the first half of a
// 64-byte key is taken. A null result means OpenSSL would not build the key.
Pkey PrivateKey(std::span<const std::uint8_t> seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// The public key that OpenSSL derived for pkey.
bool RawPublic(EVP_PKEY* pkey, std::uint8_t (&out)[kEd25519PublicKeySize]) {
  // len goes in as the buffer size and comes back as the number of bytes written; anything but 32
  // counts as failure.
  std::size_t len = sizeof out;
  return EVP_PKEY_get_raw_public_key(pkey, out, &len) == 1 && len == sizeof out;
}

Error DerivationFailed() { return Cleared(Error::New("crypto: ed25519 key derivation failed")); }

}  // namespace

// Built at the first call as a function-local static; every later call returns that same object.
const Error& ErrKeyMismatch() {
  static const Error err = Error::New("crypto: ed25519 private key does not match its public half");
  return err;
}

Result<SecretBytes> Ed25519KeyFromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kEd25519SeedSize) return Error::New("crypto: ed25519 seed must be 32 bytes");
  Pkey pkey = PrivateKey(seed);
  std::uint8_t pub[kEd25519PublicKeySize];
  if (!pkey || !RawPublic(pkey.get(), pub)) return DerivationFailed();
  SecretBytes key(kEd25519PrivateKeySize);
  // The seed fills bytes 0 to 31, and the derived public key fills bytes 32 to 63.
  std::copy(seed.begin(), seed.end(), key.data());
  std::copy(std::begin(pub), std::end(pub), key.data() + kEd25519SeedSize);
  return key;
}

Result<SecretBytes> Ed25519GenerateKey() {
  // The seed sits in SecretBytes from the start, so the random bytes are wiped along with it.
  // RAND_priv_bytes is OpenSSL's generator for private values.
  SecretBytes seed(kEd25519SeedSize);
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
    return Cleared(Error::New("crypto: random source failed"));
  return Ed25519KeyFromSeed(seed.span());
}

Result<Bytes> Ed25519PublicKey(std::span<const std::uint8_t> private_key) {
  if (private_key.size() != kEd25519SeedSize && private_key.size() != kEd25519PrivateKeySize)
    return Error::New("crypto: ed25519 private key must be 32 or 64 bytes");
  // Both accepted sizes begin with the seed, so the first 32 bytes are enough to derive the public
  // key. The stored half is compared only when a 64-byte key is given.
  Pkey pkey = PrivateKey(private_key.first(kEd25519SeedSize));
  std::uint8_t pub[kEd25519PublicKeySize];
  if (!pkey || !RawPublic(pkey.get(), pub)) return DerivationFailed();
  if (private_key.size() == kEd25519PrivateKeySize &&
      !std::equal(std::begin(pub), std::end(pub), private_key.begin() + kEd25519SeedSize))
    return ErrKeyMismatch();
  return Bytes(std::begin(pub), std::end(pub));
}

Result<Bytes> Ed25519Sign(std::span<const std::uint8_t> private_key,
                          std::span<const std::uint8_t> message) {
  if (private_key.size() != kEd25519PrivateKeySize)
    return Error::New("crypto: ed25519 private key must be 64 bytes");
  Pkey pkey = PrivateKey(private_key.first(kEd25519SeedSize));
  std::uint8_t pub[kEd25519PublicKeySize];
  if (!pkey || !RawPublic(pkey.get(), pub)) return DerivationFailed();
  // OpenSSL signs with the public key it derives from the seed; a stored
  // public half that differs would name a key that never made the signature.
  if (!std::equal(std::begin(pub), std::end(pub), private_key.begin() + kEd25519SeedSize))
    return ErrKeyMismatch();
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(kEd25519SignatureSize);
  std::size_t len = sig.size();
  // The digest arguments are null because Ed25519 does its own hashing. EVP_DigestSign signs in
  // one shot, and len must come back as 64.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, DataOf(message), message.size()) != 1 ||
      len != kEd25519SignatureSize)
    return Cleared(Error::New("crypto: ed25519 signing failed"));
  return sig;
}

bool Ed25519Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize)
    return false;
  // Wrong lengths have already returned false without touching OpenSSL; a key that OpenSSL will
  // not build also gives false.
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                        public_key.size()));
  if (!pkey) return Cleared(false);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return Cleared(false);
  // Only a return of 1 means the signature is valid; any other value, an error included, counts as
  // a failed check.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), DataOf(message),
                       message.size()) != 1)
    return Cleared(false);
  return true;
}

}  // namespace kiv::crypto
