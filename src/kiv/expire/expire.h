// kiv expire: one pass, as root, that makes approved grants effective on
// this host and takes access away again: it withdraws what has ended, ends
// the processes and SSH sessions that have no live grant behind them,
// warns about standing keys that bypass approvals, and only then announces
// what is new.
//
// The pass runs its phases in order under an exclusive lock (.lock in the
// expire state directory; a second pass that finds it held logs "expire:
// another run is active; skipping this one" and succeeds):
//
//   withdrawal   the first grant pass (re-examine, nothing new offered)
//                the first sudo pass (the same for sudo windows; no end
//                  is announced yet, and its error is only logged)
//                ending the processes of agent accounts without a live grant
//                ending gated SSH sessions without a live approved grant
//                root brought in line (the generated sudoers file)
//                warnings about pinned keys in authorized-keys files
//                warnings about other sudoers files and privileged groups
//   closing      the second grant pass, offering the gate's grants
//                the second sudo pass, offering the gate's sudo grants
//                root brought in line again
//
// Withdrawal always runs before anything new is announced. Each phase is a
// function of the pass's state, in one of the two ordered lists.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "grant/grant.h"
#include "platform/host_os.h"
#include "kiv/core/config.h"
#include "kiv/core/seams.h"
#include "kiv/core/sudo_windows.h"
#include "kiv/expire/sessions.h"

namespace kiv::expire {

// What a pass reaches outside itself; tests replace members.
struct Env {
  core::Seams seams = core::Seams::Defaults();
  SessionOps sessions;
  std::string passwd = "/etc/passwd";
  // Routes the pass's outgoing connections (relayThroughAnnouncer with the
  // -kiv-bin path).
  std::function<void(const core::config&)> routeOutgoing;
  // The main sudoers file whose lines (and those of the generated file's
  // directory) are scanned for conflicts.
  std::string sudoersMain = platform::Host().sudoersMain;
  // The groups of a local sudo user (id -Gn).
  core::GroupLookup groups = core::groupNames;

  static Env Defaults();
};

// The names in a passwd file that are agent accounts, in file order: for
// every line with a ":", the text before the first one. The read error as
// it is.
Result<std::vector<std::string>> agentAccounts(const std::string& passwdPath);

// The agent accounts that are not the principal of any live grant whose
// expiry is after now, in the order of accounts.
std::vector<std::string> expiredPrincipals(const std::vector<std::string>& accounts,
                                           const std::vector<grant::Grant>& live, Time now);

// Logs "expire: WARNING <machine>'s pinned key is in <path>: it bypasses
// kiv's approvals; remove it" for every pinned key (standard base64 of its
// wire form) found in an authorized-keys file. Without pins: nothing.
void warnStandingKeys(const core::config& c, const std::vector<core::keyFile>& files);

// The state of one pass, handed from phase to phase.
struct Pass {
  Pass(const core::config& config, const Env& environment) : c(config), env(environment) {}

  const core::config& c;
  const Env& env;
  std::vector<std::string> accounts;
  std::vector<grant::Grant> gateGrants;  // grants.json as the gate wrote it
  Error gateErr;                         // grants.json could not be read
  std::vector<grant::Grant> live;        // the live announced SSH grants
  Error grantErr;                        // the first grant pass's
  std::vector<core::liveSudo> windows;   // the open sudo windows
  Error kept;                            // the first error of ending processes and sessions
  Error result;

  Time now() const { return env.seams.clock(); }
  // Keeps err when no error of the withdrawal is kept yet.
  void keep(const Error& err) {
    if (err && !kept) kept = err;
  }
  // Makes err the result when there is none yet.
  void settle(const Error& err) {
    if (err && !result) result = err;
  }
};

using Phase = std::function<void(Pass&)>;

// The phases, in their order.
const std::vector<Phase>& withdrawalPhases();
const std::vector<Phase>& closingPhases();

// One pass. Errors: "kiv expire must run as root (kiv-expire.service)"
// (before anything else), "lock: <error>", the passwd file's, and the
// result of the phases: the first error of ending processes and sessions,
// else grants.json's, else the first grant pass's, else the closing
// phases' first.
Error expire(const core::config& c, const Env& env);

// kiv expire.
Error Run(core::config& c);

}  // namespace kiv::expire
