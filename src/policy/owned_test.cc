/*
 * Tests CheckOwnedBy against real files in temporary directories: each file type and mode pair, a
 * missing path, the order of the owner and mode checks, and, when run as root, files given another
 * owner or group. Files the test creates belong to the effective uid, so passing geteuid() makes
 * the owner check pass and leaves type and mode to decide.
 */
#include "policy/owned.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kiv::policy {
namespace {

using testing::TempDir;

enum class Kind { kFile, kSymlinkToGoodFile, kDirectory, kFifo, kMissing };

struct Case {
  const char* name;
  Kind kind;
  mode_t mode;
  // Empty text means the case must pass.
  const char* error;  // empty: passes
};

// Group and other write bits fail; read and execute bits never do.
TEST(CheckOwnedBy, TypeAndMode) {
  const Case cases[] = {
      {"0644 passes", Kind::kFile, 0644, ""},
      {"0640 passes (group-readable)", Kind::kFile, 0640, ""},
      {"0600 passes", Kind::kFile, 0600, ""},
      {"0444 passes", Kind::kFile, 0444, ""},
      {"0755 passes", Kind::kFile, 0755, ""},
      {"0664 group-writable", Kind::kFile, 0664, "policy: writable by group or others"},
      {"0646 world-writable", Kind::kFile, 0646, "policy: writable by group or others"},
      {"0620 group-writable only", Kind::kFile, 0620, "policy: writable by group or others"},
      {"0602 world-writable only", Kind::kFile, 0602, "policy: writable by group or others"},
      {"symlink to a good file", Kind::kSymlinkToGoodFile, 0644, "policy: not a regular file"},
      {"directory", Kind::kDirectory, 0755, "policy: not a regular file"},
      {"FIFO", Kind::kFifo, 0644, "policy: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string p = dir.Path("obj");
    switch (c.kind) {
      case Kind::kFile:
        dir.Write("obj", "x", c.mode);
        break;
      case Kind::kSymlinkToGoodFile: {
        // The target passes first, so the symlink's failure comes only from lstat not following
        // it.
        std::string good = dir.Write("good", "x", c.mode);
        ASSERT_FALSE(CheckOwnedBy(good, ::geteuid()));
        ASSERT_EQ(::symlink(good.c_str(), p.c_str()), 0);
        break;
      }
      case Kind::kDirectory:
        ASSERT_EQ(::mkdir(p.c_str(), c.mode), 0);
        break;
      case Kind::kFifo:
        ASSERT_EQ(::mkfifo(p.c_str(), c.mode), 0);
        break;
      case Kind::kMissing:
        break;
    }
    Error err = CheckOwnedBy(p, ::geteuid());
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
  }
}

TEST(CheckOwnedBy, MissingKeepsNotExist) {
  TempDir dir;
  std::string p = dir.Path("policy");
  Error err = CheckOwnedBy(p, ::geteuid());
  EXPECT_EQ(err.message(), "policy: stat: lstat " + p + ": no such file or directory");
  // Wrapping keeps the lstat error as the cause, so callers can still test for not-exist.
  EXPECT_TRUE(Is(err, ErrNotExist()));
}

TEST(CheckOwnedBy, OwnerComesBeforeMode) {
  // The file is ours; asking for another uid fails on the owner, even when
  // the mode is wrong too. The text says root whatever uid is asked for.
  TempDir dir;
  // Any uid other than ours works; of two candidates, one always differs.
  uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  std::string good = dir.Write("good", "x", 0644);
  std::string loose = dir.Write("loose", "x", 0666);
  EXPECT_EQ(CheckOwnedBy(good, other).message(), "policy: not owned by root");
  EXPECT_EQ(CheckOwnedBy(loose, other).message(), "policy: not owned by root");
  EXPECT_EQ(CheckOwnedBy(loose, ::geteuid()).message(), "policy: writable by group or others");
}

TEST(CheckOwnedBy, FileOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  TempDir dir;
  std::string p = dir.Write("policy", "x", 0644);
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  // The mode is set again after chown so the file differs from a passing one only in its owner.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  EXPECT_EQ(CheckOwnedBy(p, 0).message(), "policy: not owned by root");
  // The same file passes when its actual owner is asked for.
  EXPECT_FALSE(CheckOwnedBy(p, 65534));

  // Root's file with another group passes: only the owner counts.
  std::string q = dir.Write("policy2", "x", 0640);
  ASSERT_EQ(::chown(q.c_str(), 0, 65534), 0);
  EXPECT_FALSE(CheckOwnedBy(q, 0));
}

}  // namespace
}  // namespace kiv::policy
