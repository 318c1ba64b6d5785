// HKDF with SHA-256 (RFC 5869) over OpenSSL's EVP_KDF interface.
//
// Every output is key material and lives in a SecretBytes buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/secret.h"

namespace kiv::crypto {

// The most output HKDF-SHA256 can give: 255 blocks of 32 bytes.
inline constexpr std::size_t kHkdfSha256MaxLength = 255 * 32;

// Extract then expand: length bytes of output key material from the input
// key material ikm, the salt (may be empty) and the info (may be empty).
// Errors: "crypto: hkdf length must be 1 to 8160 bytes", "crypto: hkdf
// failed".
Result<SecretBytes> HkdfSha256(std::span<const std::uint8_t> ikm,
                               std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> info, std::size_t length);

// The extract step alone: the 32-byte pseudorandom key. Error: "crypto:
// hkdf failed".
Result<SecretBytes> HkdfSha256Extract(std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> salt);

// The expand step alone, from a pseudorandom key of at least 32 bytes.
// Errors as for HkdfSha256.
Result<SecretBytes> HkdfSha256Expand(std::span<const std::uint8_t> prk,
                                     std::span<const std::uint8_t> info, std::size_t length);

}  // namespace kiv::crypto
