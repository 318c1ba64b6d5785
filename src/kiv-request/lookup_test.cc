// Where the client finds its site file, and the tailnet dialer that every
// connection of kiv-request goes through.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "base/netaddr.h"
#include "kiv-request/tailnet.h"
#include "kiv-request/test_env.h"
#include "kiv-request/user_site.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace kiv::kivrequest {
namespace {

using namespace std::chrono_literals;
using kiv::testing::TempDir;

// The two site files differ only in their domain, so Domain() shows which file was read.
constexpr char kGood[] =
    "domain example.org\nnetworks 100.64.0.0/10\nrelay https://push.example.org\n";
constexpr char kOther[] =
    "domain other.example.org\nnetworks 100.64.0.0/10\nrelay https://push.example.org\n";

// Lays out empty per-user config directories under both an XDG root and a home, and points the
// host site file at a path that is not yet written. Each test then writes the files it needs and
// sets the variables.
class SiteLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir.Path("xdg").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.Path("xdg/kiv").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.Path("home").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.Path("home/.config").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.Path("home/.config/kiv").c_str(), 0755), 0);
    fake.env.SiteFile = dir.Path("system-site");
  }
  // Turns both outcomes into one string ("error: " plus the message on failure), so each case
  // compares a single value.
  std::string Domain() {
    Result<site::Site> s = LoadSite(fake.env);
    if (!s.ok()) return "error: " + s.error().message();
    return s->Domain;
  }

  TempDir dir;
  testing::FakeEnv fake;
};

// When both the host file and a per-user file exist, the host file is read and the per-user one is
// ignored.
TEST_F(SiteLookup, TheHostFileFirst) {
  dir.Write("system-site", kGood);
  dir.Write("xdg/kiv/site", kOther);
  fake.vars["XDG_CONFIG_HOME"] = dir.Path("xdg");
  EXPECT_EQ(Domain(), "example.org");
}

// With no host file, $XDG_CONFIG_HOME/kiv/site comes before $HOME/.config/kiv/site.
TEST_F(SiteLookup, ThenThePerUserFile) {
  dir.Write("xdg/kiv/site", kGood);
  dir.Write("home/.config/kiv/site", kOther);
  struct Case {
    std::optional<std::string> xdg, home;
    std::string domain;
  };
  const std::vector<Case> cases = {
      {dir.Path("xdg"), dir.Path("home"), "example.org"},
      {std::nullopt, dir.Path("home"), "other.example.org"},
      // Set but empty, or relative: no setting.
      {"", dir.Path("home"), "other.example.org"},
      {"xdg", dir.Path("home"), "other.example.org"},
      {dir.Path("xdg"), std::nullopt, "example.org"},
      // Without either, the host file's own error.
      {std::nullopt, std::nullopt,
       "error: open " + dir.Path("system-site") + ": no such file or directory"},
      {std::nullopt, "", "error: open " + dir.Path("system-site") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    // Cleared for each case so that a variable from the case before does not carry over.
    fake.vars.clear();
    if (c.xdg) fake.vars["XDG_CONFIG_HOME"] = *c.xdg;
    if (c.home) fake.vars["HOME"] = *c.home;
    EXPECT_EQ(Domain(), c.domain) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

// No file anywhere names both places it looked; a per-user file without networks is reported with
// its own path.
TEST_F(SiteLookup, Errors) {
  fake.vars["HOME"] = dir.Path("home");
  EXPECT_EQ(Domain(), "error: no site file at " + dir.Path("system-site") + " or " +
                          dir.Path("home/.config/kiv/site"));
  dir.Write("home/.config/kiv/site", "domain example.org\n");
  EXPECT_EQ(Domain(), "error: " + dir.Path("home/.config/kiv/site") + ": no networks");
  // A host file that is there but wrong is not passed over.
  dir.Write("system-site", "domain Example.org\n");
  dir.Write("home/.config/kiv/site", kGood);
  // The host file's parse error stands even though the per-user file is good.
  EXPECT_EQ(Domain(), "error: " + dir.Path("system-site") + ": line 1: domain must be one DNS name");
}

// Dereferences each parse result, so every prefix the test gives must parse.
std::vector<netaddr::Prefix> Nets(std::vector<std::string> texts) {
  std::vector<netaddr::Prefix> out;
  for (const std::string& t : texts) out.push_back(*netaddr::ParsePrefix(t));
  return out;
}

// Dials a loopback listener through TailnetDialer and checks that a host connects only when its
// address lies inside one of the given networks. Localhost names resolve, mapped IPv4 addresses
// count as IPv4, an empty network list refuses everything, and a name that does not resolve
// reports the lookup.
TEST(TailnetDialer, ConnectsOnlyInsideTheNetworks) {
  kiv::testing::BoundSocket server = kiv::testing::BindLoopback(8);
  const auto port = static_cast<std::uint16_t>(server.port);
  // One deadline, five seconds out, serves every case.
  const auto deadline = net::Deadline::clock::now() + 5s;
  struct Case {
    std::vector<std::string> networks;
    std::string host;
    std::string error;  // empty: connects
  };
  const std::vector<Case> cases = {
      {{"127.0.0.0/8"}, "localhost", ""},
      {{"100.64.0.0/10", "127.0.0.0/8"}, "127.0.0.1", ""},
      // An IPv4 address in IPv6 form counts as IPv4.
      {{"127.0.0.0/8"}, "::ffff:127.0.0.1", ""},
      {{"100.64.0.0/10"}, "localhost",
       "localhost has no tailnet address; refusing plain HTTP outside the tailnet"},
      {{"fd7a:115c:a1e0::/48"}, "127.0.0.1",
       "127.0.0.1 has no tailnet address; refusing plain HTTP outside the tailnet"},
      {{}, "127.0.0.1", "127.0.0.1 has no tailnet address; refusing plain HTTP outside the tailnet"},
      {{"127.0.0.0/8"}, "no-such-host.invalid", "lookup no-such-host.invalid: no such host"},
  };
  for (const Case& c : cases) {
    // TailnetDialer builds a dialer from the networks; the call makes one connection to host and
    // port before the deadline.
    Result<net::Conn> conn = TailnetDialer(Nets(c.networks))(c.host, port, deadline);
    if (c.error.empty()) {
      EXPECT_TRUE(conn.ok()) << c.host << ": " << conn.error();
    } else {
      ASSERT_FALSE(conn.ok()) << c.host;
      // The refusal names the host as given, not its address.
      EXPECT_EQ(conn.error().message(), c.error);
    }
  }
  ::close(server.fd);
}

}  // namespace
}  // namespace kiv::kivrequest
