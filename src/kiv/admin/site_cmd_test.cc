/*
 * Tests kiv site through siteCmd with string streams. runSite captures the exit code and both
 * outputs, and each case writes a site file into a temporary directory and compares the exact
 * text.
 */
#include "kiv/admin/site_cmd.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kiv::admin {
namespace {

// The exit code of one siteCmd call, with what it wrote to out and err.
struct CmdResult {
  int code;
  std::string out, err;
};

CmdResult runSite(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = siteCmd(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(SiteCmd, PrintsDomainNetworksInterfaceRelay) {
  testing::TempDir dir;
  std::string path = dir.Write("site",
                               "# site\n"
                               "domain example.org\n"
                               "networks 100.64.0.0/10 FD7A:115C:A1E0:0::/48\n"
                               "interface tailscale0\n"
                               "relay https://push.example.org/\n"
                               "ports 443 8444\n"
                               "sudo_log_server logs.example.org:30344\n"
                               "sudo_log_server_plain 10.0.0.2:30343\n",
                               0666);
  // Keys kiv site does not print (ports and the two sudo log server keys) are dropped, and so is
  // the comment line. The IPv6 prefix comes back lowercased and compressed, the relay loses its
  // trailing slash, and a mode 0666 file is still read.
  CmdResult r = runSite({path});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "domain example.org\n"
            "networks 100.64.0.0/10 fd7a:115c:a1e0::/48\n"
            "interface tailscale0\n"
            "relay https://push.example.org\n");
  EXPECT_EQ(r.err, "");
}

TEST(SiteCmd, NoInterfaceLineWhenUnset) {
  testing::TempDir dir;
  std::string path =
      dir.Write("site", "domain example.org\nnetworks 10.0.0.0/8\nrelay https://push.example.org\n");
  CmdResult r = runSite({path});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "domain example.org\nnetworks 10.0.0.0/8\nrelay https://push.example.org\n");
  EXPECT_EQ(r.err, "");
}

TEST(SiteCmd, Usage) {
  // Zero, two and three arguments all give the usage line and 64, with nothing on out.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a", "b"}, {"a", "b", "c"}}) {
    CmdResult r = runSite(args);
    EXPECT_EQ(r.code, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: kiv site <site file>\n");
  }
}

TEST(SiteCmd, Errors) {
  testing::TempDir dir;
  std::string missing = dir.Path("site");
  std::string bad = dir.Write("bad", "domain example.org\nnetworks 100.64.0.1/10\n");
  // Without a relay line the file is refused with "no relay" even though its other lines are
  // valid.
  std::string incomplete = dir.Write("incomplete", "domain example.org\nnetworks 10.0.0.0/8\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {missing, "kiv site: open " + missing + ": no such file or directory\n"},
      {bad, "kiv site: " + bad + ": line 2: \"100.64.0.1/10\" is not a network prefix\n"},
      {incomplete, "kiv site: " + incomplete + ": no relay\n"},
      // A flag is only a path that does not exist.
      {"-h", "kiv site: open -h: no such file or directory\n"},
  };
  for (const auto& [path, err] : cases) {
    CmdResult r = runSite({path});
    EXPECT_EQ(r.code, 1) << path;
    EXPECT_EQ(r.out, "") << path;
    EXPECT_EQ(r.err, err) << path;
  }
}

}  // namespace
}  // namespace kiv::admin
