#include "base/duration.h"

#include <cstdint>
#include <string>

#include "base/text.h"

namespace kiv {

namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|

Error InvalidDuration(std::string_view orig) {
  return Error::New("time: invalid duration " + Quote(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes the leading [0-9]* of s into x. False on overflow past 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); i++) {
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the leading [0-9]* of a fraction. Digits past what 63 bits hold
// are skipped: they only lose precision, never fail.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); i++) {
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds per unit; 0 for an unknown unit.
std::uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return 60ull * 1000 * 1000 * 1000;
  if (u == "h") return 3600ull * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return InvalidDuration(orig);

    std::uint64_t v = 0;
    std::size_t before = s.size();
    if (!LeadingInt(s, v)) return InvalidDuration(orig);
    const bool pre = before != s.size();

    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return InvalidDuration(orig);  // ".s", "-.s"

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) i++;
    if (i == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }

    if (v > kMaxMagnitude / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: f*unit/scale is at most 3.6e12 (an
      // hour in nanoseconds).
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return InvalidDuration(orig);
    }
    total += v;
    if (total > kMaxMagnitude) return InvalidDuration(orig);
  }
  if (neg) {
    // 0 - total in unsigned arithmetic, read back as two's complement; this
    // also yields INT64_MIN for a magnitude of 2^63.
    return Duration(static_cast<std::int64_t>(std::uint64_t{0} - total));
  }
  if (total > kMaxMagnitude - 1) return InvalidDuration(orig);
  return Duration(static_cast<std::int64_t>(total));
}

namespace {

// Prepends the fraction v / 10^prec (".125"), without trailing zeros and
// without the point when the fraction is zero. Returns v / 10^prec.
std::uint64_t PrependFrac(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void PrependInt(std::string& rev, std::uint64_t v) {
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string DurationString(Duration d) {
  // Built back to front, then reversed. Multi-byte units are pushed
  // reversed so that the final reversal restores them.
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (neg) u = std::uint64_t{0} - u;

  std::string rev;
  if (u < 1000000000ull) {
    // Below a second: the largest unit that fits, with a fraction (1.2ms).
    int prec = 0;
    rev.push_back('s');
    if (u == 0) {
      return "0s";
    } else if (u < 1000ull) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ull) {
      prec = 3;
      rev.append("\xb5\xc2");  // U+00B5, reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = PrependFrac(rev, u, prec);
    PrependInt(rev, u);
  } else {
    rev.push_back('s');
    u = PrependFrac(rev, u, 9);
    PrependInt(rev, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      PrependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {  // hours are the largest unit: days vary in length
        rev.push_back('h');
        PrependInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace kiv
