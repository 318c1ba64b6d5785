/*
 * Parses and prints IP addresses, prefixes and address:port pairs. Addr keeps every address as 16
 * bytes plus a kind tag and, for IPv6, a zone. An IPv4 address stores the ::ffff: prefix in its
 * first 12 bytes, so As16 and Masked treat both families alike, while the kind keeps them apart in
 * comparisons. ParseAddr picks the family from the first '.', ':' or '%' in the text and hands off
 * to parse4 or parse6, whose errors all name the full input through addrError. ParsePrefix and
 * ParseAddrPort split their text at the last '/' or ':' and reuse ParseAddr for the address part.
 */
#include "base/netaddr.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace kiv::netaddr {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address; From4 writes them into every IPv4 address,
// and Is4In6 tests an IPv6 address for them.
constexpr std::array<std::uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// at, when given, is the rest of the input where parsing stopped, so "10.0..1" gives:
// ParseAddr("10.0..1"): IPv4 field must have at least one digit (at ".1").
Error addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  if (at.empty()) return Errorf("ParseAddr({}): {}", Quote(in), msg);
  return Errorf("ParseAddr({}): {} (at {})", Quote(in), msg, Quote(at));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses a dotted IPv4 address that is the whole of s. in is the full text
// for messages.
Result<std::array<std::uint8_t, 4>> parse4(std::string_view s, std::string_view in) {
  std::array<std::uint8_t, 4> out{};
  int fields = 0;
  std::size_t i = 0;
  while (true) {
    // Tested before each field, so text left after the fourth field fails here, as in
    // "10.0.0.1.2".
    if (fields == 4) return addrError(in, "IPv4 address too long");
    std::size_t start = i;
    int val = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // A field starting with '0' may have no further digit: "0" is accepted, "010" refused.
      if (i > start && s[start] == '0') return addrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (s[i] - '0');
      // Checked after each digit, so val stays at most 2559 however long the digit run is.
      if (val > 255) return addrError(in, "IPv4 field has value >255");
      ++i;
    }
    // No digit at all: a character such as '-' or ' ' is unexpected, while a dot or the end of the
    // text means an empty field, as in ".10.0.0.1".
    if (i == start) {
      if (i < s.size() && s[i] != '.') return addrError(in, "unexpected character", s.substr(i));
      return addrError(in, "IPv4 field must have at least one digit", s.substr(i));
    }
    out[static_cast<std::size_t>(fields++)] = static_cast<std::uint8_t>(val);
    if (i == s.size()) break;
    if (s[i] != '.') return addrError(in, "unexpected character", s.substr(i));
    ++i;
    // A dot that ends the text, as in "10.0.0.1.", leaves an empty last field.
    if (i == s.size()) return addrError(in, "IPv4 field must have at least one digit", s.substr(i));
  }
  if (fields < 4) return addrError(in, "IPv4 address too short");
  return out;
}

Result<Addr> parse6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  // The zone is everything after the first '%' and is cut off before the hex scan, so it may hold
  // any characters; only an empty zone is refused.
  if (std::size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone.assign(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return addrError(in, "zone must be a non-empty string");
  }

  std::array<std::uint8_t, 16> ip{};
  // Also the number of bytes filled before "::", which is where the zero run is inserted at the
  // end.
  int ellipsis = -1;  // byte position of "::"
  std::size_t i = 0;
  // A leading "::" is taken here because the loop expects a group before every colon; ":" or
  // ":1::" instead fails in the loop as an empty field.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return Addr::From16(ip).WithZone(zone);
  }

  int n = 0;  // bytes filled
  while (n < 16) {
    std::size_t start = i;
    unsigned val = 0;
    while (i < s.size()) {
      int h = hexValue(s[i]);
      if (h < 0) break;
      // A fifth hex digit is refused before it is added, so val stays below 2^16; "12345::" fails
      // here.
      if (i - start == 4) return addrError(in, "IPv6 field has value >=2^16", s.substr(start));
      val = val * 16 + static_cast<unsigned>(h);
      ++i;
    }
    if (i == start) return addrError(in, "each colon-separated field must have at least one digit", s.substr(start));

    // A dotted IPv4 tail fills the last four bytes.
    if (i < s.size() && s[i] == '.') {
      // Without "::" the dotted tail must follow exactly six groups (12 bytes); with "::" fewer
      // groups may come before it.
      if (ellipsis < 0 && n != 12) return addrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s.substr(start));
      if (n + 4 > 16) return addrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s.substr(start));
      auto v4 = parse4(s.substr(start), in);
      if (!v4.ok()) return v4.error();
      std::memcpy(ip.data() + n, v4->data(), 4);
      n += 4;
      i = s.size();
      break;
    }

    ip[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(val >> 8);
    ip[static_cast<std::size_t>(n + 1)] = static_cast<std::uint8_t>(val);
    n += 2;

    if (i == s.size()) break;
    if (s[i] != ':') return addrError(in, "unexpected character, want colon", s.substr(i));
    if (i + 1 == s.size()) return addrError(in, "colon must be followed by more characters", s.substr(i));
    ++i;
    // A second colon right after the first marks "::"; a third colon then fails as an empty field.
    if (s[i] == ':') {
      if (ellipsis >= 0) return addrError(in, "multiple :: in address", s.substr(i - 1));
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    }
  }

  // The loop also ends when 16 bytes are filled and text is left: "1:2:3:4:5:6:7:8:9" stops with i
  // on "9".
  if (i != s.size()) return addrError(in, "trailing garbage after address", s.substr(i));

  // The bytes written after "::" move to the end and the gap is zeroed; the copy runs backwards
  // because the ranges overlap. For "1::2", n=4 and ellipsis=2, so gap=12: bytes 2..3 (0, 2) move
  // to 14..15 and bytes 2..13 become zero.
  if (n < 16) {
    if (ellipsis < 0) return addrError(in, "address string too short");
    int gap = 16 - n;
    for (int j = n - 1; j >= ellipsis; --j) ip[static_cast<std::size_t>(j + gap)] = ip[static_cast<std::size_t>(j)];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + gap, 0);
  } else if (ellipsis >= 0) {
    // E.g. "1:2:3:4::5:6:7:8" fills all 16 bytes besides its "::".
    return addrError(in, "the :: must expand to at least one field of zeros");
  }
  return Addr::From16(ip).WithZone(zone);
}

void appendDecimal(std::string& out, unsigned v) { out += std::to_string(v); }

std::string string4(const std::array<std::uint8_t, 4>& b) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    appendDecimal(out, b[static_cast<std::size_t>(i)]);
  }
  return out;
}

std::string string6(const std::array<std::uint8_t, 16>& b) {
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of at least two zero groups; the first of equal runs.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict > keeps the first of equal runs, and one-group runs never qualify: in
    // 2001:db8:0:0:1:0:0:1 both runs have length 2, so the run at group 2 becomes "::".
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run; since out now ends in ':', the next group gets no extra
      // separator, so the result is "::1", and a run reaching the end leaves "1::".
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[static_cast<std::size_t>(i)]);
  }
  return out;
}

}  // namespace

// Holds the same bytes as the mapped IPv6 form; only the kind tells the two apart, so they compare
// unequal.
Addr Addr::From4(const std::array<std::uint8_t, 4>& b) {
  Addr a;
  a.kind_ = Kind::k4;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), a.b_.begin());
  std::copy(b.begin(), b.end(), a.b_.begin() + 12);
  return a;
}

Addr Addr::From16(const std::array<std::uint8_t, 16>& b) {
  Addr a;
  a.kind_ = Kind::k6;
  a.b_ = b;
  return a;
}

// A k4 address holds the same bytes but does not count.
bool Addr::Is4In6() const {
  return kind_ == Kind::k6 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), b_.begin());
}

// From4 builds a new address, so any zone is dropped.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4(As4());
}

int Addr::BitLen() const {
  switch (kind_) {
    case Kind::k4:
      return 32;
    case Kind::k6:
      return 128;
    default:
      return 0;
  }
}

// The zone is kept only on IPv6 addresses; IPv4 and invalid addresses get an empty one.
Addr Addr::WithZone(std::string zone) const {
  Addr a = *this;
  a.zone_ = kind_ == Kind::k6 ? std::move(zone) : std::string();
  return a;
}

std::array<std::uint8_t, 4> Addr::As4() const {
  return {b_[12], b_[13], b_[14], b_[15]};
}

std::string Addr::String() const {
  std::string out;
  switch (kind_) {
    case Kind::kInvalid:
      return "invalid IP";
    case Kind::k4:
      return string4(As4());
    case Kind::k6:
      // Mapped addresses print with a dotted tail, which parse6 reads back to the same IPv6
      // address.
      out = Is4In6() ? "::ffff:" + string4(As4()) : string6(b_);
      if (!zone_.empty()) out += "%" + zone_;
      return out;
  }
  return out;
}

// Kind first, in the enum order kInvalid, k4, k6; then the byte arrays and zone strings
// lexicographically.
std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  if (auto c = a.kind_ <=> b.kind_; c != 0) return c;
  if (auto c = a.b_ <=> b.b_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      auto v4 = parse4(s, s);
      if (!v4.ok()) return v4.error();
      return Addr::From4(*v4);
    }
    if (c == ':') return parse6(s);
    if (c == '%') return addrError(s, "missing IPv6 address");
  }
  return addrError(s, "unable to parse IP");
}

Prefix::Prefix(Addr addr, int bits) {
  // On any refusal the members keep their defaults, so bits_ stays -1 and IsValid is false.
  if (!addr.IsValid() || !addr.Zone().empty() || bits < 0 || bits > addr.BitLen()) return;
  addr_ = std::move(addr);
  bits_ = bits;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  std::array<std::uint8_t, 16> b = addr_.As16();
  int keep = bits_ + (addr_.Is4() ? 96 : 0);
  for (int i = 0; i < 16; ++i) {
    int bitsHere = std::clamp(keep - 8 * i, 0, 8);
    auto mask = static_cast<std::uint8_t>(bitsHere == 0 ? 0 : 0xff << (8 - bitsHere));
    b[static_cast<std::size_t>(i)] &= mask;
  }
  Addr a = Addr::From16(b);
  if (addr_.Is4()) a = Addr::From4({b[12], b[13], b[14], b[15]});
  return Prefix(a, bits_);
}

bool Prefix::Contains(const Addr& a) const {
  if (!IsValid() || !a.IsValid() || !a.Zone().empty()) return false;
  if (a.Is4() != addr_.Is4()) return false;
  // Gives a the prefix's length and compares both masked addresses; mismatched families were
  // refused above, so a mapped address is never inside an IPv4 prefix.
  return Prefix(a, bits_).Masked().addr() == Masked().addr();
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return Errorf("netip.ParsePrefix({}): {}", Quote(s), msg);
  };
  std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto addr = ParseAddr(s.substr(0, slash));
  if (!addr.ok()) return fail(addr.error().message());
  if (!addr->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");

  std::string_view bitsText = s.substr(slash + 1);
  // Only 1 to 3 plain digits, which also keeps stoi in range; signs, spaces and an empty length
  // fail, and a leading zero fails unless the length is "0".
  bool digits = !bitsText.empty() && bitsText.size() <= 3 &&
                std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || (bitsText.size() > 1 && bitsText[0] == '0'))
    return fail("bad bits after slash: " + Quote(bitsText));
  int bits = std::stoi(std::string(bitsText));
  if (bits > addr->BitLen()) return fail("prefix length out of range");
  return Prefix(*addr, bits);
}

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  if (addr_.Is4()) return addr_.String() + ":" + std::to_string(port_);
  return "[" + addr_.String() + "]:" + std::to_string(port_);
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Error::New("not an ip:port");
  std::string_view ip = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (ip.empty()) return Error::New("no IP");
  if (port.empty()) return Error::New("no port");
  bool bracketed = false;
  if (ip.front() == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Error::New("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    bracketed = true;
  }

  unsigned long value = 0;
  bool ok = true;
  // Digits only, with leading zeros allowed; the scan stops once the value passes 65535, so a long
  // digit run cannot overflow.
  for (char c : port) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) return Errorf("invalid port {} parsing {}", Quote(port), Quote(s));

  auto addr = ParseAddr(ip);
  if (!addr.ok()) return addr.error();
  if (bracketed && addr->Is4())
    return Errorf("invalid ip:port {}, square brackets can only be used with IPv6 addresses", Quote(s));
  if (!bracketed && addr->Is6())
    return Errorf("invalid ip:port {}, IPv6 addresses must be surrounded by square brackets", Quote(s));
  return AddrPort(*addr, static_cast<std::uint16_t>(value));
}

}  // namespace kiv::netaddr
