// kiv sudoers-check: what in the host's sudoers configuration could
// undercut kiv's generated rules.
#pragma once

#include <ostream>
#include <string>

#include "kiv/core/config.h"
#include "kiv/core/sudo_windows.h"
#include "platform/host_os.h"

namespace kiv::admin {

// Prints every finding of the other sudoers files (mainPath, then the
// generated file's directory) for the agent accounts and the policy's
// local sudo users, then every privileged group of those users, one per
// line. The exit code: 1 when anything was printed, else 0.
int sudoersCheck(std::ostream& out, const core::config& c,
                 const std::string& mainPath = platform::Host().sudoersMain,
                 const core::GroupLookup& groups = core::groupNames);

}  // namespace kiv::admin
