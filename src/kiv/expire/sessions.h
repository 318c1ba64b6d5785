// Ending agent sessions: every SSH login that comes from a pinned agent
// machine needs a live, verifiable grant for exactly that account and
// machine, or it is ended.
//
// Sessions are found from the connections on sshd's port and the sshd
// processes holding them (platform/ssh_conns.h); a process's account is
// read from the title sshd gives it ("sshd: agent-ci@notty"). On Linux a
// session is ended through its control group (systemd's session scope)
// where it has one, else through loginctl; otherwise every process of its
// agent account is ended, and as the last way sshd's process gets SIGTERM.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval.h"
#include "base/error.h"
#include "base/time.h"
#include "grant/grant.h"
#include "grant/pins.h"
#include "kiv/core/config.h"
#include "kiv/core/end_account.h"
#include "kiv/core/seams.h"
#include "net/client.h"
#include "platform/process_guard.h"
#include "platform/ssh_conns.h"

namespace kiv::expire {

// The account of an sshd session process from its title: trailing zero
// bytes removed, it must start with "sshd-session: " or "sshd: "; of the
// rest the text before the first blank, and of that the text before the
// first "@". Empty for any other title.
std::string sessionUser(std::string_view title);

// A login session's control group: the path and the session id.
struct sessionGroup {
  std::string path;     // "/user.slice/user-1001.slice/session-4.scope"
  std::string session;  // "4"
};

// Finds the line "0::/user.slice/user-<uid>.slice/session-<id>.scope" in
// the content of a process's cgroup file; a session of another uid ends the
// search with nothing found.
std::optional<sessionGroup> sessionCgroup(std::string_view content, long long uid);

// The account of a process, "" when it is unknown.
using UserOf = std::function<std::string(pid_t)>;

// The processes to end: of every connection whose peer is a pinned
// machine's IPv4 or IPv6 address, each process whose account is an agent
// account and that has no live grant for that account from that machine
// which verifies at now. Unpinned peers and other accounts are left alone.
std::vector<pid_t> gatedToEnd(const std::vector<platform::SSHConn>& conns, const UserOf& userOf,
                              const std::set<std::string>& agents, const std::vector<grant::Pin>& pins,
                              const approval::Approvers* approvers,
                              const std::vector<grant::Grant>& live, Time now);

// How sessions are found and ended; tests replace members.
struct SessionOps {
  std::function<Result<platform::SSHConns>(net::Deadline, int port)> listSSH = platform::ListSSH;
  // A process's argument vector (its title).
  std::function<Result<std::string>(pid_t)> processArgs = platform::ProcessArgs;
  // Where processes' cgroup files are read ("<procRoot>/<pid>/cgroup").
  std::string procRoot = "/proc";
  // The control groups, loginctl and the account look-ups.
  core::AccountEnder system;
  // Sends a signal; 0 or the errno.
  std::function<int(pid_t, int)> signal = [](pid_t pid, int sig) {
    return ::kill(pid, sig) == 0 ? 0 : errno;
  };

  // The account of a process from its title; "" when it cannot be read.
  std::string userOf(pid_t pid) const;
};

// Ends the session of sshd process pid of user, the first way that works,
// and says how; "" when none did:
//   "cgroup.kill <group path>"                   Linux, its session scope
//   "loginctl terminate-session <id>"            Linux, when that failed
//   "every process of <user>"                    an agent account, ended
//   "SIGTERM to sshd-session only; processes it detached may still run"
//   "already gone (ended with its session)"      SIGTERM found no process
std::string endSession(const SessionOps& ops, const std::function<Error(std::string_view)>& endAccount,
                       pid_t pid, const std::string& user);

// Ends the login sessions from agent machines that have no live approved
// grant, and logs each. Nothing to do without agent accounts. Errors: the
// pins' and the listing's; failures to end single sessions are logged
// ("expire: ERROR: could not end the session of <user> (pid <pid>)").
Error endGatedSessions(const core::config& c, const core::Seams& seams, const SessionOps& ops,
                       const std::vector<std::string>& accounts, const std::vector<grant::Grant>& live,
                       Time now);

}  // namespace kiv::expire
