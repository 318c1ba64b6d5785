// A forked child of the test process that runs a function: for what only a
// whole process shows (its exit status, its reaction to a signal). The
// child's standard output and error go to one pipe that the test reads.
// A child still running when the object goes is killed and reaped.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace kiv::testing {

struct ChildEnd {
  bool exited = false;  // ended by exit: code is valid
  int code = -1;
  int signal = 0;       // ended by this signal
  bool timed_out = false;  // still running at the limit: killed
  std::string output;   // standard output and error
};

class ChildProcess {
 public:
  // Forks and runs body in the child; the child then ends with the status
  // body returns (unless body ends the process itself). Fails the test
  // when fork or pipe fail.
  explicit ChildProcess(std::function<int()> body);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads the child's output until it contains text; false when the child
  // closed its output or the time ran out first.
  bool WaitForOutput(std::string_view text, Duration timeout);

  // The output read so far.
  const std::string& output() const { return output_; }

  // Sends sig to the child.
  void Signal(int sig);

  // Reads the rest of the output and reaps the child; at the time limit
  // the child is killed (SIGKILL) and timed_out is set.
  ChildEnd Wait(Duration timeout);

 private:
  bool ReadSome(int timeout_ms);
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
};

// A body for ChildProcess that replaces the child with the program at path
// (argv[0] = path, then args) and an empty environment; the child ends with
// 127 when exec fails. Everything exec needs is made before the fork.
std::function<int()> ExecBody(std::string path, std::vector<std::string> args);

}  // namespace kiv::testing
