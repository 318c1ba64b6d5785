#include "kiv-request/cli.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "kiv-request/answers.h"
#include "kiv-request/commands.h"
#include "version/version.h"

namespace kiv::kivrequest {

const char kUsage[] =
    "usage: kiv-request render [-dir /var/run/kiv] [-ttl 10m] [-wait 15m] [-url URL] "
    "<template-file | -> \"<reason>\"\n"
    "       kiv-request ssh [-key FILE] [-machine NAME] [-port PORT] [-wait 15m] [-root] "
    "<target>[,<target>...] <principal> <duration>\n"
    "       kiv-request sudo [-wait 15m] -reason \"<why>\" (-command \"<path> <args>\" | -root) "
    "<duration>\n"
    "       kiv-request -version\n";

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
    if (cmd == "render") return RunRender(rest, env);
  }
  env.Err(kUsage);
  return kUsageError;
}

std::optional<int> ParseFlags(FlagSet& fs, const std::vector<std::string>& args, const Env& env) {
  fs.SetExitOnError(false);
  fs.SetOutput(env.Err);
  Error err = fs.Parse(args);
  if (!err) return std::nullopt;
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

int WaitForAnswer(Screen& screen, const Env& env, const std::string& dir, const std::string& id,
                  Duration limit, bool printPath, std::string_view what) {
  using namespace std::chrono_literals;
  const Duration deadline = AddSaturating(env.Monotonic(), limit);
  AnswerWatch watch(dir, id);
  for (;;) {
    const AnswerWatch::Seen seen = watch.Check();
    if (seen.kind == AnswerWatch::Seen::kRefusal) {
      screen.EndCountdown();
      if (seen.line == "declined in the kiv app")
        screen.Err("kiv: declined in the kiv app\n");
      else
        screen.Err("kiv: refused: " + seen.line + "\n");
      return kRefused;
    }
    if (seen.kind == AnswerWatch::Seen::kAnswer) {
      screen.EndCountdown();
      if (printPath) screen.Out(seen.path + "\n");
      return kApproved;
    }
    const Duration left = deadline - env.Monotonic();
    if (left <= Duration::zero()) {
      screen.EndCountdown();
      screen.Err("kiv: timed out waiting for approval\n");
      return kTimedOut;
    }
    screen.Countdown(what, left);
    env.Sleep(std::min<Duration>(1s, left));
  }
}

}  // namespace kiv::kivrequest
