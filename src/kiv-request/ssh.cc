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
#include "kiv-request/journal.h"
#include "base/text.h"
#include "kiv-request/tailnet.h"
#include "kiv-request/user_site.h"
#include "reqbody/body.h"
#include "reqbody/validate.h"
#include "reqport/client/client.h"
#include "reqport/client/protocol.h"

namespace kiv::kivrequest {

namespace {

using namespace std::chrono_literals;

// Used only when neither -port nor the site file gives a port.
constexpr int kDefaultRequestPort = 8444;
// Inclusive bounds for the requested login window, checked against the duration argument.
constexpr Duration kMinWindow = 1min;
constexpr Duration kMaxWindow = 8h;
// The number of targets is checked only after each name has passed the validity and repeat check.
constexpr std::size_t kMaxTargets = 5;
constexpr Duration kPollInterval = 1s;

// One target's outcome.
struct Outcome {
  std::string target;
  std::string id;     // the request's id, once the target took it
  std::string code;
  std::string state;  // the final state; empty on error
  Error err;
  // Collect uses this flag to pick a hint: the not-taken hint is given only for submission errors,
  // and the HTTP 404 hint only for errors while waiting.
  bool submitting = false;  // the error came from the submission
};

// Comma-separated with no spaces; an empty list gives "".
std::string Join(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) {
    if (!s.empty()) s += ",";
    s += w;
  }
  return s;
}

// What the target tasks share: the screen (one lock for every line), the
// batch counter, the record of what each target took, and the queue of
// outcomes the main task collects.
class Run {
 public:
  // Run holds its own copy of the Filed, which Submitted fills in as targets answer; mu_ guards
  // that copy, the counter and the outcome queue.
  Run(Env& env, Filed f) : screen(env), env_(env), filed_(std::move(f)) {}

  Screen screen;

  // A target finished submitting (id empty: it did not take the request);
  // the last one records the request and prints the batch line.
  void Submitted(const std::string& target, const std::string& id, const std::string& code) {
    // Matched by name; RunSSH rejects repeated targets, so one entry at most is updated.
    std::lock_guard<std::mutex> lock(mu_);
    for (FiledTarget& t : filed_.Targets)
      if (t.Target == target) {
        t.ID = id;
        t.Code = code;
      }
    // In RunSSH every task calls Submitted exactly once, on success or failure, so only the last
    // call goes on. With 3 targets, the third call brings submitted_ to 3.
    if (++submitted_ != filed_.Targets.size()) return;
    std::vector<std::string> took, not_;
    for (const FiledTarget& t : filed_.Targets) (t.ID.empty() ? not_ : took).push_back(t.Target);
    if (!took.empty()) {
      // A single target has no batch id, so the filed id becomes that target's request id; a batch
      // keeps its batch id.
      if (!filed_.Batch) filed_.ID = filed_.Targets.front().ID;
      // The note is kept only if some target took the request, since otherwise there is nothing to
      // wait for again.
      if (std::string w = KeepNote(env_, filed_); !w.empty()) screen.Err(w);
    }
    // A single target gets no batch line: its task has already printed its own pending and approve
    // lines.
    if (!filed_.Batch) return;
    if (not_.empty())
      screen.Err(fmt::format(
          "kiv: batch {}: approve all {} hosts at once in the kiv approval app\n", filed_.ID,
          filed_.Targets.size()));
    else if (took.empty())
      screen.Err(fmt::format("kiv: batch {}: no host took the request\n", filed_.ID));
    else
      screen.Err(fmt::format("kiv: batch {}: {} took the request, {} did not (why: below); approve "
                             "{} in the kiv approval app\n",
                             filed_.ID, Join(took), Join(not_), Join(took)));
  }

  // Returned as a copy under the lock, so callers see the ids recorded so far and not later
  // changes.
  Filed filed() {
    std::lock_guard<std::mutex> lock(mu_);
    return filed_;
  }

  void Report(Outcome o) {
    std::lock_guard<std::mutex> lock(mu_);
    outcomes_.push_back(std::move(o));
    cv_.notify_all();
  }

  // The next outcome, or nullopt when none came within d.
  std::optional<Outcome> Next(Duration d) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate form skips spurious wakeups; a false result means the time ran out with the
    // queue still empty.
    if (!cv_.wait_for(lock, d, [this] { return !outcomes_.empty(); })) return std::nullopt;
    Outcome o = std::move(outcomes_.front());
    outcomes_.pop_front();
    return o;
  }

 private:
  Env& env_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Outcome> outcomes_;
  Filed filed_;
  std::size_t submitted_ = 0;
};

// Collects one outcome per task, says what each means, withdraws what
// was still pending when the wait ended or was interrupted, and prints
// the summary.
int Collect(Env& env, Run& run, std::size_t n, const reqport::Context& ctx, Duration wait,
            Report& rep, std::vector<std::thread>& tasks) {
  // base is taken before the tasks may have recorded their ids, so only fields fixed before they
  // started are read from it (principal, machine, root, duration, domain, batch); ids come from
  // the copy read after the join.
  const Filed base = run.filed();
  const std::string& principal = base.Principal;
  const std::string& machine = base.Machine;
  const bool root = base.Root;
  const std::string& duration = base.Duration;
  auto fullName = [&](const std::string& target) { return target + "." + base.Domain; };
  // The countdown is drawn at once and then refreshed about once a second by the loop below.
  run.screen.Countdown("waiting for approval", ctx.Remaining(wait));
  // Outcomes counted: "done", the time limit, errors, other final states.
  std::size_t approved = 0, timedOut = 0, errors = 0, turnedDown = 0;
  bool interrupted = false;
  std::vector<std::string> unanswered;  // ids to withdraw
  // Each task reports exactly one outcome, so the loop ends after n of them; after an interrupt it
  // still waits for all of them.
  for (std::size_t got = 0; got < n;) {
    std::optional<Outcome> o = run.Next(std::chrono::seconds(1));
    if (!o) {
      // The first interrupt seen cancels the shared context; later polls do not cancel again.
      if (!interrupted && Interrupted(env)) {
        interrupted = true;
        ctx.Cancel();
      }
      run.screen.Countdown("waiting for approval", ctx.Remaining(wait));
      continue;
    }
    ++got;
    const std::string prefix = base.Batch ? o->target + ": " : "";
    TargetAnswer ta{o->target, o->id, o->code, o->state, ""};
    if (o->err) {
      // A cancellation with an id means the target took the request but the wait was cut short: it
      // is marked interrupted, not counted, and queued for withdrawal. A cancellation without an
      // id falls to the next branch and counts as timed out.
      if (Is(o->err, reqport::ErrCanceled()) && !o->id.empty()) {
        ta.result = "interrupted";
        unanswered.push_back(o->id);
      } else if (Is(o->err, reqport::ErrDeadlineExceeded()) || Is(o->err, reqport::ErrCanceled())) {
        ++timedOut;
        ta.result = "timed out";
        if (!o->id.empty()) unanswered.push_back(o->id);
        // After an interrupt the per-target timeout line is left out; the interrupt message after
        // the loop stands for it.
        if (!interrupted) run.screen.Err(fmt::format("kiv: {}timed out waiting for approval\n", prefix));
      } else {
        ++errors;
        ta.result = "error";
        ta.error = o->err.message();
        run.screen.Err(fmt::format("kiv-request: {}{}\n", prefix, o->err));
        // The 404 case is found by searching the error text for "HTTP 404".
        if (o->submitting && Is(o->err, reqport::ErrNotTaken()))
          run.screen.Err(fmt::format("kiv: {}{} does not take requests from {} at this address: is "
                                     "the machine pinned there with this address?\n",
                                     prefix, o->target, machine));
        else if (!o->submitting && o->err.message().find("HTTP 404") != std::string::npos)
          run.screen.Err(fmt::format(
              "kiv: {}{} did not take the request; likely causes: no machine {} is pinned there, "
              "its pin is another key than this machine's, or the clocks of the two differ by more "
              "than 2 minutes\n",
              prefix, o->target, Quote(machine)));
      }
    } else if (o->state == req::kStateDone) {
      ++approved;
      ta.result = "approved";
      run.screen.Err(fmt::format("kiv: approved; ssh {}@{} (if refused, retry within 30 s: the "
                                 "grant is being announced)\n",
                                 principal, fullName(o->target)));
      if (root)
        run.screen.Err(fmt::format("kiv: {}root through sudo for the same window; every sudo "
                                   "session is recorded on the log server\n",
                                   prefix));
    } else {
      // Every final state other than done counts as turned down, including unknown states, which
      // are printed as they are.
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
            o->target, principal, machine, duration));
      } else if (o->state == reqport::kStateDenied) {
        run.screen.Err(fmt::format(
            "kiv: denied by {}'s policy: it does not allow {} from {} for {}\n", o->target,
            principal, machine, duration));
      } else {
        run.screen.Err(fmt::format("kiv: {}{}\n", prefix, o->state));
      }
    }
    rep.targets.push_back(std::move(ta));
  }
  // Joined only after all outcomes arrived. A failed submission calls Submitted after its Report,
  // so the join also makes sure Submitted has finished before the final Filed is read.
  for (std::thread& t : tasks) t.join();
  run.screen.EndCountdown();

  const Filed f = run.filed();
  if (interrupted && !unanswered.empty())
    run.screen.Err(fmt::format("kiv: interrupted: withdrawing the request on {} host{}\n",
                               unanswered.size(), unanswered.size() == 1 ? "" : "s"));
  // Both interrupted and timed-out requests are withdrawn; only targets that took the request have
  // an id to withdraw.
  if (!unanswered.empty()) {
    rep.withdrawn = WithdrawFiled(run.screen, env, f, false, unanswered) == kApproved;
  }
  // After an interrupt the batch summary is left out; the report result says interrupted.
  if (base.Batch && !interrupted) {
    std::string summary = fmt::format("kiv: {} of {} hosts approved", approved, n);
    if (timedOut > 0) summary += fmt::format(", {} did not answer in time", timedOut);
    if (errors + turnedDown > 0)
      summary += fmt::format(", {} refused or failed", errors + turnedDown);
    run.screen.Err(summary + "\n");
  }
  rep.kind = f.Kind;
  rep.id = f.ID;
  // A single target reports its request's code; a batch reports none.
  if (!f.Batch && !f.Targets.empty()) rep.code = f.Targets.front().Code;
  if (interrupted) {
    rep.result = "interrupted";
    return rep.End(env, kInterrupted);
  }
  // Precedence: any turned-down target gives kRefused, else any error gives kFailed, else any
  // timeout gives kTimedOut. Example: one approved, one error and one timed out gives kFailed.
  int status = kApproved;
  if (turnedDown > 0)
    status = kRefused;
  else if (errors > 0)
    status = kFailed;
  else if (timedOut > 0)
    status = kTimedOut;
  rep.result = status == kApproved ? "approved"
               : status == kRefused ? "refused"
               : status == kFailed  ? "failed"
                                    : "timed out";
  return rep.End(env, status);
}

// Empty pieces are kept, so "a,,b" gives a, "", b and the empty name reaches the validity check.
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
  Report rep;
  FlagSet fs("ssh");
  JSONFlag(fs, rep);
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
  // The three positional arguments are collected into positional; exactly three are accepted.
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
  // Precedence: the -port flag, then the site file's port, then 8444. A port of 0 counts as unset,
  // and the range is checked later.
  if (port == 0) port = site->RequestPort != 0 ? site->RequestPort : kDefaultRequestPort;

  const std::vector<std::string> targets = SplitTargets(positional[0]);
  // Each target is compared with the earlier ones; Run::Submitted matches targets by name, so
  // repeats must not reach it.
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
  // -command and -root exclude each other; the command line is split into words and validated
  // before any request is sent.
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
  // Only several targets form a batch with its own random id; a single target gets its filed id
  // from Submitted once taken.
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

  Filed f;
  f.Kind = req::kKindSSH;
  f.ID = batch ? batch->ID : "";
  f.At = env.Now();
  f.Duration = DurationString(*duration);
  f.Root = root;
  if (!commandWords.empty()) f.Commands = {commandWords};
  f.Principal = principal;
  f.Machine = machine;
  f.Key = key;
  f.Domain = site->Domain;
  f.Batch = batch.has_value();
  for (const std::string& target : targets)
    f.Targets.push_back(FiledTarget{target, "", "", fmt::format("http://{}.{}:{}", target, site->Domain, port)});

  // One deadline for all targets, counted from now, so the time spent submitting is taken from the
  // wait.
  const reqport::Context ctx = reqport::Context::WithTimeout(wait);
  Run run(env, f);
  std::vector<std::thread> tasks;
  for (const FiledTarget& t : f.Targets) {
    // t is copied into each task; client, ctx, run, key, ask and batch are captured by reference
    // and stay alive because Collect joins every task before RunSSH returns.
    tasks.emplace_back([&, t] {
      Result<reqport::Submitted> sub = client.SubmitBatch(ctx, t.URL, key, t.Target, ask);
      // A failed submission is still passed to Submitted with an empty id, so the counter there
      // reaches the number of targets.
      if (!sub.ok()) {
        run.Report(Outcome{t.Target, "", "", "", sub.error(), true});
        run.Submitted(t.Target, "", "");
        return;
      }
      run.screen.Err(
          fmt::format("kiv: request {} pending on {}, code {}\n", sub->ID, t.Target, sub->Code));
      if (!batch) run.screen.Err("kiv: approve in the kiv approval app\n");
      // Recorded before waiting, so the batch line and the note appear while the wait is still
      // running.
      run.Submitted(t.Target, sub->ID, sub->Code);
      Result<std::string> state = client.Wait(ctx, t.URL, sub->ID);
      if (!state.ok())
        run.Report(Outcome{t.Target, sub->ID, sub->Code, "", state.error(), false});
      else
        run.Report(Outcome{t.Target, sub->ID, sub->Code, *state, Error(), false});
    });
  }
  return Collect(env, run, targets.size(), ctx, wait, rep, tasks);
}

// Waits again on a filed ssh request, with a fresh deadline of wait, for only the targets that
// took it. Submitted is never called here, so no batch line is printed and no note is written.
int AwaitSSH(Env& env, const Filed& f, Duration wait, Report& rep) {
  Result<site::Site> site = LoadSite(env);
  if (!site.ok()) {
    env.Err(
        fmt::format("kiv-request: {} (kiv's install puts the site file there)\n", site.error()));
    return kUsageError;
  }
  reqport::Client client;
  client.HTTP = net::Transport{TailnetDialer(site->Networks), "", nullptr};
  client.Interval = kPollInterval;
  const reqport::Context ctx = reqport::Context::WithTimeout(wait);
  Run run(env, f);
  std::size_t n = 0;
  std::vector<std::thread> tasks;
  for (const FiledTarget& t : f.Targets) {
    // A target without an id never took the request and gets no task; n counts only the tasks
    // started.
    if (t.ID.empty()) continue;
    ++n;
    run.screen.Err(fmt::format("kiv: waiting again for request {} on {}, code {}\n", t.ID, t.Target, t.Code));
    tasks.emplace_back([&, t] {
      Result<std::string> state = client.Wait(ctx, t.URL, t.ID);
      if (!state.ok())
        run.Report(Outcome{t.Target, t.ID, t.Code, "", state.error(), false});
      else
        run.Report(Outcome{t.Target, t.ID, t.Code, *state, Error(), false});
    });
  }
  return Collect(env, run, n, ctx, wait, rep, tasks);
}

}  // namespace kiv::kivrequest
