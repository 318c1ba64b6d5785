/*
 * Runs the approval daemon. Spooled requests from local accounts are parsed and checked against
 * the requester's pending state, the split bundle, the policy and the requester's output
 * directory. Passing requests are signed as release requests and held in a queue until they are
 * approved over the TLS app port or expire. Daemon::run serves the app on its own thread and
 * drives a ticker: each second it sweeps the spool and expires requests, and each minute it sweeps
 * outputs. Refusals reach the requester as an .err note in their output directory when that
 * directory checks out, and otherwise reach only the log. Options left empty are filled with the
 * real clock, accounts, local-address test, effective uid and bell.
 */
#include "kiv/serve/serve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/duration.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "crypto/x25519.h"
#include "kiv/core/loaders.h"
#include "kiv/core/local_source.h"
#include "kiv/core/outputs.h"
#include "kiv/core/push_relay.h"
#include "kiv/core/spool_sweep.h"
#include "kiv/core/ticker.h"
#include "kiv/core/tls.h"
#include "kiv/serve/app.h"
#include "kiv/serve/timers.h"
#include "net/server.h"
#include "render/render.h"
#include "req/body.h"
#include "req/spool.h"
#include "split/release.h"
#include "state/state.h"

namespace kiv::serve {

namespace {

using namespace std::chrono_literals;

// How long a refusal note stays.
constexpr Duration kRefusalLife = 10min;
// Secrets for a sudo window: the longest TTL asked for, and how much of
// the TTL the secrets lose (the window opens after them), at least kept.
constexpr Duration kMaxSudoSecretsTTL = 8h + 12min;
// With the 8h12m cap, the longest life of sudo secrets is 8h.
constexpr Duration kSudoSecretsMargin = 12min;
constexpr Duration kSudoSecretsMinLife = 2min;

// This is the spool mode checkDir expects: sticky, group may write and enter but not list. The
// output directory mode is setgid with group read.
constexpr mode_t kSpoolMode = 01730;
constexpr mode_t kOutDirMode = 02750;

std::string Joined(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ","));
}

// serve's release key, loaded (never created) at each use.
Result<SecretBytes> ReleaseKeyOf(const core::config& c) {
  Result<state::State> st = state::State::Load(c.state);
  if (!st) return st.error();
  return st->ReleaseKey(false);
}

}  // namespace

// ---- the daemon ----

Daemon::Daemon(const core::config& c, Options o) : c_(c), o_(std::move(o)) {
  if (!o_.clock) o_.clock = Now;
  clock_ = o_.clock;
  if (!o_.accounts) o_.accounts = std::make_shared<accounts::System>();
  if (!o_.local) o_.local = core::localSource;
  // An unset selfUID becomes the effective uid, which is later passed to the spool sweep.
  if (!o_.selfUID) o_.selfUID = static_cast<std::uint32_t>(::geteuid());
  if (!o_.ring) {
    // The bell captures a copy of the config by value.
    core::config rc = c_;
    o_.ring = [rc](const std::string& id) {
      core::ring(rc, core::kivBell(rc, ReleaseKeyOf), "release", id, "");
    };
  }
  // Pending requests expire after pendingTTL, measured on the daemon's clock.
  q_ = req::NewQueue(c_.pendingTTL, clock_);
  timers_ = std::make_unique<Timers>();
  std::shared_ptr<const accounts::Lookup> lookup = o_.accounts;
  // The check holds its own shared pointer, so the lookup lives as long as the check does.
  checkGroup = [lookup](const std::string& user, std::uint32_t gid) {
    return accounts::Private(*lookup, user, gid);
  };
}

Daemon::~Daemon() = default;

// A test can replace the timer through o_.after. Otherwise the daemon's own Timers runs f.
void Daemon::after(Duration d, std::function<void()> f) {
  if (o_.after)
    o_.after(d, std::move(f));
  else
    timers_->After(d, std::move(f));
}

Result<accounts::Account> Daemon::requester(std::uint32_t uid) const {
  return o_.accounts->ByUID(uid);
}

// Checks run in this order: the user name, then the directory's group and mode, then whether the
// gid is the user's private group. A primary group that has another member fails the last check.
Result<std::string> Daemon::outDir(const std::string& user, std::uint32_t gid) const {
  if (!ValidOutputUser(user)) return Error::New("unusable user name");
  std::string dir = c_.outDir(user);
  if (Error err = checkDir(dir, static_cast<gid_t>(gid), kOutDirMode)) return err;
  if (checkGroup) {
    if (Error err = checkGroup(user, gid)) return err;
  }
  return dir;
}

void Daemon::tell(std::uint32_t uid, const std::string& id, const std::string& text) {
  Result<accounts::Account> who = requester(uid);
  // The id becomes part of the note's file name, so an invalid id, like an unknown uid, only gets
  // a log line.
  if (!who || !ValidID(id)) {
    Logf("refused request from uid {}: {} (requester not told)", uid, text);
    return;
  }
  Result<std::string> dir = outDir(who->name, who->gid);
  if (!dir) {
    Logf("refused {} from {}: {}; could not tell: {}", id, who->name, text, dir.error());
    return;
  }
  // The note expires with its modification time: the sweeps remove it.
  const std::string note = text + "\n";
  // The note's expiry is now plus 10 minutes.
  Result<std::string> path =
      render::WriteNamed(*dir, id + ".err", AsBytes(note), clock_().Add(kRefusalLife));
  if (!path) {
    Logf("refused {} from {}: {}; could not tell: {}", id, who->name, text, path.error());
    return;
  }
  Logf("refused {} from {}: {}", id, who->name, text);
}

void Daemon::refuse(const std::string& reason, const req::Request& r) {
  // Only render and release requests get a note. Other kinds are logged.
  if (r.Kind == "render" || r.Kind == "release")
    tell(r.UID, r.ID, reason);
  else
    Logf("{} {} from {}: {}", r.Kind, r.ID, r.Requester, reason);
}

// The bundle and the policy are loaded once for the whole sweep, when a
// file first needs them (a bundle load verifies its signature with
// ssh-keygen), and dropped with it. checked holds the requesters that had a
// file of the sweep checked in full.
struct Daemon::Pass {
  const core::config& c;
  // The outer optional means not yet loaded, the Result holds a load error, and the inner optional
  // is empty when no bundle is installed.
  std::optional<Result<std::optional<split::Bundle>>> bundle;
  std::optional<Result<policy::Policy>> policy;
  std::set<std::uint32_t> checked;

  const Result<std::optional<split::Bundle>>& Bundle() {
    if (!bundle) bundle.emplace(core::loadSplit(c));
    return *bundle;
  }
  const Result<policy::Policy>& Policy() {
    if (!policy) policy.emplace(core::loadPolicy(c));
    return *policy;
  }
};

void Daemon::intake(const std::string&, std::uint32_t uid, std::string_view body) {
  // A single intake gets its own pass, so it loads the bundle and policy itself.
  Pass pass{c_, {}, {}, {}};
  intake(pass, uid, body);
}

std::size_t Daemon::sweep(const core::SpoolSweep& s) {
  Pass pass{c_, {}, {}, {}};
  // One pass covers the whole sweep, so the bundle and policy load at most once per sweep.
  return core::SweepSpool(s, [&](req::Raw& raw) { intake(pass, raw.UID, raw.Body); });
}

void Daemon::withdraw(std::uint32_t uid, std::string_view body) {
  Result<req::WithdrawBody> w = req::DecodeWithdraw(body);
  if (!w) {
    Logf("withdrawal from uid {}: {}", uid, w.error());
    return;
  }
  const std::string& id = w->Request;
  bool early = false;
  // The requester is identified as "uid:" plus the number. Only ErrNotYours is told to the
  // requester; other errors are only logged.
  Error err = q_->Withdraw(id, "uid:" + std::to_string(uid), nullptr, clock_(), &early);
  if (err.Is(req::ErrNotYours())) {
    Logf("withdrawal of {} by uid {} refused: {}", id, uid, err);
    return tell(uid, id, "not your request");
  }
  if (err) {
    Logf("withdrawal of {} by uid {}: {}", id, uid, err);
    return;
  }
  if (early) Logf("request {} withdrawn by uid {} before it was taken in", id, uid);
  tell(uid, id, req::ErrWithdrawn().message());
}

void Daemon::intake(Pass& pass, std::uint32_t uid, std::string_view body) {
  if (req::PeekKind(body) == req::kKindWithdraw) return withdraw(uid, body);
  const Time now = clock_();
  // A sudo-secrets body names its secrets directly. Any other kind is parsed as a render request.
  Result<req::Request> parsed = req::PeekKind(body) == "sudo-secrets"
                                    ? req::ParseSudoSecrets(body, uid, now)
                                    : req::ParseRender(body, uid, now);
  if (!parsed) {
    // The id is peeked from the unparsed body. tell drops the note if that id is invalid.
    tell(uid, req::PeekID(body), parsed.error().message());
    return;
  }
  req::Request r = std::move(*parsed);
  const std::string id = r.ID;
  Result<accounts::Account> who = requester(uid);
  // An unknown uid has no output directory to hold a note, so it is only logged.
  if (!who) {
    Logf("request {}: unknown uid {}", id, uid);
    return;
  }
  r.Requester = who->name;
  auto say = [&](const std::string& text) { tell(uid, id, text); };

  // A sudo-secrets request carries its names. A render request takes them from its template.
  const bool forSudo = !r.Render->SudoFor.empty();
  std::vector<std::string> names;
  if (forSudo) {
    names = r.Render->Names;
  } else {
    Result<std::vector<std::string>> n = render::Names(r.Render->Template);
    if (!n) return say(n.error().message());
    names = std::move(*n);
  }
  if (names.empty()) return say("template references no secret");

  // One pending request per requester, asked before anything costly: a
  // requester with one pending, or whose earlier file of this sweep got
  // this far, is refused as the queue would refuse it.
  Result<bool> busy = q_->Busy(r, now);
  if (!busy) return say(busy.error().message());
  // insert fails when this uid already got this far in the same pass. So a second file from one
  // account in one sweep is refused as busy, even if the first failed later.
  if (*busy || !pass.checked.insert(uid).second) return say(req::ErrRequesterBusy().message());

  const Result<std::optional<split::Bundle>>& bundle = pass.Bundle();
  if (!bundle) {
    Logf("request {}: {}", id, bundle.error());
    return say("split credentials unavailable on this host");
  }
  // When no bundle is installed, the first name is reported as missing.
  for (const std::string& name : names)
    if (!bundle->has_value() || !(*bundle)->Has(name))
      return say("no secret named " + name + " on this host");
  const split::Bundle& b = **bundle;

  const Result<policy::Policy>& pol = pass.Policy();
  if (!pol) {
    Logf("request {}: {}", id, pol.error());
    return say("policy unavailable on this host");
  }
  if (!forSudo) {
    for (const std::string& name : names)
      if (b.IsHidden(name))
        return say(name + " is hidden: it only goes to an approved sudo command (kiv-request sudo -secret)");
    // A truthy result from either policy check means refusal. The requester sees only "not allowed
    // by policy".
    if (pol->AllowRender(who->groups, names, r.Render->TTL)) return say("not allowed by policy");
  } else {
    if (pol->AllowSudoSecrets(who->name, names) || r.Render->TTL > kMaxSudoSecretsTTL)
      return say("not allowed by policy");
  }

  // The directory is checked before queuing so that an approved release has somewhere to go.
  Result<std::string> dir = outDir(who->name, who->gid);
  if (!dir) {
    Logf("request {}: output directory for {}: {}", id, who->name, dir.error());
    return say("output directory unavailable: the requester needs a private primary group");
  }

  // The names are stored so that queueRelease and the later write use the checked list.
  r.Render->Names = names;
  std::string text = queueRelease(std::move(r), b, now);
  if (!text.empty()) say(text);
}

// Returns the text for the requester, or empty once the request is queued. Details of failures go
// to the log.
std::string Daemon::queueRelease(req::Request r, const split::Bundle& b, Time now) {
  const std::string unavailable = "approval app unavailable on this host";
  Result<state::State> st = state::State::Load(c_.state);
  if (!st) {
    Logf("request {}: {}", r.ID, st.error());
    return unavailable;
  }
  Result<SecretBytes> key = st->ReleaseKey(false);
  if (!key) {
    Logf("request {}: release key: {} (run kiv release-key)", r.ID, key.error());
    return unavailable;
  }
  const std::vector<std::string> names = r.Render->Names;
  Result<std::vector<split::CredRef>> refs = b.Refs(names);
  if (!refs) return refs.error().message();

  // A one-time key pair is made per request. The public half goes into the signed request as
  // recipient, and the private half is kept with the queued request.
  Result<crypto::X25519KeyPair> once = crypto::X25519GenerateKey();
  if (!once) {
    Logf("request {}: {}", r.ID, once.error());
    return "internal error";
  }

  split::ReleaseRequest rr;
  rr.host = c_.host;
  rr.id = r.ID;
  rr.code = r.Code;
  rr.credentials = *refs;
  rr.requester = r.Requester;
  rr.reason = r.Reason;
  rr.ttl = DurationString(r.Render->TTL);
  rr.recipient = once->public_key;
  const bool forSudo = !r.Render->SudoFor.empty();
  if (forSudo) {
    rr.sudo = r.Render->SudoFor;
    for (const std::string& name : names)
      if (b.IsHidden(name)) rr.hidden.push_back(name);
  }
  Result<split::Envelope> env = split::SignRelease(key->span(), now, std::move(rr));
  // The release key is wiped right after signing, whether or not signing succeeded.
  key->Clear();
  if (!env) {
    Logf("request {}: sign: {}", r.ID, env.error());
    return "internal error";
  }

  // The kind becomes release, so refuse will note the requester if the request expires.
  r.Kind = "release";
  auto release = std::make_shared<req::ReleaseReq>();
  release->Refs = std::move(*refs);
  release->Key = std::move(once->private_key);
  release->Envelope = std::move(*env);
  r.Release = std::move(release);
  const std::string id = r.ID, who = r.Requester;
  // The queue can still refuse the request here, and its message goes to the requester.
  if (Error err = q_->Add(std::move(r), now)) return err.message();

  Logf("pending release {} from {}: {} (approve in the app)", id, who, Joined(names));
  // Secrets for a sudo window are shown with their sudo request, which
  // rings for itself.
  if (!forSudo) o_.ring(id);
  return "";
}

namespace {

// Removes the file at path after d, unless another file took its name.
std::function<void()> RemoveLater(const std::string& path) {
  struct stat st {};
  // If the file is already gone, nothing is scheduled.
  if (::lstat(path.c_str(), &st) != 0) return [] {};
  // The file is identified by the device and inode seen now, so a file that later took the same
  // name is left alone.
  return [path, dev = st.st_dev, ino = st.st_ino] {
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == dev && now.st_ino == ino)
      ::unlink(path.c_str());
  };
}

}  // namespace

Error Daemon::writeRender(render::Values values, const req::Request& r) {
  if (!r.Render) return Error::New("render: not a render request");
  // A request that carries SudoFor is routed to the sudo path, which writes no template output.
  if (!r.Render->SudoFor.empty()) return writeSudoSecrets(std::move(values), r);

  // Wiped when it goes, on every path.
  Result<SecretBytes> out = render::Execute(r.Render->Template, values);
  if (!out) return out.error();
  Result<accounts::Account> who = requester(r.UID);
  if (!who) return who.error();
  Result<std::string> dir = outDir(who->name, who->gid);
  if (!dir) return Errorf("output directory for {}: {}", who->name, dir.error());

  // With a TTL of 15m, the output expires 15 minutes after it is written.
  const Time expiry = clock_().Add(r.Render->TTL);
  Result<std::string> path = render::WriteNamed(*dir, r.ID, out->span(), expiry);
  // The rendered bytes are wiped after the write, whether or not it succeeded.
  out->Clear();
  if (!path) return path.error();
  // The sweep removes it too, whichever comes first.
  after(r.Render->TTL, RemoveLater(*path));
  Logf("rendered {} for {} (uid {}): {}, kept until {}", r.ID, who->name, r.UID,
       Joined(r.Render->Names), Stamp(expiry));
  return {};
}

Error Daemon::writeSudoSecrets(render::Values values, const req::Request& r) {
  if (!r.Render) return Error::New("render: not a render request");
  // A TTL of 1h gives a life of 48m. A TTL of 10m gives -2m, which is raised to the 2m minimum.
  const Duration life = std::max(r.Render->TTL - kSudoSecretsMargin, kSudoSecretsMinLife);
  const Time expiry = clock_().Add(life);
  const std::string& sudoID = r.Render->SudoFor;
  if (Error err = render::WriteSudoSecrets(c_.run, sudoID, static_cast<uid_t>(r.UID), values, expiry))
    return err;
  values.clear();
  // The sweep's cutoff is one second past the timer's time, so secrets expiring exactly then count
  // as expired.
  after(life, [run = c_.run, clock = clock_] {
    render::SweepSudoSecrets(run, clock().Add(std::chrono::seconds(1)), nullptr);
  });

  // The sudo secrets are already written at this point, so a failure below leaves them in place
  // until their sweep.
  Result<accounts::Account> who = requester(r.UID);
  if (!who) return who.error();
  Result<std::string> dir = outDir(who->name, who->gid);
  if (!dir) return Errorf("output directory for {}: {}", who->name, dir.error());
  const std::string note = "delivered to sudo request " + sudoID + "\n";
  Result<std::string> path = render::WriteNamed(*dir, r.ID, AsBytes(note), expiry);
  if (!path) return path.error();
  Logf("released {} for sudo request {} of {} (uid {}), kept until {}", Joined(r.Render->Names),
       sudoID, who->name, r.UID, Stamp(expiry));
  return {};
}

Result<std::string> requestDir(const core::config& c) {
  Result<std::uint32_t> gid = accounts::GroupID(c.agentsGroup);
  if (!gid) return Error::Wrap("agents group", gid.error());
  std::string dir = c.requestSpool();
  // The spool must belong to the agents group with the sticky, write-only group mode.
  if (Error err = checkDir(dir, static_cast<gid_t>(*gid), kSpoolMode)) return err;
  return dir;
}

// ---- start and loop ----

namespace {

// The minute job: expired outputs go, and the bundle is checked again so
// that a broken one shows in the log.
void MinuteJob(const core::config& c, Time now) {
  core::sweepOutputs(c, now);
  // The bundle is reloaded only to log a failure. The result is dropped.
  Result<std::optional<split::Bundle>> b = core::loadSplit(c);
  if (!b) Logf("split bundle: {}", b.error());
}

}  // namespace

// Everything after the start checks, until the loop ends. stop is
// requested before the server goes away.
Error Daemon::run(const core::config& c, Options o, core::Shutdown& stop, const std::string& spool,
                  core::TLSConfig tls) {
  Daemon d(c, std::move(o));
  ServeMux mux(d, d.options().local, d.options().clock);
  net::ServerOptions so;
  so.header_timeout = 10s;
  so.read_timeout = 30s;
  so.write_timeout = 40s;
  net::Server server(so);
  mux.Install(server);
  // TLS is set before listening, and the key copy is wiped once the server has it.
  if (Error err = server.SetTLS(tls.certificatePEM, tls.privateKeyPEM)) return err;
  tls.privateKeyPEM.Clear();
  if (Error err = server.ListenTCP(c.listen)) return err;
  // This is the bound address, so a listen of ":0" shows the port actually chosen.
  d.address_ = server.Address();

  std::mutex mu;
  bool ended = false;
  Error served;
  // The serving thread records its end and error under mu for the ticker to read.
  std::thread serving([&] {
    Error err = server.Serve();
    std::lock_guard lock(mu);
    ended = true;
    served = err;
  });
  // Stopping shuts the server down, which ends Serve on its thread.
  stop.OnStop([&server] { server.Shutdown(); });

  Logf("serving the app on {} (requests in {})", c.listen, spool);
  if (d.options().started) d.options().started(d);
  // The minute job runs once at start rather than waiting a minute.
  MinuteJob(c, d.now());

  core::SpoolSweep sweep{spool, *d.options().selfUID, -1, "intake", d.options().clock};
  core::TickerJobs jobs;
  jobs.minute = [&](std::uint64_t) { MinuteJob(c, d.now()); };
  jobs.second = [&](std::uint64_t) -> Error {
    {
      std::lock_guard lock(mu);
      // If the server ended while no stop was requested, the ticker ends with the server's error,
      // or with ErrServerClosed when there was none.
      if (ended && !stop.Stopping()) return served ? served : net::ErrServerClosed();
    }
    d.sweep(sweep);
    // Each expired request is refused, and requests of the release kind get a note.
    for (const req::Request& r : d.queue().Expire(d.now())) d.refuse("expired without approval", r);
    return {};
  };
  Error err = core::RunTicker(stop, jobs);
  // The server goes with the daemon, also when the loop ended on an error.
  stop.Stop();
  serving.join();
  return err;
}

Error Serve(const core::config& c, Options o, core::Shutdown& stop) {
  const req::Clock clock = o.clock ? o.clock : req::Clock(Now);
  Error err = [&]() -> Error {
    // Outputs expired while the daemon was down are removed first.
    core::sweepOutputs(c, clock());
    if (c.pushURL.empty())
      return Error::WithCause(core::ErrNoPushURL().message() + ": no device would hear of a request",
                              core::ErrNoPushURL());
    if (Error e = c.needDomain()) return e;
    Result<std::optional<split::Bundle>> bundle = core::loadSplit(c);
    // A broken bundle or policy is only logged. The daemon still starts and refuses requests with
    // a note.
    if (!bundle) Logf("SECRETS UNAVAILABLE: split bundle: {}", bundle.error());
    Result<policy::Policy> pol = core::loadPolicy(c);
    if (!pol) Logf("SECRETS UNAVAILABLE: policy: {}", pol.error());
    Result<std::string> spool = requestDir(c);
    if (!spool) return spool.error();
    Result<core::TLSConfig> tls = core::tlsConfigFor(c, c.fqdn());
    if (!tls) return tls.error();
    return Daemon::run(c, std::move(o), stop, *spool, std::move(*tls));
  }();
  // Stop is called on every path, including failed start checks.
  stop.Stop();
  return err;
}

Error Run(core::config& c) {
  core::Shutdown stop;
  // Signal handlers are installed to request the stop. Failing to install them ends the run.
  auto signals = core::StopOnSignals::Install(stop);
  if (!signals) return signals.error();
  return Serve(c, Options{}, stop);
}

}  // namespace kiv::serve
