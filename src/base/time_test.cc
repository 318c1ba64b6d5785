#include "base/time.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/zone.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

Time MustParse(const char* s) {
  auto t = ParseRFC3339(s);
  EXPECT_TRUE(t.ok()) << s << ": " << t.error().message();
  return t.ok() ? *t : Time();
}

TEST(TimeBasics, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.UnixSec(), kZeroUnix);
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_FALSE(zero.Add(1ns).IsZero());
  EXPECT_TRUE(zero.In(3600).IsZero());
  EXPECT_EQ(zero.UnixNano(), kMin);  // saturated: year 1 is beyond 1678
}

TEST(TimeBasics, UnixNormalisesNanoseconds) {
  struct Case {
    std::int64_t sec, nsec, want_sec, want_nsec;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {1, -1, 0, 999999999},
      {0, 1500000000, 1, 500000000},
      {0, -1500000000, -2, 500000000},
      {5, -1000000000, 4, 0},
  };
  for (const auto& c : cases) {
    const Time t = Time::Unix(c.sec, c.nsec);
    EXPECT_EQ(t.UnixSec(), c.want_sec) << c.sec << " " << c.nsec;
    EXPECT_EQ(t.Nanos(), c.want_nsec) << c.sec << " " << c.nsec;
    EXPECT_EQ(t.Offset(), 0);
  }
  EXPECT_EQ(Time::Unix(1, 5).UnixNano(), 1000000005);
  EXPECT_EQ(Time::Unix(-1, 5).UnixNano(), -999999995);
  EXPECT_EQ(Time::Unix(kMax / 1000).UnixNano(), kMax);
}

TEST(TimeBasics, FromSysTimeAndNow) {
  using std::chrono::system_clock;
  const Time before = Time::FromSysTime(system_clock::time_point(-1ns));
  EXPECT_EQ(before.UnixSec(), -1);
  EXPECT_EQ(before.Nanos(), 999999999);
  const Time t = Time::FromSysTime(system_clock::time_point(1793979027s + 250ms));
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-11-06T15:30:27.25Z");

  const Time a = Time::FromSysTime(system_clock::now());
  const Time now = Now();
  EXPECT_EQ(now.Offset(), 0);
  EXPECT_FALSE(now.Before(a));
  EXPECT_LT(now.Sub(a), 10s);
}

TEST(TimeBasics, CompareIgnoresOffset) {
  const Time utc = MustParse("2026-07-01T10:00:00Z");
  const Time cest = MustParse("2026-07-01T12:00:00+02:00");
  EXPECT_TRUE(utc.Equal(cest));
  EXPECT_EQ(utc, cest);
  EXPECT_NE(FormatRFC3339(utc), FormatRFC3339(cest));
  const Time later = MustParse("2026-07-01T10:00:00.000000001Z");
  EXPECT_TRUE(cest.Before(later));
  EXPECT_TRUE(later.After(cest));
  EXPECT_FALSE(later.Before(later));
  EXPECT_TRUE(Time().Before(Time::Unix(0)));
  EXPECT_EQ(utc.In(-3600).UTC().Offset(), 0);
}

TEST(TimeArithmetic, AddAndSub) {
  struct Case {
    const char* from;
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {"2026-11-06T15:30:27Z", 0ns, "2026-11-06T15:30:27Z"},
      {"2026-11-06T15:30:27Z", 90min, "2026-11-06T17:00:27Z"},
      {"2026-11-06T15:30:27Z", -16h, "2026-11-05T23:30:27Z"},
      {"2026-11-06T15:30:27.9Z", 200ms, "2026-11-06T15:30:28.1Z"},
      {"2026-11-06T15:30:27.1Z", -200ms, "2026-11-06T15:30:26.9Z"},
      {"2024-02-28T23:00:00Z", 2h, "2024-02-29T01:00:00Z"},
      {"2026-12-31T23:59:59.999999999Z", 1ns, "2027-01-01T00:00:00Z"},
      {"1970-01-01T00:00:00Z", -1ns, "1969-12-31T23:59:59.999999999Z"},
      {"2026-07-01T12:00:00+02:00", 1h, "2026-07-01T13:00:00+02:00"},  // offset kept
  };
  for (const auto& c : cases) {
    const Time from = MustParse(c.from);
    const Time got = from.Add(c.d);
    EXPECT_EQ(FormatRFC3339Nano(got), c.want) << c.from << " + " << c.d.count();
    EXPECT_EQ(got.Sub(from), c.d) << c.from;
    EXPECT_EQ(from.Sub(got), -c.d) << c.from;
  }
  // Sub saturates where the difference leaves the 64-bit nanosecond range.
  const Time far = Time::Unix(100000000000);
  EXPECT_EQ(Time().Sub(far).count(), kMin);
  EXPECT_EQ(far.Sub(Time()).count(), kMax);
  EXPECT_EQ(Time::Unix(kMax).Add(1h).UnixSec(), kMax);  // no wrap-around
}

TEST(TimeArithmetic, Truncate) {
  struct Case {
    const char* in;
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {"2026-11-06T15:30:27.123456789Z", 0ns, "2026-11-06T15:30:27.123456789Z"},
      {"2026-11-06T15:30:27.123456789Z", -1s, "2026-11-06T15:30:27.123456789Z"},
      {"2026-11-06T15:30:27.123456789Z", 1ns, "2026-11-06T15:30:27.123456789Z"},
      {"2026-11-06T15:30:27.123456789Z", 1ms, "2026-11-06T15:30:27.123Z"},
      {"2026-11-06T15:30:27.123456789Z", 1s, "2026-11-06T15:30:27Z"},
      {"2026-11-06T15:30:27.123456789Z", 1min, "2026-11-06T15:30:00Z"},
      {"2026-11-06T15:30:27.123456789Z", 1h, "2026-11-06T15:00:00Z"},
      {"2026-11-06T15:30:27.123456789Z", 24h, "2026-11-06T00:00:00Z"},
      // Counted from the zero time: the remainder of 63902101827123456789ns.
      {"2026-11-06T15:30:27.123456789Z", 7ns, "2026-11-06T15:30:27.123456786Z"},
      {"2026-11-06T15:30:27.123456789Z", 5h, "2026-11-06T15:00:00Z"},
      // Rounded in UTC, printed with the offset kept.
      {"2026-07-01T12:45:00+05:30", 1h, "2026-07-01T12:30:00+05:30"},
      // Before 1970 and before the zero time it still rounds down.
      {"1969-12-31T23:59:59.5Z", 1s, "1969-12-31T23:59:59Z"},
      {"0000-12-31T23:59:58.5Z", 1s, "0000-12-31T23:59:58Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(MustParse(c.in).Truncate(c.d)), c.want)
        << c.in << " / " << c.d.count();
  }
}

TEST(TimeFormat, RFC3339AndNano) {
  struct Case {
    Time t;
    const char* whole;
    const char* nano;
  };
  const Case cases[] = {
      {Time::Unix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::Unix(1793979027), "2026-11-06T15:30:27Z", "2026-11-06T15:30:27Z"},
      {Time::Unix(1793979027).In(3600), "2026-11-06T16:30:27+01:00",
       "2026-11-06T16:30:27+01:00"},
      {Time::Unix(1793979027, 500000000), "2026-11-06T15:30:27Z", "2026-11-06T15:30:27.5Z"},
      {Time::Unix(1793979027, 120000000).In(-5 * 3600), "2026-11-06T10:30:27-05:00",
       "2026-11-06T10:30:27.12-05:00"},
      {Time::Unix(1793979027, 1), "2026-11-06T15:30:27Z", "2026-11-06T15:30:27.000000001Z"},
      {Time::Unix(1793979027, 999999999), "2026-11-06T15:30:27Z",
       "2026-11-06T15:30:27.999999999Z"},
      {Time::Unix(0).In(-30 * 60), "1969-12-31T23:30:00-00:30", "1969-12-31T23:30:00-00:30"},
      {Time::Unix(0).In(5 * 3600 + 45 * 60), "1970-01-01T05:45:00+05:45",
       "1970-01-01T05:45:00+05:45"},
      // Offsets with seconds show whole minutes, cut towards zero.
      {Time::Unix(0).In(1172), "1970-01-01T00:19:32+00:19", "1970-01-01T00:19:32+00:19"},
      {Time::Unix(-1, 999000000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
      {Time::Unix(1709164800), "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {Time::Unix(253402300799), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      // Years outside 0..9999: a sign, at least four digits.
      {Time::Unix(253402300800), "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z"},
      {Time().Add(-366 * 24h), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {Time().Add(-367 * 24h), "-0001-12-31T00:00:00Z", "-0001-12-31T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.whole) << c.t.UnixSec();
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano) << c.t.UnixSec();
  }
  // The extremes of the seconds print without overflowing.
  EXPECT_FALSE(FormatRFC3339(Time::Unix(kMax).In(3600)).empty());
  EXPECT_FALSE(FormatRFC3339(Time::Unix(kMin).In(-3600)).empty());
}

TEST(TimeParse, Accepts) {
  struct Case {
    const char* in;
    std::int64_t sec;
    std::int32_t nsec;
    std::int32_t offset;
    const char* printed;  // FormatRFC3339Nano of the result
  };
  const Case cases[] = {
      {"2026-11-06T15:30:27Z", 1793979027, 0, 0, "2026-11-06T15:30:27Z"},
      {"2026-11-06T16:30:27+01:00", 1793979027, 0, 3600, "2026-11-06T16:30:27+01:00"},
      {"2026-11-06T10:30:27-05:00", 1793979027, 0, -18000, "2026-11-06T10:30:27-05:00"},
      {"2026-11-06T21:15:27+05:45", 1793979027, 0, 20700, "2026-11-06T21:15:27+05:45"},
      {"2026-11-06T15:30:27.5Z", 1793979027, 500000000, 0, "2026-11-06T15:30:27.5Z"},
      {"2026-11-06T15:30:27.500Z", 1793979027, 500000000, 0, "2026-11-06T15:30:27.5Z"},
      {"2026-11-06T15:30:27.000000001Z", 1793979027, 1, 0, "2026-11-06T15:30:27.000000001Z"},
      {"2026-11-06T15:30:27.123456789+01:00", 1793975427, 123456789, 3600,
       "2026-11-06T15:30:27.123456789+01:00"},
      {"2026-11-06T15:30:27.0Z", 1793979027, 0, 0, "2026-11-06T15:30:27Z"},
      // A zero offset written out is kept as zero and printed as Z.
      {"2026-11-06T15:30:27+00:00", 1793979027, 0, 0, "2026-11-06T15:30:27Z"},
      {"2026-11-06T15:30:27-00:00", 1793979027, 0, 0, "2026-11-06T15:30:27Z"},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0, "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59.999Z", -1, 999000000, 0, "1969-12-31T23:59:59.999Z"},
      {"0001-01-01T00:00:00Z", kZeroUnix, 0, 0, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0,
       "9999-12-31T23:59:59.999999999Z"},
      {"2026-01-01T00:30:00+23:59", 1767141060, 0, 86340, "2026-01-01T00:30:00+23:59"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->UnixSec(), c.sec) << c.in;
    EXPECT_EQ(t->Nanos(), c.nsec) << c.in;
    EXPECT_EQ(t->Offset(), c.offset) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.printed) << c.in;
  }
  EXPECT_TRUE(MustParse("0001-01-01T00:00:00Z").IsZero());
  EXPECT_TRUE(MustParse("0001-01-01T01:00:00+01:00").IsZero());
}

TEST(TimeParse, Refuses) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"", R"(parsing time "": cannot parse "" as "2006")"},
      {"26-01-01T00:00:00Z", R"(parsing time "26-01-01T00:00:00Z": cannot parse "26-01-01T00:00:00Z" as "2006")"},
      {"2026-1-01T00:00:00Z", R"(parsing time "2026-1-01T00:00:00Z": cannot parse "1-01T00:00:00Z" as "01")"},
      {"2026/01/01T00:00:00Z", R"(parsing time "2026/01/01T00:00:00Z": cannot parse "/01/01T00:00:00Z" as "-")"},
      {"2026-01-01", R"(parsing time "2026-01-01": cannot parse "" as "T")"},
      {"2026-01-01t00:00:00Z", R"(parsing time "2026-01-01t00:00:00Z": cannot parse "t00:00:00Z" as "T")"},
      {"2026-01-01 00:00:00Z", R"(parsing time "2026-01-01 00:00:00Z": cannot parse " 00:00:00Z" as "T")"},
      {"2026-01-01T1:00:00Z", R"(parsing time "2026-01-01T1:00:00Z": cannot parse "1:00:00Z" as "15")"},
      {"2026-01-01T00:00Z", R"(parsing time "2026-01-01T00:00Z": cannot parse "Z" as ":")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-00-01T00:00:00Z", R"(parsing time "2026-00-01T00:00:00Z": month out of range)"},
      {"2026-01-00T00:00:00Z", R"(parsing time "2026-01-00T00:00:00Z": day out of range)"},
      {"2026-04-31T00:00:00Z", R"(parsing time "2026-04-31T00:00:00Z": day out of range)"},
      {"2026-02-29T00:00:00Z", R"(parsing time "2026-02-29T00:00:00Z": day out of range)"},
      {"1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {"2026-01-32T00:00:00Z", R"(parsing time "2026-01-32T00:00:00Z": day out of range)"},
      {"2026-01-01T24:00:00Z", R"(parsing time "2026-01-01T24:00:00Z": hour out of range)"},
      {"2026-01-01T00:60:00Z", R"(parsing time "2026-01-01T00:60:00Z": minute out of range)"},
      {"2026-01-01T23:59:60Z", R"(parsing time "2026-01-01T23:59:60Z": second out of range)"},
      // The offset.
      {"2026-01-01T00:00:00", R"(parsing time "2026-01-01T00:00:00": cannot parse "" as "Z07:00")"},
      {"2026-01-01T00:00:00z", R"(parsing time "2026-01-01T00:00:00z": cannot parse "z" as "Z07:00")"},
      {"2026-01-01T00:00:00+0100", R"(parsing time "2026-01-01T00:00:00+0100": cannot parse "+0100" as "Z07:00")"},
      {"2026-01-01T00:00:00+01", R"(parsing time "2026-01-01T00:00:00+01": cannot parse "+01" as "Z07:00")"},
      {"2026-01-01T00:00:00 +01:00", R"(parsing time "2026-01-01T00:00:00 +01:00": cannot parse " +01:00" as "Z07:00")"},
      {"2026-01-01T00:00:00+24:00", R"(parsing time "2026-01-01T00:00:00+24:00": time zone offset out of range)"},
      {"2026-01-01T00:00:00-01:60", R"(parsing time "2026-01-01T00:00:00-01:60": time zone offset out of range)"},
      {"2026-01-01T00:00:00ZZ", R"(parsing time "2026-01-01T00:00:00ZZ": extra text: "Z")"},
      {"2026-01-01T00:00:00+01:00 ", R"(parsing time "2026-01-01T00:00:00+01:00 ": extra text: " ")"},
      // The fraction.
      {"2026-01-01T00:00:00.Z", R"(parsing time "2026-01-01T00:00:00.Z": cannot parse ".Z" as "Z07:00")"},
      {"2026-01-01T00:00:00,5Z", R"(parsing time "2026-01-01T00:00:00,5Z": cannot parse ",5Z" as "Z07:00")"},
      {"2026-01-01T00:00:00.1234567890Z", R"(parsing time "2026-01-01T00:00:00.1234567890Z": fractional second of more than 9 digits)"},
      // The text is quoted with escapes.
      {"2026\n", "parsing time \"2026\\n\": cannot parse \"\\n\" as \"-\""},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.ok()) << c.in << " gave " << FormatRFC3339Nano(*t);
    EXPECT_EQ(t.error().message(), c.err) << c.in;
  }
}

TEST(Stamp, AmsterdamTime) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"2026-07-01T10:00:00Z", "2026-07-01T12:00:00+02:00"},
      {"2026-11-06T15:30:27Z", "2026-11-06T16:30:27+01:00"},
      {"2026-11-06T15:30:27.999999999Z", "2026-11-06T16:30:27+01:00"},  // seconds cut
      {"2026-07-01T05:00:00-05:00", "2026-07-01T12:00:00+02:00"},      // any input offset
      // Summer time starts on the last Sunday of March at 01:00 UTC ...
      {"2026-03-29T00:59:59Z", "2026-03-29T01:59:59+01:00"},
      {"2026-03-29T01:00:00Z", "2026-03-29T03:00:00+02:00"},
      // ... and ends on the last Sunday of October at 01:00 UTC.
      {"2026-10-25T00:59:59Z", "2026-10-25T02:59:59+02:00"},
      {"2026-10-25T01:00:00Z", "2026-10-25T02:00:00+01:00"},
      {"2026-12-31T23:00:00Z", "2027-01-01T00:00:00+01:00"},
      // In 1995 summer time still ended on the last Sunday of September.
      {"1995-09-24T00:59:59Z", "1995-09-24T02:59:59+02:00"},
      {"1995-09-24T01:00:00Z", "1995-09-24T02:00:00+01:00"},
      {"1995-10-15T12:00:00Z", "1995-10-15T13:00:00+01:00"},
      // Past the zone data's last transition, from its rule.
      {"2090-03-26T00:59:59Z", "2090-03-26T01:59:59+01:00"},
      {"2090-03-26T01:00:00Z", "2090-03-26T03:00:00+02:00"},
      {"2090-10-29T00:59:59Z", "2090-10-29T02:59:59+02:00"},
      {"2090-10-29T01:00:00Z", "2090-10-29T02:00:00+01:00"},
      {"2400-07-01T00:00:00Z", "2400-07-01T02:00:00+02:00"},
      {"9999-12-31T23:59:59Z", "10000-01-01T00:59:59+01:00"},
      // Older history: German time in the war, local mean time before.
      {"1942-01-01T00:00:00Z", "1942-01-01T02:00:00+02:00"},
      {"1930-06-01T12:00:00Z", "1930-06-01T13:19:32+01:19"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:19:32+00:19"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Stamp(MustParse(c.in)), c.want) << c.in;
  }

  const Time t = MustParse("2026-07-01T10:00:00Z");
  const Time local = InAmsterdam(t);
  EXPECT_EQ(local.Offset(), 7200);
  EXPECT_TRUE(local.Equal(t));
  EXPECT_EQ(FormatRFC3339(local), "2026-07-01T12:00:00+02:00");
  // Extreme instants give an answer rather than overflowing.
  EXPECT_FALSE(Stamp(Time::Unix(kMax)).empty());
  EXPECT_FALSE(Stamp(Time::Unix(kMin)).empty());
}

// The carried zone data against the system's own reading of its zone file.
TEST(Stamp, AgreesWithSystemZone) {
  struct stat st;
  if (stat("/usr/share/zoneinfo/Europe/Amsterdam", &st) != 0) {
    GTEST_SKIP() << "no system zone file for Europe/Amsterdam";
  }
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", "Europe/Amsterdam", 1);
  tzset();

  const auto system_offset = [](std::int64_t sec) {
    const std::time_t tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    EXPECT_NE(localtime_r(&tt, &tm), nullptr);
    return static_cast<std::int32_t>(tm.tm_gmtoff);
  };
  const Zone& zone = AmsterdamZone();
  const std::int64_t from = MustParse("1900-01-01T00:00:00Z").UnixSec();
  const std::int64_t to = MustParse("2100-01-01T00:00:00Z").UnixSec();
  // An odd step, so that samples drift across the hours of the day; at
  // each change of offset between samples, find the exact second and
  // compare both sides of it.
  constexpr std::int64_t kStep = 3 * 3600 + 7;
  int changes = 0;
  std::int32_t prev = zone.OffsetAt(from);
  for (std::int64_t t = from; t < to; t += kStep) {
    const std::int32_t off = zone.OffsetAt(t);
    ASSERT_EQ(off, system_offset(t)) << FormatRFC3339(Time::Unix(t));
    if (off != prev) {
      std::int64_t lo = t - kStep, hi = t;  // offset(lo) == prev, offset(hi) == off
      while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        (zone.OffsetAt(mid) == prev ? lo : hi) = mid;
      }
      ASSERT_EQ(zone.OffsetAt(lo), system_offset(lo)) << FormatRFC3339(Time::Unix(lo));
      ASSERT_EQ(zone.OffsetAt(hi), system_offset(hi)) << FormatRFC3339(Time::Unix(hi));
      changes++;
    }
    prev = off;
  }
  EXPECT_GT(changes, 250);  // twice a year, most years

  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A TZif file made by hand: version 2, an empty 32-bit section, then the
// given transitions, local time types and footer.
std::string MakeTZif(const std::vector<std::int64_t>& transitions,
                     const std::vector<std::uint8_t>& types,
                     const std::vector<std::int32_t>& offsets, const std::string& footer,
                     char version = '2') {
  std::string out;
  const auto be = [&](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  const auto header = [&](std::uint32_t timecnt, std::uint32_t typecnt, std::uint32_t charcnt) {
    out += "TZif";
    out.push_back(version);
    out.append(15, '\0');
    for (std::uint32_t n : {0u, 0u, 0u, timecnt, typecnt, charcnt}) be(n, 4);
  };
  header(0, 1, 4);
  be(0, 4);
  out.append(2, '\0');
  out.append("UTC", 4);
  header(static_cast<std::uint32_t>(transitions.size()),
         static_cast<std::uint32_t>(offsets.size()), 4);
  for (std::int64_t t : transitions) be(static_cast<std::uint64_t>(t), 8);
  for (std::uint8_t i : types) out.push_back(static_cast<char>(i));
  for (std::int32_t o : offsets) {
    be(static_cast<std::uint32_t>(o), 4);
    out.append(2, '\0');
  }
  out.append("XYZ", 4);
  return out + "\n" + footer + "\n";
}

TEST(TimeZone, RulesOfOtherZones) {
  struct Case {
    const char* footer;
    std::int64_t at;
    std::int32_t want;
  };
  const Case cases[] = {
      // Second Sunday of March and first of November, at 02:00 local.
      {"EST5EDT,M3.2.0,M11.1.0", 1899356399, -5 * 3600},  // 2030-03-10T06:59:59Z
      {"EST5EDT,M3.2.0,M11.1.0", 1899356400, -4 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", 1919915999, -4 * 3600},  // 2030-11-03T05:59:59Z
      {"EST5EDT,M3.2.0,M11.1.0", 1919916000, -5 * 3600},
      // Summer time across the turn of the year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1894665600, 11 * 3600},  // 2030-01-15
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1910304000, 10 * 3600},  // 2030-07-15
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1901721599, 11 * 3600},  // 2030-04-06T15:59:59Z
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1901721600, 10 * 3600},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1917446399, 10 * 3600},  // 2030-10-05T15:59:59Z
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1917446400, 11 * 3600},
      // Bracketed names, explicit summer offset, no summer time at all.
      {"<+0330>-3:30<+0430>-4:30,M3.5.0/0,M9.5.0/0", 1910304000, 4 * 3600 + 1800},
      {"<-03>3", 1910304000, -3 * 3600},
      {"UTC0", 1910304000, 0},
  };
  for (const auto& c : cases) {
    auto z = Zone::FromTZif(MakeTZif({}, {}, {0}, c.footer));
    ASSERT_TRUE(z.ok()) << c.footer << ": " << z.error().message();
    EXPECT_EQ(z->OffsetAt(c.at), c.want) << c.footer << " at " << c.at;
  }
}

TEST(TimeZone, TransitionsThenRule) {
  // Type 0 before the first transition, the table up to the last one, the
  // footer from the last one on.
  auto z = Zone::FromTZif(MakeTZif({1000, 2000}, {1, 2}, {100, 200, 300}, "<+05>-5"));
  ASSERT_TRUE(z.ok()) << z.error().message();
  EXPECT_EQ(z->OffsetAt(kMin), 100);
  EXPECT_EQ(z->OffsetAt(999), 100);
  EXPECT_EQ(z->OffsetAt(1000), 200);
  EXPECT_EQ(z->OffsetAt(1999), 200);
  EXPECT_EQ(z->OffsetAt(2000), 5 * 3600);
  EXPECT_EQ(z->OffsetAt(kMax), 5 * 3600);

  auto no_rule = Zone::FromTZif(MakeTZif({1000}, {1}, {100, 200}, ""));
  ASSERT_TRUE(no_rule.ok()) << no_rule.error().message();
  EXPECT_EQ(no_rule->OffsetAt(kMax), 200);
}

TEST(TimeZone, RefusesBadData) {
  const std::string good = MakeTZif({1000}, {0}, {3600}, "CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(Zone::FromTZif(good).ok());

  struct Case {
    const char* name;
    std::string data;
    const char* err;
  };
  std::string wrong_magic = good;
  wrong_magic[0] = 'X';
  const Case cases[] = {
      {"empty", "", "bad TZif data: short or missing header"},
      {"magic", wrong_magic, "bad TZif data: short or missing header"},
      {"version 1", MakeTZif({}, {}, {0}, "UTC0", '\0'),
       "bad TZif data: version 1 data has no 64-bit section"},
      {"truncated", good.substr(0, good.size() - 40), "bad TZif data: truncated"},
      {"no footer", good.substr(0, good.size() - 28), "bad TZif data: missing footer"},
      {"type index", MakeTZif({1000}, {1}, {0}, "UTC0"), "bad TZif data: bad type index"},
      {"order", MakeTZif({2000, 1000}, {0, 0}, {0}, "UTC0"),
       "bad TZif data: transitions out of order"},
      {"no types", MakeTZif({}, {}, {}, "UTC0"), "bad TZif data: bad counts"},
      {"dst without rule", MakeTZif({}, {}, {0}, "CET-1CEST"),
       "bad TZif data: bad footer CET-1CEST"},
      {"julian rule", MakeTZif({}, {}, {0}, "CET-1CEST,J60,J300"),
       "bad TZif data: bad footer CET-1CEST,J60,J300"},
      {"short name", MakeTZif({}, {}, {0}, "C-1"), "bad TZif data: bad footer C-1"},
      {"week 6", MakeTZif({}, {}, {0}, "CET-1CEST,M3.6.0,M10.5.0"),
       "bad TZif data: bad footer CET-1CEST,M3.6.0,M10.5.0"},
  };
  for (const auto& c : cases) {
    auto z = Zone::FromTZif(c.data);
    ASSERT_FALSE(z.ok()) << c.name;
    EXPECT_EQ(z.error().message(), c.err) << c.name;
  }
}

TEST(TimeZoneDeathTest, UnreadableDataStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(MustLoadZone("Europe/Amsterdam", "TZif2"),
               "^kiv: time zone Europe/Amsterdam: bad TZif data: short or missing header\n");
}

// A person's zone from TZ, as the C library reads it; what gives no TZif
// data is UTC.
TEST(TimeZone, LocalZoneFromTZ) {
  struct stat st;
  if (stat("/usr/share/zoneinfo/Asia/Tokyo", &st) != 0 || stat("/usr/share/zoneinfo/America/New_York", &st) != 0)
    GTEST_SKIP() << "no system zone files";
  const Time winter = MustParse("2026-01-15T12:00:00Z"), summer = MustParse("2026-07-15T12:00:00Z");
  struct Case {
    std::optional<std::string> tz;
    std::string winter, summer;
  } cases[] = {
      {"Asia/Tokyo", "2026-01-15T21:00:00+09:00", "2026-07-15T21:00:00+09:00"},
      {":America/New_York", "2026-01-15T07:00:00-05:00", "2026-07-15T08:00:00-04:00"},
      {"/usr/share/zoneinfo/Europe/Amsterdam", "2026-01-15T13:00:00+01:00", "2026-07-15T14:00:00+02:00"},
      {"", "2026-01-15T12:00:00Z", "2026-07-15T12:00:00Z"},
      {"UTC", "2026-01-15T12:00:00Z", "2026-07-15T12:00:00Z"},
      {"CET-1CEST", "2026-01-15T12:00:00Z", "2026-07-15T12:00:00Z"},
      {"No/Such_Zone", "2026-01-15T12:00:00Z", "2026-07-15T12:00:00Z"},
      {"../../../usr/share/zoneinfo/Asia/Tokyo", "2026-01-15T12:00:00Z", "2026-07-15T12:00:00Z"},
  };
  for (const Case& c : cases) {
    const Zone z = LocalZone(c.tz);
    EXPECT_EQ(StampIn(winter, z), c.winter) << *c.tz;
    EXPECT_EQ(StampIn(summer, z), c.summer) << *c.tz;
  }
  // Not set: the machine's /etc/localtime, whatever it is, gives a zone.
  EXPECT_FALSE(StampIn(winter, LocalZone(std::nullopt)).empty());
}

TEST(TimeZone, CalendarHelpers) {
  struct Case {
    std::int64_t year;
    int month, day;
    std::int64_t days;
    int weekday;
  };
  const Case cases[] = {
      {1970, 1, 1, 0, 4},         {1969, 12, 31, -1, 3},   {2000, 2, 29, 11016, 2},
      {2000, 3, 1, 11017, 3},     {2026, 11, 6, 20763, 5}, {1, 1, 1, -719162, 1},
      {0, 12, 31, -719163, 0},    {-1, 1, 1, -719893, 5},  {10000, 1, 1, 2932897, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month;
    const CivilDate d = CivilFromDays(c.days);
    EXPECT_EQ(d.year, c.year) << c.days;
    EXPECT_EQ(d.month, c.month) << c.days;
    EXPECT_EQ(d.day, c.day) << c.days;
    EXPECT_EQ(Weekday(c.days), c.weekday) << c.days;
  }
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2100, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2026, 4), 30);
}

}  // namespace
}  // namespace kiv
