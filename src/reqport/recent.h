// A bounded memory of recently seen keys, shared by the rate limiters and
// the verifier's nonce memory.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/duration.h"
#include "base/time.h"

namespace kiv::reqport {

class recentKeys {
 public:
  recentKeys(kiv::Duration window, std::size_t max) : window_(window), max_(max) {}

  // Records key at now, unless it was recorded less than a window before
  // now. Once the table holds max keys, the keys recorded a window or more
  // before now are forgotten first; if it still holds max keys, a new key
  // is refused. True when the key was recorded.
  bool take(const std::string& key, Time now);

  std::size_t size() const;

 private:
  const kiv::Duration window_;
  const std::size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Time> seen_;  // guarded by mu_
  // No key can be forgotten before this time (the earliest time plus the
  // window), so a full table is only walked when that can free a place.
  std::optional<Time> nextForget_;  // guarded by mu_
};

}  // namespace kiv::reqport
