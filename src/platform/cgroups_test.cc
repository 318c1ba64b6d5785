#include "platform/cgroups.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/host_os.h"
#include "support/temp_dir.h"

namespace kiv::platform {
namespace {

// The mount tables of the kinds of host kiv meets.
constexpr char kUnified[] =
    "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
    "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
    "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime,nsdelegate 0 0\n";
constexpr char kHybrid[] =
    "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
    "tmpfs /sys/fs/cgroup tmpfs ro,nosuid,nodev,noexec,mode=755 0 0\n"
    "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,nosuid,nodev,noexec,relatime,nsdelegate 0 0\n"
    "cgroup /sys/fs/cgroup/systemd cgroup rw,nosuid,nodev,noexec,relatime,xattr,name=systemd 0 0\n"
    "cgroup /sys/fs/cgroup/memory cgroup rw,nosuid,nodev,noexec,relatime,memory 0 0\n";
constexpr char kLegacy[] =
    "tmpfs /sys/fs/cgroup tmpfs ro,nosuid,nodev,noexec,mode=755 0 0\n"
    "cgroup /sys/fs/cgroup/systemd cgroup rw,nosuid,nodev,noexec,relatime,xattr,name=systemd 0 0\n"
    "cgroup /sys/fs/cgroup/pids cgroup rw,nosuid,nodev,noexec,relatime,pids 0 0\n";

TEST(Cgroup2MountInTest, FindsTheVisibleTree) {
  struct Case {
    const char* name;
    std::string table;
    std::string want;
  } cases[] = {
      {"unified host", kUnified, "/sys/fs/cgroup"},
      {"hybrid host", kHybrid, "/sys/fs/cgroup/unified"},
      {"v1 only", kLegacy, ""},
      {"empty table", "", ""},
      // A namespace that mounted its own tree over the hybrid layout: the
      // unified mount below is covered and out of reach.
      {"covered by a later mount", std::string(kHybrid) + "cgroup2 /sys/fs/cgroup cgroup2 rw,relatime 0 0\n",
       "/sys/fs/cgroup"},
      // A tree covered by something else is not reachable at all.
      {"covered by a memory file system", std::string(kUnified) + "tmpfs /sys/fs tmpfs rw 0 0\n", ""},
      // A mount beside it (a longer name with the same start) covers nothing.
      {"a neighbour is not above it", "cgroup2 /sys/fs/cg cgroup2 rw 0 0\ntmpfs /sys/fs/c tmpfs rw 0 0\n",
       "/sys/fs/cg"},
      {"escaped blank in the mount point", "cgroup2 /run/my\\040tree cgroup2 rw 0 0\n", "/run/my tree"},
      {"tabs and no line end", "none\t/cg\tcgroup2\trw\t0\t0", "/cg"},
      {"a short or relative line is skipped", "cgroup2 cgroup2\ncgroup2 relative cgroup2 rw 0 0\n", ""},
      {"the first visible one wins",
       "cgroup2 /a cgroup2 rw 0 0\ncgroup2 /b cgroup2 rw 0 0\n", "/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(Cgroup2MountIn(c.table), c.want) << c.name;
}

class Cgroup2MountTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetMountTable("");
    SetHostOS(BuildOS());
  }
  kiv::testing::TempDir tmp;
};

TEST_F(Cgroup2MountTest, ReadsTheMountTableByTheHostOS) {
  EXPECT_EQ(MountTable(), "/proc/self/mounts");
  SetMountTable(tmp.Write("mounts", kHybrid, 0644));
  SetHostOS(OS::kLinux);
  EXPECT_EQ(Cgroup2Mount(), "/sys/fs/cgroup/unified");
  SetMountTable(tmp.Write("legacy", kLegacy, 0644));
  EXPECT_EQ(Cgroup2Mount(), "");
  // A table that cannot be read names no tree.
  SetMountTable(tmp.Path("none"));
  EXPECT_EQ(Cgroup2Mount(), "");
  // FreeBSD and macOS have no such tree, whatever a table says.
  SetMountTable(tmp.Write("mounts", kHybrid, 0644));
  for (OS os : {OS::kFreeBSD, OS::kDarwin}) {
    SetHostOS(os);
    EXPECT_EQ(Cgroup2Mount(), "") << OSName(os);
  }
  SetMountTable("");
  EXPECT_EQ(MountTable(), "/proc/self/mounts");
}

}  // namespace
}  // namespace kiv::platform
