/*
 * Opens sockets that are close-on-exec and converts between "host:port" text and a host plus
 * numeric port. Hosts that contain colons, such as IPv6 addresses, are put in brackets.
 */
#include "net/socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kiv::net {

int CloexecSocket(int domain, int type, int protocol) {
#if defined(__APPLE__)
  int fd = ::socket(domain, type, protocol);
  // On Apple the flag is set by a second call after the socket is created, not by a socket type
  // flag.
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
#endif
}

Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort hp;
  // rfind takes the last colon, so "[::1]:80" splits at the colon before 80.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error::New("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Error::New("missing ']' in address");
    // Drops both brackets, so "[::1]" becomes "::1".
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error::New("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return Error::New("unexpected bracket in address");
  if (port.empty() || port.size() > 5) return Error::New("invalid port");
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Error::New("invalid port");
    // At most five digits get here, so n stays below 100000 and cannot overflow. "70000" passes
    // this loop and is rejected by the range check below.
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 65535) return Error::New("invalid port");
  hp.host = std::string(host);
  hp.port = static_cast<std::uint16_t>(n);
  return hp;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // For example, "::1" and "80" give "[::1]:80".
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace kiv::net
