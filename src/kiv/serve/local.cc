// Whether a client of the approval port is this host itself.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "kiv/serve/app.h"

namespace kiv::serve {

namespace {

bool Loopback(const netaddr::Addr& a) {
  if (a.Is4()) return a.As4()[0] == 127;
  return a == netaddr::Addr::From16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

bool Unspecified(const netaddr::Addr& a) {
  if (a.Is4()) return a.As4() == std::array<std::uint8_t, 4>{0, 0, 0, 0};
  return a == netaddr::Addr::From16({});
}

// The address without zone, an IPv4-mapped one as IPv4.
netaddr::Addr Plain(const netaddr::Addr& a) { return a.WithZone("").Unmap(); }

}  // namespace

Result<std::vector<netaddr::Addr>> InterfaceAddresses() {
  struct ifaddrs* list = nullptr;
  // The error carries errno, and localSourceFrom then treats every client as local.
  if (::getifaddrs(&list) != 0) return Error::Sys("getifaddrs", "", errno);
  std::vector<netaddr::Addr> out;
  for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs can list entries with no address, so those are skipped.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr);
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(netaddr::Addr::From4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(i->ifa_addr);
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      // The scope id is not copied, so these addresses have no zone, and Plain drops the client's
      // zone too so both sides compare alike.
      out.push_back(netaddr::Addr::From16(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

// True means the client counts as this host. Doubt also answers true, as with unreadable
// interfaces or an invalid address.
bool localSourceFrom(const netaddr::Addr& a, const Result<std::vector<netaddr::Addr>>& interfaces) {
  if (!interfaces.ok()) {
    // Static and atomic, so the failure is logged once per process even when connections arrive
    // concurrently.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
      Logf("cannot read interface addresses ({}): refusing every approval-page connection",
           interfaces.error());
    return true;
  }
  if (!a.IsValid()) return true;
  const netaddr::Addr p = Plain(a);
  if (Loopback(p) || Unspecified(p)) return true;
  for (const netaddr::Addr& i : *interfaces)
    if (Plain(i) == p) return true;
  return false;
}

// Interfaces are read afresh on each call, so an address added after start is seen.
bool localSource(const netaddr::Addr& a) { return localSourceFrom(a, InterfaceAddresses()); }

}  // namespace kiv::serve
