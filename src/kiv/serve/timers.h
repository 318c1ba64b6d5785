// Removal timers: functions that run once after a delay, all on one thread
// of their own, so any number of outputs waiting for their end cost one
// thread and one queue entry each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/duration.h"

namespace kiv::serve {

class Timers {
 public:
  Timers() = default;
  // Drops the functions still waiting and waits for a running one.
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // f runs once, d from now (steady time), on the timers' thread.
  void After(Duration d, std::function<void()> f);

  // Functions still waiting.
  std::size_t Waiting() const;

 private:
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace kiv::serve
