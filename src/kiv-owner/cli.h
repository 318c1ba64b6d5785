// kiv-owner: the owner's console, the approval app's duties in a terminal.
//
//   kiv-owner [-dir DIR] <command> [arguments]
//
// It keeps the owner's keys and the halves of the split credentials in a
// directory of its own (console.h), learns hosts' keys from their key
// commands, makes split bundles, runs the push relay that the hosts ring,
// and answers hosts' approval ports: it shows a pending request with its
// reason and code, and approves, declines, ends or extends with statements
// signed by the approval key.
//
// Exit statuses: 0 done; 1 a failure (a host's refusal among them); 64 bad
// usage. Messages go to standard error, what was asked for to standard
// output; nothing secret is ever printed.
#pragma once

#include <string>
#include <vector>

#include "kiv-owner/env.h"

namespace kiv::owner {

inline constexpr int kOK = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsageError = 64;

extern const char kUsage[];

// Runs one command line (the arguments after the program's name) and
// returns the exit status.
int Main(const std::vector<std::string>& args, Env& env);

}  // namespace kiv::owner
