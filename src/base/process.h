// Running programs: by fixed path, with an argument list, an exact
// environment and a time limit. Never through a shell.
//
// The runner is safe in a threaded program: everything the child needs is
// prepared before fork, the child only makes async-signal-safe calls, every
// descriptor the parent opens is close-on-exec, and the child starts with
// default signal dispositions and an empty signal mask.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace kiv {

struct Command {
  std::string path;                  // absolute path of the program (no search)
  std::vector<std::string> args;     // arguments after argv[0] (argv[0] = path)
  std::vector<std::string> env;      // the whole environment, "NAME=value";
                                     // empty: an empty environment
  std::string dir;                   // working directory; empty: unchanged
  std::optional<uid_t> uid;          // run as this uid ... (both or neither)
  std::optional<gid_t> gid;          // ... and gid, with no supplementary groups
  std::string stdin_data;            // given on standard input, then closed
  Duration timeout{0};               // > 0: killed (SIGKILL) after this long
  std::size_t output_limit = 1 << 20;  // combined output kept at most this long
  // > 0: once the program has ended, output that a process it left behind
  // still holds open is waited for at most this long.
  Duration output_wait{0};
  // Standard error goes to /dev/null, so that output holds standard output
  // alone (a program whose output is data, such as a signature).
  bool discard_stderr = false;
  // The child uses our standard input (stdin_data is not used) ...
  bool inherit_stdin = false;
  // ... and our standard output and error (nothing is collected).
  bool inherit_output = false;
  // StartProcess only: >= 0 makes this descriptor of ours the program's
  // descriptor 3 (the one it gets beyond the standard three).
  int fd3 = -1;
};

struct ProcessResult {
  std::string output;       // standard output and standard error, interleaved
                            // (standard output alone with discard_stderr)
  bool exited = false;      // ended by exit(): exit_code is valid
  int exit_code = -1;
  int signal = 0;           // ended by a signal: its number
  bool core_dumped = false;  // ... and left a core file
  bool timed_out = false;   // killed because the time limit passed
};

// The error of a process that ran but did not succeed, as callers report it:
// "exit status N", "signal: killed", "signal: segmentation fault (core
// dumped)" and the like.
std::string ProcessStatusText(const ProcessResult& r);

// The lower-case name of a signal: "killed", "terminated", "hangup"; an
// unknown number gives "signal N".
std::string SignalName(int sig);

// Runs the command and waits for it. The error is set only when the program
// could not be started (fork, exec, setting ids or the directory failed):
// "fork/exec /path: no such file or directory", "fork/exec /path: setuid
// 65534: operation not permitted", "fork/exec /path: chdir /dir: ...". A
// non-zero exit, a signal or the time limit are reported in the result.
//
// When the time limit passes the program is killed with SIGKILL and reading
// stops, even when a process it started still holds its output open.
Result<ProcessResult> RunProcess(const Command& cmd);

// Runs the command and gives an error unless it exited with status 0:
// "exit status 3", "signal: killed" (also when the time limit passed) or the
// start error. The combined output is returned either way through *output
// when given.
Error Run(const Command& cmd, std::string* output = nullptr);

// The process-wide lock between making descriptors and starting programs.
// Programs are started (fork) holding it exclusively; code that makes a
// descriptor a program must not inherit, where close-on-exec cannot be set
// in the same call, holds the shared side until it is set.
std::shared_mutex& ForkLock();

// A program that runs beside its caller (StartProcess). A thread of its own
// waits for it, so it is reaped whether or not anybody asks for its end.
class StartedProcess {
 public:
  explicit StartedProcess(pid_t pid) : pid_(pid) {}
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL, unless the program has already been reaped: never a process
  // that took its number afterwards.
  void Kill();
  // Whether it has ended and been reaped.
  bool Ended() const;
  // Waits for the end, at most timeout when it is positive; nullopt when
  // the program still runs then.
  std::optional<ProcessResult> Wait(Duration timeout = Duration::zero());

  // For the reaping thread.
  void Reap();

 private:
  const pid_t pid_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool reaped_ = false;
  int status_ = 0;
};

// Starts the command without waiting for it: its standard input and output
// are /dev/null, its standard error is ours, cmd.fd3 (when set) is its
// descriptor 3, and it gets no other descriptor of ours (also none that
// this process inherited without close-on-exec). path, args, env, dir, uid and gid are taken as RunProcess
// takes them; stdin_data, timeout and the output settings do not apply.
// The error is the start error, as RunProcess gives it.
Result<std::shared_ptr<StartedProcess>> StartProcess(const Command& cmd);

}  // namespace kiv
