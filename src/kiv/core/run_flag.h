// A flag that one thread sets at run time and others read: the run-time
// fields of the configuration (enrolling, postponed restarts).
#pragma once

#include <atomic>

namespace kiv::core {

class RunFlag {
 public:
  RunFlag() = default;
  RunFlag(const RunFlag& o) : v_(o.load()) {}
  RunFlag& operator=(const RunFlag& o) {
    store(o.load());
    return *this;
  }
  bool load() const { return v_.load(std::memory_order_acquire); }
  void store(bool v) { v_.store(v, std::memory_order_release); }
  explicit operator bool() const { return load(); }

 private:
  std::atomic<bool> v_{false};
};

}  // namespace kiv::core
