// Time zones read from TZif data (RFC 8536), and the calendar arithmetic
// that times and zones share. The zone the program shows its times in,
// Europe/Amsterdam, is compiled into the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv {

// Proleptic Gregorian calendar on day numbers counted from 1970-01-01.
struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);
CivilDate CivilFromDays(std::int64_t days);
bool IsLeapYear(std::int64_t year);
int DaysInMonth(std::int64_t year, int month);
int Weekday(std::int64_t days);  // 0 = Sunday

// A zone: its transitions between offsets, and the rule (the POSIX TZ
// string of the TZif footer) for instants after the last transition.
class Zone {
 public:
  // Reads TZif data of version 2 or later (the 64-bit section and the
  // footer). Leap-second data and footer rules other than the Mm.w.d form
  // are refused.
  static Result<Zone> FromTZif(std::string_view data);

  // A zone that is always offset seconds east of UTC.
  static Zone Fixed(std::int32_t offset);

  // Seconds east of UTC at the instant (Unix seconds).
  std::int32_t OffsetAt(std::int64_t unix_sec) const;

 private:
  // Mm.w.d/time: day d (0 = Sunday) of week w (1..4, 5 = last) of month m,
  // at time seconds after local midnight (may be negative or past 24h).
  struct DateRule {
    int month = 0;
    int week = 0;
    int weekday = 0;
    std::int32_t time = 7200;
  };
  struct PosixRule {
    std::int32_t std_offset = 0;  // east of UTC
    bool has_dst = false;
    std::int32_t dst_offset = 0;
    DateRule start, end;
  };

  static Result<PosixRule> ParsePosixTZ(std::string_view s);
  std::int32_t RuleOffsetAt(std::int64_t unix_sec) const;

  std::vector<std::int64_t> transitions_;
  std::vector<std::uint8_t> transition_types_;
  std::vector<std::int32_t> type_offsets_;
  bool has_rule_ = false;
  PosixRule rule_;
};

// The zone from TZif data, or, when the data cannot be read, the end of the
// program: "kiv: time zone <name>: <reason>" on standard error, then abort.
Zone MustLoadZone(std::string_view name, std::string_view tzif);

// Europe/Amsterdam from the data carried in the program, read at first use
// (with MustLoadZone).
const Zone& AmsterdamZone();

// The zone of the person running the program, as the C library finds it
// from the TZ variable (tz; nullopt when not set):
//   not set             /etc/localtime
//   "" or ":"           UTC
//   "/path" or ":/path" that TZif file
//   "Name" or ":Name"   /usr/share/zoneinfo/Name (a name with ".." is none)
// Anything that does not give readable TZif data (a POSIX rule such as
// "CET-1", a missing file) is UTC, as the C library makes of it.
Zone LocalZone(const std::optional<std::string>& tz);

}  // namespace kiv
