// Running programs: by fixed path, with an argument list, an exact
// environment and a time limit. Never through a shell.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace kiv {

struct Command {
  std::string path;                  // absolute path of the program
  std::vector<std::string> args;     // arguments after argv[0] (argv[0] = path)
  std::vector<std::string> env;      // the whole environment, "NAME=value"
  std::string dir;                   // working directory; empty: unchanged
  std::optional<uid_t> uid;          // run as this uid ...
  std::optional<gid_t> gid;          // ... and gid, with no supplementary groups
  std::string stdin_data;            // given on standard input, then closed
  Duration timeout{0};               // > 0: killed (SIGKILL) after this long
  std::size_t output_limit = 1 << 20;  // combined output kept at most this long
};

struct ProcessResult {
  std::string output;       // standard output and standard error, interleaved
  bool exited = false;      // ended by exit(): exit_code is valid
  int exit_code = -1;
  int signal = 0;           // ended by a signal: its number
  bool timed_out = false;   // killed because the time limit passed
};

// The error of a process that ran but did not succeed, as callers report it:
// "exit status N", "signal: killed" and the like.
std::string ProcessStatusText(const ProcessResult& r);

// Runs the command and waits for it. The error is set only when the program
// could not be started (fork, exec, setting ids or the directory failed);
// a non-zero exit, a signal or the time limit are reported in the result.
Result<ProcessResult> RunProcess(const Command& cmd);

// Runs the command and gives an error unless it exited with status 0:
// "exit status 3", "signal: killed", "timed out after 5s" or the start
// error. The combined output is returned either way through *output when
// given.
Error Run(const Command& cmd, std::string* output = nullptr);

}  // namespace kiv
