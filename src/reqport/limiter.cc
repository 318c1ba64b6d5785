#include "reqport/limiter.h"

#include "base/netaddr.h"

namespace kiv::reqport {

bool limiter::allow(std::string_view remote, std::string_view subkey, Time now) {
  Result<netaddr::AddrPort> peer = netaddr::ParseAddrPort(remote);
  if (!peer.ok()) return false;
  std::string key = peer->addr().Unmap().String();
  key += '|';
  key += subkey;

  std::lock_guard<std::mutex> lock(mu_);
  if (last_.size() >= kMaxKeys) {
    std::erase_if(last_, [&](const auto& kv) { return now.Sub(kv.second) >= interval_; });
  }
  if (auto it = last_.find(key); it != last_.end() && now.Sub(it->second) < interval_) return false;
  if (last_.size() >= kMaxKeys) return false;
  last_[key] = now;
  return true;
}

std::size_t limiter::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_.size();
}

}  // namespace kiv::reqport
