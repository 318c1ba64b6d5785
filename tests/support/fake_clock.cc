/*
 * Implements a mutex-guarded test clock that changes only through Set or Advance, and hands out
 * Fn, a function that reads it through this pointer.
 */
#include "support/fake_clock.h"

namespace kiv::testing {

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = now_.Add(d);
}

std::function<Time()> FakeClock::Fn() const {
  return [this] { return Now(); };
}

}  // namespace kiv::testing
