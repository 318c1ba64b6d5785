/*
 * Decides whether a client address belongs to this host. Addresses are made plain (zone removed,
 * IPv4-mapped unmapped), then tested for loopback, unspecified and membership in the interface
 * list, which localSource reads anew at each call. An invalid address or an unreadable list also
 * counts as local, so such a connection is refused.
 */
#include "kiv/core/local_source.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/log.h"

namespace kiv::core {

namespace {

// The address without zone, IPv4-mapped IPv6 as IPv4.
netaddr::Addr Plain(const netaddr::Addr& a) { return a.Unmap().WithZone(""); }

bool Loopback(const netaddr::Addr& a) {
  if (a.Is4()) return a.As4()[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return a == netaddr::Addr::From16(one);
}

bool Unspecified(const netaddr::Addr& a) {
  if (a.Is4()) return a.As4() == std::array<std::uint8_t, 4>{};
  return a == netaddr::Addr::From16(std::array<std::uint8_t, 16>{});
}

}  // namespace

Result<std::vector<netaddr::Addr>> interfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error::Sys("getifaddrs", "", errno);
  std::vector<netaddr::Addr> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Entries without an address, and families other than IPv4 and IPv6 (such as link-layer
    // entries), are skipped.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(netaddr::Addr::From4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      // The zone of a link-local address is not kept; Plain strips it from clients too, so
      // fe80::1%eth0 matches fe80::1.
      out.push_back(netaddr::Addr::From16(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool localSourceAmong(const netaddr::Addr& addr,
                      const Result<std::vector<netaddr::Addr>>& interfaces) {
  const netaddr::Addr a = Plain(addr);
  // An invalid address is treated as local, so it is refused rather than let through.
  if (!a.IsValid() || Loopback(a) || Unspecified(a)) return true;
  if (!interfaces.ok()) {
    static std::once_flag logged;
    // call_once logs only the first failure in the process, however often it recurs.
    std::call_once(logged, [&] {
      Logf("cannot read interface addresses ({}): refusing every approval-page connection",
           interfaces.error());
    });
    return true;
  }
  for (const netaddr::Addr& i : *interfaces)
    if (Plain(i) == a) return true;
  return false;
}

bool localSource(const netaddr::Addr& addr) { return localSourceAmong(addr, interfaceAddrs()); }

std::optional<netaddr::Addr> clientAddr(std::string_view text) {
  Result<netaddr::Addr> a = netaddr::ParseAddr(text);
  if (!a.ok()) return std::nullopt;
  return Plain(*a);
}

}  // namespace kiv::core
