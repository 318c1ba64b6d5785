/*
 * Signs and checks approval statements with pure Ed25519 over tag || 0x00 || message, and converts
 * raw 32-byte keys to and from one authorized-keys line. Sign and both Verify overloads reject a
 * wrong-sized key or an unusable tag first, then pass Tagged's bytes to the crypto layer.
 */
#include "approvekey/approvekey.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/ed25519.h"
#include "sshsig/public_key.h"

namespace kiv::approvekey {

namespace {

// Tagged puts one zero byte after the tag, so a NUL inside the tag would blur where the tag ends
// and the message begins; an empty tag would leave no kind at all.
bool UsableTag(std::string_view tag) { return !tag.empty() && tag.find('\0') == std::string_view::npos; }

// tag || 0x00 || message: what a signature covers.
Bytes Tagged(std::string_view tag, std::span<const std::uint8_t> message) {
  Bytes signed_bytes;
  signed_bytes.reserve(tag.size() + 1 + message.size());
  signed_bytes.insert(signed_bytes.end(), tag.begin(), tag.end());
  signed_bytes.push_back(0);
  signed_bytes.insert(signed_bytes.end(), message.begin(), message.end());
  return signed_bytes;
}

}  // namespace

Result<Bytes> Sign(std::span<const std::uint8_t> private_key, std::string_view tag,
                   std::span<const std::uint8_t> message) {
  // Only the 64-byte form (seed, then public key) passes; a key of that size whose halves disagree
  // is refused by Ed25519Sign instead.
  if (private_key.size() != crypto::kEd25519PrivateKeySize || !UsableTag(tag))
    return Error::New("approvekey: bad key or tag");
  return crypto::Ed25519Sign(private_key, Tagged(tag, message));
}

Error Verify(std::span<const std::uint8_t> key, std::string_view tag,
             std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  if (key.size() != crypto::kEd25519PublicKeySize || !UsableTag(tag))
    return Error::New("approvekey: bad key or tag");
  if (!crypto::Ed25519Verify(key, Tagged(tag, message), signature))
    return Error::New("approvekey: bad signature");
  return {};
}

Error Verify(std::span<const std::uint8_t> key, std::string_view tag, std::string_view message,
             std::span<const std::uint8_t> signature) {
  return Verify(key, tag, AsBytes(message), signature);
}

std::string AuthorizedKey(const RawKey& key) {
  // A 32-byte key always makes an ssh-ed25519 key.
  Result<sshsig::PublicKey> pub = sshsig::NewEd25519PublicKey(key);
  // Trimming drops surrounding white space, such as a line end, before the fixed comment is
  // appended, so the result is one line.
  return std::string(TrimSpace(sshsig::AuthorizedKeyText(*pub))) + " " + std::string(kComment);
}

Result<RawKey> ParseAuthorizedKey(std::string_view text) {
  Result<sshsig::AuthorizedKeyLine> line = sshsig::ParseAuthorizedKey(text);
  if (!line.ok()) return Error::Wrap("approval key", line.error());
  std::span<const std::uint8_t> raw = line->key.ed25519();
  // Both the type and exactly 32 bytes are required, so the copy below fills RawKey exactly.
  if (line->key.type() != sshsig::kEd25519Type || raw.size() != 32)
    return Error::New("approval key: not an ssh-ed25519 key");
  RawKey out;
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

}  // namespace kiv::approvekey
