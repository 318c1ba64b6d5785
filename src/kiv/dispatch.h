// kiv's entry: the first argument selects the job. The dispatcher is only
// the table of subcommands (name, how the arguments are parsed, handler);
// every command's logic lives in core/, admin/ or its service's directory.
#pragma once

#include <string>
#include <vector>

namespace kiv::cli {

inline constexpr const char* kUsage =
    "usage: kiv serve|gate|sweep|prepare|reqport|check|expire|watch|policy-apply|net-dial|"
    "release-key|tls-key|gate-key|announce-key|approve-key [flags]  |  kiv authorized-keys <user> "
    "<fingerprint>";

// Runs the subcommand named by argv[1] with the rest of argv, and returns
// the process's exit status: 64 for a missing or unknown subcommand, 1 when
// the command failed (its error logged), 0 on success, or the command's own
// code for the commands that set one.
int Main(const std::vector<std::string>& argv);

}  // namespace kiv::cli
