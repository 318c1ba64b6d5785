/*
 * Tests the local-address check against fixed interface lists, a failing list and this machine's
 * real interfaces, and the parsing of forwarded client addresses.
 */
#include "kiv/core/local_source.h"

#include <gtest/gtest.h>

#include "support/logs.h"

namespace kiv::core {
namespace {

// A parse failure is recorded and yields a default Addr, which is invalid.
netaddr::Addr A(std::string_view s) {
  Result<netaddr::Addr> a = netaddr::ParseAddr(s);
  EXPECT_TRUE(a.ok()) << s;
  return a.ok() ? *a : netaddr::Addr();
}

TEST(LocalSource, OwnAddressesAreLocal) {
  const Result<std::vector<netaddr::Addr>> interfaces =
      std::vector<netaddr::Addr>{A("10.1.2.3"), A("fe80::1"), A("fd7a:115c::5")};
  struct Case {
    std::string addr;
    bool local;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},        {"127.9.8.7", true},      {"::1", true},
      {"::ffff:127.0.0.1", true}, {"0.0.0.0", true},        {"::", true},
      {"10.1.2.3", true},         {"::ffff:10.1.2.3", true}, {"fe80::1%eth0", true},
      {"fd7a:115c::5", true},     {"10.1.2.4", false},      {"100.64.0.9", false},
      {"fd7a:115c::6", false},    {"::2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(localSourceAmong(A(c.addr), interfaces), c.local) << c.addr;
  // The default address is invalid and must count as local.
  EXPECT_TRUE(localSourceAmong(netaddr::Addr(), interfaces)) << "an invalid address";
}

TEST(LocalSource, UnreadableInterfacesRefuseEveryoneAndSaySoOnce) {
  kiv::testing::LogCapture log;
  const Result<std::vector<netaddr::Addr>> broken = Error::New("no interfaces");
  // Two different addresses but one log line: the message is logged once.
  EXPECT_TRUE(localSourceAmong(A("100.64.0.9"), broken));
  EXPECT_TRUE(localSourceAmong(A("100.64.0.10"), broken));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"cannot read interface addresses (no interfaces): refusing "
                                     "every approval-page connection"});
}

TEST(LocalSource, ThisHostsInterfaces) {
  Result<std::vector<netaddr::Addr>> mine = interfaceAddrs();
  ASSERT_TRUE(mine.ok()) << mine.error();
  // Every address the host reports must come out local, whatever its zone or mapping.
  for (const netaddr::Addr& a : *mine) EXPECT_TRUE(localSource(a)) << a.String();
  EXPECT_TRUE(localSource(A("127.0.0.1")));
}

TEST(ClientAddr, ParsesAsTheForwarderWritesIt) {
  EXPECT_EQ(clientAddr("100.64.0.9"), A("100.64.0.9"));
  EXPECT_EQ(clientAddr("::ffff:100.64.0.9"), A("100.64.0.9"));
  EXPECT_EQ(clientAddr("fe80::1%eth0"), A("fe80::1"));
  // A port, brackets, a hostname, a leading space and the empty string are all rejected: only a
  // bare address parses.
  for (std::string_view bad : {"", "100.64.0.9:443", "host.example", "[::1]", " 10.0.0.1"})
    EXPECT_EQ(clientAddr(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace kiv::core
