// The generated sudoers file and the rest of the sudoers configuration.
//
// Root exists on a host only through one generated file that sudo reads
// from its drop-in directory: an agent account with an SSH grant for root
// gets full root until the grant's end, one with a command grant gets that
// one command, and a local sudo window lets its user run `kiv sudo-run`
// for that window. Every rule has a hard end (NOTAFTER) and sends its
// session's input and output to a sudo log server that sudo must reach
// (!ignore_iolog_errors). This library makes the text of those rules, tells
// which agent accounts lost rules between two versions of the file, and
// scans the other sudoers files for lines that could undercut the rules.
//
// Only text is made and read here: installing the file (with visudo's
// check) and acting on what changed belong to kiv expire.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kiv::sudoers {

// The first two lines of the generated file.
inline constexpr std::string_view kHeader =
    "# Written by kiv expire for approved root windows; replaced on every\n"
    "# change, removed when none is open. Do not edit.\n";

// The patterns of the rules, each compiled once (the program's pattern
// table checks them at start).
const RE2& logServerPattern();   // ^[a-z0-9]([a-z0-9.-]{0,251}[a-z0-9])?:[0-9]{1,5}$
const RE2& pathPattern();        // ^/[A-Za-z0-9._/-]{1,200}$: a path written into rules
const RE2& agentLinePattern();   // (?m)^(agent-[a-z0-9-]{1,30}) ALL=
const RE2& windowRulePattern();  // an agent rule with its run-as part, end and the rest
const RE2& conflictPattern();    // content of other files that touches kiv's rules
const RE2& numericUserPattern();  // ^#[0-9]: a user given by number
const RE2& includePattern();     // ^[@#]include

// A rule's end time: the UTC time as 14 digits and "Z"
// (20260102150405Z for 2 January 2026 15:04:05 UTC).
std::string ruleTime(Time t);

// The defaults line of an account: its sessions go to the log server
// (server, "host:port", over TLS, checked against the CA bundle ca when it
// is not empty), input and output both, and sudo refuses to run what it
// cannot record:
//   Defaults:<account> log_servers="<server>(tls)", log_server_verify[,
//   log_server_cabundle="<ca>"], log_input, log_output, !ignore_iolog_errors
// On macOS hosts the plain form "Defaults:<account> log_servers=<server>,
// log_input, log_output, !ignore_iolog_errors".
std::string sudoersDefaults(std::string_view account, std::string_view server, std::string_view ca);

// Where sudo sends the sessions of the rules, when the host's OS does not
// decide it alone: the log server as "host:port", either over TLS that
// sudo speaks itself (checked against the CA bundle ca when it is not
// empty), or plain, to the plain log server of a macOS host or to the
// host's sudo relay on loopback, which carries the session over TLS to the
// site's log server (ca is not used then). The plain form's defaults line
// is the macOS one.
struct LogTarget {
  std::string server;
  std::string ca;
  bool plain = false;
};

// The target as the host's OS alone decides it: plain on macOS hosts.
LogTarget hostLogTarget(std::string_view server, std::string_view ca);

std::string sudoersDefaults(std::string_view account, const LogTarget& target);

// The command part of a rule for an argument list that passes ValidCommand
// (its error otherwise): a program alone allows no arguments ("<program>
// \"\""); otherwise the program and each argument with every ",", ":", "="
// and "\" escaped by a backslash, joined with blanks.
Result<std::string> sudoersCommand(const std::vector<std::string>& argv);

// " TIMEOUT=<minutes>m" on macOS hosts (end - start in whole minutes,
// rounded up, at least 1); empty elsewhere.
std::string commandTimeout(Time start, Time end);

// One command an agent account may run as root, from start until end.
struct cmdRule {
  std::vector<std::string> argv;
  Time start;
  Time end;

  bool operator==(const cmdRule&) const = default;
};

// Agent account -> the latest end of its root windows.
using RootWindows = std::map<std::string, Time>;
// Agent account -> its command rules, in the order they were formed.
using CommandWindows = std::map<std::string, std::vector<cmdRule>>;

// The header and the rules of the agent accounts, in byte order of their
// names: each one's defaults line, its full-root line, then one line per
// command rule. Errors, the first failure winning:
//   "no valid -sudo-log-server (host:port): root is not granted without a log server"
//   "invalid -sudo-log-ca path"
//   "invalid account <%q>"                       (not an agent account)
//   sudoersCommand's errors
// The form with a server and a CA takes the target as the host's OS
// decides it (hostLogTarget).
Result<std::string> sudoersFor(const RootWindows& root, const CommandWindows& commands,
                               std::string_view server, std::string_view ca);
Result<std::string> sudoersFor(const RootWindows& root, const CommandWindows& commands,
                               const LogTarget& target);

// One open local sudo window as a rule: its user may run `kiv sudo-run`
// with the window's id, and "*" (full root) or each command number 1..n.
struct localRule {
  std::string user;
  std::string id;
  bool root = false;
  std::size_t n = 0;  // the number of approved commands
  Time end;

  bool operator==(const localRule&) const = default;
};

// The lines of the local windows, in the order given (each user's
// defaults line the first time it appears). No rules: empty, without a
// check. The forms with a server and a CA take the target as the host's OS
// decides it (hostLogTarget). Errors, the first failure winning: those of the log server and
// the CA as in sudoersFor,
//   "invalid -kiv-bin path"
//   "invalid local sudo window <%q user> <%q id>"
//   "invalid local sudo window <%q id>: <n> commands"   (not 1 to 8)
Result<std::string> localSudoers(const std::vector<localRule>& rules, std::string_view server,
                                 std::string_view ca, std::string_view kivBin);
Result<std::string> localSudoers(const std::vector<localRule>& rules, const LogTarget& target,
                                 std::string_view kivBin);

// The agent accounts whose rules the new content no longer has, in the
// order found in the old content, each once. A rule is its account, run-as
// part and command (its end is not: an extension changes nothing); an
// account is also reported when none of its lines is left at all.
std::vector<std::string> rulesClosed(std::string_view oldContent, std::string_view newContent);

// True when the include line names the directory: it ends with a blank and
// dir, or it has exactly two fields of which the second is an absolute path
// that resolves (following links) to the same place as dir.
bool sameDir(std::string_view line, const std::string& dir);

// The line scan of sudoersConflicts over one file's content.
class ConflictScan {
 public:
  // dir: the drop-in directory of the generated file; users: the local
  // sudo users, each matched as a whole word.
  ConflictScan(std::string dir, const std::vector<std::string>& users);
  ~ConflictScan();

  // Appends "<path>:<line number>: <trimmed line>" for every line of
  // content that could undercut kiv's rules: one that names an agent
  // account, the agents group or a local sudo user, changes recording
  // (log servers, I/O logs, NOLOG_), gives everyone everything, names a
  // user or group by number, or includes anything but the directory
  // itself. Comments and empty lines are skipped.
  void scan(const std::string& path, std::string_view content, std::vector<std::string>& findings) const;

 private:
  std::string dir_;
  std::unique_ptr<RE2> users_;
};

// The findings of the sudoers configuration outside the generated file:
// mainPath first, then every file of dir in name order whose name has no
// "." and does not end in "~", except generated itself. Each file is read
// without following a link, at most 1 MiB; a missing one is skipped, an
// unreadable one is the finding "<path>: unreadable (<error>)".
std::vector<std::string> sudoersConflicts(const std::string& mainPath, const std::string& dir,
                                          const std::string& generated,
                                          const std::vector<std::string>& users);

}  // namespace kiv::sudoers
