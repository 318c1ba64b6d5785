// kiv enroll: a freshly installed host learns to trust its owner, and the
// owner's app learns the host's keys, through two short codes a person
// compares.
//
//   kiv enroll [-owner FINGERPRINT] [-port 4436] [-keep]
//
// The operator types the owner fingerprint the app shows; the host writes
// its public keys to host-keys, records the fingerprint and the start of
// the enrollment in owner-fingerprint, prints its enrollment code and
// waits on the approval port (HTTPS, the host's own TLS key) for the app:
//
//   GET  /app/v1/enroll   enrollInfo: the host and its host-keys lines
//   POST /app/v1/policy   an incomingPolicy, installed at once by root
//
// The first part is accepted only when its signing keys hash to the typed
// fingerprint (install::enrollSigners) and it is not older than the
// enrollment's start; then the services are started. With -keep a host set
// up before host parts keeps its admin_signers once they match the
// fingerprint.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "appwire/appwire.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/time.h"
#include "kiv/core/config.h"
#include "kiv/core/shutdown.h"
#include "kiv/core/tls.h"
#include "kiv/install/apply.h"

namespace kiv::admin {

inline constexpr int kEnrollPort = 4436;

// What the command reaches outside; tests replace it.
struct EnrollOptions {
  // Whether a client address belongs to this host; empty: core::localSource.
  std::function<bool(const netaddr::Addr&)> local;
  // The certificate and key the waiting server presents; empty:
  // core::tlsConfigFor(c, the host's full name, or its short name while no
  // domain is set).
  std::function<Result<core::TLSConfig>(const core::config&)> tls;
  // The address to listen on for a port; empty: ":<port>" (every
  // interface).
  std::function<std::string(int port)> listenAddress;
  // Called with the server's address once it listens.
  std::function<void(const std::string& address)> listening;
  // Ends the wait as an interrupt does; empty: SIGINT and SIGTERM.
  core::Shutdown* stop = nullptr;
  // How long the app is given to read its answer before the server closes.
  Duration settle = std::chrono::seconds(1);
  install::Reach reach = install::Reach::Defaults();
  std::function<Time()> now = [] { return Now(); };
};

// The host keys: the program's own executable (c.kivBin) run as
//   tls-key as kiv, release-key as kiv, gate-key as kiv-gate, announce-key
//   as root,
// each with a 30-second limit, in "/", with PATH=/usr/sbin:/usr/bin:/sbin:/bin
// alone and the account's uid and gid (no supplementary groups). The lines,
// in host-keys' order: "release <type> <base64>", "gate ...", "announce ...",
// "tls <pin>". Errors:
//   "account %s: %w (is the kiv package installed?)"
//   "kiv %s as %s: %w"            (the run failed; its output follows)
//   "kiv %s printed no key"
Result<std::vector<std::string>> makeHostKeys(const core::config& c);

// Serves the enrollment on port until a part is installed, the server
// fails or the wait is stopped:
//   "port %d: %w (is another program using it? kiv enroll -port <n>, and the
//    same port for this host in the policy)"
//   "stopped before the approval; run kiv enroll again to go on waiting"
// After the part: the app's answer is given time, the server closes,
// owner-fingerprint goes, and the services are started (Linux) or restarted
// (macOS): "%s is enrolled, but kiv did not start: %w"; on FreeBSD the
// operator is told to start them.
Error waitForApproval(std::ostream& out, core::config& c, int port, const std::vector<std::string>& keys,
                      const EnrollOptions& o = {});

// kiv enroll with its own flags (args), reading the fingerprint from in
// when -owner is not given.
Error enrollCmd(std::istream& in, std::ostream& out, core::config& c, const std::vector<std::string>& args,
                const EnrollOptions& o = {});

}  // namespace kiv::admin
