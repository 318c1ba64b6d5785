#include "approvekey/approvekey.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/ed25519.h"
#include "sshsig/public_key.h"

namespace kiv::approvekey {

Error Verify(std::span<const std::uint8_t> key, std::string_view tag,
             std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  if (key.size() != crypto::kEd25519PublicKeySize || tag.empty() ||
      tag.find('\0') != std::string_view::npos)
    return Error::New("approvekey: bad key or tag");
  Bytes signed_bytes;
  signed_bytes.reserve(tag.size() + 1 + message.size());
  signed_bytes.insert(signed_bytes.end(), tag.begin(), tag.end());
  signed_bytes.push_back(0);
  signed_bytes.insert(signed_bytes.end(), message.begin(), message.end());
  if (!crypto::Ed25519Verify(key, signed_bytes, signature))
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
  return std::string(TrimSpace(sshsig::AuthorizedKeyText(*pub))) + " " + std::string(kComment);
}

Result<RawKey> ParseAuthorizedKey(std::string_view text) {
  Result<sshsig::AuthorizedKeyLine> line = sshsig::ParseAuthorizedKey(text);
  if (!line.ok()) return Error::Wrap("approval key", line.error());
  std::span<const std::uint8_t> raw = line->key.ed25519();
  if (line->key.type() != sshsig::kEd25519Type || raw.size() != 32)
    return Error::New("approval key: not an ssh-ed25519 key");
  RawKey out;
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

}  // namespace kiv::approvekey
