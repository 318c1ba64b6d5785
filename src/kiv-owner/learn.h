// Learning a host's keys from what its key commands print:
//
//   kiv release-key    ssh-ed25519 AAAA... kiv-release@<host>   then its SHA256 fingerprint
//   kiv gate-key       ssh-ed25519 AAAA... kiv-gate@<host>      then its SHA256 fingerprint
//   kiv announce-key   ssh-ed25519 AAAA... kiv-announce@<host>  then its SHA256 fingerprint
//
// The three outputs may come together, in any order; lines of kiv tls-key
// (the pin changes with the key; the host's signed TLS statement names the
// current one), empty lines and lines starting with "#" are passed over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kiv-owner/console.h"

namespace kiv::owner {

// The keys found, as "ssh-ed25519 <base64>" (no comment); empty when not
// given.
struct LearnedKeys {
  std::string releaseKey;
  std::string gateKey;
  std::string announceKey;
};

// Reads the key lines for host. Errors, each a sentence naming the line:
//   "line <n>: <what> is not an ssh-ed25519 key line"
//   "line <n>: the key is for <other host>, not <host>"
//   "line <n>: a key of kiv-<x>@..., which no kiv key command prints"
//   "line <n>: the fingerprint does not match the key above it"
//   "line <n>: <which> key given twice"
//   "no key of <host> in the input (give the output of kiv release-key, kiv gate-key and kiv announce-key)"
Result<LearnedKeys> ParseKeyLines(std::string_view text, std::string_view host);

// The record with the learned keys put in; lines for the changes, e.g.
// "alpha: release key learned", "alpha: gate key CHANGED (was SHA256:...)".
HostRecord Merge(HostRecord rec, const LearnedKeys& keys, std::vector<std::string>* changes);

}  // namespace kiv::owner
