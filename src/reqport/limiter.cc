#include "reqport/limiter.h"

namespace kiv::reqport {

bool limiter::allow(std::string_view source, std::string_view subkey, Time now) {
  if (source.empty()) return false;
  std::string key;
  key.reserve(source.size() + 1 + subkey.size());
  key.append(source).append(1, '|').append(subkey);

  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    entry& e = *it->second;
    if (now.Sub(e.at) < interval_) return false;
    e.at = now;
    order_.splice(order_.end(), order_, it->second);
    return true;
  }
  // Keys whose interval is over are no longer needed: those at the front
  // go first (they are all of them while the clock only moves forward).
  while (!order_.empty() && now.Sub(order_.front().at) >= interval_) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  if (order_.size() >= kMaxKeys) {
    // Full: the key allowed longest ago makes room, its node reused.
    index_.erase(order_.front().key);
    order_.front().key = std::move(key);
    order_.front().at = now;
    order_.splice(order_.end(), order_, order_.begin());
  } else {
    order_.push_back(entry{std::move(key), now});
  }
  auto last = std::prev(order_.end());
  index_.emplace(last->key, last);
  return true;
}

std::size_t limiter::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_.size();
}

std::string groupedSource(const netaddr::Addr& addr) {
  if (!addr.IsValid()) return "";
  const netaddr::Addr a = addr.Unmap().WithZone("");
  if (a.Is4()) {
    if (a.As4()[0] == 127) return "127.0.0.0/8";
    return a.String();
  }
  return netaddr::Prefix(a, 64).Masked().String();
}

}  // namespace kiv::reqport
