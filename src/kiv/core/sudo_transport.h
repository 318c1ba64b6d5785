// How sudo's sessions reach the site's log server from this host.
//
//   tls    sudo speaks TLS to the log server itself: the rules name the
//          server with "(tls)" and the CA bundle.
//   relay  sudo talks plain TCP to kiv sudo-relay on a loopback port below
//          1024, and the relay carries each session over TLS to the log
//          server, checking its certificate and name as sudo would; the
//          rules name the relay.
//   plain  macOS hosts: the site's plain log server (no TLS, no relay).
//
// The host's setting (-sudo-transport) chooses tls or relay; left empty it
// follows what the installed sudo can do. sudo reports how it was built
// ("sudo -V": its version and configure options), and a sudo speaks TLS to
// a log server only when it was built with OpenSSL or wolfSSL
// (--enable-openssl, --enable-wolfssl); Debian 12's is built with neither.
// When sudo cannot be asked, the relay is chosen: it works with either
// build, and no session ever crosses the network in the clear.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "kiv/core/config.h"
#include "kiv/core/seams.h"
#include "sudoers/sudoers.h"

namespace kiv::core {

enum class SudoTransport { kTLS, kRelay, kPlain };

// "tls", "relay", "plain".
std::string_view transportName(SudoTransport t);

// What sudo -V printed tells: whether that sudo speaks TLS to a log
// server; nullopt when it names no configure options.
std::optional<bool> sudoBuildSpeaksTLS(std::string_view versionText);

// The transport in force, and how it was decided (for kiv check):
// "set by -sudo-transport", "macOS hosts use the plain log server", "sudo
// 1.9.13p3 is built without TLS", "sudo 1.9.15 speaks TLS", "sudo cannot
// be asked (<error>)". Error: "invalid -sudo-transport %q: tls, relay or
// empty".
struct TransportChoice {
  SudoTransport transport = SudoTransport::kTLS;
  std::string why;
};
Result<TransportChoice> sudoTransport(const config& c, const Seams& seams);

// Whether address is where a relay may listen: an IPv4 loopback address
// and a port from 1 to 1023, so that no account without the right to bind
// low ports can take it first. Error: "invalid -sudo-relay %q: give a
// loopback address and a port below 1024".
Error checkRelayAddress(std::string_view address);

// Where the rules send sessions under transport t: the site's log server
// and CA (tls), the site's plain log server (plain), or the relay's
// address over plain TCP (relay; when the site names no valid log server
// the target keeps it, so that the rules are refused as they would be
// without a relay). Error: checkRelayAddress's.
Result<sudoers::LogTarget> sudoLogTarget(const config& c, SudoTransport t);

// One named line of kiv check.
struct namedCheck {
  std::string name;
  bool pass = false;
  std::string detail;
};

// The sudo transport's lines of kiv check: "sudo transport" (the one in
// force and why; fails when the setting is invalid) and, when it is the
// relay, "sudo relay" (passes when something accepts a connection on the
// relay's address within timeout).
std::vector<namedCheck> checkSudoTransport(const config& c, const Seams& seams,
                                           Duration timeout = std::chrono::seconds(3));

}  // namespace kiv::core
