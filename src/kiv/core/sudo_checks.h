// The checks of what sudo rules name: a program that rules let run as
// root must be root's alone, and a sudoers file must pass visudo before it
// is installed. Both are the production values of seams (checkProgram,
// validateSudoers).
#pragma once

#include <string>

#include "base/error.h"

namespace kiv::core {

// The program-file check. From path up to "/", each component (not
// followed) must be owned by uid 0, not writable by group or others, and
// not a symbolic link; then path must be a regular file. Errors, the first
// failure winning:
//   "<component>: <lstat's error>"
//   "<component> is not root's alone (owner, group or others may change it, or it is a link)"
//   "<path> is not a program file"
Error checkProgramFile(const std::string& path);

// visudo -cqf path (the host's visudo), at most 10 seconds. Error:
//   "visudo: <how it ended>: <its output, trimmed>"
Error validateSudoers(const std::string& path);

}  // namespace kiv::core
