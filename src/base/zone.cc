#include "base/zone.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/files.h"

namespace kiv {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// The Gregorian calendar repeats, weekdays included, every 400 years.
constexpr std::int64_t kDaysPer400Years = 146097;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

}  // namespace

// Day-number conversions after H. Hinnant's "chrono-compatible low-level
// date algorithms": eras of 400 years starting on March 1.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;                                    // [0, 399]
  const std::int64_t mp = (month + 9) % 12;                                  // March = 0
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;                     // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * kDaysPer400Years + doe - 719468;
}

CivilDate CivilFromDays(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, kDaysPer400Years);
  const std::int64_t doe = z - era * kDaysPer400Years;                        // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                               // [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool IsLeapYear(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

int Weekday(std::int64_t days) {
  // 1970-01-01 was a Thursday.
  const std::int64_t w = (days + 4) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

namespace {

// A cursor over TZif bytes; every read checks the length.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool Take(std::size_t n, std::string_view& out) {
    if (data_.size() < n) return false;
    out = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  bool Skip(std::uint64_t n) {
    if (data_.size() < n) return false;
    data_.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }
  bool U8(std::uint8_t& v) {
    std::string_view b;
    if (!Take(1, b)) return false;
    v = static_cast<std::uint8_t>(b[0]);
    return true;
  }
  bool BE32(std::uint32_t& v) {
    std::string_view b;
    if (!Take(4, b)) return false;
    v = 0;
    for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
    return true;
  }
  bool BE64(std::uint64_t& v) {
    std::string_view b;
    if (!Take(8, b)) return false;
    v = 0;
    for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
    return true;
  }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

struct Header {
  char version = 0;
  std::uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

bool ReadHeader(Reader& r, Header& h) {
  std::string_view magic, reserved;
  if (!r.Take(4, magic) || magic != "TZif") return false;
  std::uint8_t v = 0;
  if (!r.U8(v) || !r.Take(15, reserved)) return false;
  h.version = static_cast<char>(v);
  return r.BE32(h.isutcnt) && r.BE32(h.isstdcnt) && r.BE32(h.leapcnt) && r.BE32(h.timecnt) &&
         r.BE32(h.typecnt) && r.BE32(h.charcnt);
}

Error TZifError(std::string_view why) { return Error::New("bad TZif data: " + std::string(why)); }

// POSIX TZ text, as found in the footer: "CET-1CEST,M3.5.0,M10.5.0/3".
class TZText {
 public:
  explicit TZText(std::string_view s) : s_(s) {}

  bool AtEnd() const { return s_.empty(); }
  bool Peek(char c) const { return !s_.empty() && s_[0] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    s_.remove_prefix(1);
    return true;
  }

  // A zone abbreviation: three or more letters, or <...> of letters,
  // digits, '+' and '-'.
  bool Name() {
    std::size_t n = 0;
    if (Eat('<')) {
      while (n < s_.size() && s_[n] != '>') {
        const char c = s_[n];
        if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-') return false;
        n++;
      }
      if (n < 3 || n == s_.size()) return false;
      s_.remove_prefix(n + 1);
      return true;
    }
    while (n < s_.size() && IsAlpha(s_[n])) n++;
    if (n < 3) return false;
    s_.remove_prefix(n);
    return true;
  }

  // [+-]hh[:mm[:ss]] with hh up to max_hours, in seconds.
  bool Clock(int max_hours, std::int32_t& out) {
    bool neg = false;
    if (Eat('-')) {
      neg = true;
    } else {
      Eat('+');
    }
    int h = 0, m = 0, sec = 0;
    if (!Number(1, 3, h) || h > max_hours) return false;
    if (Eat(':')) {
      if (!Number(2, 2, m) || m > 59) return false;
      if (Eat(':')) {
        if (!Number(2, 2, sec) || sec > 59) return false;
      }
    }
    out = (h * 3600 + m * 60 + sec) * (neg ? -1 : 1);
    return true;
  }

  // Mm.w.d[/time]
  bool Rule(int& month, int& week, int& weekday, std::int32_t& time) {
    if (!Eat('M')) return false;
    if (!Number(1, 2, month) || month < 1 || month > 12) return false;
    if (!Eat('.') || !Number(1, 1, week) || week < 1 || week > 5) return false;
    if (!Eat('.') || !Number(1, 1, weekday) || weekday > 6) return false;
    time = 7200;
    if (Eat('/')) return Clock(167, time);
    return true;
  }

 private:
  static bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

  bool Number(std::size_t min_digits, std::size_t max_digits, int& out) {
    std::size_t n = 0;
    out = 0;
    while (n < s_.size() && n < max_digits && s_[n] >= '0' && s_[n] <= '9') {
      out = out * 10 + (s_[n] - '0');
      n++;
    }
    if (n < min_digits) return false;
    s_.remove_prefix(n);
    return true;
  }

  std::string_view s_;
};

}  // namespace

Result<Zone::PosixRule> Zone::ParsePosixTZ(std::string_view s) {
  const auto bad = [&] { return TZifError("bad footer " + std::string(s)); };
  TZText t(s);
  PosixRule rule;
  std::int32_t west = 0;  // POSIX offsets count west of UTC
  if (!t.Name() || !t.Clock(24, west)) return bad();
  rule.std_offset = -west;
  if (t.AtEnd()) return rule;

  if (!t.Name()) return bad();
  rule.has_dst = true;
  rule.dst_offset = rule.std_offset + 3600;
  if (!t.Peek(',')) {
    if (!t.Clock(24, west)) return bad();
    rule.dst_offset = -west;
  }
  if (!t.Eat(',') ||
      !t.Rule(rule.start.month, rule.start.week, rule.start.weekday, rule.start.time) ||
      !t.Eat(',') || !t.Rule(rule.end.month, rule.end.week, rule.end.weekday, rule.end.time) ||
      !t.AtEnd()) {
    return bad();
  }
  return rule;
}

Result<Zone> Zone::FromTZif(std::string_view data) {
  Reader r(data);
  Header h;
  if (!ReadHeader(r, h)) return TZifError("short or missing header");
  if (h.version < '2') return TZifError("version 1 data has no 64-bit section");

  // Skip the 32-bit section.
  const std::uint64_t v1_size = std::uint64_t{h.timecnt} * 5 + std::uint64_t{h.typecnt} * 6 +
                                h.charcnt + std::uint64_t{h.leapcnt} * 8 + h.isstdcnt + h.isutcnt;
  if (!r.Skip(v1_size)) return TZifError("truncated");

  if (!ReadHeader(r, h)) return TZifError("short or missing second header");
  if (h.typecnt == 0 || h.typecnt > 256 || h.charcnt == 0) return TZifError("bad counts");
  if (h.leapcnt != 0) return TZifError("leap seconds are not supported");
  if ((h.isstdcnt != 0 && h.isstdcnt != h.typecnt) ||
      (h.isutcnt != 0 && h.isutcnt != h.typecnt)) {
    return TZifError("bad counts");
  }

  Zone z;
  z.transitions_.reserve(std::min<std::uint32_t>(h.timecnt, 4096));
  for (std::uint32_t i = 0; i < h.timecnt; i++) {
    std::uint64_t v = 0;
    if (!r.BE64(v)) return TZifError("truncated");
    const auto t = static_cast<std::int64_t>(v);
    if (!z.transitions_.empty() && t <= z.transitions_.back()) {
      return TZifError("transitions out of order");
    }
    z.transitions_.push_back(t);
  }
  for (std::uint32_t i = 0; i < h.timecnt; i++) {
    std::uint8_t idx = 0;
    if (!r.U8(idx)) return TZifError("truncated");
    if (idx >= h.typecnt) return TZifError("bad type index");
    z.transition_types_.push_back(idx);
  }
  for (std::uint32_t i = 0; i < h.typecnt; i++) {
    std::uint32_t off = 0;
    std::uint8_t isdst = 0, desig = 0;
    if (!r.BE32(off) || !r.U8(isdst) || !r.U8(desig)) return TZifError("truncated");
    const auto offset = static_cast<std::int32_t>(off);
    if (offset < -25 * 3600 || offset > 26 * 3600) return TZifError("offset out of range");
    if (isdst > 1 || desig >= h.charcnt) return TZifError("bad local time type");
    z.type_offsets_.push_back(offset);
  }
  if (!r.Skip(std::uint64_t{h.charcnt} + h.isstdcnt + h.isutcnt)) return TZifError("truncated");

  // Footer: "\n" TZ "\n". An empty TZ means no rule past the data.
  const std::string_view footer = r.rest();
  if (footer.size() < 2 || footer.front() != '\n' || footer.back() != '\n') {
    return TZifError("missing footer");
  }
  const std::string_view tz = footer.substr(1, footer.size() - 2);
  if (tz.find('\n') != std::string_view::npos) return TZifError("missing footer");
  if (!tz.empty()) {
    auto rule = ParsePosixTZ(tz);
    if (!rule) return rule.error();
    z.rule_ = *rule;
    z.has_rule_ = true;
  }
  return z;
}

namespace {

// The local-time second (seconds since 1970-01-01 on the local clock) at
// which a Mm.w.d/time rule falls in the year.
std::int64_t RuleLocalSecond(std::int64_t year, int month, int week, int weekday,
                             std::int32_t time) {
  const std::int64_t first = DaysFromCivil(year, month, 1);
  int day = 1 + (weekday - Weekday(first) + 7) % 7 + 7 * (week - 1);
  const int dim = DaysInMonth(year, month);
  while (day > dim) day -= 7;  // week 5 means the last such weekday
  return (first + day - 1) * kSecondsPerDay + time;
}

}  // namespace

std::int32_t Zone::RuleOffsetAt(std::int64_t unix_sec) const {
  const PosixRule& p = rule_;
  if (!p.has_dst) return p.std_offset;

  // The answer repeats every 400 years: move the instant into 1970..2369 so
  // that the arithmetic below stays far from overflow for any input.
  constexpr std::int64_t kCycle = kDaysPer400Years * kSecondsPerDay;
  std::int64_t t = unix_sec % kCycle;
  if (t < 0) t += kCycle;

  const std::int64_t year = CivilFromDays(FloorDiv(t + p.std_offset, kSecondsPerDay)).year;
  // A change happens at the rule's time on the clock in force before it:
  // standard time for the start of summer time, summer time for its end.
  const std::int64_t start =
      RuleLocalSecond(year, p.start.month, p.start.week, p.start.weekday, p.start.time) -
      p.std_offset;
  const std::int64_t end =
      RuleLocalSecond(year, p.end.month, p.end.week, p.end.weekday, p.end.time) - p.dst_offset;
  bool dst;
  if (start < end) {
    dst = start <= t && t < end;
  } else {  // summer time spans the turn of the year
    dst = !(end <= t && t < start);
  }
  return dst ? p.dst_offset : p.std_offset;
}

Zone Zone::Fixed(std::int32_t offset) {
  Zone z;
  z.type_offsets_ = {offset};
  return z;
}

std::int32_t Zone::OffsetAt(std::int64_t unix_sec) const {
  if (transitions_.empty()) return has_rule_ ? RuleOffsetAt(unix_sec) : type_offsets_[0];
  // Before the first transition the first local time type holds.
  if (unix_sec < transitions_.front()) return type_offsets_[0];
  const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), unix_sec);
  const std::size_t i = static_cast<std::size_t>(it - transitions_.begin()) - 1;
  if (i == transitions_.size() - 1 && has_rule_) return RuleOffsetAt(unix_sec);
  return type_offsets_[transition_types_[i]];
}

namespace {

constexpr unsigned char kAmsterdamTZif[] = {
#include "base/zone_data_amsterdam.inc"
};

}  // namespace

Zone MustLoadZone(std::string_view name, std::string_view tzif) {
  auto z = Zone::FromTZif(tzif);
  if (!z) {
    const std::string msg =
        "kiv: time zone " + std::string(name) + ": " + z.error().message() + "\n";
    std::fputs(msg.c_str(), stderr);
    std::abort();
  }
  return std::move(*z);
}

const Zone& AmsterdamZone() {
  static const Zone zone = MustLoadZone(
      "Europe/Amsterdam",
      std::string_view(reinterpret_cast<const char*>(kAmsterdamTZif), sizeof kAmsterdamTZif));
  return zone;
}

Zone LocalZone(const std::optional<std::string>& tz) {
  // TZif files are a few KiB; the largest in tzdata is under 4 KiB.
  constexpr std::size_t kMaxTZif = 1 << 16;
  std::string path = "/etc/localtime";
  if (tz) {
    std::string_view name = *tz;
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty()) return Zone::Fixed(0);
    if (name.front() == '/') {
      path = std::string(name);
    } else {
      if (name.find("..") != std::string_view::npos) return Zone::Fixed(0);
      path = "/usr/share/zoneinfo/" + std::string(name);
    }
  }
  Result<std::string> data = readSmall(path, kMaxTZif);
  if (!data) return Zone::Fixed(0);
  Result<Zone> z = Zone::FromTZif(*data);
  if (!z) return Zone::Fixed(0);
  return std::move(*z);
}

}  // namespace kiv
