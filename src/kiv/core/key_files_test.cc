// Finding the authorized-keys files of root and the home directories.
#include "kiv/core/key_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/temp_dir.h"

namespace kiv::core {
namespace {

void MkDir(const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p; }

TEST(AuthorizedKeyFiles, RootAndTheHomes) {
  testing::TempDir d;
  const std::string root = d.Path("root"), home = d.Path("home");
  MkDir(root);
  MkDir(root + "/.ssh");
  d.Write("root/.ssh/authorized_keys", "ssh-ed25519 AAAA root\n");
  MkDir(home);
  for (std::string u : {"alice", "bob", "carol", "dave", "erin"}) MkDir(home + "/" + u);
  // alice: both names; bob: a .ssh that is a link (not looked at); carol:
  // authorized_keys is a link and authorized_keys2 a directory; dave: no
  // .ssh; erin: a FIFO (not read, and the scan does not block).
  MkDir(home + "/alice/.ssh");
  d.Write("home/alice/.ssh/authorized_keys", "a1");
  d.Write("home/alice/.ssh/authorized_keys2", "a2");
  MkDir(d.Path("elsewhere"));
  d.Write("elsewhere/authorized_keys", "b");
  ASSERT_EQ(::symlink(d.Path("elsewhere").c_str(), (home + "/bob/.ssh").c_str()), 0);
  MkDir(home + "/carol/.ssh");
  ASSERT_EQ(::symlink(d.Path("elsewhere/authorized_keys").c_str(), (home + "/carol/.ssh/authorized_keys").c_str()), 0);
  MkDir(home + "/carol/.ssh/authorized_keys2");
  MkDir(home + "/erin/.ssh");
  ASSERT_EQ(::mkfifo((home + "/erin/.ssh/authorized_keys").c_str(), 0644), 0);
  // A link in /home to a directory is not a home.
  ASSERT_EQ(::symlink((home + "/alice").c_str(), (home + "/zed").c_str()), 0);
  d.Write("home/plainfile", "x");

  std::vector<keyFile> got = authorizedKeyFilesIn(root, home);
  // Root first; the homes in directory order, which the test does not fix.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], (keyFile{root + "/.ssh/authorized_keys", "ssh-ed25519 AAAA root\n"}));
  std::vector<keyFile> rest(got.begin() + 1, got.end());
  std::sort(rest.begin(), rest.end(), [](const keyFile& a, const keyFile& b) { return a.path < b.path; });
  EXPECT_EQ(rest, (std::vector<keyFile>{{home + "/alice/.ssh/authorized_keys", "a1"},
                                        {home + "/alice/.ssh/authorized_keys2", "a2"}}));
}

TEST(AuthorizedKeyFiles, NoHomesDirectory) {
  testing::TempDir d;
  MkDir(d.Path("root"));
  MkDir(d.Path("root/.ssh"));
  d.Write("root/.ssh/authorized_keys2", "k");
  EXPECT_EQ(authorizedKeyFilesIn(d.Path("root"), d.Path("nohome")),
            (std::vector<keyFile>{{d.Path("root/.ssh/authorized_keys2"), "k"}}));
  EXPECT_TRUE(authorizedKeyFilesIn(d.Path("none"), d.Path("nohome")).empty());
}

TEST(AuthorizedKeyFiles, ReadUpToTheLimit) {
  testing::TempDir d;
  MkDir(d.Path("root"));
  MkDir(d.Path("root/.ssh"));
  d.Write("root/.ssh/authorized_keys", std::string(kMaxKeyFile + 10, 'k'));
  std::vector<keyFile> got = authorizedKeyFilesIn(d.Path("root"), d.Path("nohome"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content.size(), kMaxKeyFile);
}

}  // namespace
}  // namespace kiv::core
