// Root access on this host, brought in line with the live grants and
// windows: kiv expire rewrites the generated sudoers file (the -sudoers
// flag) from the live SSH grants with root or a command and from the open
// local sudo windows, removes it when nothing is open, and ends what the
// windows that closed leave behind: the sessions of agent accounts whose
// rules disappeared, and the slices of local windows without rules.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "grant/grant.h"
#include "kiv/core/config.h"
#include "kiv/core/seams.h"
#include "kiv/core/sudo_windows.h"
#include "sudoers/sudoers.h"

namespace kiv::expire {

// Agent account -> the latest expiry of its live root grants (after now).
sudoers::RootWindows rootWindows(const std::vector<grant::Grant>& grants, Time now);

// Agent account -> one rule per distinct command of its live command
// grants (after now); a second grant for the same command widens the rule.
// A command that fails ValidCommand or whose program fails checkProgram is
// left out ("expire: no sudo for <account>: <error>").
sudoers::CommandWindows commandWindows(const std::vector<grant::Grant>& grants, Time now,
                                       const std::function<Error(const std::string&)>& checkProgram);

// Installs content at path through the one atomic writer: a temporary file
// ".<base>.<random>" in the same directory, mode 0440, checked with
// validate (visudo) before it is renamed over path. Errors:
//   "sudoers: <error>", "sudoers: chmod: <error>", "sudoers: write: <error>",
//   "sudoers: sync: <error>", "sudoers: close: <error>", validate's error,
//   "sudoers: rename: <error>"
// The temporary file never survives.
Error writeSudoers(const std::string& path, const std::string& content,
                   const std::function<Error(const std::string&)>& validate);

// The whole update at now: the generated file from the live SSH grants and
// the open sudo windows (written when it changes, removed when it would be
// empty or visudo refuses it), then the sessions of agent accounts whose
// rules disappeared (seams.endAccount) and the slices of local windows
// without rules (seams.closeSudoWindows). The errors of its steps are
// joined, one per line; later steps run all the same.
Error syncRootWith(const core::config& c, const core::Seams& seams, const std::vector<grant::Grant>& grants,
                   const std::vector<core::liveSudo>& windows, Time now);

}  // namespace kiv::expire
