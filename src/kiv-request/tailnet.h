// The only way kiv-request connects to another host: the request port is
// plain HTTP, so it is reached only at addresses inside the tailnet (the
// site file's networks).
#pragma once

#include <vector>

#include "base/netaddr.h"
#include "net/client.h"

namespace kiv::kivrequest {

// A dialer that resolves the host and connects to the first of its
// addresses, in the resolver's order, that lies inside one of networks
// (an IPv4 address written in IPv6 form counts as IPv4). The look-up's
// error is returned as it is; without such an address:
// "<host> has no tailnet address; refusing plain HTTP outside the tailnet".
net::DialFunc TailnetDialer(std::vector<netaddr::Prefix> networks);

}  // namespace kiv::kivrequest
