/*
 * Decides which SSH logins from pinned agent machines lack a live, verifying grant and ends them.
 * endGatedSessions loads pins and approvers, lists sshd's connections within kLimit, and passes
 * them to gatedToEnd. gatedToEnd names each process's account through SessionOps::userOf, which
 * reads the process title and parses it with sessionUser. Each selected process then goes to
 * endSession, which tries, in order, the cgroup scope, loginctl, ending the whole account, and
 * finally SIGTERM.
 */
#include "kiv/expire/sessions.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

#include "base/fd.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "kiv/core/loaders.h"
#include "platform/host_os.h"

namespace kiv::expire {

namespace {

using namespace std::chrono_literals;

// Listing the connections and every program run here end within this.
constexpr Duration kLimit = 10s;

const RE2& SessionScope() {
  // Built once and never freed, so it stays usable during static destruction; it matches only the
  // cgroup v2 line "0::".
  static const RE2* re =
      new RE2(R"(^0::(/user\.slice/user-([0-9]+)\.slice/session-([0-9A-Za-z]+)\.scope)$)");
  return *re;
}

}  // namespace

std::string sessionUser(std::string_view title) {
  while (!title.empty() && title.back() == '\0') title.remove_suffix(1);
  std::string_view rest;
  for (std::string_view prefix : {"sshd-session: ", "sshd: "})
    if (title.substr(0, prefix.size()) == prefix) {
      rest = title.substr(prefix.size());
      break;
    }
  // A title that matches neither prefix, or has nothing after it, yields "".
  if (rest.empty()) return "";
  rest = rest.substr(0, rest.find(' '));
  rest = rest.substr(0, rest.find('@'));
  return std::string(rest);
}

std::optional<sessionGroup> sessionCgroup(std::string_view content, long long uid) {
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    line = TrimSpace(line);
    std::string path, uidText, session;
    if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), SessionScope(), &path, &uidText, &session)) {
      // More than 18 digits could overflow std::stoll, so such a uid is refused before conversion.
      // A scope of another uid stops the search rather than moving on to a later line.
      if (uidText.size() > 18 || std::stoll(uidText) != uid) return std::nullopt;
      return sessionGroup{path, session};
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

std::vector<pid_t> gatedToEnd(const std::vector<platform::SSHConn>& conns, const UserOf& userOf,
                              const std::set<std::string>& agents, const std::vector<grant::Pin>& pins,
                              const approval::Approvers* approvers,
                              const std::vector<grant::Grant>& live, Time now) {
  // Both addresses of a pin map to its machine, so a connection over either IPv4 or IPv6 finds
  // that machine.
  std::map<netaddr::Addr, std::string> machines;
  for (const grant::Pin& p : pins) {
    machines[p.IPv4] = p.Machine;
    machines[p.IPv6] = p.Machine;
  }
  std::vector<pid_t> out;
  for (const platform::SSHConn& conn : conns) {
    auto m = machines.find(conn.peer);
    if (m == machines.end()) continue;
    for (pid_t pid : conn.pids) {
      const std::string user = userOf(pid);
      if (!agents.count(user)) continue;
      // A grant counts only for the same account and machine, with an expiry after now, and when
      // VerifyGrant returns no error.
      const bool granted = std::any_of(live.begin(), live.end(), [&](const grant::Grant& g) {
        return g.principal == user && g.machine == m->second && g.expiry.After(now) &&
               !grant::VerifyGrant(approvers, now, g);
      });
      if (!granted) out.push_back(pid);
    }
  }
  return out;
}

std::string SessionOps::userOf(pid_t pid) const {
  Result<std::string> args = processArgs(pid);
  if (!args.ok()) return "";
  std::string title = std::move(*args);
  // Argument boundaries become blanks, so "sshd: agent-ci@notty\0" reads as one title; sessionUser
  // then stops at the first blank.
  std::replace(title.begin(), title.end(), '\0', ' ');
  return sessionUser(title);
}

std::string endSession(const SessionOps& ops, const std::function<Error(std::string_view)>& endAccount,
                       pid_t pid, const std::string& user) {
  if (platform::HostOS() == platform::OS::kLinux) {
    const std::string file = fmt::format("{}/{}/cgroup", ops.procRoot, pid);
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    Result<std::string> content = fd.valid() ? ReadUpTo(fd.get(), 64 * 1024, file)
                                             : Result<std::string>(Error::Sys("open", file, errno));
    std::optional<sessionGroup> group;
    // The uid of the named user is passed, so a scope belonging to another account is never
    // killed.
    if (content.ok()) group = sessionCgroup(*content, ops.system.uidOf(user));
    if (group) {
      // A falsy Error means killCgroup succeeded; only on failure does the code try loginctl on
      // the same session id.
      if (!ops.system.killCgroup(group->path)) return "cgroup.kill " + group->path;
      Command cmd;
      cmd.path = platform::Host().loginctl;
      cmd.args = {"terminate-session", group->session};
      cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
      cmd.dir = "/";
      cmd.timeout = kLimit;
      Result<ProcessResult> r = ops.system.run(cmd);
      if (r.ok() && r->exited && r->exit_code == 0) return "loginctl terminate-session " + group->session;
    }
  }
  // Ending the whole account is done only for names that ValidAgentAccount accepts, and counts
  // only when endAccount returns no error.
  if (ValidAgentAccount(user) && !endAccount(user)) return "every process of " + user;
  const int err = ops.signal(pid, SIGTERM);
  if (err == 0) return "SIGTERM to sshd-session only; processes it detached may still run";
  // ESRCH means the process had already exited, which is reported as success rather than "".
  if (err == ESRCH) return "already gone (ended with its session)";
  return "";
}

Error endGatedSessions(const core::config& c, const core::Seams& seams, const SessionOps& ops,
                       const std::vector<std::string>& accounts, const std::vector<grant::Grant>& live,
                       Time now) {
  if (accounts.empty()) return Error();
  Result<std::vector<grant::Pin>> pins = core::loadPins(c);
  if (!pins.ok()) return pins.error();
  Result<approval::Approvers> approvers = core::loadApprovers(c);
  // When approvers fail to load, the code continues with a null pointer instead of returning the
  // error.
  const approval::Approvers* ap = approvers.ok() ? &*approvers : nullptr;

  Result<platform::SSHConns> listed = ops.listSSH(std::chrono::steady_clock::now() + kLimit, c.sshPort);
  if (!listed.ok()) return listed.error();

  int blind = 0;
  // Each unlisted peer is counted at most once, even if it matches several pins.
  for (const netaddr::Addr& peer : listed->noProcess)
    for (const grant::Pin& p : *pins)
      if (peer == p.IPv4 || peer == p.IPv6) {
        ++blind;
        break;
      }
  if (blind > 0)
    Logf("expire: ERROR: {} SSH connections from agent machines without process information; cannot end "
         "their sessions",
         blind);

  const std::set<std::string> agents(accounts.begin(), accounts.end());
  auto userOf = [&ops](pid_t pid) { return ops.userOf(pid); };
  for (pid_t pid : gatedToEnd(listed->conns, userOf, agents, *pins, ap, live, now)) {
    // The account is read again here, for endSession and the log, rather than taken from
    // gatedToEnd.
    const std::string user = ops.userOf(pid);
    const std::string how = endSession(ops, seams.endAccount, pid, user);
    if (how.empty())
      Logf("expire: ERROR: could not end the session of {} (pid {})", user, pid);
    else
      Logf("expire: ended the login session of {} from an agent machine (pid {}, no live approved grant; {})",
           user, pid, how);
  }
  return Error();
}

}  // namespace kiv::expire
