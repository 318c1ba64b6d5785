// Detached signatures in OpenSSH's SSHSIG format, the armored text that
// `ssh-keygen -Y sign` writes and `ssh-keygen -Y verify` reads. Ed25519 only.
//
// The blob (before armor), integers big-endian, strings length-prefixed:
//   "SSHSIG" (6 raw bytes), uint32 1, string publickey, string namespace,
//   string reserved (empty), string hash algorithm ("sha512"),
//   string signature (string "ssh-ed25519", string 64-byte signature)
// The Ed25519 signature covers
//   "SSHSIG", string namespace, string reserved, string "sha512",
//   string SHA-512(message)
// Armor: "-----BEGIN SSH SIGNATURE-----", the padded base64 of the blob in
// lines of 70 characters, "-----END SSH SIGNATURE-----", each line ended by
// a line feed.
//
// Pure functions: no files, no global state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "sshsig/public_key.h"

namespace kiv::sshsig {

// The largest armored signature Verify reads.
inline constexpr std::size_t kMaxArmoredSize = 4096;

// The armored signature of message under namespace ns, made with a 64-byte
// Ed25519 private key (seed, then public key). Error:
//   "sshsig: bad key or empty namespace"
// when the key is not 64 bytes, its second half is not the public key of
// its seed, or ns is empty.
Result<std::string> Sign(std::span<const std::uint8_t> private_key, std::string_view ns,
                         std::span<const std::uint8_t> message);
Result<std::string> Sign(std::span<const std::uint8_t> private_key, std::string_view ns,
                         std::string_view message);

// Checks that armored is a valid SSHSIG signature by exactly key over
// message in namespace ns. Only "ssh-ed25519" keys are accepted; any other
// key, or none, fails before anything is read. The first failed check wins:
//   "sshsig: only ed25519 keys are accepted"
//   "sshsig: empty namespace"
//   the errors of Unarmor and ParseBlob
//   "sshsig: signed by another key"
//   "sshsig: wrong namespace"
//   "sshsig: reserved field not empty"
//   "sshsig: hash algorithm must be sha512"
//   "sshsig: malformed signature value"
//   "sshsig: signature does not verify"
Error Verify(const PublicKey& key, std::string_view ns, std::span<const std::uint8_t> message,
             std::string_view armored);
Error Verify(const PublicKey& key, std::string_view ns, std::string_view message,
             std::string_view armored);

// The steps of Verify that read the signature, for the fuzzer and tests.

// The blob inside the armor. CR LF line ends are taken as LF; white space
// around the whole text is ignored, empty lines inside are allowed.
//   "sshsig: signature too large"             more than kMaxArmoredSize bytes
//   "sshsig: not an armored SSH signature"    no BEGIN or END line
//   "sshsig: bad armor line"                  a blank or tab inside
//   "sshsig: bad base64"
Result<Bytes> Unarmor(std::string_view armored);

// The fields of a blob, pointing into it.
struct Blob {
  std::span<const std::uint8_t> public_key;
  std::span<const std::uint8_t> ns;
  std::span<const std::uint8_t> reserved;
  std::span<const std::uint8_t> hash_algorithm;
  std::span<const std::uint8_t> signature;
};

//   "sshsig: not an SSH signature, or another version"
//   "sshsig: malformed signature"      a string runs past the end, or
//                                      bytes follow the signature
Result<Blob> ParseBlob(std::span<const std::uint8_t> blob);

}  // namespace kiv::sshsig
