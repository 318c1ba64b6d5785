/*
 * Stops every process of an account in up to three steps, each run whatever the step before it
 * did. On Linux it writes to the user slice's cgroup.kill and then waits on, or resets, the user
 * manager. It then signals everything as the account itself with kill -1, and finally sweeps what
 * remains with pkill. Every program runs through the run member, every account look-up goes
 * through lookup, and the cgroup path starts at cgroupRoot. Only the pkill step's outcome is
 * returned; earlier failures are only logged.
 */
#include "kiv/core/end_account.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "kiv/core/host_rules.h"
#include "platform/host_os.h"

namespace kiv::core {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every program here runs at most this long.
constexpr Duration kToolLimit = 10s;

// The error of a program that ran: its start error, or how it ended.
Error Outcome(const Result<ProcessResult>& r) {
  // A start failure passes through unchanged, and only a normal exit with code 0 is success. Any
  // other code or a signal becomes an error built from ProcessStatusText, e.g. exit 2 gives "exit
  // status 2".
  if (!r.ok()) return r.error();
  if (r->exited && r->exit_code == 0) return Error();
  return Error::New(ProcessStatusText(*r));
}

// False when the program could not start or was ended by a signal, so a signal death never matches
// an exit code.
bool ExitedWith(const Result<ProcessResult>& r, int code) {
  return r.ok() && r->exited && r->exit_code == code;
}

}  // namespace

Result<AccountIDs> lookupAccount(std::string_view name) {
  const std::string n(name);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r puts the record's strings into buf. A record that does not fit in these 16384 bytes
  // makes rc nonzero, and that is returned as a system error.
  int rc = ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found);
  // ENOENT and ESRCH count as a plain miss: found stays null, and the next line reports an unknown
  // user rather than a system error.
  if (rc != 0 && rc != ENOENT && rc != ESRCH) return Error::Sys("user: lookup", n, rc);
  if (found == nullptr) return Errorf("user: unknown user {}", n);
  // Only uid and gid are copied out, before buf goes out of scope.
  return AccountIDs{pw.pw_uid, pw.pw_gid};
}

// Every look-up failure folds into -1. endAccount skips the cgroup step for any value that is not
// positive, and that also excludes root's 0.
long long AccountEnder::uidOf(std::string_view account) const {
  Result<AccountIDs> a = lookup(account);
  if (!a.ok()) return -1;
  return static_cast<long long>(a->uid);
}

Error AccountEnder::killCgroup(const std::string& path) const {
  if (cgroupRoot.empty()) return ErrNoCgroupTree();
  // path must start with '/' because it is appended directly to cgroupRoot, e.g. /sys/fs/cgroup
  // plus /user.slice/user-1500.slice gives /sys/fs/cgroup/user.slice/user-1500.slice/cgroup.kill.
  const std::string file = cgroupRoot + path + "/cgroup.kill";
  // O_NOFOLLOW makes open fail with ELOOP when cgroup.kill itself is a symbolic link. Directories
  // above it are still followed.
  Fd fd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open", file, errno);
  if (Error e = WriteAll(fd.get(), "1", file)) return e;
  // The close result is checked, so a failed close also counts as a failed kill.
  if (fd.Close() != 0) return Error::Sys("close", file, errno);
  return Error();
}

void AccountEnder::resetUserManager(long long uid) const {
  const std::string unit = fmt::format("user@{}.service", uid);
  // One deadline covers the whole loop. Each query gets the time that remains, but at least 1ms,
  // so a query near the deadline still has a positive timeout.
  const auto deadline = Clock::now() + resetWait;
  for (;;) {
    Command show;
    show.path = platform::Host().systemctl;
    show.args = {"show", "-p", "ActiveState", "--value", unit};
    show.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    show.dir = "/";
    show.discard_stderr = true;
    show.timeout = std::max<Duration>(deadline - Clock::now(), 1ms);
    Result<ProcessResult> r = run(show);
    // A failed query (start error, nonzero exit or signal) ends the wait after one log line and
    // leaves the unit alone.
    if (Error e = Outcome(r)) {
      Logf("expire: could not read the state of {}: {}", unit, e);
      return;
    }
    // Trimming drops systemctl's trailing newline, so "inactive\n" compares as "inactive". An
    // empty answer stays "" and counts as down below.
    const std::string state(TrimSpace(r->output));
    if (state == "failed") {
      // The copy keeps show's path, environment, directory and stderr setting. The reset gets a
      // fresh kToolLimit rather than what is left of the wait.
      Command reset = show;
      reset.args = {"reset-failed", unit};
      reset.timeout = kToolLimit;
      if (Error e = Outcome(run(reset)))
        Logf("expire: could not reset the failed state of {}: {}", unit, e);
      return;
    }
    // Any state outside these five, such as inactive, empty or unknown, counts as down and ends
    // the loop without a log line.
    if (state != "active" && state != "reloading" && state != "activating" &&
        state != "refreshing" && state != "deactivating")
      return;
    // The loop stops before a sleep that would reach the deadline. With the 5s wait and 200ms poll
    // that is at most about 25 queries when each answers at once.
    if (Clock::now() + resetPoll >= deadline) {
      Logf("expire: {} is still not down; leaving its state as is", unit);
      return;
    }
    std::this_thread::sleep_for(resetPoll);
  }
}

Error AccountEnder::killAccount(std::string_view account) const {
  // The name check comes before the look-up, and uid or gid 0 is refused, so kill -1 never runs as
  // root, where it would signal every process on the host.
  if (!ValidAgentAccount(account)) return Errorf("killAccount: {} is not an agent account", account);
  Result<AccountIDs> a = lookup(account);
  if (!a.ok()) return a.error();
  if (a->uid == 0 || a->gid == 0)
    return Errorf("killAccount: {} has uid {}, gid {}", account, a->uid, a->gid);

  Command pgrep;
  pgrep.path = platform::Host().pgrep;
  // pgrep -u matches by effective uid and is only a probe: it decides whether the kill is needed
  // at all.
  pgrep.args = {"-u", std::to_string(a->uid)};
  pgrep.env = {"PATH=/bin:/usr/bin"};
  pgrep.dir = "/";
  pgrep.timeout = kToolLimit;
  Result<ProcessResult> found = run(pgrep);
  // pgrep exits 1 when nothing matches, so no kill runs and no line is logged.
  if (ExitedWith(found, 1)) return Error();  // no process of the account
  if (Error e = Outcome(found)) return Error::Wrap(fmt::format("pgrep -u {}", a->uid), e);

  Logf("expire: ending every process of {} (kill -1 as {})", account, account);
  Command kill;
  kill.path = platform::Host().kill;
  // Run as a non-root uid, kill -1 reaches every process that uid may signal, including this kill
  // process itself.
  kill.args = {"-KILL", "-1"};
  kill.env = {"PATH=/bin"};
  kill.dir = "/";
  // Running with the account's own uid and gid is what confines -1 to the account's processes.
  kill.uid = a->uid;
  kill.gid = a->gid;
  kill.timeout = kToolLimit;
  Result<ProcessResult> k = run(kill);
  if (!k.ok()) return Error::Wrap(fmt::format("kill -1 as {}", account), k.error());
  // A SIGKILL recorded together with timed_out is treated as a failure, not as the kill hitting
  // itself.
  const bool killedItself = !k->exited && k->signal == SIGKILL && !k->timed_out;
  if (killedItself || ExitedWith(k, 0) || ExitedWith(k, 1)) return Error();
  return Error::Wrap(fmt::format("kill -1 as {}", account), Error::New(ProcessStatusText(*k)));
}

Error AccountEnder::endAccount(std::string_view account) const {
  if (platform::HostOS() == platform::OS::kLinux) {
    const long long uid = uidOf(account);
    // An Error is true when it holds an error, so the negation selects a successful write. A
    // missing tree or slice just skips the log line and the reset.
    if (uid > 0 && !killCgroup(fmt::format("/user.slice/user-{}.slice", uid))) {
      Logf("expire: killed {}'s user slice", account);
      resetUserManager(uid);
    }
  }
  // Even rejections such as an unknown account are only logged; pkill below still runs with the
  // name.
  if (Error e = killAccount(account)) Logf("expire: {}", e);

  Command pkill;
  pkill.path = platform::Host().pkill;
  // The account is given by name, which pkill resolves itself, not through lookup.
  pkill.args = {"-KILL", "-u", std::string(account)};
  pkill.env = {"PATH=/bin:/usr/bin"};
  pkill.dir = "/";
  pkill.timeout = kToolLimit;
  Result<ProcessResult> r = run(pkill);
  // Exit 1 means no process matched: success with no log line, while exit 0 falls through to the
  // log.
  if (ExitedWith(r, 1)) return Error();  // nothing was left
  if (Error e = Outcome(r)) return Error::Wrap(fmt::format("pkill {}", account), e);
  Logf("expire: ended the remaining processes of {}", account);
  return Error();
}

// A default AccountEnder uses RunProcess, lookupAccount and the cgroup2 root from the mount table.
Error endAccount(std::string_view account) { return AccountEnder{}.endAccount(account); }

}  // namespace kiv::core
