#include "kiv/core/ticker.h"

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
