// The subcommands of kiv-request and what they share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/flags.h"
#include "kiv-request/env.h"
#include "kiv-request/screen.h"

namespace kiv::kivrequest {

// Exit statuses.
inline constexpr int kApproved = 0;
inline constexpr int kFailed = 1;
inline constexpr int kRefused = 2;
inline constexpr int kTimedOut = 3;
inline constexpr int kUsageError = 64;

// The runtime directory of the host's services.
inline constexpr char kRuntimeDir[] = "/var/run/kiv";

int RunRender(const std::vector<std::string>& args, Env& env);
int RunSudo(const std::vector<std::string>& args, Env& env);
int RunSSH(const std::vector<std::string>& args, Env& env);

// Parses flags up to the first argument that is not one. nullopt when
// parsing succeeded; else the exit status: 0 after -h or -help (the
// listing printed), 64 after a flag error (its message and the listing
// printed).
std::optional<int> ParseFlags(FlagSet& fs, const std::vector<std::string>& args, const Env& env);

// For sudo and ssh, whose flags may also follow their n arguments: parses
// the flags before the arguments, then what follows the first n of them
// once more. *positional gets the arguments, with anything left over after
// the second parse (so more than n means a usage error).
std::optional<int> ParseFlagsAround(FlagSet& fs, const std::vector<std::string>& args,
                                    std::size_t n, const Env& env,
                                    std::vector<std::string>* positional);

// a + b, saturating instead of overflowing (a wait of years).
Duration AddSaturating(Duration a, Duration b);

// A command line split at white space into words.
std::vector<std::string> Words(std::string_view line);

// Waits for the answer of a request filed for kiv serve, checking once a
// second until limit has passed: the answer's path (on standard output
// when printPath) and 0; "kiv: declined in the kiv app" or "kiv: refused:
// <first line>" and 2; "kiv: timed out waiting for approval" and 3. what
// names the wait on the countdown line.
int WaitForAnswer(Screen& screen, const Env& env, const std::string& dir, const std::string& id,
                  Duration limit, bool printPath, std::string_view what);

}  // namespace kiv::kivrequest
