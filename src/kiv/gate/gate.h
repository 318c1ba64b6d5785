// kiv gate: the long-running service, under its own account (kiv-gate),
// that owns SSH and sudo grants on a host. It takes the SSH requests that
// kiv reqport spooled, verifies them, queues them as pending requests,
// rings the owner's devices, publishes each request's state back to the
// request port, serves the approval app's SSH and sudo endpoints on a unix
// socket to which kiv serve forwards them, records approved grants, and
// lets unanswered requests expire.
//
// Tasks: the main task (the 60-second expiry sweep, waiting for the
// server), the SSH intake loop (intake.h), the sudo intake loop (sudo.h),
// and the HTTP server (handler.h) with one
// handler per connection. The request queue, with its own lock, is the
// one thing they share; the grant store serialises its writers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "kiv/core/config.h"
#include "kiv/core/push_relay.h"
#include "kiv/core/shutdown.h"
#include "net/server.h"
#include "req/queue.h"
#include "req/request.h"

namespace kiv::gate {

// The user and group database as the gate asks it.
struct Accounts {
  std::function<std::optional<gid_t>(const std::string& name)> groupID;
  std::function<std::optional<uid_t>(const std::string& name)> userID;
  // uid -> the account's name (the owner of a sudo request file).
  std::function<std::optional<std::string>(uid_t uid)> userName;

  // The system's database.
  static Accounts System();
};

// Whether a client address belongs to this host (core::localSource).
using LocalTest = std::function<bool(const netaddr::Addr&)>;

// What the gate runs with besides its configuration; every empty member
// takes the production value.
struct Options {
  req::Clock clock;               // Now
  Accounts accounts;              // Accounts::System()
  std::optional<uid_t> selfUID;   // the gate's own uid for the spool reader: geteuid()
  core::Doorbell bell;            // core::gateBell
  LocalTest local;                // core::localSource
  // How often pending requests past their time to live are swept out.
  kiv::Duration expireEvery = std::chrono::seconds(60);
  // Called once the server is about to serve (tests).
  std::function<void()> started;
};

// The gate's server limits: header read 10 s, whole request 30 s, write
// 30 s.
net::ServerOptions ServerLimits();

// Listens on c.gateSocket() on the server: removes a stale socket file (an
// error other than "does not exist" is returned as it is), then listens as
// a stream unix socket with mode 0666, set before anyone can connect
// ("gate socket: <error> (kiv prepare makes its directory)").
Error gateListener(const core::config& c, net::Server& server);

// The gate's own part of an approval: recording the grant, and logging a
// request that ends without one.
class gateDaemon {
 public:
  gateDaemon(const core::config& c, std::shared_ptr<req::Queue> q, req::Clock clock);

  // Records an approved SSH request as a grant in grants.json: the request
  // must be of kind "ssh" with its statement and batch proof attached
  // ("not a signed ssh grant"); expiry = now + the requested duration, but
  // not later than the statement's notAfter; grant::AddGrant's errors come
  // back as they are. Logs "granted ssh <principal> from <machine> until
  // <expiry as a local stamp>".
  Error approve(const req::Request& r);

  // Logs "<kind> <id> from <requester>: <reason>".
  void refuse(std::string_view reason, const req::Request& r);

  req::Queue& queue() { return *q_; }
  const std::shared_ptr<req::Queue>& sharedQueue() const { return q_; }
  const core::config& config() const { return c_; }
  Time now() const { return clock_(); }

 private:
  const core::config& c_;
  std::shared_ptr<req::Queue> q_;
  req::Clock clock_;
};

// The daemon on its own stop: starts up in order, each failure ending it
// with its error:
//   no push URL: "no -push-url: grants cannot be announced: no device would
//     hear of a request" (wrapping core::ErrNoPushURL())
//   the approvers file: "<error> (run kiv prepare as root, then kiv approve-key)"
//   the socket (gateListener)
//   the SSH intake's errors, and "SSH grants are disabled here (no
//     kiv-reqport group)" when there is no request-port group
// then settles the states an earlier run left "pending" (sshIntake::settle,
// sudoIntake::settle) and runs the SSH intake, the sudo intake (unless
// local sudo is disabled, sudo.h), the HTTP server and the expiry sweep
// until stop is requested (no error) or the server fails (its error).
Error Serve(const core::config& c, core::Shutdown& stop, Options opts = {});

// `kiv gate`: Serve, with SIGTERM and SIGINT requesting the stop.
Error Run(core::config& c);

}  // namespace kiv::gate
