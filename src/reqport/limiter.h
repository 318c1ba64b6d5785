// Rate limits of the request port: one allowed request per key and
// interval, over a table of at most 10,000 keys.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/duration.h"
#include "base/time.h"
#include "reqport/recent.h"

namespace kiv::reqport {

class limiter {
 public:
  // The most keys the table holds.
  static constexpr std::size_t kMaxKeys = 10000;

  explicit limiter(kiv::Duration interval) : last_(interval, kMaxKeys) {}

  // Whether a request from remote (the peer as "ip:port" or "[ip]:port")
  // with subkey may go ahead at now. The key is the peer's address (an
  // IPv4-mapped IPv6 address as plain IPv4), "|" and subkey; a peer that
  // does not parse is refused. When the table is full (more than 9,999
  // keys), keys last allowed at least one interval ago are forgotten
  // first; a key allowed less than an interval ago is refused, and so is a
  // new key while the table still holds 10,000.
  bool allow(std::string_view remote, std::string_view subkey, Time now);

  // Keys held (for tests).
  std::size_t size() const { return last_.size(); }

 private:
  recentKeys last_;  // key -> when it was last allowed
};

}  // namespace kiv::reqport
