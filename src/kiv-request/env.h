// What kiv-request takes from the system, as values a test can replace:
// its standard streams, the environment, who runs it, the host's name, the
// clocks, where the site file lives, and the two ways it runs sudo.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace kiv::kivrequest {

// The host's sudo, run by fixed path.
inline constexpr char kSudo[] = "/usr/bin/sudo";
// Where kiv expire puts the sudo rules of the open windows on Linux.
inline constexpr char kSudoersDir[] = "/etc/sudoers.d";
// The host's site file; a per-user one stands in when it is absent.
inline constexpr char kSystemSiteFile[] = "/usr/local/etc/kiv/site";

struct Env {
  // Standard output (only the answer goes there) and standard error (every
  // message). Each call writes one piece whole.
  std::function<void(std::string_view)> Out;
  std::function<void(std::string_view)> Err;
  // Standard error is a terminal that understands "\r" and erase-line: the
  // wait then shows a countdown line that it replaces in place.
  bool ErrIsTerminal = false;
  // Reads standard input up to n bytes (a template given as "-").
  std::function<Result<std::string>(std::size_t n)> ReadInput;
  // An environment variable; nullopt when not set.
  std::function<std::optional<std::string>(const char* name)> Getenv;

  // The effective uid (the owner of the files the client writes) and the
  // account name of a uid; nullopt when there is none.
  uid_t UID = 0;
  std::function<std::optional<std::string>(uid_t)> UserName;
  // The host name up to its first ".", lower-cased; empty when unknown.
  std::function<std::string()> ShortHost;

  // Wall time (time stamps of requests), a monotonic reading (deadlines)
  // and a pause between checks.
  std::function<Time()> Now;
  std::function<Duration()> Monotonic;
  std::function<void(Duration)> Sleep;
  // Watches files and directories for a wait (base/changes.h): the pause
  // it gives waits at most d and ends early (true) when one of the files,
  // or any entry of one of the directories, is made, replaced, written or
  // removed. Made before the wait first looks, so a change in between is
  // not lost. Empty, or where the system cannot watch: every pause is
  // Sleep.
  std::function<std::function<bool(Duration)>(const std::vector<std::string>& files,
                                               const std::vector<std::string>& dirs)>
      Watch;

  // The host's site file.
  std::string SiteFile = kSystemSiteFile;
  // The directory whose change means sudo may allow a window now: the wait
  // for sudo looks again at once (where it can be watched).
  std::string SudoersDir = kSudoersDir;

  // Whether the user interrupted the wait (SIGINT, Ctrl-C) since the
  // program started; the second interrupt ends the process as usual.
  std::function<bool()> Interrupted;

  // Whether sudo allows the command line without a password ("sudo -n -l
  // <line>" exits 0).
  std::function<bool(const std::vector<std::string>& line)> SudoCheck;
  // Runs "sudo -n <line>" with standard input, output and error passed
  // through; the command's exit status, -1 when it died of a signal, or
  // the error that it could not be started.
  std::function<Result<int>(const std::vector<std::string>& line)> SudoRun;
};

// The system's watch (base/changes.h: inotify on Linux), as Env::Watch
// gives it.
std::function<bool(Duration)> WatchChanges(const std::vector<std::string>& files,
                                           const std::vector<std::string>& dirs);

// The real process: file descriptors 1 and 2, isatty(2) with a TERM other
// than "dumb", the system clocks, the account database, kSudo.
Env DefaultEnv();

}  // namespace kiv::kivrequest
