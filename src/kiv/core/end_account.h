// Ending every process of an agent account: the end-account function value
// (Seams::endAccount) that kiv expire uses for accounts without a live
// grant and for a login session that cannot be ended by itself, and that
// the sudo rules use when an account's rules disappear.
//
// The steps, each going on when one before fails:
//   1. Linux: when the account's user slice exists, "1" is written to its
//      cgroup.kill ("expire: killed <account>'s user slice") and the user
//      manager user@<uid>.service is reset when it has failed;
//   2. killAccount: kill -1 as the account itself (an error is logged as
//      "expire: <error>");
//   3. "/bin/pkill" "-KILL" "-u" <account> for what is left ("expire: ended
//      the remaining processes of <account>"; nothing matched: no line).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/process.h"
#include "platform/cgroups.h"

namespace kiv::core {

// An account as the user database has it.
struct AccountIDs {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account from the user database; "user: unknown user <name>".
Result<AccountIDs> lookupAccount(std::string_view name);

// How ending an account reaches the system; tests replace the members.
struct AccountEnder {
  // Runs a program by fixed path and waits for it.
  std::function<Result<ProcessResult>(const Command&)> run = RunProcess;
  // Looks an account up.
  std::function<Result<AccountIDs>(std::string_view)> lookup = lookupAccount;
  // The root of the control-group v2 tree: where the mount table has it
  // (platform::Cgroup2Mount); "" when there is none.
  std::string cgroupRoot = platform::Cgroup2Mount();
  // The user-manager reset asks for the unit's state until it is down, at
  // most this long, this often.
  Duration resetWait = std::chrono::seconds(5);
  Duration resetPoll = std::chrono::milliseconds(200);

  // The three steps above. The error is pkill's ("pkill <account>:
  // <error>"); the earlier steps only log theirs.
  Error endAccount(std::string_view account) const;

  // Ends every process of an agent account as the account itself. Errors,
  // the first failure winning:
  //   "killAccount: <name> is not an agent account"
  //   the look-up's error
  //   "killAccount: <name> has uid <uid>, gid <gid>"   (0 in either)
  //   "pgrep -u <uid>: <error>"                        (exit 1, none: success)
  //   "kill -1 as <name>: <error>"
  // Before the kill it logs "expire: ending every process of <name> (kill
  // -1 as <name>)". "/bin/kill" "-KILL" "-1" runs with the account's uid and
  // gid and no supplementary groups, in "/", with the environment
  // "PATH=/bin" only; it kills itself with the rest on some systems, so
  // death by SIGKILL counts as success, and so do exit 0 (every process
  // signalled) and exit 1 (none left to signal).
  Error killAccount(std::string_view account) const;

  // Writes "1" to cgroup.kill of the control group path (below
  // cgroupRoot), not following a symbolic link; the first error, or
  // ErrNoCgroupTree() (host_rules.h) without a tree.
  Error killCgroup(const std::string& path) const;

  // The account's uid; -1 when it is not found.
  long long uidOf(std::string_view account) const;

  // Linux: asks "/usr/bin/systemctl" "show" "-p" "ActiveState" "--value"
  // "user@<uid>.service" until the unit is down, within resetWait. A failed
  // unit is reset ("reset-failed"); a unit still going down at the end is
  // left as it is. Each outcome but a clean one is logged:
  //   "expire: could not read the state of <unit>: <error>"
  //   "expire: could not reset the failed state of <unit>: <error>"
  //   "expire: <unit> is still not down; leaving its state as is"
  void resetUserManager(long long uid) const;
};

// AccountEnder{}.endAccount: the production end-account function.
Error endAccount(std::string_view account);

}  // namespace kiv::core
