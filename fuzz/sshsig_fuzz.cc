// SSH signatures and keys from outside: armored SSHSIG texts (unarmor, blob
// parse, full verification against a fixed key) and authorized-keys lines.
// No input may crash them; whatever they accept must be consistent: an
// accepted signature's blob names the expected key, and every parsed key
// comes back unchanged through its authorized-keys text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/ed25519.h"
#include "sshsig/public_key.h"
#include "sshsig/sshsig.h"

namespace {

// The key of the seed corpus's signatures: the seed 01 02 ... 20, signing
// kMessage under kNamespace.
constexpr std::string_view kNamespace = "kiv-ssh";
constexpr std::string_view kMessage = "kiv fuzz message\n";

const kiv::sshsig::PublicKey& FixedKey() {
  static const kiv::sshsig::PublicKey key = [] {
    kiv::Bytes seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    kiv::Result<kiv::Bytes> raw = kiv::crypto::Ed25519PublicKey(seed);
    if (!raw.ok()) std::abort();
    return *kiv::sshsig::NewEd25519PublicKey(*raw);
  }();
  return key;
}

void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

// A parsed key must print and parse back as itself.
void CheckRoundTrip(const kiv::sshsig::PublicKey& key, std::string_view input) {
  auto again = kiv::sshsig::ParseAuthorizedKey(kiv::sshsig::AuthorizedKeyText(key));
  if (!again.ok() || !(again->key == key)) Fail("key does not round-trip", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  kiv::Result<kiv::Bytes> blob = kiv::sshsig::Unarmor(text);
  bool names_fixed_key = false;
  if (blob.ok()) {
    kiv::Result<kiv::sshsig::Blob> parsed = kiv::sshsig::ParseBlob(*blob);
    if (parsed.ok()) {
      kiv::Result<kiv::sshsig::PublicKey> key = kiv::sshsig::ParsePublicKey(parsed->public_key);
      if (key.ok()) {
        CheckRoundTrip(*key, text);
        names_fixed_key = *key == FixedKey();
      }
    }
  }

  kiv::Error err = kiv::sshsig::Verify(FixedKey(), kNamespace, kMessage, text);
  if (!err && !names_fixed_key) Fail("verified a signature that does not name the key", text);
  if (err && err.message().rfind("sshsig: ", 0) != 0) Fail("error without prefix", text);

  auto line = kiv::sshsig::ParseAuthorizedKey(text);
  if (line.ok()) CheckRoundTrip(line->key, text);
  return 0;
}
