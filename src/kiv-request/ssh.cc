// kiv-request ssh: an SSH login into an agent account on up to 5 hosts at
// once. Each target gets a request signed with this machine's key, posted
// to its request port over the tailnet and polled until a final state;
// several targets form one batch that the owner approves with one
// signature.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/ids.h"
#include "kiv-request/commands.h"
#include "kiv-request/tailnet.h"
#include "kiv-request/user_site.h"
#include "reqbody/body.h"
#include "reqbody/validate.h"
#include "reqport/client/client.h"
#include "reqport/client/protocol.h"

namespace kiv::kivrequest {

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultRequestPort = 8444;
constexpr Duration kMinWindow = 1min;
constexpr Duration kMaxWindow = 8h;
constexpr std::size_t kMaxTargets = 5;
constexpr Duration kPollInterval = 1s;

// One target's outcome.
struct Outcome {
  std::string target;
  std::string state;  // the final state; empty on error
  Error err;
};

// What the target tasks share: the screen (one lock for every line), the
// batch counter and the queue of outcomes the main task collects.
class Run {
 public:
  Run(const Env& env, std::size_t targets) : screen(env), targets_(targets) {}

  Screen screen;

  // A target finished submitting; the last one prints the batch line.
  void Submitted(bool ok, const std::optional<req::Batch>& batch) {
    std::lock_guard<std::mutex> lock(mu_);
    ++submitted_;
    if (!ok) anyFailed_ = true;
    if (!batch || submitted_ != targets_) return;
    if (!anyFailed_)
      screen.Err(fmt::format(
          "kiv: batch {}: approve all {} hosts at once in the kiv approval app\n", batch->ID,
          targets_));
    else
      screen.Err(fmt::format("kiv: batch {}: not every host took the request; approve the "
                             "others in the kiv approval app\n",
                             batch->ID));
  }

  void Report(Outcome o) {
    std::lock_guard<std::mutex> lock(mu_);
    outcomes_.push_back(std::move(o));
    cv_.notify_all();
  }

  // The next outcome, or nullopt when none came within d.
  std::optional<Outcome> Next(Duration d) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, d, [this] { return !outcomes_.empty(); })) return std::nullopt;
    Outcome o = std::move(outcomes_.front());
    outcomes_.pop_front();
    return o;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Outcome> outcomes_;
  const std::size_t targets_;
  std::size_t submitted_ = 0;
  bool anyFailed_ = false;
};

std::vector<std::string> SplitTargets(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

int RunSSH(const std::vector<std::string>& args, Env& env) {
  std::string key;
  std::string machine;
  int port = 0;
  Duration wait = 15min;
  bool root = false;
  std::string reason;
  std::string command;
  FlagSet fs("ssh");
  fs.String(&key, "key", "ssh private key (default $HOME/.ssh/id_ed25519)");
  fs.String(&machine, "machine", "machine name (default short hostname)");
  fs.Int(&port, "port", "request port on the target (default: the site file's, else 8444)");
  fs.Dur(&wait, "wait", "how long to wait for approval");
  fs.Bool(&root, "root",
          "also ask for root through sudo during the window (agent accounts only; every sudo "
          "session is recorded)");
  fs.String(&reason, "reason",
            "why access is needed, shown to the owner (required; one line, at most 200 "
            "characters)");
  fs.String(&command, "command",
            "instead of -root: sudo for exactly this command line, e.g. \"/usr/bin/systemctl "
            "restart postfix\"");
  std::vector<std::string> positional;
  if (std::optional<int> code = ParseFlagsAround(fs, args, 3, env, &positional)) return *code;
  if (positional.size() != 3) {
    env.Err("usage: kiv-request ssh [flags] -reason \"<why>\" <target>[,<target>...] <principal> "
            "<duration> [-root | -command \"<path> <args>\"]\n");
    return kUsageError;
  }
  Result<site::Site> site = LoadSite(env);
  if (!site.ok()) {
    env.Err(
        fmt::format("kiv-request: {} (kiv's install puts the site file there)\n", site.error()));
    return kUsageError;
  }
  if (port == 0) port = site->RequestPort != 0 ? site->RequestPort : kDefaultRequestPort;

  const std::vector<std::string> targets = SplitTargets(positional[0]);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    bool repeated = false;
    for (std::size_t j = 0; j < i; ++j) repeated = repeated || targets[j] == targets[i];
    if (!ValidHost(targets[i]) || repeated) {
      env.Err("kiv-request: bad or repeated target\n");
      return kUsageError;
    }
  }
  if (targets.size() > kMaxTargets) {
    env.Err(fmt::format("kiv-request: at most {} targets in one request\n", kMaxTargets));
    return kUsageError;
  }
  const std::string& principal = positional[1];
  if (!ValidAgentAccount(principal)) {
    env.Err("kiv-request: principal must be agent-<name>\n");
    return kUsageError;
  }
  Result<Duration> duration = ParseDuration(positional[2]);
  if (!duration.ok() || *duration < kMinWindow || *duration > kMaxWindow) {
    env.Err(fmt::format("kiv-request: duration must be between {} and {}\n",
                        DurationString(kMinWindow), DurationString(kMaxWindow)));
    return kUsageError;
  }
  if (!req::ValidReason(reason)) {
    env.Err(fmt::format("kiv-request: -reason is required: why access is needed, one line of at "
                        "most {} characters\n",
                        req::kMaxReason));
    return kUsageError;
  }
  std::vector<std::string> commandWords;
  if (!command.empty()) {
    if (root) {
      env.Err("kiv-request: -command or -root, not both\n");
      return kUsageError;
    }
    commandWords = Words(command);
    if (Error err = req::ValidCommand(commandWords)) {
      env.Err(fmt::format("kiv-request: {}\n", err));
      return kUsageError;
    }
  }
  if (wait <= Duration::zero()) {
    env.Err("kiv-request: wait must be positive\n");
    return kUsageError;
  }
  if (port < 1 || port > 65535) {
    env.Err("kiv-request: bad port\n");
    return kUsageError;
  }
  if (machine.empty()) machine = env.ShortHost();
  if (key.empty()) {
    std::optional<std::string> home = env.Getenv("HOME");
    if (!home || home->empty()) {
      env.Err("kiv-request: HOME is not set; use -key\n");
      return kUsageError;
    }
    key = *home + "/.ssh/id_ed25519";
  }
  std::optional<req::Batch> batch;
  if (targets.size() > 1) {
    Result<std::string> id = TryRandomID();
    if (!id.ok()) {
      env.Err("kiv-request: no randomness available\n");
      return kFailed;
    }
    batch = req::Batch{*id, targets};
  }

  reqport::RequestAsk ask;
  ask.Machine = machine;
  ask.Principal = principal;
  ask.Duration = *duration;
  ask.Root = root;
  ask.Batch = batch;
  ask.Reason = reason;
  ask.Command = commandWords;
  reqport::Client client;
  client.HTTP = net::Transport{TailnetDialer(site->Networks), "", nullptr};
  client.Interval = kPollInterval;

  const reqport::Context ctx = reqport::Context::WithTimeout(wait);
  Run run(env, targets.size());
  auto fullName = [&](const std::string& target) { return target + "." + site->Domain; };
  std::vector<std::thread> tasks;
  for (const std::string& target : targets) {
    tasks.emplace_back([&, target] {
      const std::string base = fmt::format("http://{}:{}", fullName(target), port);
      Result<reqport::Submitted> sub = client.SubmitBatch(ctx, base, key, target, ask);
      if (!sub.ok()) {
        run.Submitted(false, batch);
        run.Report(Outcome{target, "", sub.error()});
        return;
      }
      run.screen.Err(
          fmt::format("kiv: request {} pending on {}, code {}\n", sub->ID, target, sub->Code));
      if (!batch) run.screen.Err("kiv: approve in the kiv approval app\n");
      run.Submitted(true, batch);
      Result<std::string> state = client.Wait(ctx, base, sub->ID);
      if (!state.ok())
        run.Report(Outcome{target, "", state.error()});
      else
        run.Report(Outcome{target, *state, Error()});
    });
  }

  run.screen.Countdown("waiting for approval", ctx.Remaining(wait));
  // Outcomes counted: "done", the time limit, errors, other final states.
  std::size_t approved = 0, timedOut = 0, errors = 0, turnedDown = 0;
  for (std::size_t got = 0; got < targets.size();) {
    std::optional<Outcome> o = run.Next(1s);
    if (!o) {
      run.screen.Countdown("waiting for approval", ctx.Remaining(wait));
      continue;
    }
    ++got;
    const std::string prefix = batch ? o->target + ": " : "";
    if (o->err) {
      if (Is(o->err, reqport::ErrDeadlineExceeded())) {
        ++timedOut;
        run.screen.Err(fmt::format("kiv: {}timed out waiting for approval\n", prefix));
      } else {
        ++errors;
        run.screen.Err(fmt::format("kiv-request: {}{}\n", prefix, o->err));
      }
    } else if (o->state == req::kStateDone) {
      ++approved;
      run.screen.Err(fmt::format("kiv: approved; ssh {}@{} (if refused, retry within 30 s: the "
                                 "grant is being announced)\n",
                                 principal, fullName(o->target)));
      if (root)
        run.screen.Err(fmt::format("kiv: {}root through sudo for the same window; every sudo "
                                   "session is recorded on the log server\n",
                                   prefix));
    } else {
      ++turnedDown;
      if (o->state == req::kStateRefused) {
        run.screen.Err(fmt::format(
            "kiv: {}refused: another request from this machine is still waiting for approval; "
            "approve it or let it expire (10 minutes), then retry\n",
            prefix));
      } else if (o->state == req::kStateDeclined) {
        run.screen.Err(fmt::format("kiv: {}declined in the kiv app\n", prefix));
      } else if (o->state == reqport::kStateDenied && root) {
        run.screen.Err(fmt::format(
            "kiv: denied by {}: it does not allow {} from {} for {} with full root (its rule needs "
            "\"root: true\" for this machine, and some hosts offer no full root: Macs, and hosts "
            "that hide secrets; ask for one command with -command)\n",
            o->target, principal, machine, DurationString(*duration)));
      } else if (o->state == reqport::kStateDenied) {
        run.screen.Err(fmt::format(
            "kiv: denied by {}'s policy: it does not allow {} from {} for {}\n", o->target,
            principal, machine, DurationString(*duration)));
      } else {
        run.screen.Err(fmt::format("kiv: {}{}\n", prefix, o->state));
      }
    }
  }
  for (std::thread& t : tasks) t.join();
  run.screen.EndCountdown();

  if (batch) {
    std::string summary = fmt::format("kiv: {} of {} hosts approved", approved, targets.size());
    if (timedOut > 0) summary += fmt::format(", {} did not answer in time", timedOut);
    if (errors + turnedDown > 0)
      summary += fmt::format(", {} refused or failed", errors + turnedDown);
    run.screen.Err(summary + "\n");
  }
  if (turnedDown > 0) return kRefused;
  if (errors > 0) return kFailed;
  if (timedOut > 0) return kTimedOut;
  return kApproved;
}

}  // namespace kiv::kivrequest
