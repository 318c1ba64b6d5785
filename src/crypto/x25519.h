// X25519 key agreement (RFC 7748) over OpenSSL's EVP interface: the
// one-time keys with which a host receives released halves.
//
// Private keys and shared secrets live in SecretBytes buffers; the OpenSSL
// key objects made from them are freed (and wiped by OpenSSL) before each
// function returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "base/secret.h"

namespace kiv::crypto {

inline constexpr std::size_t kX25519KeySize = 32;

struct X25519KeyPair {
  SecretBytes private_key;  // 32 bytes
  Bytes public_key;         // 32 bytes
};

// A fresh key pair from the cryptographic random source. Errors: "crypto:
// random source failed", "crypto: x25519 key derivation failed".
Result<X25519KeyPair> X25519GenerateKey();

// The public key of a 32-byte private key. Errors: "crypto: x25519 private
// key must be 32 bytes", "crypto: x25519 key derivation failed".
Result<Bytes> X25519PublicKey(std::span<const std::uint8_t> private_key);

// The 32-byte shared secret of a private key and a peer's public key.
// A peer key of small order (which would give the all-zero secret) is
// refused. Errors: "crypto: x25519 private key must be 32 bytes",
// "crypto: x25519 public key must be 32 bytes", "crypto: x25519 key
// agreement failed".
Result<SecretBytes> X25519(std::span<const std::uint8_t> private_key,
                           std::span<const std::uint8_t> peer_public_key);

}  // namespace kiv::crypto
