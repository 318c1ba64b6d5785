/*
 * Keeps each taken key's time in one mutex-guarded map, refusing repeats within the window and
 * refusing new keys while the map is full.
 */
#include "reqport/recent.h"

namespace kiv::reqport {

bool recentKeys::take(const std::string& key, Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  // Example with max 2: keys taken at 100 s and 50 s set nextForget_ to 60 s. A full take at 59 s
  // skips the walk; one at 60 s drops the 50 s key and resets nextForget_ to 110 s.
  if (seen_.size() >= max_ && nextForget_ && !now.Before(*nextForget_)) {
    nextForget_.reset();
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (now.Sub(it->second) >= window_) {
        it = seen_.erase(it);
        continue;
      }
      Time until = it->second.Add(window_);
      if (!nextForget_ || until.Before(*nextForget_)) nextForget_ = until;
      ++it;
    }
  }
  if (auto it = seen_.find(key); it != seen_.end() && now.Sub(it->second) < window_) return false;
  if (seen_.size() >= max_) return false;
  seen_[key] = now;
  Time until = now.Add(window_);
  if (!nextForget_ || until.Before(*nextForget_)) nextForget_ = until;
  return true;
}

std::size_t recentKeys::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.size();
}

}  // namespace kiv::reqport
