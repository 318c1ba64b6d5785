// kiv-request sudo: a sudo window on this host, for fixed command lines
// (optionally with secrets the commands get as environment variables) or
// for root. The request goes to kiv gate's sudo spool; the gate publishes
// its state; once approved and announced, sudo allows "kiv sudo-run" for
// the window.
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "kiv-request/answers.h"
#include "kiv-request/commands.h"
#include "kiv-request/journal.h"
#include "reqbody/body.h"
#include "reqbody/validate.h"

namespace kiv::kivrequest {

namespace {

using namespace std::chrono_literals;

// How long after approval the secrets may take to arrive, and sudo to
// allow the window (kiv expire announces it first).
constexpr Duration kAfterApproval = 2min;
// A secrets request lives this much longer than its window.
constexpr Duration kSecretsExtra = 12min;

// Separates words with one space and never quotes them, so a word that itself holds a space reads
// like two; an empty list gives an empty string.
std::string JoinWords(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) {
    if (!s.empty()) s += ' ';
    s += w;
  }
  return s;
}

// What the window is for, as the pending message shows it.
std::string Asked(bool root, const std::vector<std::vector<std::string>>& commands) {
  // -root wins over any commands; otherwise each command is joined and the commands are separated
  // by "; ", e.g. {{"/usr/bin/systemctl","restart","postfix"},{"/bin/true"}} gives
  // "/usr/bin/systemctl restart postfix; /bin/true".
  if (root) return "root";
  std::string s;
  for (const auto& c : commands) {
    if (!s.empty()) s += "; ";
    s += JoinWords(c);
  }
  return s;
}

// Waits for the gate's verdict on a sudo request: its state other than
// "pending", "stopped" (with *stopText) when the secrets request was
// refused first, "interrupted" (Ctrl-C), or "" when limit passes.
std::string WaitForState(Screen& screen, const Env& env, const std::string& stateFile,
                         AnswerWatch* secrets, Duration limit, std::string* stopText) {
  // Saturating add, so a very large -wait cannot overflow the deadline.
  const Duration deadline = AddSaturating(env.Monotonic(), limit);
  // The secrets request's answer files are watched too, so a refusal wakes the pause as quickly as
  // a state change does.
  std::vector<std::string> watched = {stateFile};
  if (secrets != nullptr)
    for (std::string& f : secrets->Files()) watched.push_back(std::move(f));
  const std::function<bool(Duration)> pause = PauseOn(env, watched);
  bool woken = false;
  for (;;) {
    if (secrets != nullptr) {
      // The argument is the opposite of what the last pause returned, and it is true on the first
      // pass.
      const AnswerWatch::Seen seen = secrets->Check(!woken);
      // Checked before the state file, so a refused secrets request ends the wait while the sudo
      // state still reads pending.
      if (seen.kind == AnswerWatch::Seen::kRefusal) {
        *stopText = "the secrets request was refused: " + seen.line;
        return "stopped";
      }
    }
    // A missing state file counts as pending; the gate may not have written it yet.
    if (std::optional<std::string> state = ReadState(stateFile); state && *state != "pending")
      return *state;
    // Tested after the state file, so a verdict that has already arrived wins over Ctrl-C.
    if (Interrupted(env)) return "interrupted";
    const Duration left = deadline - env.Monotonic();
    // The empty string is how the caller recognises a timeout.
    if (left <= Duration::zero()) return "";
    screen.Countdown("waiting for approval", left);
    // Sleeps at most one second, so the countdown is redrawn about once a second and no pause runs
    // past the deadline.
    woken = pause(std::min<Duration>(1s, left));
  }
}

// Polls sudo until it allows line, once a second and whenever the rules'
// directory changed; false when limit passes first.
bool WaitForSudo(Screen& screen, const Env& env, const std::vector<std::string>& line,
                 Duration limit) {
  const Duration deadline = AddSaturating(env.Monotonic(), limit);
  // Nothing is watched as a file; the sudoers directory is watched as a directory, so a new rule
  // ends the pause early.
  const std::function<bool(Duration)> pause = PauseOn(env, {}, {env.SudoersDir});
  for (;;) {
    // Checked before the countdown, so a line that sudo already allows returns at once and draws
    // no countdown.
    if (env.SudoCheck(line)) return true;
    const Duration left = deadline - env.Monotonic();
    if (left <= Duration::zero()) return false;
    screen.Countdown("approved; waiting for sudo to allow it", left);
    // The pause's result is ignored because every pass asks sudo again anyway.
    pause(std::min<Duration>(1s, left));
  }
}

}  // namespace

int RunSudo(const std::vector<std::string>& args, Env& env) {
  std::string dir = kRuntimeDir;
  std::string kiv = "/usr/local/bin/kiv";
  std::string host;
  // The approval wait, which is separate from the window length given as the positional argument.
  Duration wait = 15min;
  bool root = false;
  std::string reason;
  std::vector<std::string> commandLines;
  std::vector<std::string> secrets;
  Report rep;
  FlagSet fs("sudo");
  JSONFlag(fs, rep);
  fs.String(&dir, "dir", "kiv runtime directory");
  fs.String(&kiv, "kiv", "kiv's installed path, which the sudo rule names");
  fs.String(&host, "host", "this host's short name (default the short hostname)");
  fs.Dur(&wait, "wait", "how long to wait for approval");
  fs.Bool(&root, "root",
          "ask for any command as root during the window (only where the policy allows it)");
  fs.String(&reason, "reason",
            "why sudo is needed, shown to the owner (required; one line, at most 200 characters)");
  fs.Strings(&commandLines, "command",
             "sudo for exactly this command line, e.g. \"/usr/bin/systemctl restart postfix\" "
             "(repeatable: several approved together)");
  fs.Strings(&secrets, "secret",
             "a secret each command gets as an environment variable of that name, which you never "
             "see (repeatable; with -command only)");
  std::vector<std::string> positional;
  // A returned code, from a flag error or help, ends the run with that code.
  if (std::optional<int> code = ParseFlagsAround(fs, args, 1, env, &positional)) return *code;
  // Exactly one positional argument is allowed: the window's duration.
  if (positional.size() != 1) {
    env.Err("usage: kiv-request sudo [flags] -reason \"<why>\" (-command \"<path> <args>\"... | "
            "-root) <duration>\n");
    return kUsageError;
  }
  std::vector<std::vector<std::string>> commands;
  // Each -command string is split into its argv here; the split lines are what get validated and
  // sent.
  for (const std::string& line : commandLines) commands.push_back(Words(line));

  Result<Duration> duration = ParseDuration(positional[0]);
  // A window must be within [kMinSudo, kMaxSudo] and a whole number of seconds: 1500ms leaves
  // 500ms after the modulo and is rejected even when it is in range.
  if (!duration.ok() || *duration < req::kMinSudo || *duration > req::kMaxSudo ||
      *duration % std::chrono::seconds(1) != Duration::zero()) {
    env.Err(fmt::format("kiv-request: duration must be whole seconds between {} and {}\n",
                        DurationString(req::kMinSudo), DurationString(req::kMaxSudo)));
    return kUsageError;
  }
  if (!req::ValidReason(reason)) {
    env.Err(fmt::format("kiv-request: -reason is required: why sudo is needed, one line of at "
                        "most {} characters\n",
                        req::kMaxReason));
    return kUsageError;
  }
  // True both when -root and -command are given together and when neither is given, since false ==
  // false.
  if (root == !commands.empty()) {
    env.Err("kiv-request: give -command \"<path> <args>\" (preferred) or -root, not both\n");
    return kUsageError;
  }
  if (!commands.empty()) {
    if (Error err = req::ValidCommands(commands)) {
      env.Err(fmt::format("kiv-request: {}\n", err));
      return kUsageError;
    }
  }
  if (!secrets.empty()) {
    if (root) {
      env.Err("kiv-request: -secret is for -command only: in a root window you could read it\n");
      return kUsageError;
    }
    // Secret names are validated first; err then carries the first failure from either check.
    Error err = req::ValidSecrets(secrets);
    // The gate refuses a window whose commands could hand the secrets on;
    // better said here than as a bare "refused" later.
    for (std::size_t i = 0; !err && i < commands.size(); ++i) err = req::secretSafe(commands[i]);
    if (err) {
      env.Err(fmt::format("kiv-request: {}\n", err));
      return kUsageError;
    }
  }
  const std::optional<std::string> user = env.UserName(env.UID);
  if (!user) {
    env.Err("kiv-request: cannot determine current user\n");
    return kUsageError;
  }
  // Root itself is refused here, as is any name that ValidLocalUser rejects.
  if (!ValidLocalUser(*user) || env.UID == 0) {
    env.Err(fmt::format(
        "kiv-request: {} cannot ask for sudo through kiv (not root, not an agent-* account)\n",
        Quote(*user)));
    return kUsageError;
  }
  if (wait <= Duration::zero()) {
    env.Err("kiv-request: wait must be positive\n");
    return kUsageError;
  }
  // Fallback order: the -host flag, then the short hostname, then "localhost".
  if (host.empty()) host = env.ShortHost();
  if (host.empty()) host = "localhost";

  // Failing to make an id or a code is an internal failure (kFailed), not a usage error.
  Result<std::string> id = TryRandomID();
  if (!id.ok()) {
    env.Err(fmt::format("kiv-request: {}\n", id.error()));
    return kFailed;
  }
  Result<std::string> code = TryNewCode();
  if (!code.ok()) {
    env.Err(fmt::format("kiv-request: {}\n", code.error()));
    return kFailed;
  }
  req::SudoBody body;
  body.V = 1;
  body.Kind = req::kKindSudo;
  body.ID = *id;
  body.Code = *code;
  body.Host = host;
  body.User = *user;
  body.Reason = reason;
  body.Duration = DurationString(*duration);
  body.Root = root;
  body.Commands = commands;
  // Whole seconds in UTC.
  body.TS = env.Now().UTC().Truncate(std::chrono::seconds(1));
  body.Secrets = secrets;

  // Stays empty when there are no secrets; every later step that concerns secrets keys off this
  // being non-empty.
  std::string secretsID;
  if (!secrets.empty()) {
    Result<std::string> id2 = TryRandomID();
    // If making the id fails, its error is carried into code2, so one check covers both failures.
    Result<std::string> code2 = id2.ok() ? TryNewCode() : Result<std::string>(id2.error());
    if (!code2.ok()) {
      env.Err(fmt::format("kiv-request: {}\n", code2.error()));
      return kFailed;
    }
    secretsID = *id2;
    // The two bodies name each other: the window names its secrets request here, and the secrets
    // body names the window through Sudo.
    body.SecretsRequest = secretsID;
    req::SudoSecretsBody sb;
    sb.V = 1;
    sb.Kind = req::kKindSudoSecrets;
    sb.ID = secretsID;
    sb.Code = *code2;
    sb.Sudo = *id;
    sb.Names = secrets;
    sb.Reason = reason;
    // The secrets request outlives the window by kSecretsExtra: a 30-minute window gives a TTL of
    // 42 minutes.
    sb.TTL = DurationString(*duration + kSecretsExtra);
    // Filed before the window, so a window body naming this secrets request is filed only after
    // the secrets request exists.
    if (Error err = FileRequest(dir + "/requests", secretsID, json::EncodeCompact(sb))) {
      env.Err(fmt::format("kiv-request: cannot file the secrets request: {}\n", err));
      return kFailed;
    }
  }
  if (Error err = FileRequest(dir + "/sudo-in", *id, json::EncodeCompact(body))) {
    // Without its window the secrets request has nothing to go to: take
    // it back unless serve has taken it in already.
    if (!secretsID.empty()) ::unlink((dir + "/requests/" + secretsID + ".req").c_str());
    env.Err(fmt::format("kiv-request: cannot file the request: {}\n", err));
    return kFailed;
  }

  const std::string dur = DurationString(*duration);
  Screen screen(env);
  screen.Err(fmt::format(
      "kiv: sudo request {} for {} on {}, {} (code {}): waiting for approval in the kiv app\n", *id,
      Asked(root, commands), host, dur, *code));
  // The journal record that kiv-request wait and withdraw use later to find this request and act
  // on it.
  Filed f;
  f.Kind = req::kKindSudo;
  f.ID = *id;
  f.Code = *code;
  f.At = env.Now();
  f.Dir = dir;
  f.User = *user;
  f.Host = host;
  f.Kiv = kiv;
  f.Duration = dur;
  f.Root = root;
  f.Commands = commands;
  f.SecretsID = secretsID;
  // A journal failure only produces a warning; the request is already filed and the wait goes on.
  if (std::string w = KeepNote(env, f); !w.empty()) screen.Err(w);
  // Waiting is shared with kiv-request wait, which calls AwaitSudo with a record read back from
  // the journal.
  return AwaitSudo(screen, env, f, wait, rep);
}

// Fills the report, waits for the gate's state, and for a secrets window also waits for the
// secrets to be released. It then waits for sudo to allow the window, and finally prints the run
// lines or runs the single command.
int AwaitSudo(Screen& screen, Env& env, const Filed& f, Duration wait, Report& rep) {
  rep.kind = f.Kind;
  rep.id = f.ID;
  rep.code = f.Code;
  const std::string& id = f.ID;
  const std::string& kiv = f.Kiv;
  const std::string& dur = f.Duration;
  const bool root = f.Root;
  const auto& commands = f.Commands;
  const std::string outDir = f.Dir + "/out/" + f.User;
  std::optional<AnswerWatch> secretsWatch;
  // Created only for windows that carry secrets; WaitForState receives null otherwise.
  if (!f.SecretsID.empty()) secretsWatch.emplace(outDir, f.SecretsID);
  std::string stopText;
  const std::string result =
      WaitForState(screen, env, f.Dir + "/sudo-state/" + id,
                   secretsWatch ? &*secretsWatch : nullptr, wait, &stopText);
  // Clears the countdown line before any verdict message is written.
  screen.EndCountdown();
  if (result == "interrupted") {
    rep.result = result;
    screen.Err(fmt::format("kiv: interrupted: withdrawing request {}\n", id));
    // check is false, so the request is withdrawn without first asking whether it is still
    // pending. The report says withdrawn only when the withdrawal was confirmed, which Tell
    // reports as kApproved.
    rep.withdrawn = WithdrawFiled(screen, env, f, false) == kApproved;
    return rep.End(env, kInterrupted);
  }
  if (result.empty()) {
    rep.result = "timed out";
    screen.Err("kiv: timed out waiting for approval\n");
    rep.withdrawn = WithdrawFiled(screen, env, f, false) == kApproved;
    return rep.End(env, kTimedOut);
  }
  // The gate's raw state by default; the stopped and done branches below replace it.
  rep.result = result;
  if (result == "denied") {
    screen.Err("kiv: refused: the host's policy does not allow this sudo request\n");
    return rep.End(env, kRefused);
  }
  if (result == "stopped") {
    rep.result = "refused";
    rep.reason = stopText;
    screen.Err("kiv: " + stopText + "\n");
    // The window alone is of no use: it is taken back.
    (void)WithdrawFiled(screen, env, f, false);
    return rep.End(env, kRefused);
  }
  if (result == "declined") {
    screen.Err("kiv: declined in the kiv app\n");
    return rep.End(env, kRefused);
  }
  // Any other state, "done" aside, is shown as it is and counts as refused.
  if (result != "done") {
    screen.Err("kiv: " + result + "\n");
    return rep.End(env, kRefused);
  }
  rep.result = "approved";

  if (!f.SecretsID.empty()) {
    // Allows up to kAfterApproval (2 minutes). A status other than kApproved, such as a refusal or
    // a timeout, becomes the exit status as it is.
    const int status = WaitForAnswer(screen, env, outDir, f.SecretsID, kAfterApproval, false,
                                     "approved; waiting for the secrets");
    if (status != kApproved) {
      rep.result = "failed";
      screen.Err("kiv: the sudo request was approved, but its secrets were not released\n");
      return rep.End(env, status);
    }
  }
  // The probe is the same line a real run uses: a root window is tried with /bin/true as its
  // command, and a command window with command number 1.
  const std::vector<std::string> probe = {kiv, "sudo-run", id, root ? "/bin/true" : "1"};
  const bool allowed = WaitForSudo(screen, env, probe, kAfterApproval);
  screen.EndCountdown();
  if (!allowed) {
    rep.result = "timed out";
    screen.Err("kiv: approved, but sudo does not allow it yet (has the host announced it? see "
               "journalctl -u kiv-expire)\n");
    return rep.End(env, kTimedOut);
  }
  // Every run line goes into the report; it is printed directly only in text mode, and in JSON
  // mode it reaches stdout only through the report.
  auto out = [&](const std::string& line) {
    rep.lines.push_back(line);
    if (!rep.json) screen.Out(line + "\n");
  };
  if (root) {
    out(fmt::format("sudo {} sudo-run {} <command> [args...]", kiv, id));
    screen.Err(fmt::format("kiv: approved: root for {}; run commands as root with the line above "
                           "(every session is recorded)\n",
                           dur));
    return rep.End(env, kApproved);
  }
  // A single command is run at once instead of being printed; this branch never calls rep.End, so
  // its report is written by hand.
  if (commands.size() == 1) {
    screen.Err(fmt::format(
        "kiv: approved for {}; running it now (again within the window: sudo {} sudo-run {} 1)\n",
        dur, kiv, id));
    rep.lines.push_back(fmt::format("sudo {} sudo-run {} 1", kiv, id));
    // The answer comes before the command's own output.
    if (rep.json) env.Out(json::EncodeCompact(rep) + "\n");
    Result<int> status = env.SudoRun({kiv, "sudo-run", id, "1"});
    if (!status.ok()) {
      screen.Err(fmt::format("kiv-request: {}\n", status.error()));
      return kFailed;
    }
    // The command's own exit status becomes kiv-request's exit status.
    return *status;
  }
  // Commands are numbered from 1 in the order of -command, e.g. two commands give lines ending
  // "sudo-run <id> 1   # ..." and "sudo-run <id> 2   # ...".
  for (std::size_t i = 0; i < commands.size(); ++i)
    out(fmt::format("sudo {} sudo-run {} {}   # {}", kiv, id, i + 1, JoinWords(commands[i])));
  screen.Err(fmt::format("kiv: approved for {}: run each command with its line above, by number "
                         "(every session is recorded)\n",
                         dur));
  return rep.End(env, kApproved);
}

}  // namespace kiv::kivrequest
