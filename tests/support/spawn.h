// A built program started by the test and left running while the test
// plays its peers: with an exact environment, optionally another uid and
// gid, a private mount namespace with the test's files bound over fixed
// paths, and standard error on a pseudo-terminal. Standard output and
// standard error are read apart. A program still running when the object
// goes is killed and reaped, and its namespace goes with it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "support/program.h"

namespace kiv::testing {

struct SpawnOptions {
  std::vector<std::string> env;  // the whole environment, "NAME=value"
  std::optional<uid_t> uid;      // run as this uid ...
  std::optional<gid_t> gid;      // ... and gid, with no supplementary groups
  // Non-empty: a private mount namespace (root only) with these binds.
  std::vector<Bind> binds;
  std::string input;             // standard input, then closed
  // Standard error is a pseudo-terminal (in raw mode, so what the program
  // writes arrives byte for byte); standard output stays a pipe.
  bool terminal = false;
};

struct SpawnEnd {
  bool ran = false;        // false: the namespace or a bind could not be made
  bool exited = false;     // ended by exit: code is valid
  int code = -1;
  int signal = 0;          // ended by this signal
  bool timed_out = false;  // still running at the limit: killed
  std::string out, err;
};

class Spawned {
 public:
  // Starts path with args (argv[0] is path). Fails the test when it cannot.
  Spawned(const std::string& path, std::vector<std::string> args, SpawnOptions opts = {});
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }

  // Reads until standard error holds text; false when the program closed
  // it or the time ran out first.
  bool WaitForErr(std::string_view text, Duration timeout);
  // Standard error as read so far.
  const std::string& err() const { return err_; }

  // Sends sig to the program.
  void Signal(int sig);

  // Reads the rest of the output and reaps the program; at the time limit
  // it is killed (SIGKILL) and timed_out is set.
  SpawnEnd Wait(Duration timeout);

 private:
  // One round of reading, waiting at most timeout_ms; false once both
  // outputs are closed.
  bool ReadSome(int timeout_ms);

  pid_t pid_ = -1;
  int out_ = -1, err_fd_ = -1;
  std::string out_text_, err_;
  std::thread feeder_;
};

}  // namespace kiv::testing
