#include "reqport/limiter.h"

#include "base/netaddr.h"

namespace kiv::reqport {

bool limiter::allow(std::string_view remote, std::string_view subkey, Time now) {
  Result<netaddr::AddrPort> peer = netaddr::ParseAddrPort(remote);
  if (!peer.ok()) return false;
  std::string key = peer->addr().Unmap().String();
  key += '|';
  key += subkey;

  return last_.take(key, now);
}

}  // namespace kiv::reqport
