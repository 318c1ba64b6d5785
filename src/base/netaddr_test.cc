/*
 * Table-driven tests for the address, prefix and ip:port parsers; in each row an empty want means
 * the input must be refused. Accepted addresses are also printed and parsed again, to check that
 * the canonical form round-trips to an equal Addr. Further tests cover the error text, mapped
 * addresses, zones, masking and containment.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

namespace kiv::netaddr {
namespace {

// bits is compared with BitLen only for accepted rows; refused rows set it to 0.
struct AddrCase {
  std::string in;
  std::string want;  // canonical form; empty: refused
  int bits;          // 32 or 128 when accepted
};

TEST(ParseAddr, Table) {
  const AddrCase cases[] = {
      // IPv4.
      {"10.0.0.1", "10.0.0.1", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"010.0.0.1", "", 0},
      {"10.0.0.256", "", 0},
      {"10.0.0", "", 0},
      {"10.0.0.1.2", "", 0},
      {"10.0..1", "", 0},
      {"10.0.0.1.", "", 0},
      {".10.0.0.1", "", 0},
      {"10.0.0.-1", "", 0},
      {"10.0.0.1%eth0", "", 0},
      {"1.2.3.4 ", "", 0},
      // IPv6, printed as RFC 5952 says.
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"FD7A:115C:A1E0::", "fd7a:115c:a1e0::", 128},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},  // first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128},        // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // a single zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 128},
      {"fe80::1%em0", "fe80::1%em0", 128},
      // IPv4 in IPv6 form stays IPv6.
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"64:ff9b::10.0.0.1", "64:ff9b::a00:1", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      // Refused IPv6.
      {"", "", 0},
      {":", "", 0},
      {":::", "", 0},
      {"1:::2", "", 0},
      {"1::2::3", "", 0},
      {":1::", "", 0},
      {"1:", "", 0},
      {"12345::", "", 0},
      {"g::", "", 0},
      {"1:2:3:4:5:6:7", "", 0},
      {"1:2:3:4:5:6:7:8:9", "", 0},
      {"1:2:3:4:5:6:7:8::", "", 0},
      {"1:2:3:4::5:6:7:8", "", 0},
      {"1:2:3:4:5:1.2.3.4", "", 0},
      {"1:2:3:4:5:6:7:1.2.3.4", "", 0},
      {"::1.2.3.4:5", "", 0},
      {"::ffff:01.2.3.4", "", 0},
      {"fe80::1%", "", 0},
      {"%em0", "", 0},
      {"[::1]", "", 0},
      {"example.org", "", 0},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    if (c.want.empty()) {
      // A refused input that parses reports what it parsed as.
      EXPECT_FALSE(a.ok()) << c.in << " parsed as " << (a.ok() ? a->String() : "");
      continue;
    }
    // ASSERT ends the test here, because the lines below dereference the result.
    ASSERT_TRUE(a.ok()) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->String(), c.want) << c.in;
    EXPECT_EQ(a->BitLen(), c.bits) << c.in;
    // The canonical form parses back to the same address.
    auto again = ParseAddr(a->String());
    ASSERT_TRUE(again.ok()) << a->String();
    // Equality covers kind, bytes and zone, so "fe80::1%em0" must keep its zone through the round
    // trip.
    EXPECT_EQ(*again, *a) << c.in;
  }
}

TEST(ParseAddr, ErrorNamesTheInput) {
  auto a = ParseAddr("10.0.0.256");
  ASSERT_FALSE(a.ok());
  // The whole message is compared, which pins both the quoted input and the reason text.
  EXPECT_EQ(a.error().message(), "ParseAddr(\"10.0.0.256\"): IPv4 field has value >255");
}

TEST(Addr, MappedAddressesAreIPv6UntilUnmapped) {
  auto mapped = ParseAddr("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped.ok());
  EXPECT_TRUE(mapped->Is6());
  EXPECT_TRUE(mapped->Is4In6());
  // Same 16 bytes but another kind, so the two differ until Unmap.
  EXPECT_NE(*mapped, *ParseAddr("10.1.2.3"));
  Addr un = mapped->Unmap();
  EXPECT_TRUE(un.Is4());
  EXPECT_EQ(un, *ParseAddr("10.1.2.3"));
  EXPECT_EQ(un.String(), "10.1.2.3");
  // An IPv4 address has the mapped 16-byte form.
  EXPECT_EQ(ParseAddr("10.1.2.3")->As16(), mapped->As16());
}

TEST(Addr, InvalidAndZones) {
  Addr none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.String(), "invalid IP");
  // WithZone drops a zone given to an IPv4 address.
  EXPECT_EQ(ParseAddr("10.0.0.1")->WithZone("x").Zone(), "");
  EXPECT_EQ(ParseAddr("fe80::1")->WithZone("em0").String(), "fe80::1%em0");
  // The zone takes part in equality.
  EXPECT_NE(*ParseAddr("fe80::1%em0"), *ParseAddr("fe80::1"));
}

TEST(ParsePrefix, Table) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
    bool masked;       // no host bits set
  };
  const Case cases[] = {
      {"100.64.0.0/10", "100.64.0.0/10", true},
      {"100.64.0.1/10", "100.64.0.1/10", false},
      {"0.0.0.0/0", "0.0.0.0/0", true},
      {"10.1.2.3/32", "10.1.2.3/32", true},
      {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e0::/48", true},
      {"FD7A:115C:A1E0:0::/48", "fd7a:115c:a1e0::/48", true},
      {"fd7a:115c:a1e0::1/48", "fd7a:115c:a1e0::1/48", false},
      {"::/0", "::/0", true},
      {"::1/128", "::1/128", true},
      {"::ffff:100.64.0.0/106", "::ffff:100.64.0.0/106", true},
      {"::ffff:100.64.0.0/10", "::ffff:100.64.0.0/10", false},
      {"100.64.0.0", "", false},
      {"100.64.0.0/", "", false},
      {"100.64.0.0/33", "", false},
      {"::/129", "", false},
      {"100.64.0.0/010", "", false},
      {"100.64.0.0/+10", "", false},
      {"100.64.0.0/-1", "", false},
      {"100.64.0.0/1 0", "", false},
      {"100.64.0.0/10/10", "", false},
      {"fe80::%em0/64", "", false},
      {"100.64.0/10", "", false},
      {"/10", "", false},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(p.ok()) << c.in << " parsed as " << (p.ok() ? p->String() : "");
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.in << ": " << p.error().message();
    EXPECT_EQ(p->String(), c.want) << c.in;
    // Compares the whole Prefix, address and length, with its masked form.
    EXPECT_EQ(*p == p->Masked(), c.masked) << c.in;
  }
}

TEST(Prefix, MaskedAndContains) {
  EXPECT_EQ(ParsePrefix("100.64.0.1/10")->Masked().String(), "100.64.0.0/10");
  // /52 keeps three groups and the top four bits of the fourth, so ffff becomes f000 and the rest
  // is cleared.
  EXPECT_EQ(ParsePrefix("fd7a:115c:a1e0:ffff::1/52")->Masked().String(), "fd7a:115c:a1e0:f000::/52");
  EXPECT_EQ(ParsePrefix("10.255.255.255/0")->Masked().String(), "0.0.0.0/0");
  // /31 clears only the lowest bit, so 3 becomes 2.
  EXPECT_EQ(ParsePrefix("10.1.2.3/31")->Masked().String(), "10.1.2.2/31");

  Prefix cgnat = *ParsePrefix("100.64.0.0/10");
  EXPECT_TRUE(cgnat.Contains(*ParseAddr("100.64.0.1")));
  EXPECT_TRUE(cgnat.Contains(*ParseAddr("100.127.255.255")));
  EXPECT_FALSE(cgnat.Contains(*ParseAddr("100.128.0.0")));
  // The mapped form is another family until unmapped.
  EXPECT_FALSE(cgnat.Contains(*ParseAddr("::ffff:100.64.0.1")));
  // Once unmapped, the address is IPv4 and lies inside the prefix.
  EXPECT_TRUE(cgnat.Contains(ParseAddr("::ffff:100.64.0.1")->Unmap()));
  EXPECT_FALSE(cgnat.Contains(Addr()));

  Prefix tail = *ParsePrefix("fd7a:115c:a1e0::/48");
  EXPECT_TRUE(tail.Contains(*ParseAddr("fd7a:115c:a1e0:ab12:4843:cd96:626b:430b")));
  EXPECT_FALSE(tail.Contains(*ParseAddr("fd7a:115c:a1e1::1")));
  // An address with a zone is never inside a prefix, even when its bytes match.
  EXPECT_FALSE(tail.Contains(*ParseAddr("fd7a:115c:a1e0::1%em0")));

  // A length beyond BitLen and a zoned address both give the invalid prefix.
  EXPECT_FALSE(Prefix(*ParseAddr("10.0.0.0"), 33).IsValid());
  EXPECT_FALSE(Prefix(*ParseAddr("fe80::%em0"), 64).IsValid());
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
}

TEST(ParseAddrPort, Table) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  // Leading zeros in the port are accepted and dropped on printing. In "[::1]22" the last colon
  // lies inside the brackets, so the address part lacks its closing "]".
  const Case cases[] = {
      {"10.0.0.2:30343", "10.0.0.2:30343"},
      {"10.0.0.2:0", "10.0.0.2:0"},
      {"10.0.0.2:030343", "10.0.0.2:30343"},
      {"[::1]:22", "[::1]:22"},
      {"[FE80::1%em0]:30343", "[fe80::1%em0]:30343"},
      {"[::ffff:10.0.0.2]:30343", "[::ffff:10.0.0.2]:30343"},
      {"10.0.0.2", ""},
      {"10.0.0.2:", ""},
      {":30343", ""},
      {"10.0.0.2:65536", ""},
      {"10.0.0.2:+1", ""},
      {"10.0.0.2:-1", ""},
      {"10.0.0.2:1x", ""},
      {"[10.0.0.2]:30343", ""},
      {"::1:22", ""},
      {"[::1:22", ""},
      {"[::1]22", ""},
      {"host.example.org:22", ""},
  };
  for (const auto& c : cases) {
    auto ap = ParseAddrPort(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(ap.ok()) << c.in << " parsed as " << (ap.ok() ? ap->String() : "");
      continue;
    }
    ASSERT_TRUE(ap.ok()) << c.in << ": " << ap.error().message();
    EXPECT_EQ(ap->String(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace kiv::netaddr
