/*
 * Checks ParseDuration and DurationString from table cases. Accepted inputs are compared with
 * their nanosecond counts, refused inputs with the exact error text, and printed forms with
 * expected strings, followed by a parse back to the same count.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kiv {
namespace {

using namespace std::chrono_literals;

// The int64 extremes. The parser allows a magnitude of 2^63 only after a minus sign, so kMin
// parses while kMax + 1 is refused.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct ParseCase {
  const char* in;
  Duration want;
};

TEST(DurationParse, Accepts) {
  // Fractions pass through a double. The nineteen threes of "0.3333333333333333333h" become f =
  // 3333333333333333333 with scale 10^19, and f times 3.6e12/10^19 is expected to land on 1.2e12
  // ns, twenty minutes.
  const ParseCase cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {"300ms", 300ms},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"1.0040s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797us},
      // A fraction of an hour is exact to the nanosecond.
      {"0.3333333333333333333h", 20min},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9007199254740993ns", Duration((std::int64_t{1} << 53) + 1)},
      // The extremes.
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-9223372036854775.808us", Duration(kMin)},
      {"-2562047h47m16.854775808s", Duration(kMin)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // The message is streamed only when the assertion fails, that is when d holds an error, so
    // d.error() is read only when there is one.
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.want.count()) << c.in;
  }
}

TEST(DurationParse, Refuses) {
  struct Case {
    const char* in;
    const char* err;
  };
  // Refusals fall into three kinds. A bad first character or an overflow is "invalid", no letters
  // after a number is "missing unit", and letters outside the unit table are "unknown unit". For
  // "1.1.1s" the unit scan after "1.1" stops at once on the second point; for "1s " it takes "s "
  // whole.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1.1.1s", R"(time: missing unit in duration "1.1.1s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1\n", "time: unknown unit \"\\n\" in duration \"1\\n\""},
      // Overflow of the 64-bit count.
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // The message is streamed only when d is ok, so d->count() is read only when there is a value.
    ASSERT_FALSE(d.ok()) << c.in << " gave " << d->count();
    EXPECT_EQ(d.error().message(), c.err) << c.in;
  }
}

TEST(DurationString, Prints) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Below a second, the largest fitting unit carries a fraction. For 1100ns, u is under 10^6, so
  // prec is 3; the digits 0, 0, 1 give ".1" and leave 1, hence "1.1µs". From a second on, the
  // output uses h, m and s, and 0m appears once hours do.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {2us, "2\u00b5s"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {1s, "1s"},
      {90s, "1m30s"},
      {1min, "1m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {90min, "1h30m0s"},
      {8h, "8h0m0s"},
      {8h + 1min, "8h1m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {-1ns, "-1ns"},
      {-90min, "-1h30m0s"},
      {-1500us, "-1.5ms"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
    // What is printed reads back as the same duration.
    auto back = ParseDuration(DurationString(c.d));
    // Every printed form must read back to the same count, including kMin, whose 2^63 magnitude
    // parses only with its minus sign.
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(back->count(), c.d.count()) << c.want;
  }
}

}  // namespace
}  // namespace kiv
