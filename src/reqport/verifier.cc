/*
 * Checks signed SSH access requests and withdrawals that arrive as envelopes, and turns accepted
 * requests into queue entries. Verify and VerifyWithdraw run the same front half: parse the
 * envelope and body, match the target and the pinned machine, take one of the shared semaphore
 * slots, and check the signature. Verify then runs checkFields, takes the nonce and asks the
 * policy hooks. VerifyWithdraw runs its own timestamp and id checks before taking the nonce. Both
 * use the one nonce table. CheckSigned re-checks a stored signed request later, against a pin,
 * without time window, nonce or policy.
 */
#include "reqport/verifier.h"

#include <chrono>

#include "base/ids.h"
#include "req/spool.h"
#include "reqbody/validate.h"
#include "sshsig/sshsig.h"

namespace kiv::reqport {

namespace {

using namespace std::chrono_literals;

// Both bounds are inclusive in ParseWindow: "60s" and "8h" pass, while "59s" and "8h0m1s" fail.
constexpr Duration kMinWindow = 1min;
constexpr Duration kMaxWindow = 8h;

// The requested window: a duration from 1 minute to 8 hours inclusive.
Result<Duration> ParseWindow(std::string_view text) {
  Result<Duration> d = ParseDuration(text);
  if (!d.ok()) return d.error();
  // A parse error is passed on unchanged; only a well-formed duration outside the bounds gets "out
  // of range". checkFields and CheckSigned both replace either error with their own "duration"
  // text.
  if (*d < kMinWindow || *d > kMaxWindow) return Error::New("out of range");
  return *d;
}

// A command only without root, and one that passes the command check.
bool CommandAllowed(const signedBody& b) {
  // An empty command passes whether or not root is set. A non-empty command is always refused
  // together with root, so a root request never carries a command by the time its policy level is
  // chosen.
  if (b.command.empty()) return true;
  return !b.root && !req::ValidCommand(b.command);
}

// The one gate to the agent-account form while it lives with the policy.
bool ValidPrincipal(std::string_view s) { return ValidAgentAccount(s); }

// Gives a verification slot back when the check ends.
class SlotGuard {
 public:
  // Construct this only after a successful try_acquire. The destructor releases on every return
  // path after that point, and copying is deleted so the release happens exactly once.
  explicit SlotGuard(std::counting_semaphore<Verifier::kSlots>& s) : s_(s) {}
  ~SlotGuard() { s_.release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  std::counting_semaphore<Verifier::kSlots>& s_;
};

}  // namespace

Result<Duration> checkFields(const signedBody& b, Time now, Time start) {
  if (b.v != 1 || b.kind != req::kKindSSH) return Error::New("version or kind");
  Result<Time> ts = parseUTC(b.ts);
  if (!ts.ok()) return Error::New("timestamp format");
  if (!approval::IsFromNow(*ts, now)) return Error::New("timestamp outside window");
  // Truncating the start lets a request stamped in the same second as the start pass. For example,
  // with a start of 14:59:30.7, 14:59:30 passes and 14:59:29 is refused. Timestamps with a
  // fraction never reach here, because parseUTC refuses them.
  if (ts->Before(start.Truncate(1s))) return Error::New("timestamp before process start");
  if (!ValidID(b.id) || !ValidID(b.nonce) || !ValidCode(b.code))
    return Error::New("id, nonce or code format");
  if (!ValidPrincipal(b.principal)) return Error::New("principal format");
  if (!req::ValidReason(b.reason)) return Error::New("reason");
  if (!CommandAllowed(b)) return Error::New("command");
  // CheckBatch yields an error value, so a truthy result means the batch failed.
  if (req::CheckBatch(b.batch, b.target)) return Error::New("batch");
  Result<Duration> d = ParseWindow(b.duration);
  if (!d.ok()) return Error::New("duration");
  return *d;
}

bool Verifier::takeNonce(const std::string& nonce, Time now) { return nonces_.take(nonce, now); }

Verified Verifier::Verify(std::string_view data) {
  Verified out;
  std::string machine;  // the pinned machine, once found
  // Every refusal goes through this lambda so that it is logged exactly once. The " machine="
  // suffix appears only after the pin lookup has filled machine, so earlier refusals name no
  // machine.
  auto refuse = [&](RefusalKind kind, std::string reason) -> Verified {
    logTo(cfg_.Logf, fmt::format("reqport: refused ({}){}", reason,
                                 machine.empty() ? "" : " machine=" + machine));
    out.refused = refusal{kind, std::move(reason)};
    return std::move(out);
  };

  Result<parsedEnvelope> env = parseEnvelope(data);
  if (!env.ok()) return refuse(RefusalKind::kMalformed, "envelope");
  Result<signedBody> body = parseBody(env->body);
  if (!body.ok()) return refuse(RefusalKind::kMalformed, "body shape");
  const signedBody& b = *body;
  // The id is recorded before any later check, so every refusal after the body parses still
  // reports the id, provided it has the right form.
  if (ValidID(b.id)) out.id = b.id;
  if (b.target != cfg_.Self) return refuse(RefusalKind::kRejected, "wrong target");

  // A missing Pins hook is treated like a failing one: the request is refused as unavailable, not
  // as unknown.
  Result<std::vector<grant::Pin>> pins =
      cfg_.Pins ? cfg_.Pins() : Result<std::vector<grant::Pin>>(Error::New("no pins"));
  if (!pins.ok()) return refuse(RefusalKind::kUnavailable, "pins unavailable");
  const grant::Pin* pin = nullptr;
  // The first pin whose machine equals the body's machine wins, whatever its place in the list.
  for (const grant::Pin& p : *pins) {
    if (p.Machine == b.machine) {
      pin = &p;
      break;
    }
  }
  if (pin == nullptr) return refuse(RefusalKind::kRejected, "unknown machine");
  machine = pin->Machine;

  // The slot is taken after the cheap checks and before the signature check, and it never waits:
  // with all kSlots in use, the request is refused as busy at once.
  if (!slots_.try_acquire()) return refuse(RefusalKind::kBusy, "verifier busy");
  SlotGuard slot(slots_);

  // The body bytes checked here are the envelope's own bytes. These same bytes are stored in
  // Signed, so a later CheckSigned sees exactly what was verified.
  Error sig = cfg_.SigCheck ? cfg_.SigCheck(*pin, env->body, env->env.sig)
                            : sshsig::Verify(pin->Key, kNamespace, env->body, env->env.sig);
  if (sig) return refuse(RefusalKind::kRejected, "bad signature");

  // The time is read once and used for the field checks, the nonce table and Created, so all three
  // agree.
  const Time t = now();
  Result<Duration> d = checkFields(b, t, cfg_.Start);
  if (!d.ok()) return refuse(RefusalKind::kMalformed, d.error().message());
  // The nonce is taken only after the signature and fields pass, so a malformed body does not use
  // it up. Because the policy is asked afterwards, a request denied by policy has still consumed
  // its nonce, and a resend is refused as a replay.
  if (!takeNonce(b.nonce, t)) return refuse(RefusalKind::kRejected, "nonce replayed or cache full");

  // For example, root gives kRoot, a command without root gives kCommand, and neither gives kNone.
  // Root with a command cannot reach this line.
  policy::Level level = b.root              ? policy::Level::kRoot
                        : !b.command.empty() ? policy::Level::kCommand
                                             : policy::Level::kNone;
  // Allow returns an Error, so a truthy result is a denial. A missing hook denies every request.
  if (!cfg_.Allow || cfg_.Allow(machine, b.principal, *d, level))
    return refuse(RefusalKind::kDenied, "policy");
  // FullRoot is consulted only for root requests, and only when the hook is set.
  if (b.root && cfg_.FullRoot && cfg_.FullRoot())
    return refuse(RefusalKind::kDenied, "no full root on this host");

  logTo(cfg_.Logf, "reqport: verified machine=" + machine);
  req::Request& r = out.request;
  r.ID = b.id;
  r.Kind = req::kKindSSH;
  r.Code = b.code;
  r.Requester = machine;
  r.Created = t;
  auto g = std::make_shared<req::GrantReq>();
  g->Target = b.target;
  g->Machine = machine;
  g->Fingerprint = pin->Fingerprint;
  g->Principal = b.principal;
  g->Duration = *d;
  g->Root = b.root;
  g->Reason = b.reason;
  g->Command = b.command;
  g->Batch = b.batch;
  // The envelope's body and signature are moved last, after every read of env.
  g->Signed = approval::SignedRequest{std::move(env->body), std::move(env->env.sig)};
  r.Grant = std::move(g);
  return out;
}

bool Verifier::IsWithdrawal(std::string_view data) {
  Result<parsedEnvelope> env = parseEnvelope(data);
  // This only peeks at the kind: no signature, target or pin is checked, so callers must still run
  // VerifyWithdraw.
  return env.ok() && req::PeekKind(AsText(env->body)) == kKindSSHWithdraw;
}

Verifier::Withdrawal Verifier::VerifyWithdraw(std::string_view data) {
  Withdrawal out;
  auto refuse = [&](RefusalKind kind, std::string reason) -> Withdrawal {
    logTo(cfg_.Logf, fmt::format("reqport: withdrawal refused ({}){}", reason,
                                 out.machine.empty() ? "" : " machine=" + out.machine));
    out.refused = refusal{kind, std::move(reason)};
    return std::move(out);
  };
  Result<parsedEnvelope> env = parseEnvelope(data);
  if (!env.ok()) return refuse(RefusalKind::kMalformed, "envelope");
  Result<withdrawBody> body = parseWithdrawBody(env->body);
  if (!body.ok()) return refuse(RefusalKind::kMalformed, "body shape");
  const withdrawBody& b = *body;
  // Unlike Verify, the version and kind are checked here before the target, so a request body sent
  // as a withdrawal fails as malformed.
  if (b.v != 1 || b.kind != kKindSSHWithdraw) return refuse(RefusalKind::kMalformed, "version or kind");
  if (b.target != cfg_.Self) return refuse(RefusalKind::kRejected, "wrong target");
  Result<std::vector<grant::Pin>> pins =
      cfg_.Pins ? cfg_.Pins() : Result<std::vector<grant::Pin>>(Error::New("no pins"));
  if (!pins.ok()) return refuse(RefusalKind::kUnavailable, "pins unavailable");
  const grant::Pin* pin = nullptr;
  for (const grant::Pin& p : *pins)
    if (p.Machine == b.machine) {
      pin = &p;
      break;
    }
  if (pin == nullptr) return refuse(RefusalKind::kRejected, "unknown machine");
  // Setting out.machine here makes every later refusal log name the machine, as in Verify.
  out.machine = pin->Machine;
  if (!slots_.try_acquire()) return refuse(RefusalKind::kBusy, "verifier busy");
  SlotGuard slot(slots_);
  Error sig = cfg_.SigCheck ? cfg_.SigCheck(*pin, env->body, env->env.sig)
                            : sshsig::Verify(pin->Key, kWithdrawNamespace, env->body, env->env.sig);
  if (sig) return refuse(RefusalKind::kRejected, "bad signature");
  const Time t = now();
  Result<Time> ts = parseUTC(b.ts);
  if (!ts.ok()) return refuse(RefusalKind::kMalformed, "timestamp format");
  if (!approval::IsFromNow(*ts, t)) return refuse(RefusalKind::kMalformed, "timestamp outside window");
  if (ts->Before(cfg_.Start.Truncate(1s)))
    return refuse(RefusalKind::kMalformed, "timestamp before process start");
  if (!ValidID(b.id) || !ValidID(b.nonce)) return refuse(RefusalKind::kMalformed, "id or nonce format");
  // This is the same nonce table Verify uses, so a nonce already seen in a request cannot be
  // reused in a withdrawal within the memory period, and the reverse holds too.
  if (!takeNonce(b.nonce, t)) return refuse(RefusalKind::kRejected, "nonce replayed or cache full");
  out.fingerprint = pin->Fingerprint;
  out.id = b.id;
  out.nonce = b.nonce;
  return out;
}

Result<CheckedRequest> CheckSigned(const approval::SignedRequest* s, const grant::Pin& pin) {
  // The size limits are checked before any signature work, and the signature before parsing, so an
  // unsigned or oversized body is never parsed.
  if (s == nullptr || s->body.empty() || s->body.size() > kMaxBody || s->sig.size() > kMaxSig)
    return Error::New("no signed request");
  if (Error e = sshsig::Verify(pin.Key, kNamespace, s->body, s->sig))
    return Error::Wrap("signed request", e);
  Result<signedBody> body = parseBody(s->body);
  // The body must name the pin's own machine, so a request signed by one machine's key but
  // claiming another machine is malformed here.
  if (!body.ok() || body->v != 1 || body->kind != req::kKindSSH || body->machine != pin.Machine)
    return Error::New("signed request: malformed");
  const signedBody& b = *body;
  Result<Duration> d = ParseWindow(b.duration);
  if (!d.ok()) return Error::New("signed request: duration");
  // The timestamp must only parse. Its age and the process start are not checked, so a request
  // stored long ago still re-checks.
  Result<Time> ts = parseUTC(b.ts);
  if (!ts.ok()) return Error::New("signed request: timestamp");
  if (!CommandAllowed(b)) return Error::New("signed request: command");
  CheckedRequest c;
  c.Target = b.target;
  c.Machine = b.machine;
  c.Principal = b.principal;
  c.ID = b.id;
  c.Duration = *d;
  c.Root = b.root;
  c.Command = b.command;
  c.Reason = b.reason;
  c.Batch = b.batch;
  c.TS = *ts;
  return c;
}

}  // namespace kiv::reqport
