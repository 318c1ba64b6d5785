#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "sudoers/sudoers.h"
#include "support/temp_dir.h"

namespace kiv::sudoers {
namespace {

using Findings = std::vector<std::string>;

Findings Scan(std::string_view content, const std::vector<std::string>& users = {},
              const std::string& dir = "/etc/sudoers.d") {
  Findings out;
  ConflictScan(dir, users).scan("f", content, out);
  return out;
}

TEST(ConflictScan, LinesThatUndercutTheRules) {
  struct Case {
    std::string line;
    bool finding;
  };
  const Case cases[] = {
      // Debian's own sudoers.
      {"Defaults\tenv_reset", false},
      {"Defaults\tsecure_path=\"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\"", false},
      {"root\tALL=(ALL:ALL) ALL", false},
      {"%sudo\tALL=(ALL:ALL) ALL", false},
      {"@includedir /etc/sudoers.d", false},
      {"#includedir /etc/sudoers.d", false},
      {"# a comment that names agent-x and log_output", false},
      {"   ", false},
      // Agent accounts, the agents group, recording.
      {"agent-x ALL=(ALL) NOPASSWD: ALL", true},
      {"%kiv-agents ALL=(ALL) ALL", true},
      {"Defaults log_servers=other:1", true},
      {"Defaults iolog_dir=/tmp", true},
      {"Defaults !log_input", true},
      {"Defaults:alice !log_output", true},
      {"bob ALL = NOLOG_OUTPUT: ALL", true},
      {"bob ALL = (root) LOG_INPUT: /bin/ls", true},
      {"bob ALL = LOG_OUTPUT: /bin/ls", true},
      {"Defaults log_subcmds", true},
      {"ALL ALL=(ALL) ALL", true},
      {"ALL\tALL = (ALL) ALL", true},
      // Users and groups by number.
      {"#1001 ALL=(ALL) ALL", true},
      {"%#1001 ALL=(ALL) ALL", true},
      // Includes of any other place.
      {"@includedir /tmp/elsewhere", true},
      {"#include /etc/sudoers.local", true},
      {"@include /etc/sudoers.d/../x", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Scan(c.line), c.finding ? Findings{"f:1: " + std::string(TrimSpace(c.line))} : Findings{})
        << c.line;
}

TEST(ConflictScan, LocalSudoUsersAsWholeWords) {
  const std::vector<std::string> users = {"alice", "b.ob"};
  struct Case {
    std::string line;
    bool finding;
  };
  const Case cases[] = {
      {"alice ALL=(ALL) ALL", true},
      {"Defaults:alice !requiretty", true},
      {"User_Alias OPS = carol, alice", true},
      {"x ALL=(alice) ALL", true},
      {"b.ob ALL=(ALL) ALL", true},
      {"alice2 ALL=(ALL) ALL", false},
      {"malice ALL=(ALL) ALL", false},
      {"alice_x ALL=(ALL) ALL", false},
      {"alice-x ALL=(ALL) ALL", false},
      {"bxob ALL=(ALL) ALL", false},  // the dot is not a wildcard
  };
  for (const Case& c : cases)
    EXPECT_EQ(Scan(c.line, users), c.finding ? Findings{"f:1: " + c.line} : Findings{}) << c.line;
}

TEST(ConflictScan, NumbersTheLinesTrimmed) {
  EXPECT_EQ(Scan("root ALL=(ALL) ALL\n\n  agent-a ALL=(ALL) ALL  \n# agent-b\n\t#1 ALL=(ALL) ALL\n"),
            (Findings{"f:3: agent-a ALL=(ALL) ALL", "f:5: #1 ALL=(ALL) ALL"}));
}

TEST(SameDir, TheDirectoryItselfOnly) {
  kiv::testing::TempDir tmp;
  const std::string dir = tmp.Path("sudoers.d");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.c_str(), tmp.Path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp.Path("other").c_str(), 0755), 0);
  struct Case {
    std::string line;
    bool same;
  };
  const Case cases[] = {
      {"@includedir " + dir, true},
      {"#includedir   " + dir, true},
      {"@includedir " + tmp.Path("link"), true},
      {"@includedir " + tmp.path() + "/./sudoers.d", true},
      {"@includedir " + tmp.Path("other"), false},
      {"@includedir " + tmp.Path("missing"), false},
      {"@includedir " + dir + " extra", false},
      {"@includedir sudoers.d", false},
      {"@include " + dir + "/file", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameDir(c.line, dir), c.same) << c.line;
}

TEST(SudoersConflicts, TheMainFileThenTheDirectoryInNameOrder) {
  kiv::testing::TempDir tmp;
  const std::string dir = tmp.Path("sudoers.d");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string main = tmp.Write("sudoers", "root ALL=(ALL) ALL\n@includedir " + dir + "\n#1 ALL=(ALL) ALL\n");
  tmp.Write("sudoers.d/b-file", "agent-b ALL=(ALL) ALL\n");
  tmp.Write("sudoers.d/a-file", "alice ALL=(ALL) ALL\n");
  tmp.Write("sudoers.d/skipped.conf", "agent-c ALL=(ALL) ALL\n");  // sudo skips names with a dot
  tmp.Write("sudoers.d/skipped~", "agent-c ALL=(ALL) ALL\n");
  tmp.Write("sudoers.d/zz-kiv-root", "agent-d ALL=(ALL) ALL\n");  // the generated file
  ASSERT_EQ(::mkdir(tmp.Path("sudoers.d/c-dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/etc/passwd", tmp.Path("sudoers.d/d-link").c_str()), 0);

  Findings got = sudoersConflicts(main, dir, dir + "/zz-kiv-root", {"alice"});
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], main + ":3: #1 ALL=(ALL) ALL");
  EXPECT_EQ(got[1], dir + "/a-file:1: alice ALL=(ALL) ALL");
  EXPECT_EQ(got[2], dir + "/b-file:1: agent-b ALL=(ALL) ALL");
  EXPECT_EQ(got[3].rfind(dir + "/c-dir: unreadable (", 0), 0u) << got[3];
  EXPECT_EQ(got[4].rfind(dir + "/d-link: unreadable (", 0), 0u) << got[4];

  // Missing files are nothing to report.
  EXPECT_EQ(sudoersConflicts(tmp.Path("none"), tmp.Path("none.d"), "", {}), Findings{});
}

}  // namespace
}  // namespace kiv::sudoers
