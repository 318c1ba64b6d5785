// The approvers file as installation writes it: the approval keys of a
// host part are pinned here (policy installation), and kiv approve-key pins
// them by hand. The daemons read it with core::loadApprovers.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "approval/approval.h"
#include "base/error.h"
#include "kiv/core/config.h"

namespace kiv::install {

// Creates the approvers file for this host with no keys when there is
// none, and drops the older passkey list from one that still has it
// (logged); any other file for this host is left alone. Errors:
//   "must run as root"            the effective uid is not c.ownerUID
//   "%s: %w"                      the file cannot be loaded (path, error)
//   "%s is for host %q, this host is %q"
Error writeApprovers(const core::config& c);

// Writes rec as the approvers file: two-space indentation, no trailing
// newline, mode 0644, owned by c.ownerUID (group 0 when that is 0, else
// the group is left as created), replaced by rename.
Error saveApprovers(const core::config& c, const approval::Approvers& rec);

// Replaces the approval keys with keys (canonical text forms, distinct),
// reporting on out for each key "approval key added: <key>" or
// "approval key kept : <key>", and "approval key gone:  <key>" for each
// key dropped. Errors: "at most 4 approval keys", and those of
// writeApprovers and loadApprovers.
Error setApproveKeys(std::ostream& out, const core::config& c, const std::vector<std::string>& keys);

}  // namespace kiv::install
