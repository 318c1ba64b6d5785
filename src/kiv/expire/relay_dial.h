// kiv expire's outgoing connections. The pass runs as root but never opens
// a network connection itself: every TCP connection its HTTP client makes
// is opened by a short-lived child, `kiv net-dial <host:port>`, running as
// the unprivileged account kiv-announce and joined to the parent by a unix
// socket pair. TLS, HTTP and the messages stay in the root process; the
// child only relays bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/client.h"

namespace kiv::expire {

// The account whose children make the connections.
inline constexpr std::string_view kAnnouncer = "kiv-announce";

// Who a net-dial child runs as: the account's uid and gid, and no
// supplementary groups at all.
struct credential {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // always empty
};

// The credential of kiv-announce. The look-up's error as it is; an id of
// 0: "kiv-announce has uid <uid>, gid <gid>".
Result<credential> announcerCredential();

// The same for any account (tests run the children as an account of their
// own).
Result<credential> credentialOf(std::string_view account);

// Starts `exe net-dial <address>` as cred and returns the parent's end of
// the socket pair as a connection. The pair is made under the shared side
// of the process-wide descriptor/process-start lock; the child runs in "/"
// with the environment "PATH=/usr/bin:/bin" alone, no standard input or
// output, our standard error, and its end of the pair as descriptor 3; a
// thread reaps it. It is killed when the connection is closed and when the
// deadline passes first. Errors: the socket pair's, "net-dial: <start
// error>".
Result<net::Conn> dialAs(net::Deadline deadline, const std::string& exe, const credential& cred,
                         const std::string& address);

// The dialer installed by relayThroughAnnouncer: networks "tcp", "tcp4" and
// "tcp6" go through dialAs; any other fails with "net-dial: network
// <network>". When the credential could not be had, every dial fails with
// "no outgoing connections from kiv expire: <error>".
class relayDialer {
 public:
  relayDialer(std::string exe, Result<credential> cred) : exe_(std::move(exe)), cred_(std::move(cred)) {}
  Result<net::Conn> dial(std::string_view network, const std::string& host, std::uint16_t port,
                         net::Deadline deadline) const;

 private:
  std::string exe_;
  Result<credential> cred_;
};

// Routes every outgoing connection of this process through kiv-announce:
// when the process-wide default transport dials the standard way, its dial
// function becomes the relay dialer with the executable exe (-kiv-bin). The
// credential is looked up once, here.
void relayThroughAnnouncer(const std::string& exe);

// `kiv net-dial <host:port>`: run as kiv-announce by dialAs, never as root.
// Connects to the address (10 seconds to connect, no other limit) and
// copies bytes both ways between it and descriptor 3 until both directions
// have ended; when descriptor 3 ends, the connection's write side is shut.
// Errors:
//   "usage: kiv net-dial <host:port>"
//   "kiv net-dial must not run as root"
//   "net-dial: relay socket: <error>"   descriptor 3 is not a stream socket
//   the address's or the dial's error
Error netDial(const std::vector<std::string>& args);

}  // namespace kiv::expire
