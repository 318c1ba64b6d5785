// Approval keys: the owner's Ed25519 public keys whose signatures, made in
// the approval app, turn a request into a grant.
//
// A signature covers the tag of its kind of statement, one zero byte and
// the statement (tag || 0x00 || message), so a signature over one kind can
// never pass as another. The tags: "kiv-ssh-batch v1", "kiv-ssh-end v1",
// "kiv-ssh-extend v1", "kiv-decline v1", "kiv-sudo v1", "kiv-health v1".
//
// The text form of a key is one authorized-keys line without line end:
//   ssh-ed25519 <base64 of the SSH wire encoding> kiv-approve
//
// Pure functions: no files, no global state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace kiv::approvekey {

// A raw Ed25519 public key.
using RawKey = std::array<std::uint8_t, 32>;

// The comment of the text form.
inline constexpr std::string_view kComment = "kiv-approve";

// Checks signature over tag || 0x00 || message with pure Ed25519. Errors:
//   "approvekey: bad key or tag"  key not 32 bytes, tag empty or with a NUL
//   "approvekey: bad signature"
Error Verify(std::span<const std::uint8_t> key, std::string_view tag,
             std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);
Error Verify(std::span<const std::uint8_t> key, std::string_view tag, std::string_view message,
             std::span<const std::uint8_t> signature);

// The approval app's side: the 64-byte Ed25519 signature over tag || 0x00
// || message with a 64-byte private key (seed, then public key). Errors:
//   "approvekey: bad key or tag"  key not 64 bytes, tag empty or with a NUL
//   and the signer's (a key whose halves do not match).
Result<Bytes> Sign(std::span<const std::uint8_t> private_key, std::string_view tag,
                   std::span<const std::uint8_t> message);

// The text form of key: "ssh-ed25519 AAAA... kiv-approve".
std::string AuthorizedKey(const RawKey& key);

// The key of an authorized-keys text (options and a comment are allowed and
// ignored; the first key line counts). Errors:
//   "approval key: %w"                      the line does not parse
//   "approval key: not an ssh-ed25519 key"
Result<RawKey> ParseAuthorizedKey(std::string_view text);

}  // namespace kiv::approvekey
