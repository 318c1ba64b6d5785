/*
 * Moves the networks into the returned closure. For each call it resolves the host and unmaps
 * every address, so an IPv4 address in IPv6 form is tested as IPv4. It dials TCP to the first
 * address, in resolver order, that any prefix contains, and returns an error when none does.
 */
#include "kiv-request/tailnet.h"

#include <fmt/format.h>

namespace kiv::kivrequest {

net::DialFunc TailnetDialer(std::vector<netaddr::Prefix> networks) {
  return [networks = std::move(networks)](const std::string& host, std::uint16_t port,
                                          net::Deadline deadline) -> Result<net::Conn> {
    Result<std::vector<netaddr::Addr>> addrs = net::LookupIP(host, deadline);
    if (!addrs.ok()) return addrs.error();
    for (const netaddr::Addr& found : *addrs) {
      const netaddr::Addr a = found.Unmap();
      for (const netaddr::Prefix& p : networks)
        if (p.Contains(a)) return net::DialTCP(a.String(), port, deadline);
    }
    return Errorf("{} has no tailnet address; refusing plain HTTP outside the tailnet", host);
  };
}

}  // namespace kiv::kivrequest
