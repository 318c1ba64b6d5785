// kiv sudoers-check: the findings of the other sudoers files and the
// privileged groups of the local sudo users.
#include "kiv/admin/sudoers_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kiv::admin {
namespace {

// alice and bob are the policy's local sudo users, and both may take root.
constexpr char kPolicy[] =
    "sudo:\n"
    "  - user: alice\n"
    "    max_duration: 1h\n"
    "    root: true\n"
    "  - user: bob\n"
    "    max_duration: 1h\n"
    "    root: true\n";

class SudoersCheckTest : public ::testing::Test {
 protected:
  // Everything lives under a temporary directory: the policy in etc and the generated file in
  // sudoers.d. The owner is the test's own uid, so ownership checks pass.
  void SetUp() override {
    c = core::config::Defaults();
    c.etc = tmp.Path("etc");
    c.sudoers = tmp.Path("sudoers.d/zz-kiv-root");
    c.ownerUID = static_cast<std::uint32_t>(::geteuid());
    ASSERT_EQ(::mkdir(c.etc.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp.Path("sudoers.d").c_str(), 0755), 0);
    tmp.Write("etc/policy", kPolicy, 0644);
  }

  int Check(std::string* out) {
    std::ostringstream s;
    // The main sudoers file is tmp/sudoers, and the lookup member below stands in for group
    // membership.
    int code = sudoersCheck(s, c, tmp.Path("sudoers"), groups);
    *out = s.str();
    return code;
  }

  kiv::testing::TempDir tmp;
  core::config c;
  // Only bob has groups. For any other user the lookup fails, and that user then yields no group
  // findings and no error.
  core::GroupLookup groups = [](const std::string& user) -> Result<std::vector<std::string>> {
    if (user == "bob") return std::vector<std::string>{"bob", "docker", "users", "adm"};
    return Error::New("id: no such user");
  };
};

TEST_F(SudoersCheckTest, PrintsFindingsThenGroups) {
  const std::string main = tmp.Write("sudoers",
                                     "# a comment about agent-x is fine\n"
                                     "Defaults env_reset\n"
                                     "root ALL=(ALL:ALL) ALL\n"
                                     "@includedir " + tmp.Path("sudoers.d") + "\n"
                                     "@includedir /etc/elsewhere\n",
                                     0440);
  tmp.Write("sudoers.d/local", "alice ALL=(ALL) NOPASSWD: /usr/bin/id\n\n#1000 ALL=(ALL) ALL\n", 0440);
  // A file name containing a dot is not reported, as sudo's @includedir skips such files.
  tmp.Write("sudoers.d/skipped.conf", "alice ALL=(ALL) ALL\n", 0440);
  // The generated file itself is not among the findings, even though it holds an agent rule.
  tmp.Write("sudoers.d/zz-kiv-root", "agent-ci ALL=(ALL:ALL) ALL\n", 0440);
  std::string out;
  EXPECT_EQ(Check(&out), 1);
  // Of bob's groups only docker and adm are reported; bob and users are not.
  EXPECT_EQ(out, main + ":5: @includedir /etc/elsewhere\n" +  //
                     tmp.Path("sudoers.d/local") + ":1: alice ALL=(ALL) NOPASSWD: /usr/bin/id\n" +
                     tmp.Path("sudoers.d/local") + ":3: #1000 ALL=(ALL) ALL\n" +
                     "bob is in group docker: it has root, or what its sudo windows keep from it, without kiv's "
                     "approval\n"
                     "bob is in group adm: it has root, or what its sudo windows keep from it, without kiv's "
                     "approval\n");
}

TEST_F(SudoersCheckTest, NothingToSay) {
  tmp.Write("sudoers", "root ALL=(ALL:ALL) ALL\n@includedir " + tmp.Path("sudoers.d") + "\n", 0440);
  // Every user now has only the group users, which is not reported.
  groups = [](const std::string&) { return Result<std::vector<std::string>>(std::vector<std::string>{"users"}); };
  std::string out;
  EXPECT_EQ(Check(&out), 0);
  EXPECT_EQ(out, "");
  // Without a policy there are no local sudo users to look for.
  ::unlink(c.policy().c_str());
  tmp.Write("sudoers.d/local", "alice ALL=(ALL) ALL\n", 0440);
  EXPECT_EQ(Check(&out), 0);
  EXPECT_EQ(out, "");
}

// The subcommand takes the shared flags; the generated file's directory is
// the -sudoers flag's.
TEST_F(SudoersCheckTest, TheCommand) {
  // A rule for an agent account in a file other than the generated one is a finding.
  tmp.Write("sudoers.d/other", "agent-ci ALL=(ALL) ALL\n", 0440);
  // The binary reads the real host's main sudoers file here, so the test looks for the expected
  // line rather than comparing the whole output.
  kiv::testing::Outcome o = kiv::testing::RunKiv(
      {"sudoers-check", "-etc", c.etc, "-sudoers", c.sudoers, "-domain", "example.org", "-host", "web1"});
  EXPECT_EQ(o.code, 1) << o.output;
  EXPECT_NE(o.output.find(tmp.Path("sudoers.d/other") + ":1: agent-ci ALL=(ALL) ALL\n"), std::string::npos)
      << o.output;
}

}  // namespace
}  // namespace kiv::admin
