// kiv serve: the host's end of the approval app for secrets. It takes the
// agents' render and secrets requests in from the request spool, checks
// them against the bundle and the policy, turns each into a signed release
// request that waits in its queue for the owner, answers the app over
// HTTPS (app.h), and writes the outputs once a release arrives. Requesters
// learn the outcome through their output directory: the rendered file, or
// a refusal note "<id>.err" that the sweeps remove after 10 minutes.
//
// Threads: one loop thread (a pass a second: the spool, intake, expiry;
// the minute job on every 60th pass), the HTTPS server's threads (the app's
// requests, the queue and writeRender), the removal timers' thread. The
// queue's lock is the one lock they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/accounts.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/time.h"
#include "kiv/core/config.h"
#include "kiv/core/shutdown.h"
#include "kiv/core/spool_sweep.h"
#include "kiv/core/tls.h"
#include "render/render.h"
#include "req/queue.h"
#include "req/request.h"
#include "split/bundle.h"

namespace kiv::serve {

class Daemon;
class Timers;

// Whether a client address belongs to this host (core::localSource).
using LocalTest = std::function<bool(const netaddr::Addr&)>;

// What the daemon does through function values, so that a test can
// replace it. An empty member takes the production value.
struct Options {
  req::Clock clock;  // the wall clock; default Now
  // The user database: requesters by uid and the private-group test.
  // Default accounts::System.
  std::shared_ptr<const accounts::Lookup> accounts;
  LocalTest local;  // default localSource
  // The daemon's effective uid: spool files it owns are no requests.
  // Default geteuid().
  std::optional<std::uint32_t> selfUID;
  // Rings the app's doorbell for a queued release (in the background).
  // Default core::ring, type "release", signed with the release key.
  std::function<void(const std::string& id)> ring;
  // Runs f after d on a thread of its own (output removal). Default: the
  // daemon's timers, dropped when it stops.
  std::function<void(Duration d, std::function<void()> f)> after;
  // Called once the HTTPS server listens, before the first pass.
  std::function<void(Daemon&)> started;
  // How long a policy or bundle submission waits for root's result before
  // the app gets 202. Zero: install::kRootWait (20 seconds).
  Duration rootWait{0};
};

// The daemon: its configuration, its release queue, and what intake and
// the approval port do with requests.
class Daemon {
 public:
  Daemon(const core::config& c, Options o);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const core::config& config() const { return c_; }
  req::Queue& queue() { return *q_; }
  Time now() const { return clock_(); }
  const Options& options() const { return o_; }

  // Handles one request file: parses it, checks the requester, bundle,
  // policy and output directory, and queues the release or tells the
  // requester why not. The file name plays no part. A requester that
  // already has a pending request is told "this requester already has a
  // pending request" before the bundle is loaded.
  void intake(const std::string& name, std::uint32_t uid, std::string_view body);

  // One sweep of the spool, the intake of a pass of the loop: every file
  // taken in goes through intake in sweep order, sharing one load of the
  // bundle and of the policy (made when a file first needs them), and each
  // requester has one file checked in full: its further files of the same
  // sweep are told "this requester already has a pending request", so
  // that one account's flood costs the others no more than a cheap refusal
  // per file. Returns the number of files handed over.
  std::size_t sweep(const core::SpoolSweep& s);

  // Tells a requester that its request was refused: "<id>.err" in its
  // output directory, holding text and a line break, expiring 10 minutes
  // from now. Only logged when the requester or its directory is unknown,
  // or the id is no request id.
  void tell(std::uint32_t uid, const std::string& id, const std::string& text);

  // A withdrawal filed by uid (a "withdraw" body in the spool): uid's own
  // pending request ends declined and uid is told "withdrawn by the
  // requester" under the request's id, also when the withdrawal came
  // before the request (which is then refused as withdrawn when it
  // arrives). Another account's request stays as it is and uid is told
  // "not your request"; a finished request of uid's is only logged.
  void withdraw(std::uint32_t uid, std::string_view body);

  // Refuses a queued request: told for "render" and "release", else only
  // logged.
  void refuse(const std::string& reason, const req::Request& r);

  // The output directory run/out/<user>, usable when the name is one of an
  // output directory ("unusable user name"), the directory passes the
  // check (owner the daemon, group gid, mode 2750) and gid is private to
  // the user (checkGroup).
  Result<std::string> outDir(const std::string& user, std::uint32_t gid) const;

  // Signs and queues the release of r's names from b; returns the text to
  // tell the requester, empty when queued.
  std::string queueRelease(req::Request r, const split::Bundle& b, Time now);

  // The outputs of an approved release. values are wiped when the call
  // ends, whatever its outcome.
  Error writeRender(render::Values values, const req::Request& r);
  Error writeSudoSecrets(render::Values values, const req::Request& r);

  // The test of a requester's primary group: Private of the accounts.
  std::function<Error(const std::string& user, std::uint32_t gid)> checkGroup;

  // The address the HTTPS server listens on ("127.0.0.1:8443"), once it
  // listens.
  std::string address() const { return address_; }

 private:
  // Serve after its start checks: the daemon, its server and its loop.
  static Error run(const core::config& c, Options o, core::Shutdown& stop, const std::string& spool,
                   core::TLSConfig tls);
  friend Error Serve(const core::config& c, Options o, core::Shutdown& stop);

  // What the files of one sweep share (serve.cc).
  struct Pass;
  void intake(Pass& pass, std::uint32_t uid, std::string_view body);

  void after(Duration d, std::function<void()> f);
  // A known requester, or its lookup error.
  Result<accounts::Account> requester(std::uint32_t uid) const;

  const core::config c_;
  Options o_;
  req::Clock clock_;
  std::shared_ptr<req::Queue> q_;
  std::unique_ptr<Timers> timers_;
  std::string address_;
};

// The spool directory after its checks: the agents' group must exist
// ("agents group: <error>") and the spool pass the directory check (owner
// the daemon, group the agents', mode 1730).
Result<std::string> requestDir(const core::config& c);

// The daemon with the options, until stop is requested (no error) or a
// start step or the HTTPS server fails (that error). It requests stop
// itself before it returns.
Error Serve(const core::config& c, Options o, core::Shutdown& stop);

// kiv serve: Serve with the production options, stopped by SIGTERM or
// SIGINT.
Error Run(core::config& c);

}  // namespace kiv::serve
