// Rate limits of the request port: one allowed request per key and
// interval, over a table of at most 10,000 keys.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/duration.h"
#include "base/netaddr.h"
#include "base/time.h"

namespace kiv::reqport {

class limiter {
 public:
  // The most keys the table holds.
  static constexpr std::size_t kMaxKeys = 10000;

  explicit limiter(kiv::Duration interval) : interval_(interval) {}
  limiter(const limiter&) = delete;
  limiter& operator=(const limiter&) = delete;

  // Whether a request with the key source, "|" and subkey may go ahead at
  // now: refused when the key was allowed less than an interval before
  // now, else recorded as allowed at now. An empty source (a peer without
  // an address) is always refused. A full table makes room for a new key
  // by forgetting the key allowed longest ago: a flood of new keys never
  // locks out a key it has not seen, it can at most let a forgotten key in
  // again before its interval is over.
  bool allow(std::string_view source, std::string_view subkey, Time now);

  // Keys held (for tests).
  std::size_t size() const;

 private:
  struct entry {
    std::string key;
    Time at;  // when the key was last allowed
  };

  const kiv::Duration interval_;
  mutable std::mutex mu_;
  std::list<entry> order_;  // guarded by mu_; the key allowed longest ago first
  // guarded by mu_; each key's entry in order_, viewed through that
  // entry's own key
  std::unordered_map<std::string_view, std::list<entry>::iterator> index_;
};

// The source of a peer's address in a limiter key: the address as text (an
// IPv4-mapped IPv6 address as plain IPv4), except that the ranges one party
// easily holds many addresses of count as one each: every address of
// 127.0.0.0/8 is "127.0.0.0/8" (any local account can bind them all), and
// every IPv6 address is its /64 ("fd7a:115c:a1e0:ab12::/64"). Empty for an
// invalid address.
std::string groupedSource(const netaddr::Addr& addr);

}  // namespace kiv::reqport
