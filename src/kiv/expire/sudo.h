// The sudo pass of kiv expire: where a sudo window the gate recorded
// (sudo-grants.json) opens, and where open windows are examined again and
// closed.
//
// A window opens only after the pass has verified the owner's statement
// again, checked the policy and the full-root rule, proven that the user
// really asked for exactly this window (the agent's own request file,
// sudo-in/<id>.approved) and announced it. The pass keeps
// announced-sudo.json (the open windows, the ones stopped early, and the
// request ids already used), writes sudo-live (the ids of the open
// windows, for the secret sweeper) and the no-full-root marker (for the
// gate, which cannot read the bundle).
#pragma once

#include <string>
#include <vector>

#include "approval/approval.h"
#include "base/error.h"
#include "base/time.h"
#include "grant/grant.h"
#include "kiv/core/config.h"
#include "kiv/core/seams.h"
#include "kiv/core/sudo_windows.h"
#include "sudoers/sudoers.h"

namespace kiv::expire {

// The outcome of a sudo pass: the open windows (also when there is an
// error) and the problems met, joined with "; ".
struct SudoPass {
  std::vector<core::liveSudo> live;
  Error err;
};

// One sudo pass at now, offering the gate's sudo grants (none in the
// first pass). announceEnds: whether the ends of stopped windows are
// announced (the second pass only). Errors: "no sudo window is live:
// <approvers error>", "announced sudo unreadable (<error>): no sudo window
// is live and none is announced until it is fixed or removed", or the
// problems.
SudoPass announceSudoPass(const core::config& c, const core::Seams& seams,
                          const std::vector<grant::SudoGrant>& offered, bool announceEnds, Time now);

// Whether the host's rules, the policy and the user database still allow
// the window at now. First failure:
//   rootWindowsAllowed's error (ErrNoCgroupTree: a host whose windows
//     could not be ended)
//   fullRootAllowed's error (a full-root window)
//   "policy unreadable: <cause>" (Is core::ErrPolicyUnreadable())
//   the policy's refusal (AllowSudo)
//   "uid <uid> is not <user>"
Error sudoPolicyAt(const core::config& c, const approval::SudoStatement& st, Time now,
                   const grant::SudoGrant& g);

// Whether the approved request file (sudo-in/<id>.approved) is the user's
// own signed request for exactly this window. Errors:
//   "the user's request file: <error>"
//   "the request file belongs to <service account>"
//   "the user's request file is not the one approved"
//   the request's parse error
//   "the user's request did not ask for this"
//   "the user's request is not from just before the approval"
Error userAsked(const core::config& c, const approval::SudoStatement& st, const grant::SudoGrant& g, Time now);

// sudo-live: one request id and "\n" per open window, in order; written
// (mode 0644) only when its content changes.
Error writeSudoLive(const core::config& c, const std::vector<core::liveSudo>& live);

// no-full-root: written with the refusal's text (mode 0644) while the host
// refuses full root, unless a trusted marker is there already; removed
// when full root is allowed.
Error writeNoFullRoot(const core::config& c);

// The open windows at now as local rules, sorted by user and request id.
// A command window whose programs do not all pass checkProgram is left out
// ("expire: no sudo for <user>: <error>").
std::vector<sudoers::localRule> localRules(const std::vector<core::liveSudo>& live, Time now,
                                           const std::function<Error(const std::string&)>& checkProgram);

}  // namespace kiv::expire
