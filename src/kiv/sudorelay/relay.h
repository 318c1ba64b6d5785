// kiv sudo-relay: sudo's way to the site's log server on hosts whose sudo
// cannot speak TLS (sudo_transport.h).
//
// It listens on a loopback port below 1024 (-sudo-relay), which no account
// without the right to bind low ports can take first, and carries every
// session that sudo opens there over TLS to the site's log server
// (-sudo-log-server), checking the server's certificate against the host's
// CA bundle (-sudo-log-ca, the configuration directory's
// sudo-log-server.pem when present, else the system's authorities) and its
// name against the log server's host. When that fails, or the server
// cannot be reached, sudo's connection is closed and sudo, whose rules
// forbid running what it cannot record, refuses. Sessions are bounded in
// number and in idle time; each one's start and end are logged, never a
// byte of what it carries.
//
// Started as root it binds the port, then becomes its own account
// (-sudo-relay-user) before it accepts anything; started as that account,
// by a service manager that gives it the right to bind low ports, it
// stays so.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "kiv/core/config.h"
#include "kiv/core/shutdown.h"
#include "net/pipe.h"

namespace kiv::sudorelay {

// The bounds of the relay's sessions.
net::PipeOptions relayOptions();

// The relay made from the configuration and listening, not yet serving.
// Errors: checkRelayAddress's, "sudo-relay: no valid -sudo-log-server
// (host:port): nothing to relay to", "sudo-relay: <CA path>: <why>" (the CA
// bundle must be root's and not writable by others), the pipe's.
class Relay {
 public:
  static Result<std::unique_ptr<Relay>> Open(const core::config& c, net::PipeOptions opts = relayOptions());

  // Serves until Close; ErrServerClosed() then.
  Error Serve() { return pipe_.Serve(); }
  void Close() { pipe_.Close(); }
  std::string Address() const { return pipe_.Address(); }
  std::size_t Sessions() const { return pipe_.Sessions(); }

 private:
  explicit Relay(net::PipeOptions opts) : pipe_(opts) {}
  net::PipeServer pipe_;
};

// The log line of a session's event (no content: the session's number,
// the client's address, the byte counts, why it ended).
std::string eventLine(const net::PipeEvent& e);

// Becomes the account user for good: no supplementary groups, its primary
// group, its uid (real, effective and saved), and no way back to root.
// Errors: "sudo-relay: no account <user>: <why>", "sudo-relay: becoming
// <user>: <why>".
Error becomeAccount(const std::string& user);

// Opens the relay, drops to its account when started as root, and serves
// until stop. Where the site names no sudo log server it opens nothing and
// waits for stop as the account ("sudo relay: the site names no sudo log
// server: nothing to relay until a policy names one"), so that the service
// starts on every host and the restart after a policy that names a server
// brings the relay up.
Error runUntil(core::config& c, core::Shutdown& stop);

// The subcommand: runUntil SIGTERM or SIGINT.
Error Run(core::config& c);

}  // namespace kiv::sudorelay
