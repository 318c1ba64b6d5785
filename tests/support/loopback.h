// Plain sockets on loopback and unix sockets, for tests that play a raw
// peer of the HTTP layer.
#pragma once

#include <sys/un.h>

#include <string>
#include <string_view>

namespace kiv::testing {

// Writes all of s; stops early when the peer has gone (never SIGPIPE).
void SendAll(int fd, std::string_view s);

// A TCP socket bound to 127.0.0.1 on a free port, listening with backlog
// when backlog >= 0. The test fails when it cannot be made.
struct BoundSocket {
  int fd = -1;
  int port = 0;
};
BoundSocket BindLoopback(int backlog = -1);

// A port of 127.0.0.1 that nobody listens on at the moment: bound, then
// closed (for a refused connection, or a daemon told to listen there).
int FreeLoopbackPort();

// A connection to 127.0.0.1:port from the local address from; any address
// of 127.0.0.0/8 is local, so "127.0.0.2" is another client.
int ConnectLoopback(int port, const char* from = "127.0.0.1");

// The address of the unix socket at path.
sockaddr_un UnixAddress(const std::string& path);

// A unix socket bound to path, listening with backlog when backlog >= 0.
// The test fails when it cannot be made.
int BindUnix(const std::string& path, int backlog = -1);

}  // namespace kiv::testing
