// The subcommands of kiv-request and what they share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/flags.h"
#include "base/json.h"
#include "kiv-request/env.h"
#include "kiv-request/screen.h"

namespace kiv::kivrequest {

// Exit statuses.
inline constexpr int kApproved = 0;
inline constexpr int kFailed = 1;
inline constexpr int kRefused = 2;
inline constexpr int kTimedOut = 3;
inline constexpr int kUsageError = 64;
// The wait was interrupted (Ctrl-C): 128 + SIGINT, as a shell reports it.
inline constexpr int kInterrupted = 130;

// The runtime directory of the host's services.
inline constexpr char kRuntimeDir[] = "/var/run/kiv";

int RunRender(const std::vector<std::string>& args, Env& env);
int RunSudo(const std::vector<std::string>& args, Env& env);
int RunSSH(const std::vector<std::string>& args, Env& env);
int RunWithdraw(const std::vector<std::string>& args, Env& env);
int RunWait(const std::vector<std::string>& args, Env& env);
int RunList(const std::vector<std::string>& args, Env& env);

// The answer of a request command, printed as one JSON object on standard
// output with -json (in place of what the command prints there
// otherwise); messages still go to standard error.
struct TargetAnswer {
  std::string target;
  std::string id;
  std::string code;
  std::string result;  // the final state, "timed out", "withdrawn", "error"
  std::string error;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{
        Field("target", &TargetAnswer::target),
        Field("id", &TargetAnswer::id, kOmitEmpty),
        Field("code", &TargetAnswer::code, kOmitEmpty),
        Field("result", &TargetAnswer::result),
        Field("error", &TargetAnswer::error, kOmitEmpty),
    };
  }
};

struct Report {
  bool json = false;  // -json: the answer as JSON, nothing else on standard output
  std::int64_t v = 1;
  std::string kind;
  std::string id;
  std::string code;
  // "approved", "declined", "refused", "denied", "timed out", "withdrawn",
  // "interrupted", "failed", "not withdrawn", or another final state.
  std::string result;
  std::string reason;                 // a refusal's first line, an error
  std::string path;                   // render: the rendered file
  std::vector<std::string> lines;     // sudo: the lines to run
  std::vector<TargetAnswer> targets;  // ssh
  bool withdrawn = false;  // taken back after an interrupt or the end of the wait
  int status = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{
        Field("v", &Report::v),
        Field("kind", &Report::kind),
        Field("id", &Report::id),
        Field("code", &Report::code, kOmitEmpty),
        Field("result", &Report::result),
        Field("reason", &Report::reason, kOmitEmpty),
        Field("path", &Report::path, kOmitEmpty),
        Field("lines", &Report::lines, kOmitEmpty),
        Field("targets", &Report::targets, kOmitEmpty),
        Field("withdrawn", &Report::withdrawn, kOmitEmpty),
        Field("status", &Report::status),
    };
  }

  // Records the status and, with -json, prints the answer; returns status.
  int End(const Env& env, int status);
};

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

// Whether the user interrupted the wait (Ctrl-C).
bool Interrupted(const Env& env);

// The pause between a wait's checks: one that a change to one of files, or
// to an entry of one of dirs, ends early (true), through env.Watch;
// env.Sleep without it. Made before the wait's first check.
std::function<bool(Duration)> PauseOn(const Env& env, const std::vector<std::string>& files,
                                      const std::vector<std::string>& dirs = {});

// a + b, saturating instead of overflowing (a wait of years).
Duration AddSaturating(Duration a, Duration b);

// A command line split at white space into words.
std::vector<std::string> Words(std::string_view line);

// Waits for the answer of a request filed for kiv serve, checking once a
// second, and at once when the answer or refusal file changes, until limit
// has passed: the answer's path (on standard output
// when printPath) and 0; "kiv: declined in the kiv app" or "kiv: refused:
// <first line>" and 2; "kiv: timed out waiting for approval" and 3. what
// names the wait on the countdown line.
// Interrupted (env.Interrupted): kInterrupted, nothing printed. rep, when
// given, gets the result, the reason and the path.
int WaitForAnswer(Screen& screen, const Env& env, const std::string& dir, const std::string& id,
                  Duration limit, bool printPath, std::string_view what, Report* rep = nullptr);

struct Filed;
// Takes back a filed request (withdraw.cc): a withdrawal filed into the
// request's spool (render, sudo) or signed and posted to each target's
// request port (ssh), then waits a few seconds for the host to confirm.
// Prints "kiv: request <id> withdrawn" and returns 0; 1 when it could not
// be filed or the host did not confirm it; 2 when the request is no longer
// pending or the host refused. ssh: only the targets whose ids are in
// only (all when empty). check: look first whether the request is still
// pending (`withdraw ID`; a wait that just ended knows).
int WithdrawFiled(Screen& screen, Env& env, const Filed& f, bool check,
                  const std::vector<std::string>& only = {});

// Resuming the wait of a filed request (`wait ID`) and the wait right after
// filing share these; an interrupt or the end of the wait withdraws the
// request and says so.
int AwaitRender(Screen& screen, Env& env, const Filed& f, Duration wait, Report& rep);
int AwaitSudo(Screen& screen, Env& env, const Filed& f, Duration wait, Report& rep);
int AwaitSSH(Env& env, const Filed& f, Duration wait, Report& rep);

// Adds -json to a command's flags.
void JSONFlag(FlagSet& fs, Report& rep);

}  // namespace kiv::kivrequest
