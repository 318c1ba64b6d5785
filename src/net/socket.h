// Small socket helpers shared by the server and the dialers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::net {

// socket(2) with the descriptor close-on-exec from the start; -1 with errno
// set on failure.
int CloexecSocket(int domain, int type, int protocol);

// "host:port", "[v6]:port" or ":port" split; the port is decimal 0..65535.
// Errors: "missing port in address", "invalid port", "too many colons in
// address", "missing ']' in address".
struct HostPort {
  std::string host;  // without brackets; empty for ":port"
  std::uint16_t port = 0;
};
Result<HostPort> SplitHostPort(std::string_view address);

// host and port joined back: brackets around a host with a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace kiv::net
