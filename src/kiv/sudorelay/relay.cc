/*
 * Sets up and runs a local relay that carries each sudo log session from a low loopback port to
 * the configured log server over TLS, while logging only session metadata. Relay::Open checks the
 * configuration, loads an optional CA bundle, and binds the listening port. runUntil calls Open
 * while the process may still be root, then drops to the relay account through becomeAccount,
 * marks the process non-dumpable, and serves until the shared Shutdown fires. The stop callback
 * closes the pipe, so Serve returns ErrServerClosed, which counts as a clean exit. eventLine turns
 * each pipe event into a log line without any session bytes.
 */
#include "kiv/sudorelay/relay.h"

#include <grp.h>
#include <pwd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <chrono>

#include "accounts/accounts.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "kiv/core/shutdown.h"
#include "kiv/core/sudo_transport.h"
#include "net/server.h"
#include "net/socket.h"
#include "platform/process_guard.h"
#include "sudoers/sudoers.h"

namespace kiv::sudorelay {

using namespace std::chrono_literals;

namespace {

// The largest CA bundle taken.
constexpr std::size_t kMaxCA = 1 << 20;

// duration_cast truncates toward zero, so 65.9 seconds is written as "65s".
std::string Seconds(Duration d) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// Allows at most 64 concurrent sessions; a session that is not set up within 10 seconds is
// dropped.
net::PipeOptions relayOptions() {
  net::PipeOptions o;
  o.max_connections = 64;
  o.setup_timeout = 10s;
  // A root shell may sit idle between commands; sudo ends the command when
  // its log server goes, so the bound is generous.
  o.idle_timeout = 1h;
  o.write_timeout = 30s;
  return o;
}

Result<std::unique_ptr<Relay>> Relay::Open(const core::config& c, net::PipeOptions opts) {
  // The relay address is checked first, so a bad -sudo-relay is reported even when the server is
  // also missing.
  if (Error e = core::checkRelayAddress(c.sudoRelay)) return Error::Wrap("sudo-relay", e);
  Result<net::HostPort> server = net::SplitHostPort(c.sudoLogServer);
  // The pattern must match the whole string, and a parsed port of 0 is refused: "logs.example:0"
  // fails here.
  if (!RE2::FullMatch(c.sudoLogServer, sudoers::logServerPattern()) || !server.ok() || server->port == 0)
    return Error::New("sudo-relay: no valid -sudo-log-server (host:port): nothing to relay to");
  net::PipeUpstream up;
  up.host = server->host;
  up.port = server->port;
  up.tls = true;
  if (!c.sudoLogCA.empty()) {
    // The authorities decide whom sessions go to: root's file alone.
    if (Error e = CheckOwnedBy(c.sudoLogCA, c.ownerUID)) return Error::Wrap("sudo-relay: " + c.sudoLogCA, e);
    Result<std::string> pem = readSmall(c.sudoLogCA, kMaxCA);
    if (!pem.ok()) return Error::Wrap("sudo-relay", pem.error());
    up.ca_pem = std::move(*pem);
  }
  // Built with new because the constructor is private.
  std::unique_ptr<Relay> r(new Relay(opts));
  if (Error e = r->pipe_.SetUpstream(std::move(up))) return Error::Wrap("sudo-relay", e);
  // The port is bound here rather than in Serve, which lets runUntil hold the low port before
  // giving up root.
  if (Error e = r->pipe_.ListenTCP(c.sudoRelay)) return Error::Wrap("sudo-relay", e);
  r->pipe_.OnEvent([](const net::PipeEvent& e) { LogLine(eventLine(e)); });
  return r;
}

std::string eventLine(const net::PipeEvent& e) {
  switch (e.kind) {
    case net::PipeEvent::Kind::kOpened:
      return fmt::format("sudo relay: session {} from {} opened", e.id, e.peer);
    case net::PipeEvent::Kind::kRefused:
      return fmt::format("sudo relay: a session from {} refused: {}", e.peer, e.why);
    case net::PipeEvent::Kind::kClosed:
      break;
  }
  // A closed session that never opened means the upstream connection or TLS setup failed, so it
  // has no byte counts or length.
  if (!e.opened) return fmt::format("sudo relay: session {} from {} not opened: {}", e.id, e.peer, e.why);
  return fmt::format("sudo relay: session {} from {} ended after {} ({} bytes from sudo, {} to it): {}", e.id,
                     e.peer, Seconds(e.length), e.from_client, e.from_server, e.why);
}

Error becomeAccount(const std::string& user) {
  Result<std::uint32_t> uid = accounts::UserID(user);
  if (!uid.ok()) return Errorf("sudo-relay: no account {}: {}", user, uid.error());
  Result<accounts::Account> a = accounts::System().ByUID(*uid);
  if (!a.ok()) return Errorf("sudo-relay: no account {}: {}", user, a.error());
  // Root is refused, because becoming it would leave the privileges in place.
  if (*uid == 0) return Errorf("sudo-relay: no account {}: it is root", user);
  auto fail = [&](std::string_view what) {
    return Errorf("sudo-relay: becoming {}: {}", user, Error::Sys(what, "", errno));
  };
  // Groups and the gid are changed before the uid, since a non-root uid can no longer change them.
  if (::setgroups(0, nullptr) != 0) return fail("setgroups");
#if defined(__APPLE__)
  if (::setgid(a->gid) != 0) return fail("setgid");
  if (::setuid(*uid) != 0) return fail("setuid");
#else
  if (::setresgid(a->gid, a->gid, a->gid) != 0) return fail("setresgid");
  if (::setresuid(*uid, *uid, *uid) != 0) return fail("setresuid");
#endif
  // If setuid(0) still succeeds, a saved or real uid of 0 survived the drop, and that is treated
  // as failure.
  if (::setuid(0) == 0 || ::geteuid() == 0) return Errorf("sudo-relay: becoming {}: root is still reachable", user);
#if defined(__linux__)
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
#endif
  return Error();
}

Error runUntil(core::config& c, core::Shutdown& stop) {
  // A site without a sudo log server has no sessions to carry: the relay
  // waits, so that starting it succeeds and the restart that follows a
  // policy naming one brings it up.
  const bool idle = c.sudoLogServer.empty();
  std::unique_ptr<Relay> relay;
  if (!idle) {
    Result<std::unique_ptr<Relay>> opened = Relay::Open(c);
    if (!opened.ok()) return opened.error();
    relay = std::move(*opened);
  }
  const uid_t euid = ::geteuid();
  // Open has already bound the port at this point, so giving up root cannot lose the bind.
  if (euid == 0) {
    if (Error e = becomeAccount(c.sudoRelayUser)) return e;
  } else {
    Result<std::uint32_t> own = accounts::UserID(c.sudoRelayUser);
    // A process started without root must already be the relay account; any other uid is refused.
    if (!own.ok() || *own != euid)
      return Errorf("sudo-relay: runs as root (to bind {}, then as {}) or as {}", c.sudoRelay, c.sudoRelayUser,
                    c.sudoRelayUser);
  }
  // What passes through is session content: no core file, no tracing.
  if (Error e = platform::NotDumpable()) return Error::Wrap("sudo-relay", e);
  // The idle path binds nothing, yet it still waits under the relay account.
  if (idle) {
    Logf("sudo relay: the site names no sudo log server: nothing to relay until a policy names one");
    stop.Wait();
    return {};
  }
  Relay* r = relay.get();
  // Closing makes Serve return ErrServerClosed, which is mapped to success below.
  stop.OnStop([r] { r->Close(); });
  Logf("sudo relay: listening on {} as {}, for the log server {} over TLS{}", relay->Address(), c.sudoRelayUser,
       c.sudoLogServer, c.sudoLogCA.empty() ? "" : " (CA " + c.sudoLogCA + ")");
  Error err = relay->Serve();
  if (err.Is(net::ErrServerClosed())) return Error();
  return Error::Wrap("sudo-relay", err);
}

Error Run(core::config& c) {
  core::Shutdown stop;
  // The installed handler lives in signals until Run returns, covering the whole of runUntil.
  Result<std::unique_ptr<core::StopOnSignals>> signals = core::StopOnSignals::Install(stop);
  if (!signals.ok()) return signals.error();
  return runUntil(c, stop);
}

}  // namespace kiv::sudorelay
