// The behaviour a test replaces: every function value that reaches outside
// the process (the clock, the push relay, accounts, sudo, the tools kiv
// runs, file owners). A daemon takes a Seams and calls through it; tests
// take Defaults() and swap what they need.
//
// Where the real behaviour is not written yet, the default returns the
// error "<seam>: not built yet", so nothing silently succeeds.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "kiv/core/config.h"
#include "kiv/core/key_files.h"
#include "kiv/core/push_relay.h"
#include "net/client.h"
#include "req/request.h"

namespace kiv::core {

// The announcements expire makes through the push relay (push_relay.h),
// each ending by the deadline its pass gives.
struct Announcer {
  std::function<Error(const config&, const AnnouncedGrant&, net::Deadline)> grant;
  std::function<Error(const config&, Time end, const AnnouncedGrant&, net::Deadline)> ended;
  std::function<Error(const config&, const AnnouncedGrant&, net::Deadline)> extended;
  std::function<Error(const config&, std::string_view prefix, Time until, const AnnouncedSudo&,
                      net::Deadline)>
      sudo;
};

struct Seams {
  // The current time. Default: Now.
  req::Clock clock;
  // Announcing grants and sudo windows. Default: posting to the relay.
  Announcer announce;
  // Ends every process of an agent account. Default: endAccount
  // (end_account.h).
  std::function<Error(std::string_view account)> endAccount;
  // Stops the slice of a closed sudo window (its unit name). Default:
  // stopSlice (sudo_slices.h).
  std::function<Error(std::string_view unit)> closeSudoSlice;
  // The window-closing function: ends what is left of the sudo windows
  // that are not among the open ones (their request ids). Default:
  // SudoSlices::close over the control-group v2 tree the mount table names
  // (sudo_slices.h).
  std::function<Error(const std::set<std::string>& open)> closeSudoWindows;
  // Runs an account tool by name (accountTool) with the arguments: a
  // 30-second limit, working directory "/", the environment only
  // "PATH=/usr/sbin:/usr/bin:/sbin:/bin" and "LC_ALL=C". The combined
  // output goes to *output when given; the error is the start error or the
  // exit ("exit status 1"). Another name: "<name> is not a tool kiv runs".
  std::function<Error(std::string_view tool, const std::vector<std::string>& args,
                      std::string* output)>
      runTool;
  // What the host's sudo tells of itself: "sudo -V" (the fixed path of
  // the host's OS, 10-second limit, environment "PATH=/usr/sbin:/usr/bin:
  // /sbin:/bin" and "LC_ALL=C"), its output on success. Default: running it.
  std::function<Result<std::string>()> sudoVersion;
  // Checks a program file that sudo rules name. Default: checkProgramFile
  // (sudo_checks.h).
  std::function<Error(const std::string& path)> checkProgram;
  // Validates a sudoers file. Default: validateSudoers, visudo -cqf
  // (sudo_checks.h).
  std::function<Error(const std::string& path)> validateSudoers;
  // The uid of a file's owner, without following a final link (lstat);
  // nullopt when lstat fails (no such file).
  std::function<std::optional<uid_t>(const std::string& path)> probeOwner;
  // The authorized-keys files of the host's accounts. Default:
  // authorizedKeyFiles (key_files.h).
  std::function<std::vector<keyFile>()> scanKeyFiles;

  // The production values.
  static Seams Defaults();
};

// "<what>: not built yet": the error of a seam whose real behaviour is
// still to come.
Error NotBuilt(std::string_view what);

}  // namespace kiv::core
