// kiv authorized-keys <user> <fingerprint>: sshd's authorized-keys command.
//
// It runs without flags, with the fixed configuration directory
// /usr/local/etc/kiv and expire's announcements /var/db/kiv-expire/
// announced.json, and never fails loudly: every failure goes to standard
// error with the prefix "kiv authorized-keys: " and the status is 0, with
// no key printed. Before anything is read the process makes itself
// non-dumpable (no output at all if that fails) and checks that the agents
// are confined (on FreeBSD).
#pragma once

#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kiv::admin {

// The record of the boot-time service that loads the agents' confinement
// rules (FreeBSD): the boot time's seconds.
inline constexpr char kConfinedRecord[] = "/var/run/kiv-confined";

// Whether agent confinement is in force. Off FreeBSD it always is. On
// FreeBSD (host-OS value) the record must pass the root-owned-file check
// for uid 0 ("agent confinement: %w"), hold the kernel's boot time
// ("agent confinement was loaded in an earlier boot"), and
// security.mac.bsdextended.enabled must be 1 ("mac_bsdextended is not
// enabled"). Read errors of the record and the boot time come as they are.
Error agentsConfined();
Error agentsConfinedAt(const std::string& record);

// The checks before the command body, then grant::Run with the pins and
// approvers of the configuration directory etc and the grants at
// grantsPath: the three files pass the root-owned-file check for ownerUID
// in that order; with exactly two arguments the first must be an agent
// account ("kiv authorized-keys: not an agent account"). Returns 0.
int authorizedKeys(std::ostream& out, std::ostream& err, const std::vector<std::string>& args,
                   const std::string& etc, const std::string& grantsPath, uid_t ownerUID, Time now);

// The subcommand: non-dumpable, confinement, then authorizedKeys with the
// fixed paths, owner uid 0 and the current time. Returns 0.
int authorizedKeysCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kiv::admin
