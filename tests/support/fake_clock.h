// A clock that moves only when a test moves it: for queues, tickers and
// anything else that takes a clock function.
#pragma once

#include <functional>
#include <mutex>

#include "base/duration.h"
#include "base/time.h"

namespace kiv::testing {

class FakeClock {
 public:
  // Starts at 2026-11-06T15:30:27Z unless told otherwise.
  explicit FakeClock(Time start = Time::Unix(1793979027));
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Time Now() const;
  void Set(Time t);
  void Advance(Duration d);

  // A clock function reading this clock; the clock must outlive it.
  std::function<Time()> Fn() const;

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace kiv::testing
