/*
 * Time values hold an instant as whole seconds and nanoseconds since the Unix epoch, plus a UTC
 * offset in seconds that only formatting reads. Add, Sub and Truncate work on the instant, In
 * replaces the offset, and comparison ignores it. Arithmetic goes through 128-bit sums and
 * saturates at the int64 limits instead of wrapping. Formatting adds the offset, splits local
 * seconds into days and seconds of day, and gets the date from CivilFromDays. ParseRFC3339 takes
 * the reverse path through DaysFromCivil, subtracts the parsed offset to get the instant, and
 * keeps that offset for display.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "base/text.h"
#include "base/zone.h"

namespace kiv {

namespace {

// Sums of seconds times 10^9 need more than 64 bits.
__extension__ typedef __int128 Int128;

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // Overflow can only run in the direction of b's sign, so that sign picks the limit.
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

std::int64_t Clamp64(Int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  // Integer division truncates towards zero, so a negative remainder is carried into the seconds.
  // Unix(5, -1) gives 4 s and 999999999 ns, and Unix(5, 2500000000) gives 7 s and 500000000 ns.
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    sec = SaturatingAdd(sec, nsec / kNanosPerSecond);
    nsec %= kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      sec = SaturatingAdd(sec, -1);
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  t.offset_ = 0;
  return t;
}

Time Time::FromSysTime(std::chrono::system_clock::time_point tp) {
  const auto since = tp.time_since_epoch();
  // floor, unlike truncation, keeps the nanoseconds non-negative before the epoch. Half a second
  // before the epoch becomes -1 s plus 500000000 ns.
  const auto sec = std::chrono::floor<std::chrono::seconds>(since);
  const auto nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - sec);
  return Unix(sec.count(), nsec.count());
}

std::int64_t Time::UnixNano() const {
  // Clamps instead of wrapping once the nanosecond count leaves int64, about 292 years either side
  // of the epoch.
  return Clamp64(static_cast<Int128>(sec_) * kNanosPerSecond + nsec_);
}

// The offset plays no part, so the zero time counts as zero in any zone.
bool Time::IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }

Time Time::In(std::int32_t offset) const {
  Time t = *this;
  t.offset_ = offset;
  return t;
}

Time Time::Add(Duration d) const {
  const std::int64_t n = d.count();
  // Both parts take the sign of n, so the sum lies in (-1e9, 2e9) and one carry either way
  // normalises it. For example, 900 ms plus 200 ms carries a second and leaves 100 ms, and 100 ms
  // minus 300 ms borrows a second to give 800 ms.
  std::int64_t dsec = n / kNanosPerSecond;
  std::int64_t nsec = nsec_ + n % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    dsec++;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    dsec--;
    nsec += kNanosPerSecond;
  }
  Time t = *this;
  t.sec_ = SaturatingAdd(sec_, dsec);
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t;
}

Duration Time::Sub(Time other) const {
  const Int128 d = (static_cast<Int128>(sec_) - other.sec_) * kNanosPerSecond +
                     (nsec_ - other.nsec_);
  return Duration(Clamp64(d));
}

Time Time::Truncate(Duration d) const {
  // A non-positive step returns t unchanged.
  if (d.count() <= 0) return *this;
  // The remainder since the zero time, rounded towards minus infinity so
  // that instants before the zero time round down as well.
  const Int128 since = (static_cast<Int128>(sec_) - kZeroSec) * kNanosPerSecond + nsec_;
  Int128 r = since % d.count();
  // Take 1.5 s before the zero time with a one-second step: % gives -0.5 s, which becomes 0.5 s,
  // so the result is 2 s before it. The rounding is measured from the zero time, and the offset
  // does not enter.
  if (r < 0) r += d.count();
  return Add(Duration(-static_cast<std::int64_t>(r)));
}

std::strong_ordering Time::operator<=>(const Time& o) const {
  // Only the instant is compared, so one instant viewed in two zones compares equal.
  if (auto c = sec_ <=> o.sec_; c != 0) return c;
  return nsec_ <=> o.nsec_;
}

Time Now() { return Time::FromSysTime(std::chrono::system_clock::now()); }

namespace {

void AppendPadded(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    // Years far before the common era: the magnitude fits in unsigned.
    fmt::format_to(std::back_inserter(out), "{:0{}}", 0 - static_cast<std::uint64_t>(v), width);
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:0{}}", v, width);
}

std::string Format(Time t, bool nanos) {
  const Int128 local = static_cast<Int128>(t.UnixSec()) + t.Offset();
  Int128 days = local / kSecondsPerDay;
  // Splits with floor rather than truncation, so local -1 gives days -1 and secs 86399, which is
  // 23:59:59 on the day before the epoch.
  Int128 secs = local % kSecondsPerDay;
  if (secs < 0) {
    secs += kSecondsPerDay;
    days--;
  }
  const CivilDate date = CivilFromDays(static_cast<std::int64_t>(days));
  const int sod = static_cast<int>(secs);

  std::string out;
  // Reserves room for the longest form: 19 fixed characters, a point with nine digits and a
  // six-character offset.
  out.reserve(35);
  AppendPadded(out, date.year, 4);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day,
                 sod / 3600, sod / 60 % 60, sod % 60);
  if (nanos && t.Nanos() != 0) {
    std::string frac = fmt::format("{:09}", t.Nanos());
    // Trailing zeros are dropped, so 500000000 ns prints as ".5". The non-zero test above stops an
    // all-zero string from being erased down to a bare point.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (t.Offset() == 0) {
    out += 'Z';
    return out;
  }
  // Whole minutes only, as the format has no place for seconds.
  int zone = t.Offset() / 60;
  out += zone < 0 ? '-' : '+';
  if (zone < 0) zone = -zone;
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}", zone / 60, zone % 60);
  return out;
}

}  // namespace

std::string FormatRFC3339(Time t) { return Format(t, false); }

std::string FormatRFC3339Nano(Time t) { return Format(t, true); }

namespace {

// Reads exactly n digits at s[pos]; -1 if any is missing or not a digit.
int Digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (s.size() < pos + n) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  const auto fail = [&](std::string_view why) {
    return Error::New("parsing time " + Quote(s) + ": " + std::string(why));
  };
  // Names what was expected at pos, with the text found there.
  const auto cannot = [&](std::size_t pos, std::string_view elem) {
    return fail("cannot parse " + Quote(s.substr(std::min(pos, s.size()))) + " as " + Quote(elem));
  };

  // The fixed part, 2006-01-02T15:04:05, piece by piece.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  struct Piece {
    std::size_t pos;
    std::string_view elem;
    int* value;  // null for a literal character
  };
  const Piece pieces[] = {
      {0, "2006", &year},  {4, "-", nullptr},  {5, "01", &month},   {7, "-", nullptr},
      {8, "02", &day},     {10, "T", nullptr}, {11, "15", &hour},   {13, ":", nullptr},
      {14, "04", &minute}, {16, ":", nullptr}, {17, "05", &second},
  };
  for (const Piece& p : pieces) {
    if (p.value == nullptr) {
      // Each literal must sit at its fixed position. A short input fails here or in Digits, and
      // the message shows the text from that position on.
      if (s.size() <= p.pos || s[p.pos] != p.elem[0]) return cannot(p.pos, p.elem);
    } else if ((*p.value = Digits(s, p.pos, p.elem.size())) < 0) {
      return cannot(p.pos, p.elem);
    }
  }
  // Digits never returns a negative value on success, so only upper bounds are checked.
  // DaysInMonth gives the length of that month in that year.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysInMonth(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  // A fraction needs a digit after the point. A bare "." is left for the zone check, which rejects
  // it.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    pos++;
    int digits = 0;
    std::int64_t scale = kNanosPerSecond;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++digits > 9) return fail("fractional second of more than 9 digits");
      scale /= 10;
      // Each digit is worth a tenth of the one before it: ".25" gives 2*100000000 + 5*10000000 =
      // 250000000.
      nanos += (s[pos] - '0') * scale;
      pos++;
    }
  }

  std::int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int hh = Digits(s, pos + 1, 2);
    const int mm = Digits(s, pos + 4, 2);
    // s[pos + 3] is read only after mm succeeded, which already proved the input reaches pos + 6.
    if (hh < 0 || mm < 0 || s[pos + 3] != ':') return cannot(pos, "Z07:00");
    if (hh > 23 || mm > 59) return fail("time zone offset out of range");
    // For example, "-05:30" gives -19800 seconds.
    offset = (hh * 60 + mm) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return cannot(pos, "Z07:00");
  }
  if (pos != s.size()) return fail("extra text: " + Quote(s.substr(pos)));

  const std::int64_t days = DaysFromCivil(year, month, day);
  const std::int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // The instant is the local time minus the offset, so 12:00-05:30 is 17:30 UTC. In keeps the
  // offset, so formatting shows the written local time again.
  return Time::Unix(local - offset, nanos).In(offset);
}

std::string Stamp(Time t) { return FormatRFC3339(InAmsterdam(t)); }

// Uses the offset that AmsterdamZone gives for this instant's seconds. The instant itself is
// unchanged.
Time InAmsterdam(Time t) { return t.In(AmsterdamZone().OffsetAt(t.UnixSec())); }

std::string StampIn(Time t, const Zone& zone) { return FormatRFC3339(t.In(zone.OffsetAt(t.UnixSec()))); }

}  // namespace kiv
