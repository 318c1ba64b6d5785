/*
 * Runs the gate's service: Serve checks that a push URL and the approvers file exist, binds the
 * unix socket, and builds one request queue that gateDaemon, the SSH intake, the optional sudo
 * intake and the batch handler all share. The intake loops and the HTTP server each run on their
 * own thread while the calling thread sweeps expired requests until a stop is asked for.
 * gateDaemon turns an approved SSH request into a grants.json record and logs refusals. Stopping
 * goes through core::Shutdown, and Serve joins every thread before the server, intakes and daemon
 * on its stack go away.
 */
#include "kiv/gate/gate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "accounts/accounts.h"
#include "grant/grant.h"
#include "kiv/core/loaders.h"
#include "kiv/core/local_source.h"
#include "kiv/gate/handler.h"
#include "kiv/gate/intake.h"
#include "kiv/gate/sudo.h"

namespace kiv::gate {

using namespace std::chrono_literals;

// A failed lookup becomes std::nullopt, so callers only learn "not found" and the lookup's error
// text is dropped.
Accounts Accounts::System() {
  return Accounts{
      [](const std::string& name) -> std::optional<gid_t> {
        Result<std::uint32_t> gid = accounts::GroupID(name);
        return gid.ok() ? std::optional<gid_t>(*gid) : std::nullopt;
      },
      [](const std::string& name) -> std::optional<uid_t> {
        Result<std::uint32_t> uid = accounts::UserID(name);
        return uid.ok() ? std::optional<uid_t>(*uid) : std::nullopt;
      },
      [](uid_t uid) -> std::optional<std::string> {
        // Each call queries accounts::System() afresh; nothing is cached between calls.
        Result<accounts::Account> a = accounts::System().ByUID(uid);
        return a.ok() ? std::optional<std::string>(a->name) : std::nullopt;
      }};
}

net::ServerOptions ServerLimits() {
  net::ServerOptions o;
  o.header_timeout = 10s;
  o.read_timeout = 30s;
  o.write_timeout = 30s;
  return o;
}

Error gateListener(const core::config& c, net::Server& server) {
  const std::string path = c.gateSocket();
  // Binding fails on a path that already exists, so a socket file left by an earlier run would
  // stop start-up; ENOENT only means there was nothing to remove.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::Sys("remove", path, errno);
  // A listen error is wrapped with a hint, and the original error is kept as the cause.
  if (Error err = server.ListenUnix(path, 0666))
    return Error::WithCause(
        fmt::format("gate socket: {} (kiv prepare makes its directory)", err.message()), err);
  return Error();
}

gateDaemon::gateDaemon(const core::config& c, std::shared_ptr<req::Queue> q, req::Clock clock)
    : c_(c), q_(std::move(q)), clock_(std::move(clock)) {}

Error gateDaemon::approve(const req::Request& r) {
  // Without a statement the expiry could not be clipped to notAfter below, and without a batch
  // proof the record would carry no owner signature.
  if (r.Kind != req::kKindSSH || !r.Grant || !r.Grant->Statement || !r.Grant->BatchProof)
    return Error::New("not a signed ssh grant");
  const req::GrantReq& g = *r.Grant;
  const Time t = now();
  // The requested duration is cut to the statement's end: 2h asked on a statement ending in 1h
  // gives now+1h, while 30min asked gives now+30min.
  Time expiry = t.Add(g.Duration);
  if (expiry.After(g.Statement->notAfter)) expiry = g.Statement->notAfter;
  grant::Grant record;
  record.fingerprint = g.Fingerprint;
  record.principal = g.Principal;
  record.machine = g.Machine;
  record.expiry = expiry;
  record.statement = g.Statement;
  record.request = g.Signed;
  record.batch = g.BatchProof;
  // t is the recording time handed to the store; on an error nothing is logged and the caller gets
  // the store's error unchanged.
  if (Error err = grant::AddGrant(c_.grants(), t, record)) return err;
  Logf("granted ssh {} from {} until {}", g.Principal, g.Machine, Stamp(expiry));
  return Error();
}

void gateDaemon::refuse(std::string_view reason, const req::Request& r) {
  Logf("{} {} from {}: {}", r.Kind, r.ID, r.Requester, reason);
}

Error Serve(const core::config& c, core::Shutdown& stop, Options o) {
  if (!o.clock) o.clock = Now;
  // If either lookup is missing, the whole Accounts is replaced, including any userName given; the
  // next line then fills only a missing userName.
  if (!o.accounts.groupID || !o.accounts.userID) o.accounts = Accounts::System();
  if (!o.accounts.userName) o.accounts.userName = Accounts::System().userName;
  if (!o.bell) o.bell = core::gateBell(c);
  if (!o.local) o.local = core::localSource;
  const uid_t self = o.selfUID.value_or(::geteuid());

  // This is checked before anything is created, so a gate without a push URL leaves no socket file
  // behind.
  if (c.pushURL.empty())
    return Error::WithCause(core::ErrNoPushURL().message() + ": no device would hear of a request",
                            core::ErrNoPushURL());
  Result<approval::Approvers> ap = core::loadApprovers(c);
  if (!ap.ok())
    return Error::WithCause(
        ap.error().message() + " (run kiv prepare as root, then kiv approve-key)", ap.error());

  net::Server server(ServerLimits());
  if (Error err = gateListener(c, server)) return err;

  // The queue runs on the same clock as the daemon and intakes, so pendingTTL and the sweep agree
  // on what "expired" means.
  std::shared_ptr<req::Queue> q = req::NewQueue(c.pendingTTL, o.clock);
  gateDaemon daemon(c, q, o.clock);

  Result<std::unique_ptr<sshIntake>> intake = newSSHIntake(c, q, o.bell, o.accounts, self, o.clock);
  if (!intake.ok()) return intake.error();
  // A null intake with no error means the request-port group was not found; the gate then refuses
  // to start at all rather than serve sudo alone.
  if (*intake == nullptr) return Error::New("SSH grants are disabled here (no kiv-reqport group)");

  // Local sudo windows: their intake beside the SSH one on the same
  // queue (none when local sudo is disabled), and their endpoints.
  std::unique_ptr<sudoIntake> sudo = newSudoIntake(c, q, o.bell, o.accounts, self, o.clock);
  // The requests pending in an earlier run went with its queue: their
  // states are settled before anything new is taken in.
  (*intake)->settle();
  // Settling happens before any loop starts, so an old "pending" state is never mixed up with a
  // newly taken request.
  if (sudo) sudo->settle();
  batchHandler handler(&c, std::move(*ap), daemon, o.local, o.clock, true);
  registerSudo(handler);
  handler.Register(server);

  // From here every way out goes through the stop, so that the server
  // and the loops have ended before this frame does.
  stop.OnStop([&server] { server.Shutdown(); });
  // The thread holds a raw pointer; the intake stays owned by this frame and lives until the join
  // below.
  std::thread ssh([&stop, in = intake->get()] { in->loop(stop); });
  std::thread local;
  if (sudo) local = std::thread([&stop, in = sudo.get()] { in->loop(stop); });

  std::mutex mu;
  Error served;
  // A server that fails on its own still requests the stop, so the sweep and both intake loops end
  // too; its error is kept under mu for the return below.
  std::thread serving([&] {
    Error err = server.Serve();
    {
      std::lock_guard<std::mutex> lock(mu);
      served = err;
    }
    stop.Stop();
  });

  Logf("gate serving the app's SSH and sudo endpoints on {} (through kiv serve)", c.gateSocket());
  // started is called only once the server thread and the intake threads have been launched.
  if (o.started) o.started();

  // WaitFor returns true once a stop is asked for; otherwise every expireEvery interval, each
  // request Expire returns is logged as refused.
  while (!stop.WaitFor(o.expireEvery)) {
    for (const req::Request& r : q->Expire(o.clock())) daemon.refuse("expired without approval", r);
  }
  // Every thread must end before this frame's server, intakes and daemon are destroyed, since they
  // all hold references to them.
  serving.join();
  ssh.join();
  if (local.joinable()) local.join();

  std::lock_guard<std::mutex> lock(mu);
  // A stop that was asked for (a signal) ends the gate without an error.
  if (Is(served, net::ErrServerClosed())) return Error();
  return served;
}

Error Run(core::config& c) {
  core::Shutdown stop;
  // The signal handlers stay installed for as long as signals lives, which is the whole of Serve;
  // if installing them fails, nothing is served.
  auto signals = core::StopOnSignals::Install(stop);
  if (!signals.ok()) return signals.error();
  return Serve(c, stop, Options{});
}

}  // namespace kiv::gate
