// The root-owned-file check that every trusted file passes before it is
// read.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace kiv::policy {

// Checks, in this order, that path (not followed) can be examined, is a
// regular file, has an owner, is owned by uid, and is not writable by its
// group or by others. Read permission is not looked at. Errors:
//   "policy: stat: lstat <path>: <reason>"   (the lstat error stays the cause)
//   "policy: not a regular file"             (also for a symbolic link)
//   "policy: cannot determine owner"
//   "policy: not owned by root"              (whatever uid is)
//   "policy: writable by group or others"
Error CheckOwnedBy(const std::string& path, uid_t uid);

}  // namespace kiv::policy
