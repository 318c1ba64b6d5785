// kiv-request withdraw, wait and list: taking back, waiting again for and
// listing the requests this account filed (journal.h keeps them).
#include <fmt/format.h>

#include <chrono>

#include "base/encoding.h"
#include "base/json.h"
#include "kiv-request/answers.h"
#include "kiv-request/commands.h"
#include "kiv-request/journal.h"
#include "kiv-request/screen.h"
#include "kiv-request/tailnet.h"
#include "kiv-request/user_site.h"
#include "reqbody/body.h"
#include "reqport/client/client.h"
#include "reqport/client/protocol.h"

namespace kiv::kivrequest {

namespace {

using namespace std::chrono_literals;

// How long a host gets to confirm a withdrawal (its intake takes files in
// once a second).
constexpr Duration kConfirmLocal = 6s;
// Request ports are given longer than the local spool to confirm.
constexpr Duration kConfirmSSH = 12s;
// The local poll step: with kConfirmLocal the loops make 13 checks (waited 0, 0.5 … 6s) and sleep
// after each one.
constexpr Duration kCheckEvery = 500ms;

// Outcomes of one withdrawal; Tell turns each into a message and an exit status.
enum class Took { kWithdrawn, kUnconfirmed, kTooLate, kRefused, kFailed };

// Files a "withdraw" body for request into spool.
Error FileWithdrawal(const std::string& spool, const std::string& request) {
  // A withdrawal is a request of its own, with a new random id, that names its target through
  // Request.
  Result<std::string> id = TryRandomID();
  if (!id.ok()) return id.error();
  req::WithdrawBody b;
  b.Kind = req::kKindWithdraw;
  b.ID = *id;
  b.Request = request;
  return FileRequest(spool, *id, json::EncodeCompact(b));
}

// A render request: serve answers a withdrawal in the request's own
// refusal note.
Took WithdrawRender(Env& env, const Filed& f, bool check, std::string* why) {
  const std::string out = f.Dir + "/out/" + f.User;
  // With check set, an answer already present means the request was decided; a refusal that
  // already reads "withdrawn by the requester" counts as withdrawn, so withdrawing twice succeeds.
  if (check) {
    AnswerWatch before(out, f.ID);
    const AnswerWatch::Seen seen = before.Check();
    if (seen.kind == AnswerWatch::Seen::kAnswer) return *why = "approved", Took::kTooLate;
    if (seen.kind == AnswerWatch::Seen::kRefusal) {
      *why = seen.line;
      return seen.line == "withdrawn by the requester" ? Took::kWithdrawn : Took::kTooLate;
    }
  }
  // The withdrawal goes into the same requests spool as render requests.
  if (Error err = FileWithdrawal(f.Dir + "/requests", f.ID)) {
    *why = err.message();
    return Took::kFailed;
  }
  AnswerWatch watch(out, f.ID);
  for (Duration waited{}; waited <= kConfirmLocal; waited += kCheckEvery) {
    const AnswerWatch::Seen seen = watch.Check();
    if (seen.kind == AnswerWatch::Seen::kAnswer) return *why = "approved", Took::kTooLate;
    if (seen.kind == AnswerWatch::Seen::kRefusal) {
      *why = seen.line;
      // A refusal with any other text is reported as the withdrawal being refused.
      return seen.line == "withdrawn by the requester" ? Took::kWithdrawn : Took::kRefused;
    }
    env.Sleep(kCheckEvery);
  }
  return Took::kUnconfirmed;
}

// A sudo request: the gate publishes "declined"; its secrets request goes
// with it.
Took WithdrawSudo(Env& env, const Filed& f, bool check, std::string* why) {
  const std::string stateFile = f.Dir + "/sudo-state/" + f.ID;
  if (check) {
    std::optional<std::string> st = ReadState(stateFile);
    if (st && *st != req::kStatePending) return *why = *st, Took::kTooLate;
  }
  // The secrets request is withdrawn first and its filing errors are ignored, so it is withdrawn
  // even when withdrawing the window then fails.
  if (!f.SecretsID.empty()) (void)FileWithdrawal(f.Dir + "/requests", f.SecretsID);
  if (Error err = FileWithdrawal(f.Dir + "/sudo-in", f.ID)) {
    *why = err.message();
    return Took::kFailed;
  }
  for (Duration waited{}; waited <= kConfirmLocal; waited += kCheckEvery) {
    std::optional<std::string> st = ReadState(stateFile);
    // Withdrawn is read from the state "declined"; a missing state keeps the loop polling.
    if (st && *st == req::kStateDeclined) return Took::kWithdrawn;
    if (st && *st != req::kStatePending) return *why = *st, Took::kTooLate;
    env.Sleep(kCheckEvery);
  }
  return Took::kUnconfirmed;
}

reqport::Client SSHClient(const site::Site& s) {
  reqport::Client client;
  // Plain HTTP whose connections go through TailnetDialer, so a port is reached only at an address
  // inside the site's networks.
  client.HTTP = net::Transport{TailnetDialer(s.Networks), "", nullptr};
  return client;
}

// A request's state on a request port, asked again after a second when
// the port's poll limit (one a second for an id) answers first.
Result<std::string> PortState(Env& env, const reqport::Client& client, const reqport::Context& ctx,
                              const FiledTarget& t) {
  Result<std::string> st = client.State(ctx, t.URL, t.ID);
  // At most two retries, 1.1s apart so they clear the one-a-second limit; any error other than
  // HTTP 429 is returned at once.
  for (int i = 0; i < 2 && !st.ok() && st.error().message() == "HTTP 429"; ++i) {
    env.Sleep(1100ms);
    st = client.State(ctx, t.URL, t.ID);
  }
  return st;
}

// One target of an SSH request: a signed withdrawal, then the state polled
// (once a second at most: the request port's limit).
Took WithdrawTarget(Env& env, const reqport::Client& client, const Filed& f, const FiledTarget& t,
                    bool check, std::string* why) {
  // The deadline covers the whole poll loop (kConfirmSSH) plus ten seconds for the withdrawal and
  // the check.
  const reqport::Context ctx = reqport::Context::WithTimeout(kConfirmSSH + 10s);
  if (check) {
    Result<std::string> st = PortState(env, client, ctx, t);
    if (st.ok() && *st != req::kStatePending) return *why = *st, Took::kTooLate;
  }
  if (Error err = client.Withdraw(ctx, t.URL, f.Key, t.Target, f.Machine, t.ID)) {
    *why = err.message();
    return Took::kFailed;
  }
  // Sleeps before each query so queries stay at least 1.1s apart; waited runs over 0, 1.1 … 11.0,
  // which gives 11 queries.
  for (Duration waited{}; waited <= kConfirmSSH; waited += 1100ms) {
    env.Sleep(1100ms);
    Result<std::string> st = client.State(ctx, t.URL, t.ID);
    // A failed query only skips that round; it never ends the wait.
    if (!st.ok()) continue;
    if (*st == req::kStateDeclined) return Took::kWithdrawn;
    if (*st != req::kStatePending) return *why = *st, Took::kTooLate;
  }
  return Took::kUnconfirmed;
}

// Maps each outcome to an exit status: withdrawn gives kApproved, unconfirmed and failed give
// kFailed, too late and refused give kRefused. prefix labels batch targets.
int Tell(Screen& screen, const std::string& prefix, const std::string& id, Took took,
         const std::string& why) {
  switch (took) {
    case Took::kWithdrawn:
      screen.Err(fmt::format("kiv: {}request {} withdrawn\n", prefix, id));
      return kApproved;
    case Took::kUnconfirmed:
      screen.Err(fmt::format(
          "kiv: {}the withdrawal of {} is filed, but the host has not confirmed it yet\n", prefix,
          id));
      return kFailed;
    case Took::kTooLate:
      screen.Err(fmt::format("kiv: {}request {} is no longer pending ({})\n", prefix, id, why));
      return kRefused;
    case Took::kRefused:
      screen.Err(fmt::format("kiv: {}the withdrawal of {} was refused: {}\n", prefix, id, why));
      return kRefused;
    case Took::kFailed:
      screen.Err(fmt::format("kiv-request: {}cannot withdraw {}: {}\n", prefix, id, why));
      return kFailed;
  }
  // Reached only for a value outside the enumerators.
  return kFailed;
}

// The time left of a record as the countdown shows it.
std::string Left(Duration left) {
  // Keeps what follows the first ", ": for 599s it gives "9:59 left".
  const std::string text = CountdownText("", left);  // "kiv: , 9:59 left"
  return text.substr(text.find(", ") + 2);
}

}  // namespace

int WithdrawFiled(Screen& screen, Env& env, const Filed& f, bool check,
                  const std::vector<std::string>& only) {
  std::string why;
  // Render and sudo requests are withdrawn through the local spools; every other kind goes through
  // each target's request port.
  if (f.Kind == req::kKindRender) return Tell(screen, "", f.ID, WithdrawRender(env, f, check, &why), why);
  if (f.Kind == req::kKindSudo) return Tell(screen, "", f.ID, WithdrawSudo(env, f, check, &why), why);
  // Only needed for request ports; a failure to load it fails the whole withdrawal before any
  // target is tried.
  Result<site::Site> s = LoadSite(env);
  if (!s.ok()) {
    screen.Err(fmt::format("kiv-request: {} (kiv's install puts the site file there)\n", s.error()));
    return kFailed;
  }
  const reqport::Client client = SSHClient(*s);
  // kRefused replaces any status, while kFailed replaces only kApproved: targets giving withdrawn,
  // failed, refused end as kRefused, and failed then withdrawn ends as kFailed.
  int worst = kApproved;
  for (const FiledTarget& t : f.Targets) {
    // A target without an id is skipped.
    if (t.ID.empty()) continue;
    // With a non-empty only, just the targets whose request id is listed are withdrawn.
    if (!only.empty() && std::find(only.begin(), only.end(), t.ID) == only.end()) continue;
    const Took took = WithdrawTarget(env, client, f, t, check, &why);
    const int status = Tell(screen, f.Batch ? t.Target + ": " : "", t.ID, took, why);
    if (status == kRefused || (status == kFailed && worst == kApproved)) worst = status;
  }
  return worst;
}

int RunWithdraw(const std::vector<std::string>& args, Env& env) {
  Report rep;
  FlagSet fs("withdraw");
  JSONFlag(fs, rep);
  if (std::optional<int> code = ParseFlags(fs, args, env)) return *code;
  if (fs.Args().size() != 1) {
    env.Err("usage: kiv-request withdraw [-json] <id>\n");
    return kUsageError;
  }
  Result<Filed> f = Find(env, fs.Args()[0]);
  if (!f.ok()) {
    env.Err(fmt::format("kiv-request: {}\n", f.error()));
    return kUsageError;
  }
  rep.kind = f->Kind;
  rep.id = f->ID;
  rep.code = f->Code;
  Screen screen(env);
  // check is true, so a request already decided is reported as too late instead of being withdrawn
  // again.
  const int status = WithdrawFiled(screen, env, *f, true);
  rep.result = status == kApproved ? "withdrawn" : "not withdrawn";
  return rep.End(env, status);
}

int RunWait(const std::vector<std::string>& args, Env& env) {
  Report rep;
  Duration wait = std::chrono::minutes(15);
  FlagSet fs("wait");
  JSONFlag(fs, rep);
  fs.Dur(&wait, "wait", "how long to wait for approval");
  if (std::optional<int> code = ParseFlags(fs, args, env)) return *code;
  if (fs.Args().size() != 1) {
    env.Err("usage: kiv-request wait [-wait 15m] [-json] <id>\n");
    return kUsageError;
  }
  if (wait <= Duration::zero()) {
    env.Err("kiv-request: wait must be positive\n");
    return kUsageError;
  }
  Result<Filed> f = Find(env, fs.Args()[0]);
  if (!f.ok()) {
    env.Err(fmt::format("kiv-request: {}\n", f.error()));
    return kUsageError;
  }
  // SSH requests get no Screen here; AwaitSSH writes its own output.
  if (f->Kind == req::kKindSSH) return AwaitSSH(env, *f, wait, rep);
  Screen screen(env);
  screen.Err(fmt::format("kiv: waiting again for {} request {}, code {}\n", f->Kind, f->ID, f->Code));
  // Any kind other than SSH or sudo is awaited as a render request.
  if (f->Kind == req::kKindSudo) return AwaitSudo(screen, env, *f, wait, rep);
  return AwaitRender(screen, env, *f, wait, rep);
}

namespace {

// One pending request as list -json prints it; code and targets are left out when empty.
struct Listed {
  std::int64_t v = 1;
  std::string kind;
  std::string id;
  std::string code;
  std::string what;
  Time filed;
  Time expires;
  std::int64_t left = 0;  // seconds
  std::vector<TargetAnswer> targets;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{
        Field("v", &Listed::v),
        Field("kind", &Listed::kind),
        Field("id", &Listed::id),
        Field("code", &Listed::code, kOmitEmpty),
        Field("what", &Listed::what),
        Field("filed", &Listed::filed),
        Field("expires", &Listed::expires),
        Field("left", &Listed::left),
        Field("targets", &Listed::targets, kOmitEmpty),
    };
  }
};

// Whether a record still waits for the owner, as far as this account can
// see: no answer file, a pending (or not yet written) state, a pending
// state on a request port.
bool StillPending(Env& env, const Filed& f, std::vector<TargetAnswer>* targets) {
  // Pending means no answer or refusal in the owner's output directory.
  if (f.Kind == req::kKindRender) {
    AnswerWatch w(f.Dir + "/out/" + f.User, f.ID);
    return w.Check().kind == AnswerWatch::Seen::kNothing;
  }
  if (f.Kind == req::kKindSudo) {
    std::optional<std::string> st = ReadState(f.Dir + "/sudo-state/" + f.ID);
    // A missing state file counts as pending, as it does while waiting.
    return !st || *st == req::kStatePending;
  }
  Result<site::Site> s = LoadSite(env);
  // Without a site file, SSH records cannot be asked about and are left out of the list.
  if (!s.ok()) return false;
  const reqport::Client client = SSHClient(*s);
  const reqport::Context ctx = reqport::Context::WithTimeout(std::chrono::seconds(10));
  bool any = false;
  for (const FiledTarget& t : f.Targets) {
    if (t.ID.empty()) continue;
    Result<std::string> st = PortState(env, client, ctx, t);
    // A failed query is recorded as "unknown" with its error, and does not count as pending.
    const std::string state = st.ok() ? *st : "unknown";
    targets->push_back(TargetAnswer{t.Target, t.ID, t.Code, state, st.ok() ? "" : st.error().message()});
    any = any || state == req::kStatePending;
  }
  return any;
}

}  // namespace

int RunList(const std::vector<std::string>& args, Env& env) {
  Report rep;  // only for -json
  FlagSet fs("list");
  JSONFlag(fs, rep);
  if (std::optional<int> code = ParseFlags(fs, args, env)) return *code;
  if (!fs.Args().empty()) {
    env.Err("usage: kiv-request list [-json]\n");
    return kUsageError;
  }
  const Time now = env.Now();
  std::vector<Listed> out;
  for (const Filed& f : Records(env)) {
    // Expired records are dropped before any state is read, so none of them costs a request-port
    // query.
    if (!f.Expires().After(now)) continue;
    Listed l;
    if (!StillPending(env, f, &l.targets)) continue;
    l.kind = f.Kind;
    l.id = f.ID;
    l.code = f.Code;
    l.what = f.What();
    l.filed = f.At;
    l.expires = f.Expires();
    // Truncated to whole seconds.
    l.left = std::chrono::duration_cast<std::chrono::seconds>(f.Expires().Sub(now)).count();
    out.push_back(std::move(l));
  }
  if (rep.json) {
    // JSON prints the array even when it is empty, and never prints the "no pending requests"
    // line.
    env.Out(json::EncodeCompact(out) + "\n");
    return kApproved;
  }
  if (out.empty()) {
    env.Err("kiv: no pending requests\n");
    return kApproved;
  }
  for (const Listed& l : out) {
    std::string line = fmt::format("{}  {}", l.id, l.what);
    if (!l.code.empty()) line += "  code " + l.code;
    for (const TargetAnswer& t : l.targets)
      if (t.result == req::kStatePending) line += fmt::format("  {}: {} code {}", t.target, t.id, t.code);
    line += "  " + Left(std::chrono::seconds(l.left)) + "\n";
    env.Out(line);
  }
  return kApproved;
}

}  // namespace kiv::kivrequest
