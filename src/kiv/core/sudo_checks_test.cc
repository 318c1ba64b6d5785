// The program-file check and visudo's check of a sudoers file.
#include "kiv/core/sudo_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace kiv::core {
namespace {

// Msg turns a null Error into "ok", so each expectation is a single string comparison.
std::string Msg(const Error& e) { return e ? e.message() : "ok"; }

TEST(CheckProgramFile, EveryComponentUpToTheRootIsRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: files owned by root and by another account";
  EXPECT_EQ(Msg(checkProgramFile("/usr/bin/env")), "ok");
  // A directory passes the ownership walk but fails the final regular-file test.
  EXPECT_EQ(Msg(checkProgramFile("/usr/bin")), "/usr/bin is not a program file");
  EXPECT_EQ(Msg(checkProgramFile("/usr/bin/kivtest-missing")),
            "/usr/bin/kivtest-missing: lstat /usr/bin/kivtest-missing: no such file or directory");
  // A relative path is refused before any lstat.
  EXPECT_EQ(Msg(checkProgramFile("usr/bin/env")), "usr/bin/env is not a program file");

  // Below the test's directory: each fault is found before the walk
  // reaches /tmp (which others may write).
  kiv::testing::TempDir tmp;
  const std::string d = tmp.path();
  // mkdir's mode is cut by the umask, so chmod sets the bits exactly. 0775 makes a group-writable
  // directory and 0757 an other-writable one.
  auto dir = [&](const std::string& name, mode_t mode) {
    EXPECT_EQ(::mkdir((d + "/" + name).c_str(), mode), 0) << name;
    EXPECT_EQ(::chmod((d + "/" + name).c_str(), mode), 0);
  };
  dir("g775", 0775);
  tmp.Write("g775/prog", "#!/bin/sh\n", 0755);
  dir("o757", 0757);
  tmp.Write("o757/prog", "#!/bin/sh\n", 0755);
  dir("ok", 0755);
  // ok/writable gets 0775 again after Write so that its group write bit survives the umask. The
  // walk then fails on the file itself.
  tmp.Write("ok/writable", "#!/bin/sh\n", 0775);
  ::chmod((d + "/ok/writable").c_str(), 0775);
  tmp.Write("ok/good", "#!/bin/sh\n", 0755);
  tmp.Write("ok/theirs", "#!/bin/sh\n", 0755);
  // Owner uid 1234 with group 0: the owner alone makes the file fail.
  ASSERT_EQ(::chown((d + "/ok/theirs").c_str(), 1234, 0), 0);
  ASSERT_EQ(::symlink("/usr/bin/env", (d + "/ok/link").c_str()), 0);
  dir("theirs", 0755);
  ASSERT_EQ(::chown((d + "/theirs").c_str(), 1234, 1234), 0);
  tmp.Write("theirs/prog", "#!/bin/sh\n", 0755);
  // linkdir is a symlink to ok. It is refused as a link even though the file behind it would pass
  // every check below linkdir.
  ASSERT_EQ(::symlink((d + "/ok").c_str(), (d + "/linkdir").c_str()), 0);

  const std::string alone = " is not root's alone (owner, group or others may change it, or it is a link)";
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {d + "/g775/prog", d + "/g775" + alone},
      {d + "/o757/prog", d + "/o757" + alone},
      {d + "/ok/writable", d + "/ok/writable" + alone},
      {d + "/ok/theirs", d + "/ok/theirs" + alone},
      {d + "/ok/link", d + "/ok/link" + alone},
      {d + "/theirs/prog", d + "/theirs" + alone},
      {d + "/linkdir/good", d + "/linkdir" + alone},
      {d + "/ok/prog", d + "/ok/prog: lstat " + d + "/ok/prog: no such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(Msg(checkProgramFile(c.path)), c.want) << c.path;
  // Up to there the walk was fine: what stops it is the shared /tmp.
  EXPECT_EQ(Msg(checkProgramFile(d + "/ok/good")), d.substr(0, d.rfind('/')) + alone);
}

TEST(ValidateSudoers, VisudoDecides) {
  if (::access("/usr/sbin/visudo", X_OK) != 0) GTEST_SKIP() << "no visudo here";
  kiv::testing::TempDir tmp;
  // The good file holds a one-line root rule. The bad one lacks the closing parenthesis of the
  // runas list.
  EXPECT_EQ(Msg(validateSudoers(tmp.Write("good", "root ALL=(ALL:ALL) ALL\n", 0440))), "ok");
  const std::string bad = tmp.Write("bad", "root ALL=(ALL:ALL\n", 0440);
  Error err = validateSudoers(bad);
  ASSERT_TRUE(err);
  // -q: visudo says nothing, its status decides.
  EXPECT_EQ(err.message(), "visudo: exit status 1: ");
}

}  // namespace
}  // namespace kiv::core
