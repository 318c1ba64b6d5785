// Releases from outside (the approval app's answer on the app port):
// the first byte chooses what the rest is.
//   0: a Release as JSON, decoded strictly and opened with a fixed one-time
//      key for a fixed request id;
//   1: a plaintext, sealed properly to that key and id, then opened, so the
//      halves' JSON behind the cipher is reached too.
// No input may crash them; what opens holds only 32-byte halves with names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/x25519.h"
#include "split/release.h"

namespace {

constexpr std::string_view kID = "abcdefghijklmnopqrstuvwxyz";

void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

// The request's one-time key: bytes 1..32.
const kiv::SecretBytes& PrivateKey() {
  static const kiv::SecretBytes key = [] {
    kiv::SecretBytes k(32);
    for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(i + 1);
    return k;
  }();
  return key;
}

// Seals plaintext to the fixed key as the app would, with a fixed
// ephemeral key (bytes 33..64) and nonce.
kiv::split::Release Seal(std::string_view plaintext) {
  kiv::Bytes eph(32);
  for (std::size_t i = 0; i < 32; ++i) eph[i] = static_cast<std::uint8_t>(i + 33);
  kiv::Result<kiv::Bytes> ephPub = kiv::crypto::X25519PublicKey(eph);
  kiv::Result<kiv::Bytes> recipient = kiv::crypto::X25519PublicKey(PrivateKey().span());
  if (!ephPub.ok() || !recipient.ok()) std::abort();
  kiv::Result<kiv::SecretBytes> shared = kiv::crypto::X25519(eph, *recipient);
  if (!shared.ok()) std::abort();
  kiv::Bytes salt = *ephPub;
  salt.insert(salt.end(), recipient->begin(), recipient->end());
  kiv::Result<kiv::SecretBytes> key =
      kiv::crypto::HkdfSha256(shared->span(), salt, kiv::AsBytes(kiv::split::kReleaseLabel), 32);
  if (!key.ok()) std::abort();
  kiv::Result<kiv::crypto::ChaCha20Poly1305> c = kiv::crypto::ChaCha20Poly1305::New(key->span());
  if (!c.ok()) std::abort();
  kiv::split::Release r;
  r.v = 1;
  r.ephemeral = *ephPub;
  r.nonce = kiv::Bytes(12, 7);
  std::string aad = std::string(kiv::split::kReleaseLabel) + std::string(kID);
  kiv::Result<kiv::Bytes> ct = c->Seal(r.nonce, kiv::AsBytes(plaintext), kiv::AsBytes(aad));
  if (!ct.ok()) std::abort();
  r.ct = std::move(*ct);
  return r;
}

void Check(const kiv::split::Release& r, std::string_view input) {
  kiv::Result<std::vector<kiv::split::Half>> halves =
      kiv::split::OpenRelease(PrivateKey().span(), kID, r);
  if (!halves.ok()) return;
  for (const kiv::split::Half& h : *halves)
    if (h.half.size() != 32 || h.name.empty()) Fail("opened a malformed half", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    kiv::Result<kiv::split::Release> r = kiv::json::Decode<kiv::split::Release>(text);
    if (r.ok()) Check(*r, text);
  } else if (data[0] == 1) {
    Check(Seal(text), text);
  }
  return 0;
}
