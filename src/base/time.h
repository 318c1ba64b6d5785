// Points in time, RFC 3339 text, and the local time stamp of messages.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace kiv {

class Zone;

// An instant (Unix seconds and nanoseconds) with the zone offset it was
// parsed or converted with; the offset only matters for printing.
// Comparisons look at the instant alone. The default value is the zero time,
// 0001-01-01T00:00:00Z.
class Time {
 public:
  Time() = default;
  static Time Unix(std::int64_t sec, std::int64_t nsec = 0);  // in UTC
  static Time FromSysTime(std::chrono::system_clock::time_point tp);

  std::int64_t UnixSec() const { return sec_; }
  std::int32_t Nanos() const { return nsec_; }
  std::int64_t UnixNano() const;  // saturates outside the 64-bit range
  std::int32_t Offset() const { return offset_; }  // seconds east of UTC

  bool IsZero() const;
  Time UTC() const { return In(0); }
  Time In(std::int32_t offset) const;  // same instant, other offset
  Time Add(Duration d) const;
  Duration Sub(Time other) const;      // saturating
  Time Truncate(Duration d) const;     // towards the zero time; d <= 0: unchanged
  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }
  bool Equal(Time o) const { return *this == o; }

  std::strong_ordering operator<=>(const Time& o) const;
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

 private:
  static constexpr std::int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t sec_ = kZeroSec;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

// The current time from the system clock, in UTC.
Time Now();

// RFC 3339 with whole seconds, the offset as "Z" when zero, else +hh:mm:
// 2026-11-06T16:30:27+01:00.
std::string FormatRFC3339(Time t);

// RFC 3339 with as many fractional digits as needed (none when whole):
// 2026-11-06T15:30:27.5Z.
std::string FormatRFC3339Nano(Time t);

// Parses RFC 3339: date "T" time, optional fraction of 1 to 9 digits,
// then "Z" or an offset +hh:mm / -hh:mm. Lower-case "t" and "z" are
// refused. The result keeps the offset. Error:
//   parsing time "<text>": <reason>
Result<Time> ParseRFC3339(std::string_view s);

// The time shown to people: in the zone Europe/Amsterdam (zone data carried
// in the program), RFC 3339 with whole seconds and the zone's offset.
std::string Stamp(Time t);

// The same instant with the offset that Europe/Amsterdam has at that
// instant.
Time InAmsterdam(Time t);

// The time shown to people in another zone (a person's own, LocalZone):
// RFC 3339 with whole seconds and the zone's offset at that instant.
std::string StampIn(Time t, const Zone& zone);

}  // namespace kiv
