// kiv sudo-run: runs one command of an open local sudo window, as root.
//
// The generated sudoers rules let a window's user run exactly
// "<kiv-bin> sudo-run <id> *" (a full-root window: any command) or
// "<kiv-bin> sudo-run <id> <k>" (a command window: approved command k)
// until the window's end. sudo-run checks the window once more against
// what kiv expire announced (announced-sudo.json) and the owner's
// signature, picks the command, collects the window's released secrets as
// environment variables, and replaces itself with the command inside a
// transient scope of the window's slice that ends with the window:
//
//   /usr/bin/systemd-run --scope --quiet --collect
//     --slice=kivsudo-<id>.slice --unit=kivsudo-<id>-<tag>
//     --property=RuntimeMaxSec=<seconds left> -- <command...>
//
// A command window runs in "/" with a fixed environment (the secrets and
// the caller's TERM added), no core files, no file-size limit and SIGQUIT
// ignored; a full-root window keeps the environment sudo gave. Every check
// runs before anything of the process changes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"
#include "kiv/core/config.h"

namespace kiv::sudo {

// Where a program name of a full-root window is looked up, in order; the
// PATH of a command window.
inline constexpr char kSearchPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The launcher of every command, on every host.
inline constexpr char kSystemdRun[] = "/usr/bin/systemd-run";

// What replaces the process.
struct Launch {
  std::vector<std::string> argv;  // kSystemdRun, its options, "--", the command
  // A command window: "/" as working directory, env as the whole
  // environment, the limits set and SIGQUIT ignored. Otherwise the
  // environment sudo gave, and nothing else changes.
  bool confined = false;
  // "NAME=value", each ending in a zero byte; wiped when it goes.
  std::vector<SecretBytes> env;
};

// What sudo-run reaches outside itself; tests replace members.
struct RunEnv {
  std::function<uid_t()> euid;
  // An environment variable of the caller (sudo's); nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<Time()> now;
  // The uid of an account by name (the serve account); nullopt when none.
  std::function<std::optional<uid_t>(const std::string& name)> accountUID;
  // The program-file check.
  std::function<Error(const std::string& path)> checkProgram;
  // Replaces the process (execLaunch); returns only with an error.
  std::function<Error(Launch&)> exec;

  static RunEnv Defaults();
};

// "kivsudo-" and 5 random bytes as lower-case base32: 8 characters.
std::string randomTag();

// The command a window runs for the arguments after the id. A full-root
// window: the arguments as given when the first is an absolute path, a
// program name replaced by the first regular file of that name with an
// execute bit in kSearchPath. A command window: exactly one argument, a
// plain decimal k from 1 to the number of commands; command k, whose
// commands are still valid and whose program passes checkProgram. Errors:
//   "give the command to run as root: kiv sudo-run <id> <command> [args...]"
//   "<name>: not found in <kSearchPath>"
//   "<%q first>: give an absolute path or a program name"
//   "this window allows only its approved commands, by number: kiv sudo-run <id> <1 to n>"
//   ValidCommands' and checkProgram's errors
Result<std::vector<std::string>> sudoArgv(const approval::SudoStatement& st, const std::vector<std::string>& args,
                                          const std::function<Error(const std::string&)>& checkProgram);

// The secrets released for window id to the caller, as environment
// entries "NAME=value" (each ending in a zero byte), in the order of names;
// none when names is empty. kivUID is the serve account's uid (nullopt:
// "no kiv user"). Files are opened below <run>/sudo-secrets without
// following links and must be the serve account's alone. Errors:
//   "no kiv user"
//   "<dir> is not kiv's own directory"
//   "the secrets for this window have not been released yet (approve them in the app)"
//   "the secrets for this window are not complete yet"
//   "the secrets for this window were released to someone else"
//   "secret <name>: <path> is not kiv's own secret file" / "<path> has expired" / open error
//   "secret <name> contains a NUL byte and cannot be an environment variable"
Result<std::vector<SecretBytes>> sudoSecrets(const core::config& c, std::string_view id, uid_t caller,
                                             const std::vector<std::string>& names, std::optional<uid_t> kivUID,
                                             Time now);

// Every check of sudo-run and the launch it comes to, without changing
// anything of the process. Errors as the command's (see sudoRun).
Result<Launch> prepareSudoRun(const core::config& c, const std::vector<std::string>& args, const RunEnv& env);

// Makes the process state a launch asks for and replaces the process;
// returns only with an error ("chdir /: ...", "setrlimit ...", "exec
// /usr/bin/systemd-run: ...").
Error execLaunch(Launch& l);

// kiv sudo-run <id> (<number> | <command> [args...]): prepareSudoRun, then
// env.exec. Errors, the first failure winning:
//   "kiv sudo-run runs as root through sudo: sudo /usr/local/bin/kiv sudo-run <id> (<number> | <command>)"
//   "usage: sudo /usr/local/bin/kiv sudo-run <id> (<number> | <command> [args...])"
//   "kiv sudo-run runs only through sudo, for a local sudo window"
//   loadAnnouncedSudo's errors
//   "no open sudo window with that ID for you"
//   the approvers' and VerifySudoGrant's errors
//   sudoArgv's and sudoSecrets' errors
//   "the window has ended"
//   execLaunch's errors
Error sudoRun(const core::config& c, const std::vector<std::string>& args, const RunEnv& env = RunEnv::Defaults());

}  // namespace kiv::sudo
