// Who may use the approval port and the gate's endpoints: only other
// machines (the owner's devices over the tailnet). Agents and every other
// process of this host can never reach them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace kiv::core {

// The addresses of this host's network interfaces.
Result<std::vector<netaddr::Addr>> interfaceAddrs();

// Whether a client address belongs to this host: with any zone removed, a
// loopback address, 0.0.0.0 or ::, or one of the interfaces' addresses
// (IPv4-mapped IPv6 compared as IPv4). When the interface addresses cannot
// be read it answers true, and logs once per process
//   "cannot read interface addresses (%v): refusing every approval-page connection"
bool localSource(const netaddr::Addr& addr);

// The same test against the given interface addresses (or the error of
// reading them).
bool localSourceAmong(const netaddr::Addr& addr,
                      const Result<std::vector<netaddr::Addr>>& interfaces);

// A client's address as text (an IP address, as "X-Kiv-Client" carries
// it), without zone and with an IPv4-mapped address as IPv4; none when it
// does not parse.
std::optional<netaddr::Addr> clientAddr(std::string_view text);

}  // namespace kiv::core
