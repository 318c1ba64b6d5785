// IP addresses, prefixes and address:port pairs: strict parsing and one
// canonical text form.
//
// Parsing accepts exactly the usual forms and nothing looser:
//   IPv4     four decimal fields 0..255, no leading zeros ("10.0.0.1")
//   IPv6     hexadecimal groups of 1 to 4 digits, at most one "::", an
//            optional dotted IPv4 tail in the last 32 bits, an optional
//            non-empty zone after "%" ("fe80::1%em0")
//   prefix   address "/" bits, bits decimal without sign or leading zero,
//            0..32 or 0..128; no zone
//   ip:port  "a.b.c.d:port" or "[ipv6]:port", port decimal 0..65535
//
// An IPv4 address written in IPv6 form (::ffff:a.b.c.d) stays an IPv6
// address: it is printed as "::ffff:a.b.c.d" and is not contained in an IPv4
// prefix; Unmap() turns it into the IPv4 address.
//
// Printing follows RFC 5952: lower-case hexadecimal without leading zeros,
// the longest run of two or more zero groups (the first of equal runs)
// written as "::".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::netaddr {

class Addr {
 public:
  // The invalid address (IsValid() is false; prints as "invalid IP").
  Addr() = default;

  static Addr From4(const std::array<std::uint8_t, 4>& b);
  static Addr From16(const std::array<std::uint8_t, 16>& b);

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::k4; }
  bool Is6() const { return kind_ == Kind::k6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address of an Is4In6 address (without zone); any other address
  // unchanged.
  Addr Unmap() const;
  // 32, 128, or 0 for the invalid address.
  int BitLen() const;

  const std::string& Zone() const { return zone_; }
  // The same address with another zone; IPv4 and invalid addresses have none.
  Addr WithZone(std::string zone) const;

  // The 16-byte form: IPv4 addresses as ::ffff:a.b.c.d.
  const std::array<std::uint8_t, 16>& As16() const { return b_; }
  // The last four bytes (the IPv4 address of Is4 and Is4In6 addresses).
  std::array<std::uint8_t, 4> As4() const;

  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;
  // Invalid before IPv4 before IPv6, then by bytes, then by zone.
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

 private:
  enum class Kind : std::uint8_t { kInvalid, k4, k6 };
  Kind kind_ = Kind::kInvalid;
  std::array<std::uint8_t, 16> b_{};
  std::string zone_;
};

// Parses an IPv4 or IPv6 address (IPv6 possibly with a zone). Errors read
// "ParseAddr(\"<text>\"): <reason>".
Result<Addr> ParseAddr(std::string_view s);

class Prefix {
 public:
  // The invalid prefix.
  Prefix() = default;
  // The prefix of addr with that many bits; invalid when addr is invalid or
  // has a zone, or bits is out of range. Host bits are kept as they are.
  Prefix(Addr addr, int bits);

  bool IsValid() const { return bits_ >= 0; }
  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }

  // The same prefix with every bit beyond the length cleared.
  Prefix Masked() const;
  // Whether the address lies inside the prefix. Addresses of the other
  // family, with a zone, or invalid are never inside.
  bool Contains(const Addr& a) const;

  // "address/bits"; "invalid Prefix" for the invalid prefix.
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

// Parses "address/bits". Errors read "netip.ParsePrefix(\"<text>\"): <reason>".
// Host bits beyond the length are accepted here; compare with Masked() to
// refuse them.
Result<Prefix> ParsePrefix(std::string_view s);

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, std::uint16_t port) : addr_(std::move(addr)), port_(port) {}

  bool IsValid() const { return addr_.IsValid(); }
  const Addr& addr() const { return addr_; }
  std::uint16_t port() const { return port_; }

  // "a.b.c.d:port" or "[ipv6%zone]:port"; "invalid AddrPort" when invalid.
  std::string String() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;

 private:
  Addr addr_;
  std::uint16_t port_ = 0;
};

// Parses "a.b.c.d:port" or "[ipv6]:port": IPv6 must and IPv4 must not be in
// brackets. The port is decimal 0..65535 (leading zeros allowed, as printing
// removes them).
Result<AddrPort> ParseAddrPort(std::string_view s);

}  // namespace kiv::netaddr
