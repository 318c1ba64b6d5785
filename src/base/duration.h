// Durations in unit notation: "90s", "1h30m", "1.5h", "300ms", "2µs".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv {

using Duration = std::chrono::nanoseconds;

// Parses a signed sequence of decimal numbers, each with an optional
// fraction and a unit: "ns", "us", "µs" (U+00B5), "μs" (U+03BC), "ms", "s",
// "m", "h". "0" alone is allowed without a unit. Overflow of the 64-bit
// nanosecond count is an error. Errors read
//   time: invalid duration "<text>"
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
Result<Duration> ParseDuration(std::string_view s);

// The unit notation: 1h30m0s, 1m0s, 8h0m0s, 1.5s, 500ms, 2µs, 1ns, 0s.
std::string DurationString(Duration d);

}  // namespace kiv
