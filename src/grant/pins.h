// Pinned machine keys and the authorized-keys command.
//
// The agent machines and their keys are pinned in the host's pinned_keys
// file, one machine a line:
//
//   # machine  ipv4         ipv6              key type     key
//   builder    100.64.0.7   fd7a:115c::7      ssh-ed25519  AAAAC3Nza...  (more fields ignored)
//
// sshd runs `kiv authorized-keys <user> <fingerprint>` for each login to an
// agent account; it prints at most one line, for the latest announced and
// verified grant of that account and key, limited to the machine's two
// addresses and to the grant's end:
//
//   from="100.64.0.7,fd7a:115c::7",expiry-time="202601021504Z",restrict,pty ssh-ed25519 AAAA... builder
//
// Printing nothing is the safe answer: sshd reads it as "no key".
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/time.h"
#include "grant/grant.h"
#include "sshsig/public_key.h"

namespace kiv::grant {

inline constexpr std::size_t kMaxPinsSize = 65536;

// One pinned agent machine.
struct Pin {
  std::string Machine;
  netaddr::Addr IPv4;
  netaddr::Addr IPv6;
  sshsig::PublicKey Key;    // an ssh-ed25519 key
  std::string Fingerprint;  // "SHA256:..." of Key

  bool operator==(const Pin&) const = default;
};

// Parses the text of a pinned_keys file (at most 64 KiB). Empty lines and
// lines starting with "#" are skipped but counted. The first error ends the
// parse:
//   "pinned_keys: file too large"
//   "pinned_keys: line %d: want machine, ipv4, ipv6, keytype, key"
//   "pinned_keys: line %d: bad machine name" / "bad ipv4 address" /
//     "bad ipv6 address" / "key type not allowed" / "bad key"
//   "pinned_keys: line %d: duplicate machine" / "duplicate key"
Result<std::vector<Pin>> ParsePins(std::string_view data);

// Opens the file ("pinned_keys: open <path>: <reason>"), reads one byte past
// the limit ("pinned_keys: read: <error>") and parses it. The file's owner is
// not checked here.
Result<std::vector<Pin>> LoadPins(const std::string& path);

// The authorized-keys line for pin, ending at end (UTC, cut to the minute).
std::string AuthorizedKeyLine(const Pin& pin, Time end);

// Writes to out the line for the latest valid grant of user with the key
// of fingerprint, or nothing. Nothing at all when user is not an agent
// account or approvers is null. The grants are checked from the one that
// ends last down, and the first that verifies with a pin answers; the
// grants that end before it are not checked. A grant that fails
// VerifyGrant is reported on err ("kiv authorized-keys: grant for %s from
// %s refused: %v") and skipped; a valid grant whose machine and key are
// not pinned changes nothing.
void AuthorizedKeys(std::ostream& out, std::ostream& err, std::string_view user,
                    std::string_view fingerprint, const std::vector<Pin>& pins,
                    const std::vector<Grant>& grants, const approval::Approvers* approvers,
                    Time now);

// The command body: exactly two arguments (user, fingerprint), then the
// pins, the grants and the approvers file are loaded, and the output of
// AuthorizedKeys is written to out in one piece. Every failure goes to err
// with the prefix "kiv authorized-keys: "; the result is always 0.
int Run(std::ostream& out, std::ostream& err, const std::vector<std::string>& args,
        const std::string& pinsPath, const std::string& grantsPath,
        const std::string& approversPath, Time now);

}  // namespace kiv::grant
