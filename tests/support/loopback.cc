/*
 * Makes raw loopback TCP sockets and unix sockets for tests. Each system call is checked with a
 * non-fatal gtest expectation, so a failing step is reported and the descriptor is still returned.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace kiv::testing {

void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL makes a peer that has gone an error instead of SIGPIPE; any error or zero
    // return ends the loop.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

BoundSocket BindLoopback(int backlog) {
  BoundSocket b;
  b.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(b.fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(b.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::getsockname(b.fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  // sin_port was left 0, so bind picked a free port; getsockname reads it back.
  b.port = ntohs(sa.sin_port);
  if (backlog >= 0) {
    EXPECT_EQ(::listen(b.fd, backlog), 0);
  }
  return b;
}

int FreeLoopbackPort() {
  BoundSocket b = BindLoopback();
  ::close(b.fd);
  return b.port;
}

int ConnectLoopback(int port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, from, &local.sin_addr), 1) << from;
  // Binding the local side first chooses which loopback address the server sees for the client.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << from;
  return fd;
}

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof sa.sun_path) << path;
  // At most sizeof sun_path minus one bytes are copied, so the zeroed last byte keeps the path
  // terminated even when the expectation fails.
  std::memcpy(sa.sun_path, path.c_str(), std::min(path.size(), sizeof sa.sun_path - 1));
  return sa;
}

int BindUnix(const std::string& path, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_un sa = UnixAddress(path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path;
  if (backlog >= 0) {
    EXPECT_EQ(::listen(fd, backlog), 0) << path;
  }
  return fd;
}

}  // namespace kiv::testing
