#include "kiv-request/cli.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "base/json.h"
#include "base/duration.h"
#include <fmt/format.h>
#include "kiv-request/answers.h"
#include "kiv-request/commands.h"
#include "version/version.h"

namespace kiv::kivrequest {

const char kUsage[] =
    "usage: kiv-request render [-dir /var/run/kiv] [-ttl 10m] [-wait 15m] [-json] "
    "<template-file | -> \"<reason>\"\n"
    "       kiv-request ssh [-key FILE] [-machine NAME] [-port PORT] [-wait 15m] [-root] [-json] "
    "<target>[,<target>...] <principal> <duration>\n"
    "       kiv-request sudo [-wait 15m] [-json] -reason \"<why>\" (-command \"<path> <args>\" | "
    "-root) <duration>\n"
    "       kiv-request list [-json]\n"
    "       kiv-request wait [-wait 15m] [-json] <id>\n"
    "       kiv-request withdraw [-json] <id>\n"
    "       kiv-request -version\n";

const char kHelp[] =
    "\n"
    "Asks the owner for access and waits for the answer in the kiv app. Ctrl-C\n"
    "while waiting, or the end of -wait, withdraws the request.\n"
    "\n"
    "Examples:\n"
    "  kiv-request render ~/db.tmpl \"nightly backup needs the database password\"\n"
    "  kiv-request ssh -reason \"deploy the fix\" web1,web2 agent-deploy 30m\n"
    "  kiv-request sudo -reason \"restart mail\" -command \"/usr/bin/systemctl restart postfix\" 5m\n"
    "  kiv-request list\n"
    "  kiv-request wait abcdefghijklmnopqrstuvwxyz\n"
    "  kiv-request withdraw abcdefghijklmnopqrstuvwxyz\n"
    "  kiv-request -version\n"
    "\n"
    "Exit statuses:\n"
    "  0    approved (list, withdraw: done)\n"
    "  1    a local failure; ssh: an error on some target; withdraw: not confirmed\n"
    "  2    refused, declined or denied; withdraw: no longer pending or refused\n"
    "  3    timed out waiting for approval\n"
    "  64   bad usage, or no site file (ssh)\n"
    "  130  interrupted (Ctrl-C) while waiting: the request was withdrawn\n";

int Main(const std::vector<std::string>& args, Env& env) {
  if (!args.empty()) {
    const std::string& cmd = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (cmd == "ssh") return RunSSH(rest, env);
    if (cmd == "sudo") return RunSudo(rest, env);
    if (args.size() == 1 && (cmd == "-version" || cmd == "--version" || cmd == "version")) {
      env.Out("kiv-request " + version::String() + "\n");
      return kApproved;
    }
    if (args.size() == 1 && (cmd == "-h" || cmd == "-help" || cmd == "--help" || cmd == "help")) {
      env.Out(std::string(kUsage) + kHelp);
      return kApproved;
    }
    if (cmd == "render") return RunRender(rest, env);
    if (cmd == "list") return RunList(rest, env);
    if (cmd == "wait") return RunWait(rest, env);
    if (cmd == "withdraw") return RunWithdraw(rest, env);
  }
  env.Err(kUsage);
  return kUsageError;
}

void JSONFlag(FlagSet& fs, Report& rep) {
  fs.Bool(&rep.json, "json", "print the answer as one JSON object on standard output");
}

int Report::End(const Env& env, int s) {
  status = s;
  if (json) env.Out(json::EncodeCompact(*this) + "\n");
  return s;
}

namespace {

// A duration flag's value without a unit ("-ttl 10") gets a word of its
// own after the flag parser's message.
void UnitHint(const std::vector<std::string>& args, const Env& env) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') continue;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string value;
    std::string name;
    if (std::size_t eq = a.find('='); eq != std::string_view::npos) {
      name = std::string(a.substr(0, eq));
      value = std::string(a.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      name = std::string(a);
      value = args[i + 1];
    }
    if (name != "ttl" && name != "wait") continue;
    Result<Duration> d = ParseDuration(value);
    if (!d.ok() && d.error().message().find("missing unit") != std::string::npos) {
      env.Err(fmt::format("kiv-request: -{} {}: a duration needs a unit, such as {}m, {}s or {}h\n",
                          name, value, value, value, value));
      return;
    }
  }
}

}  // namespace

std::optional<int> ParseFlags(FlagSet& fs, const std::vector<std::string>& args, const Env& env) {
  fs.SetExitOnError(false);
  fs.SetOutput(env.Err);
  Error err = fs.Parse(args);
  if (!err) return std::nullopt;
  if (!err.Is(FlagSet::ErrHelp())) UnitHint(args, env);
  // -h and -help ask for the listing, which the parser has printed.
  return err.Is(FlagSet::ErrHelp()) ? 0 : kUsageError;
}

std::optional<int> ParseFlagsAround(FlagSet& fs, const std::vector<std::string>& args,
                                    std::size_t n, const Env& env,
                                    std::vector<std::string>* positional) {
  if (std::optional<int> code = ParseFlags(fs, args, env)) return code;
  std::vector<std::string> rest = fs.Args();
  if (rest.size() <= n) {
    *positional = std::move(rest);
    return std::nullopt;
  }
  positional->assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
  const std::vector<std::string> after(rest.begin() + static_cast<std::ptrdiff_t>(n), rest.end());
  if (std::optional<int> code = ParseFlags(fs, after, env)) return code;
  positional->insert(positional->end(), fs.Args().begin(), fs.Args().end());
  return std::nullopt;
}

namespace {

// White space as the command lines' words are split at: ASCII and the
// Unicode spaces.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case U'\u0085': case U'\u00A0': case U'\u1680': case U'\u2028': case U'\u2029':
    case U'\u202F': case U'\u205F': case U'\u3000':
      return true;
    default:
      return r >= U'\u2000' && r <= U'\u200A';
  }
}

}  // namespace

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in = false;
  while (!line.empty()) {
    const Rune r = DecodeRune(line);
    const std::string_view piece = line.substr(0, r.len);
    line.remove_prefix(r.len);
    if (IsSpaceRune(r.r)) {
      if (in) words.push_back(std::move(word));
      word.clear();
      in = false;
    } else {
      word += piece;
      in = true;
    }
  }
  if (in) words.push_back(std::move(word));
  return words;
}

Duration AddSaturating(Duration a, Duration b) {
  if (b > Duration::zero() && a > Duration::max() - b) return Duration::max();
  return a + b;
}

bool Interrupted(const Env& env) { return env.Interrupted && env.Interrupted(); }

std::function<bool(Duration)> PauseOn(const Env& env, const std::vector<std::string>& files,
                                      const std::vector<std::string>& dirs) {
  if (env.Watch) return env.Watch(files, dirs);
  return [&env](Duration d) {
    env.Sleep(d);
    return false;
  };
}

int WaitForAnswer(Screen& screen, const Env& env, const std::string& dir, const std::string& id,
                  Duration limit, bool printPath, std::string_view what, Report* rep) {
  using namespace std::chrono_literals;
  const Duration deadline = AddSaturating(env.Monotonic(), limit);
  const std::function<bool(Duration)> pause = PauseOn(env, {dir + "/" + id, dir + "/" + id + ".err"});
  AnswerWatch watch(dir, id);
  Report ignored;
  Report& r = rep != nullptr ? *rep : ignored;
  bool woken = false;
  for (;;) {
    const AnswerWatch::Seen seen = watch.Check(!woken);
    if (seen.kind == AnswerWatch::Seen::kRefusal) {
      screen.EndCountdown();
      r.reason = seen.line;
      if (seen.line == "declined in the kiv app") {
        r.result = "declined";
        screen.Err("kiv: declined in the kiv app\n");
      } else {
        r.result = seen.line == "withdrawn by the requester" ? "withdrawn" : "refused";
        screen.Err("kiv: refused: " + seen.line + "\n");
      }
      return kRefused;
    }
    if (seen.kind == AnswerWatch::Seen::kAnswer) {
      screen.EndCountdown();
      r.result = "approved";
      r.path = seen.path;
      if (printPath) screen.Out(seen.path + "\n");
      return kApproved;
    }
    if (Interrupted(env)) {
      screen.EndCountdown();
      r.result = "interrupted";
      return kInterrupted;
    }
    const Duration left = deadline - env.Monotonic();
    if (left <= Duration::zero()) {
      screen.EndCountdown();
      r.result = "timed out";
      screen.Err("kiv: timed out waiting for approval\n");
      return kTimedOut;
    }
    screen.Countdown(what, left);
    woken = pause(std::min<Duration>(1s, left));
  }
}

}  // namespace kiv::kivrequest
