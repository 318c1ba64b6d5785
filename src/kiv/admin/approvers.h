// kiv approve-key, which pins the owner's approval keys on this host by
// hand. The daemons read the approvers file with core::loadApprovers.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "approval/approval.h"
#include "base/error.h"
#include "kiv/core/config.h"
#include "kiv/install/approvers.h"

namespace kiv::admin {

// The approvers file's writers live with the installation, which pins a
// host part's approval keys; the commands here use them as they are.
using install::saveApprovers;
using install::setApproveKeys;
using install::writeApprovers;

// kiv approve-key: the approval keys, one authorized-keys line each, read
// from in (at most 16 KiB; blank lines and lines starting with "#"
// skipped), pinned with setApproveKeys reporting on out. Errors:
//   "must run as root"
//   "approval key: ..."        a line that is not an Ed25519 key; nothing
//                              is written
//   "give the key lines on stdin, one per passkey (# comments allowed)"
Error approveKeyCmd(std::istream& in, std::ostream& out, const core::config& c);

}  // namespace kiv::admin
