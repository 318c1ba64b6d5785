#include "kiv/core/ticker.h"

#include <algorithm>
#include <memory>

namespace kiv::core {

TickerClock RealTicker(const Shutdown& stop) {
  return TickerClock{
      [] {
        auto since = std::chrono::steady_clock::now().time_since_epoch();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        return Time::Unix(ns / 1'000'000'000, ns % 1'000'000'000);
      },
      [&stop](Duration d) { return !stop.WaitFor(d); },
  };
}

TickerClock ChangeTicker(const Shutdown& stop, Changes& changes, Duration minGap) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  TickerClock clock = RealTicker(stop);
  if (!changes.active()) return clock;
  auto lastWake = std::make_shared<Clock::time_point>();
  clock.wait = [&stop, &changes, minGap, lastWake](Duration d) {
    const Clock::time_point end = Clock::now() + d;
    bool changed = false;
    for (;;) {
      if (stop.Stopping()) return false;
      const Clock::time_point now = Clock::now();
      if (changed && now >= *lastWake + minGap) {
        *lastWake = now;
        return true;
      }
      const Duration left = end - now;
      if (left <= Duration::zero()) return true;
      if (changed) {
        // Too soon after the last early wake: the rest of the gap is slept
        // (the stop still ends it); what changes meanwhile stays queued.
        if (stop.WaitFor(std::min<Duration>(left, *lastWake + minGap - now))) return false;
        continue;
      }
      if (changes.Wait(std::min<Duration>(left, 100ms))) changed = true;
    }
  };
  return clock;
}

Error RunTicker(const Shutdown& stop, const TickerJobs& jobs, const TickerClock& clock) {
  Time next = clock.now().Add(kTickPeriod);
  for (std::uint64_t pass = 1;; ++pass) {
    Time now = clock.now();
    if (now.Before(next) && !clock.wait(next.Sub(now))) return Error();
    if (stop.Stopping()) return Error();
    // Woken before the boundary: the second job runs now, as an extra pass
    // that keeps the boundary and the count.
    if (clock.now().Before(next)) {
      if (jobs.second) {
        if (Error err = jobs.second(pass)) return err;
      }
      --pass;
      continue;
    }
    if (pass % kPassesPerMinute == 0 && jobs.minute) jobs.minute(pass);
    if (jobs.second) {
      if (Error err = jobs.second(pass)) return err;
    }
    // The next period boundary after now.
    next = next.Add(kTickPeriod);
    now = clock.now();
    if (!now.Before(next)) {
      auto behind = now.Sub(next) / kTickPeriod;
      next = next.Add(kTickPeriod * (behind + 1));
    }
  }
}

Error RunTicker(const Shutdown& stop, const TickerJobs& jobs) {
  return RunTicker(stop, jobs, RealTicker(stop));
}

}  // namespace kiv::core
