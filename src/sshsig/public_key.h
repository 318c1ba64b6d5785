// SSH public keys: the wire encoding (RFC 4253, 5656, 8709 and OpenSSH's
// security-key and certificate formats), authorized-keys lines and SHA-256
// fingerprints.
//
// Only Ed25519 keys are ever used to check a signature here; the other key
// types are read well enough to name them and to compare them by their
// wire encoding (their structure is checked, their numbers and points are
// not).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace kiv::sshsig {

inline constexpr std::string_view kEd25519Type = "ssh-ed25519";

class PublicKey {
 public:
  // No key: type() is empty.
  PublicKey() = default;

  bool empty() const { return wire_.empty(); }
  // The key type named inside the wire encoding: "ssh-ed25519",
  // "ecdsa-sha2-nistp256", "ssh-ed25519-cert-v01@openssh.com", ...
  const std::string& type() const { return type_; }
  // The whole wire encoding (the "publickey" string of SSH).
  const Bytes& wire() const { return wire_; }
  // The raw 32-byte key of an "ssh-ed25519" key; empty for every other type.
  std::span<const std::uint8_t> ed25519() const;

  // Keys are equal when their wire encodings are.
  friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.wire_ == b.wire_; }

 private:
  friend Result<PublicKey> ParsePublicKey(std::span<const std::uint8_t> wire);
  std::string type_;
  Bytes wire_;
};

// The "ssh-ed25519" key of a raw 32-byte Ed25519 public key.
// Error: "ssh: ed25519 public key must be 32 bytes".
Result<PublicKey> NewEd25519PublicKey(std::span<const std::uint8_t> raw);

// Parses a key from its wire encoding; nothing may follow the key's fields.
// Errors: "ssh: unknown key type %q", "ssh: malformed %s key".
Result<PublicKey> ParsePublicKey(std::span<const std::uint8_t> wire);

// "<type> <standard padded base64 of the wire encoding>", the key part of an
// authorized-keys line, without comment or line end.
std::string AuthorizedKeyText(const PublicKey& key);

// "SHA256:" followed by the unpadded standard base64 of SHA-256 over the
// key's wire encoding, as ssh-keygen -l prints it.
std::string Fingerprint(const PublicKey& key);

// One key line of authorized-keys syntax:
//   [options] <type> <base64 key> [comment]
struct AuthorizedKeyLine {
  PublicKey key;
  // The options, split at the commas outside double quotes, as written
  // (from="10.0.0.1,::1" stays one option with its quotes).
  std::vector<std::string> options;
  // The comment, trimmed; may contain blanks.
  std::string comment;
  // The text after the key line's line feed (empty when it was the last).
  std::string rest;
};

// Parses the first key line of text in authorized-keys syntax. Empty lines
// and lines that start with "#" (after trimming white space) are skipped;
// the first other line is the key line, and must hold a key. The key type
// written in the line must equal the one inside the key. Errors:
//   "ssh: no key found"                        no key line, or no key in it
//   "ssh: unterminated quote in key options"
//   "ssh: key is not valid base64"
//   "ssh: key type %s does not match the key's own type %s"
//   and those of ParsePublicKey.
Result<AuthorizedKeyLine> ParseAuthorizedKey(std::string_view text);

}  // namespace kiv::sshsig
