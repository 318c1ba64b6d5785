// Making a host's split bundle: each secret value encrypted under a key
// derived from a fresh host half (kept in the bundle) and a fresh owner
// half (kept in the console), the bundle signed with the admin key under
// "kiv-split" as the host's admin_signers file checks it. The values
// themselves are kept nowhere.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"
#include "kiv-owner/console.h"

namespace kiv::owner {

// The namespace of the admin key's signatures over split bundles.
inline constexpr std::string_view kSplitNamespace = "kiv-split";

// One secret value to put in the bundle.
struct SecretValue {
  std::string name;
  SecretBytes value;
};

struct MadeBundle {
  std::string json;  // split.json
  std::string sig;   // split.json.sig: the armored SSH signature
  Halves halves;     // the owner's halves, to keep
};

using RandomFunc = std::function<Result<SecretBytes>(std::size_t n)>;

// The bundle of values for host, made at now. A credential's version is
// one more than the one in previous (the halves of the last bundle made
// for the host), else 1, so a release for an older bundle never matches
// this one. Random bytes, in this order per credential (by name): the host
// half (32), the owner half (32), the nonce (12). Errors:
//   "<host> is not a host name"
//   "no secret values given"
//   "<name> is not a usable secret name (letters, digits and _, not
//    starting with a digit, at most 128)"
//   "<name> is given twice"
//   "<name> is empty" / "<name> is larger than 64 KiB"
//   "hidden name <name> is not among the values"
// and those of the random source and the signer.
Result<MadeBundle> MakeBundle(std::string_view host, const std::vector<SecretValue>& values,
                              const std::vector<std::string>& hidden, const Halves* previous, Time now,
                              std::span<const std::uint8_t> adminKey, const RandomFunc& random);

// The line of the host's admin_signers file (an OpenSSH allowed-signers
// line) for the admin key's public half, limited to the namespaces of
// admin signatures:
//   admin namespaces="kiv-split,kiv-policy" ssh-ed25519 AAAA...
Result<std::string> AdminSignerLine(std::span<const std::uint8_t> adminKey);

// Secret values from standard input's text: one NAME=value a line (the
// value runs to the end of the line), empty lines and lines starting with
// "#" passed over. Errors: "line <n>: want NAME=value".
Result<std::vector<SecretValue>> ParseValueLines(std::string_view text);

}  // namespace kiv::owner
