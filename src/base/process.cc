#include "base/process.h"

#include "base/fd.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

// How often the child is looked at when the system cannot signal its end
// through a descriptor.
constexpr int kReapPollMs = 20;
// At most this many reads of output left in the pipe once reading stops.
constexpr int kFinalReads = 64;


// A close-on-exec pipe whose two ends are both above 2, so that moving them
// onto 0, 1 and 2 in the child never overwrites one with the other.
Error MakePipe(Fd& r, Fd& w) {
  int p[2];
#if defined(__APPLE__)
  if (::pipe(p) != 0) return Error::Sys("pipe", "", errno);
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::Sys("pipe", "", errno);
#endif
  r = Fd(p[0]);
  w = Fd(p[1]);
  for (Fd* f : {&r, &w}) {
    if (f->get() > 2) continue;
    int moved = ::fcntl(f->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Error::Sys("fcntl", "", errno);
    *f = Fd(moved);
  }
  return {};
}

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The steps of the child; a failing step is reported to the parent with its
// errno.
enum Stage : int { kDup = 1, kSetgroups, kSetgid, kSetuid, kChdir, kExec };

struct ChildFailure {
  int stage;
  int err;
};

// Everything the child uses, made before fork: the child allocates nothing.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: unchanged
  bool set_ids = false;
  uid_t uid = 0;
  gid_t gid = 0;
  int stdin_fd = -1;  // moved onto 0 when >= 0
  int out_fd = -1;    // moved onto 1 and 2 when >= 0
  int err_fd = -1;    // moved onto 2 instead when >= 0
  int stdout_fd = -1;  // moved onto 1 alone when >= 0
  int fd3 = -1;        // moved onto 3 when >= 0 (above 3, or 3 itself)
  bool close_others = false;  // descriptors above 3 are closed (but the report's)
  int report_fd = -1;
  struct sigaction dfl;
  sigset_t empty_mask;
};

// Closes every descriptor from first up, but keep. Async-signal-safe.
void CloseFrom(int first, int keep) {
#if defined(__linux__) && defined(SYS_close_range)
  if (keep > first) ::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0u);
  if (::syscall(SYS_close_range, static_cast<unsigned>(std::max(first, keep + 1)), ~0u, 0u) == 0) return;
#endif
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = first; fd < (max > 0 ? max : 1024); ++fd)
    if (fd != keep) ::close(fd);
}

[[noreturn]] void ChildFail(const ChildPlan& p, int stage) {
  ChildFailure f{stage, errno};
  ssize_t n;
  do {
    n = ::write(p.report_fd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void Child(const ChildPlan& p) {
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &p.dfl, nullptr);
  ::sigprocmask(SIG_SETMASK, &p.empty_mask, nullptr);

  if (p.stdin_fd >= 0 && ::dup2(p.stdin_fd, 0) < 0) ChildFail(p, kDup);
  if (p.out_fd >= 0 && (::dup2(p.out_fd, 1) < 0 || ::dup2(p.out_fd, 2) < 0)) ChildFail(p, kDup);
  if (p.err_fd >= 0 && ::dup2(p.err_fd, 2) < 0) ChildFail(p, kDup);
  if (p.stdout_fd >= 0 && ::dup2(p.stdout_fd, 1) < 0) ChildFail(p, kDup);
  if (p.fd3 == 3) {
    // dup2 onto itself would leave close-on-exec set.
    if (::fcntl(3, F_SETFD, 0) < 0) ChildFail(p, kDup);
  } else if (p.fd3 >= 0 && ::dup2(p.fd3, 3) < 0) {
    ChildFail(p, kDup);
  }
  if (p.close_others) CloseFrom(4, p.report_fd);

  if (p.set_ids) {
    if (::setgroups(0, nullptr) != 0) ChildFail(p, kSetgroups);
    if (::setgid(p.gid) != 0) ChildFail(p, kSetgid);
    if (::setuid(p.uid) != 0) ChildFail(p, kSetuid);
  }
  // After the ids, so that the directory is entered with the new rights.
  if (p.dir != nullptr && ::chdir(p.dir) != 0) ChildFail(p, kChdir);

  ::execve(p.path, p.argv, p.envp);
  ChildFail(p, kExec);
}

Error StartError(const Command& cmd, const ChildFailure& f) {
  const std::string ctx = "fork/exec " + cmd.path;
  switch (f.stage) {
    case kExec:
      return Error::Sys("fork/exec", cmd.path, f.err);
    case kSetgroups:
      return Error::Wrap(ctx, Error::Sys("setgroups", "", f.err));
    case kSetgid:
      return Error::Wrap(ctx, Error::Sys("setgid", std::to_string(*cmd.gid), f.err));
    case kSetuid:
      return Error::Wrap(ctx, Error::Sys("setuid", std::to_string(*cmd.uid), f.err));
    case kChdir:
      return Error::Wrap(ctx, Error::Sys("chdir", cmd.dir, f.err));
    default:
      return Error::Wrap(ctx, Error::Sys("dup2", "", f.err));
  }
}

// waitpid that retries on EINTR. Returns the pid, 0 (still running with
// WNOHANG) or -1 with errno.
pid_t WaitPid(pid_t pid, int* status, int options) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, options);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Restores the calling thread's signal mask when the run ends, and takes
// away a SIGPIPE that our own writes to the child's standard input raised
// while it was blocked.
class SignalMaskGuard {
 public:
  explicit SignalMaskGuard(const sigset_t& old) : old_(old) {}
  ~SignalMaskGuard() {
#if !defined(F_SETNOSIGPIPE)
    if (raised_pipe_ && !pipe_pending_before_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      struct timespec zero {};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
#endif
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalMaskGuard(const SignalMaskGuard&) = delete;
  SignalMaskGuard& operator=(const SignalMaskGuard&) = delete;

  // Called once the mask with SIGPIPE blocked is in place.
  void NotePending() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    pipe_pending_before_ = sigismember(&pending, SIGPIPE) == 1;
  }
  void RaisedPipe() { raised_pipe_ = true; }

 private:
  sigset_t old_;
  bool pipe_pending_before_ = false;
  bool raised_pipe_ = false;
};

void FillStatus(int status, ProcessResult& r) {
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
#ifdef WCOREDUMP
    r.core_dumped = WCOREDUMP(status);
#endif
  }
}

// A command's argument and environment vectors, made before fork (execve
// does not write through these pointers).
struct Prepared {
  std::vector<char*> argv, envp;
};

Result<Prepared> Prepare(const Command& cmd) {
  if (cmd.path.empty() || cmd.path[0] != '/')
    return Errorf("fork/exec {}: program path is not absolute", cmd.path);
  if (cmd.uid.has_value() != cmd.gid.has_value())
    return Errorf("fork/exec {}: uid and gid must be given together", cmd.path);
  bool nul = HasNul(cmd.path) || HasNul(cmd.dir);
  for (const auto& a : cmd.args) nul = nul || HasNul(a);
  for (const auto& e : cmd.env) nul = nul || HasNul(e);
  if (nul) return Error::Sys("fork/exec", cmd.path, EINVAL);
  Prepared p;
  p.argv.reserve(cmd.args.size() + 2);
  p.argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  p.envp.reserve(cmd.env.size() + 1);
  for (const auto& e : cmd.env) p.envp.push_back(const_cast<char*>(e.c_str()));
  p.envp.push_back(nullptr);
  return p;
}

// The child's plan but its descriptors.
ChildPlan PlanFor(const Command& cmd, const Prepared& p) {
  ChildPlan plan;
  plan.path = cmd.path.c_str();
  plan.argv = p.argv.data();
  plan.envp = p.envp.data();
  plan.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  if (cmd.uid) {
    plan.set_ids = true;
    plan.uid = *cmd.uid;
    plan.gid = *cmd.gid;
  }
  std::memset(&plan.dfl, 0, sizeof plan.dfl);
  plan.dfl.sa_handler = SIG_DFL;
  sigemptyset(&plan.dfl.sa_mask);
  sigemptyset(&plan.empty_mask);
  return plan;
}

// fork under the exclusive side of the fork lock; the child runs the plan.
pid_t ForkLocked(const ChildPlan& plan, int* err);

// The report pipe closes on a successful exec; otherwise it carries the
// failing step, and the child is reaped.
Error AwaitExec(Fd& report_r, pid_t pid, const Command& cmd) {
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report_r.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  report_r.Close();
  if (got != static_cast<ssize_t>(sizeof failure)) return Error();
  int status = 0;
  WaitPid(pid, &status, 0);
  return StartError(cmd, failure);
}

int OpenPidFd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  // Close-on-exec by default.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

std::string SignalName(int sig) {
  // The texts of the system's signal descriptions, in lower case.
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
    case SIGSYS: return "bad system call";
    default: return "signal " + std::to_string(sig);
  }
}

std::string ProcessStatusText(const ProcessResult& r) {
  std::string s;
  if (r.exited) {
    s = "exit status " + std::to_string(r.exit_code);
  } else if (r.signal != 0) {
    s = "signal: " + SignalName(r.signal);
  } else {
    s = "unknown status";
  }
  if (r.core_dumped) s += " (core dumped)";
  return s;
}

Result<ProcessResult> RunProcess(const Command& cmd) {
  const auto start = Clock::now();

  // Check and prepare everything before fork.
  Result<Prepared> prepared = Prepare(cmd);
  if (!prepared.ok()) return prepared.error();

  Fd stdin_r, stdin_w, out_r, out_w, report_r, report_w, null_w;
  if (!cmd.inherit_stdin) {
    if (Error e = MakePipe(stdin_r, stdin_w)) return Error::Wrap("fork/exec " + cmd.path, e);
  }
  if (!cmd.inherit_output) {
    if (Error e = MakePipe(out_r, out_w)) return Error::Wrap("fork/exec " + cmd.path, e);
  }
  if (cmd.discard_stderr) {
    // Above 2, like the pipes, so that moving it onto 2 overwrites nothing.
    Fd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null_fd.valid()) null_w = Fd(::fcntl(null_fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!null_w.valid())
      return Error::Wrap("fork/exec " + cmd.path, Error::Sys("open", "/dev/null", errno));
  }
  if (Error e = MakePipe(report_r, report_w)) return Error::Wrap("fork/exec " + cmd.path, e);

  ChildPlan plan = PlanFor(cmd, *prepared);
  plan.stdin_fd = stdin_r.get();
  plan.out_fd = out_w.get();
  plan.err_fd = null_w.get();
  plan.report_fd = report_w.get();

  // With every signal blocked across fork, no handler of ours runs in the
  // child before the child has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  SignalMaskGuard mask_guard(old);

  int fork_errno = 0;
  const pid_t pid = ForkLocked(plan, &fork_errno);

  // Writing to a child that stopped reading must give EPIPE, not end us.
  sigset_t run_mask = old;
  sigaddset(&run_mask, SIGPIPE);
  ::pthread_sigmask(SIG_SETMASK, &run_mask, nullptr);
  mask_guard.NotePending();

  if (pid < 0) return Error::Sys("fork/exec", cmd.path, fork_errno);

  stdin_r.Close();
  out_w.Close();
  null_w.Close();
  report_w.Close();

  if (Error e = AwaitExec(report_r, pid, cmd)) return e;

  ProcessResult res;
  std::optional<Clock::time_point> deadline;
  if (cmd.timeout > Duration::zero()) deadline = start + cmd.timeout;
  Fd pidfd(OpenPidFd(pid));

  bool reaped = false;
  int wait_errno = 0;
  int status = 0;
  Clock::time_point ended_at;

  std::size_t written = 0;
  if (stdin_w.valid()) {
    if (cmd.stdin_data.empty()) {
      stdin_w.Close();
    } else {
      SetNonBlocking(stdin_w.get());
#ifdef F_SETNOSIGPIPE
      ::fcntl(stdin_w.get(), F_SETNOSIGPIPE, 1);
#endif
    }
  }
  if (out_r.valid()) SetNonBlocking(out_r.get());

  char buf[64 * 1024];
  auto keep = [&](std::size_t n) {
    if (res.output.size() < cmd.output_limit)
      res.output.append(buf, std::min(n, cmd.output_limit - res.output.size()));
  };
  auto reap = [&](int options) {
    pid_t r = WaitPid(pid, &status, options);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (r < 0) wait_errno = errno;
      reaped = true;
      ended_at = Clock::now();
      pidfd.Close();
    }
  };

  for (;;) {
    if (!reaped) reap(WNOHANG);
    if (reaped && !out_r.valid()) break;

    std::optional<Clock::time_point> until = deadline;
    if (reaped && cmd.output_wait > Duration::zero()) {
      auto t = ended_at + cmd.output_wait;
      if (!until || t < *until) until = t;
    }
    const auto now = Clock::now();
    if (until && now >= *until) {
      if (!reaped) {
        ::kill(pid, SIGKILL);
        res.timed_out = true;
        reap(0);
      }
      // What is already in the pipe is kept; a process left behind that
      // still holds it open is not waited for.
      for (int i = 0; out_r.valid() && i < kFinalReads; ++i) {
        ssize_t n = ::read(out_r.get(), buf, sizeof buf);
        if (n > 0) {
          keep(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      break;
    }

    pollfd fds[3];
    nfds_t nfds = 0;
    int in_i = -1, out_i = -1;
    if (stdin_w.valid()) {
      in_i = static_cast<int>(nfds);
      fds[nfds++] = pollfd{stdin_w.get(), POLLOUT, 0};
    }
    if (out_r.valid()) {
      out_i = static_cast<int>(nfds);
      fds[nfds++] = pollfd{out_r.get(), POLLIN, 0};
    }
    if (!reaped && pidfd.valid()) fds[nfds++] = pollfd{pidfd.get(), POLLIN, 0};

    int wait_ms = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
      wait_ms = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
    }
    if (!reaped && !pidfd.valid() && (wait_ms < 0 || wait_ms > kReapPollMs)) wait_ms = kReapPollMs;

    int n = ::poll(fds, nfds, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      if (!reaped) {
        ::kill(pid, SIGKILL);
        reap(0);
      }
      return Error::Sys("poll", "", e);
    }

    if (in_i >= 0 && fds[in_i].revents != 0) {
      const std::size_t left = cmd.stdin_data.size() - written;
      ssize_t w = ::write(stdin_w.get(), cmd.stdin_data.data() + written, std::min(left, sizeof buf));
      if (w > 0) {
        written += static_cast<std::size_t>(w);
        if (written == cmd.stdin_data.size()) stdin_w.Close();
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // EPIPE: the program does not read its input; that is its business.
        if (errno == EPIPE) mask_guard.RaisedPipe();
        stdin_w.Close();
      }
    }
    if (out_i >= 0 && fds[out_i].revents != 0) {
      ssize_t r = ::read(out_r.get(), buf, sizeof buf);
      if (r > 0) {
        keep(static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        out_r.Close();
      }
    }
  }

  if (wait_errno != 0) return Error::Sys("wait", "", wait_errno);
  FillStatus(status, res);
  if (res.timed_out && res.exited) res.timed_out = false;  // it ended just before the kill
  return res;
}

std::shared_mutex& ForkLock() {
  static std::shared_mutex* lock = new std::shared_mutex;  // never destroyed
  return *lock;
}

namespace {

pid_t ForkLocked(const ChildPlan& plan, int* err) {
  std::unique_lock<std::shared_mutex> fork_lock(ForkLock());
  const pid_t pid = ::fork();
  if (pid == 0) Child(plan);
  *err = errno;
  return pid;
}

}  // namespace

void StartedProcess::Kill() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

bool StartedProcess::Ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reaped_;
}

std::optional<ProcessResult> StartedProcess::Wait(Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (timeout > Duration::zero()) {
    if (!cv_.wait_for(lock, timeout, [&] { return reaped_; })) return std::nullopt;
  } else {
    cv_.wait(lock, [&] { return reaped_; });
  }
  ProcessResult r;
  FillStatus(status_, r);
  return r;
}

void StartedProcess::Reap() {
  // Waits without reaping first, so that Kill, under the lock, never
  // signals a number the system may already have given to another process.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(mu_);
  int status = 0;
  if (WaitPid(pid_, &status, 0) == pid_) status_ = status;
  reaped_ = true;
  cv_.notify_all();
}

namespace {

// A descriptor moved above 3, so that placing 0, 1, 2 and 3 in the child
// never overwrites it.
Error MoveAbove3(Fd& f) {
  if (f.get() > 3) return {};
  int moved = ::fcntl(f.get(), F_DUPFD_CLOEXEC, 4);
  if (moved < 0) return Error::Sys("fcntl", "", errno);
  f = Fd(moved);
  return {};
}

}  // namespace

Result<std::shared_ptr<StartedProcess>> StartProcess(const Command& cmd) {
  Result<Prepared> prepared = Prepare(cmd);
  if (!prepared.ok()) return prepared.error();

  const std::string ctx = "fork/exec " + cmd.path;
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_in.valid() || !null_out.valid())
    return Error::Wrap(ctx, Error::Sys("open", "/dev/null", errno));
  Fd report_r, report_w, extra;
  if (Error e = MakePipe(report_r, report_w)) return Error::Wrap(ctx, e);
  if (cmd.fd3 >= 0 && cmd.fd3 != 3) {
    extra = Fd(::fcntl(cmd.fd3, F_DUPFD_CLOEXEC, 4));
    if (!extra.valid()) return Error::Wrap(ctx, Error::Sys("fcntl", "", errno));
  }
  for (Fd* f : {&null_in, &null_out, &report_r, &report_w})
    if (Error e = MoveAbove3(*f)) return Error::Wrap(ctx, e);

  ChildPlan plan = PlanFor(cmd, *prepared);
  plan.stdin_fd = null_in.get();
  plan.stdout_fd = null_out.get();
  plan.fd3 = cmd.fd3 == 3 ? 3 : extra.get();
  plan.report_fd = report_w.get();
  plan.close_others = true;

  // With every signal blocked across fork, no handler of ours runs in the
  // child before the child has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  int fork_errno = 0;
  const pid_t pid = ForkLocked(plan, &fork_errno);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Error::Sys("fork/exec", cmd.path, fork_errno);

  report_w.Close();
  if (Error e = AwaitExec(report_r, pid, cmd)) return e;

  auto started = std::make_shared<StartedProcess>(pid);
  try {
    std::thread([started] { started->Reap(); }).detach();
  } catch (const std::system_error& e) {
    // No thread to reap it: end it here rather than leave it unreaped.
    ::kill(pid, SIGKILL);
    int status = 0;
    WaitPid(pid, &status, 0);
    return Error::Wrap(ctx, Error::New(e.what()));
  }
  return started;
}

Error Run(const Command& cmd, std::string* output) {
  auto r = RunProcess(cmd);
  if (!r.ok()) {
    if (output != nullptr) output->clear();
    return r.error();
  }
  const bool ok = r->exited && r->exit_code == 0;
  std::string text = ok ? std::string() : ProcessStatusText(*r);
  if (output != nullptr) *output = std::move(r->output);
  if (ok) return {};
  return Error::New(std::move(text));
}

}  // namespace kiv
