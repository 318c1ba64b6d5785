// The split credential bundle: every credential is encrypted under a key
// derived from two 32-byte halves, the host's (kept here, in split.json)
// and the owner's (kept by the approval app and released per request).
// Neither half alone opens a credential.
//
// Credential encryption: the context bytes are "kiv-split v1", then the
// host name and the credential name, each with its length as a 4-byte
// big-endian number before it, then the credential version as a 4-byte
// big-endian number. The key is HKDF-SHA256 of a || half (the host's half
// first) with an empty salt and the context as info, 32 bytes; the cipher
// is ChaCha20-Poly1305 with that key, the copy's nonce and the context as
// associated data. So a copy opens only for the host, name and version it
// was made for.
//
// Pure functions: no files, no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"

namespace kiv::split {

inline constexpr std::size_t kMaxBundleSize = 1 << 20;
inline constexpr std::size_t kHalfSize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kMinCiphertext = 16;
inline constexpr std::size_t kMaxCiphertext = 65536 + 16;  // a value of at most 64 KiB
inline constexpr std::size_t kMaxCopies = 4;

// The values of released credentials, by name. Every value is wiped when
// the map goes away.
using Plaintexts = std::map<std::string, SecretBytes>;

// One encrypted copy of a credential.
struct Credential {
  std::uint32_t version = 0;
  SecretBytes a;  // the host's half
  Bytes nonce;
  Bytes ct;  // the ciphertext with its 16-byte tag

  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("version", &Credential::version),
        Field("a", &Credential::a),
        Field("nonce", &Credential::nonce),
        Field("ct", &Credential::ct),
    };
  }
};

// One credential and version: the unit in which releases are asked for and
// matched.
struct CredRef {
  std::string name;
  std::uint32_t version = 0;

  bool operator==(const CredRef&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("name", &CredRef::name),
        Field("version", &CredRef::version),
    };
  }
};

// One released half.
struct Half {
  std::string name;
  std::uint32_t version = 0;
  SecretBytes half;

  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("name", &Half::name),
        Field("version", &Half::version),
        Field("half", &Half::half),
    };
  }
};

// A parsed bundle (a version 1 file is taken as version 2 with one copy
// per credential).
struct Bundle {
  std::int64_t V = 0;
  std::string Host;
  Time LastModified;
  std::map<std::string, std::vector<Credential>> Credentials;
  std::vector<std::string> Hidden;  // only for sudo command windows

  // A credential of that name exists.
  bool Has(std::string_view name) const;
  // The name is marked hidden.
  bool IsHidden(std::string_view name) const;

  // For each name in order, the name and the version of its first copy.
  // Error: "no split credential named <name>".
  Result<std::vector<CredRef>> Refs(const std::vector<std::string>& names) const;

  // The values of the referenced credentials, opened with the released
  // halves (see the file comment). In order:
  //   MatchHalves' error as it is;
  //   "credential <name> changed since the request" (missing, or its first
  //     copy is of another version than the reference);
  //   "credential <name>: <error of the last copy's Open>" when no copy
  //     opens with the released half.
  // On an error nothing decrypted is kept (every value is wiped).
  Result<Plaintexts> Decrypt(std::string_view host, const std::vector<CredRef>& refs,
                             const std::vector<Half>& halves) const;
};

// Parses and checks split.json for host. Errors, the first that applies:
//   "split bundle too large"                    more than 1 MiB
//   "split bundle is malformed"                 not an object with a numeric
//                                               "v", or not the version's
//                                               layout exactly
//   "split bundle version <v> is not supported"
//   "split bundle is for host <q bundle's>, not <q host>"
//   "split bundle has no lastmodified"
//   "split bundle: hidden name <q> is not a credential, or repeated"
//   "split bundle: bad credential name <q>"
//   "split bundle: credential <name> has <n> copies"   (not 1 to 4)
//   "split bundle: credential <name> is malformed"     (a missing copy,
//       a half that is not 32 bytes, a nonce that is not 12, a ciphertext
//       outside 16..65552 bytes, or a version other than the first copy's)
Result<Bundle> ParseBundle(std::string_view data, std::string_view host);

// The released halves, by name, when they correspond one to one to refs:
// as many halves as references, each naming a reference with its version,
// no name twice. Error: "release does not match the request". The map
// points into halves.
Result<std::map<std::string, const Half*>> MatchHalves(const std::vector<CredRef>& refs,
                                                       const std::vector<Half>& halves);

// Decrypts one copy with a released half. Errors, in order:
//   "malformed credential"                  no copy, or a nonce not 12 bytes
//   "credential is version <v>, want <version>"
//   "halves are <len a> and <len half> bytes, want 32"
//   "host and name are required"
//   "decrypt failed"
// The derived key and the key material are wiped as soon as the cipher is
// set up.
Result<SecretBytes> Open(std::span<const std::uint8_t> half, std::string_view host,
                         std::string_view name, std::uint32_t version,
                         const Credential* credential);

// The context bytes of a credential (see the file comment).
Bytes Context(std::string_view host, std::string_view name, std::uint32_t version);

// Encrypts plaintext as one copy of a credential under the two halves with
// a fresh nonce: what the approval app does when it makes a bundle. Errors
// as for Open's set-up, and "encrypt failed".
Result<Credential> Seal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> half,
                        std::string_view host, std::string_view name, std::uint32_t version,
                        std::span<const std::uint8_t> plaintext);

// Seal with the nonce given (12 bytes, else "encrypt failed"): for a
// caller that draws its own randomness, and for tests of fixed bytes.
Result<Credential> SealWithNonce(std::span<const std::uint8_t> a, std::span<const std::uint8_t> half,
                                 std::string_view host, std::string_view name,
                                 std::uint32_t version, std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> plaintext);

}  // namespace kiv::split
