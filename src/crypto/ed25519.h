// Ed25519 (RFC 8032, pure: no pre-hash, no context) over OpenSSL's EVP
// interface. The SSH signatures, the approval keys and the host keys share
// it.
//
// A private key is 64 bytes: the 32-byte seed followed by the 32-byte public
// key. It lives in a SecretBytes buffer, wiped when it goes away; the
// OpenSSL key objects made from it are freed (and wiped by OpenSSL) before
// each function returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "base/secret.h"

namespace kiv::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// The distinguished error of a 64-byte private key whose second half is not
// the public key of its seed:
//   "crypto: ed25519 private key does not match its public half"
const Error& ErrKeyMismatch();

// The 64-byte private key (seed, then public key) of a 32-byte seed.
// Errors: "crypto: ed25519 seed must be 32 bytes", "crypto: ed25519 key
// derivation failed".
Result<SecretBytes> Ed25519KeyFromSeed(std::span<const std::uint8_t> seed);

// A new private key from a fresh seed of the cryptographic random source.
// Error: "crypto: random source failed", or those of Ed25519KeyFromSeed.
Result<SecretBytes> Ed25519GenerateKey();

// The 32-byte public key of a private key, derived from its seed (the first
// 32 bytes). Accepts a 32-byte seed or a 64-byte private key; a 64-byte key
// whose second half is not the public key of its seed is refused.
// Errors: "crypto: ed25519 private key must be 32 or 64 bytes",
// ErrKeyMismatch(), "crypto: ed25519 key derivation failed".
Result<Bytes> Ed25519PublicKey(std::span<const std::uint8_t> private_key);

// The 64-byte signature of message under a 64-byte private key. The key's
// second half must be the public key of its seed (a signature can only ever
// be checked against that one). Errors: "crypto: ed25519 private key must be
// 64 bytes", ErrKeyMismatch(), "crypto: ed25519 key derivation failed",
// "crypto: ed25519 signing failed".
Result<Bytes> Ed25519Sign(std::span<const std::uint8_t> private_key,
                          std::span<const std::uint8_t> message);

// Whether signature is a valid signature of message by the 32-byte public
// key. Keys and signatures of the wrong length, keys that are not points of
// the curve and non-canonical signatures give false.
bool Ed25519Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature);

}  // namespace kiv::crypto
