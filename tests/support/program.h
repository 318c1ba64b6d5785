// Running the built programs as their users do: by path, with arguments,
// optionally standard input and another uid; and, for the commands with
// fixed paths, inside a private mount namespace whose directories the
// test binds over those paths.
//
// Tests that run kiv are compiled with KIV_BIN_PATH, the built program's
// path; RunKiv is for them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"

namespace kiv::testing {

// How a run ended: the exit status (-1 when the program did not exit, the
// test then fails) and standard output and error together.
struct Outcome {
  int code = -1;
  std::string output;
};

struct RunOptions {
  std::string input;          // given on standard input
  std::optional<uid_t> uid;   // run as this uid, with the same number as gid
  Duration timeout = std::chrono::seconds(30);
};

// Options with standard input, and optionally another uid.
RunOptions WithInput(std::string input, std::optional<uid_t> uid = std::nullopt);

// Runs the program with an empty environment. Fails the test when it
// cannot be started or does not exit by itself.
Outcome RunProgram(const std::string& path, std::vector<std::string> args,
                   const RunOptions& opts = {});

#ifdef KIV_BIN_PATH
inline Outcome RunKiv(std::vector<std::string> args, const RunOptions& opts = {}) {
  return RunProgram(KIV_BIN_PATH, std::move(args), opts);
}
#endif

// A directory of the test bound over a path of the system.
struct Bind {
  std::string from;  // the test's directory
  std::string onto;  // the system's path (must exist)
};

// How a run in a mount namespace ended; ran is false when this system
// gives the test no mount namespace (the test skips then).
struct NamespacedOutcome {
  bool ran = false;
  int code = -1;
  std::string out, err;
};

// Runs the program in a private mount namespace of its own (which needs
// root) with the binds in place and an empty environment; the binds end
// with the process, and nothing of the system's is changed.
NamespacedOutcome RunInMountNamespace(const std::string& path, const std::vector<std::string>& args,
                                      const std::vector<Bind>& binds);

}  // namespace kiv::testing
