// A daemon's loop: a pass every second (and at once when a watched change
// wakes it), and on every 60th pass the minute job first. serve's loop and
// the gate's intakes run on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/changes.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "kiv/core/shutdown.h"

namespace kiv::core {

inline constexpr Duration kTickPeriod = std::chrono::seconds(1);
inline constexpr std::uint64_t kPassesPerMinute = 60;

// What the ticker paces itself with: a monotonic clock, and a wait of at
// most d that returns false when the stop was requested. Tests give a fake
// clock whose wait moves the time on.
struct TickerClock {
  std::function<Time()> now;
  std::function<bool(Duration)> wait;
};

// The steady clock (not wall time, so a clock set back does not stall the
// loop) and the stop's WaitFor.
TickerClock RealTicker(const Shutdown& stop);

// The steady clock and a wait that ends at the stop, at the end of d, or
// early when changes reports one (the stop is looked at every 100 ms
// meanwhile). Early ends come at least minGap apart: a change sooner than
// that after the last one ends the wait when the gap is over, so a burst of
// changes costs at most one extra pass per gap. Without an active watch:
// RealTicker, the plain pace. changes must outlive the clock.
TickerClock ChangeTicker(const Shutdown& stop, Changes& changes, Duration minGap = Duration::zero());

struct TickerJobs {
  // Every pass, counted from 1. An error ends the loop and is returned.
  std::function<Error(std::uint64_t pass)> second;
  // On every 60th pass (60, 120, ...), before that pass's second job.
  std::function<void(std::uint64_t pass)> minute;
};

// Runs the passes until the stop is requested (no error) or a pass returns
// an error (returned). The first pass comes one period after the start and
// each pass on the next whole period after the start; periods that a slow
// pass overran are skipped, not caught up. A wait that ends before the
// next boundary without a stop (the clock's wait was woken by something
// the loop watches) runs the second job at once with the coming pass's
// number, and the boundary and the count stay.
Error RunTicker(const Shutdown& stop, const TickerJobs& jobs, const TickerClock& clock);
Error RunTicker(const Shutdown& stop, const TickerJobs& jobs);

}  // namespace kiv::core
