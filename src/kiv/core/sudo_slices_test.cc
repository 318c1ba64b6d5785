// Closing the slices of sudo windows that have no rules any more.
#include "kiv/core/sudo_slices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cgroups.h"
#include "platform/host_os.h"
#include "support/logs.h"
#include "support/temp_dir.h"

namespace kiv::core {
namespace {

// Four ids that WindowOf accepts, one per role: kept open, still busy, already idle, and without
// cgroup.events.
constexpr char kOpen[] = "aaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kBusy[] = "bbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr char kIdle[] = "cccccccccccccccccccccccccc";
constexpr char kGone[] = "dddddddddddddddddddddddddd";

// A control-group tree of the test's: the slices of windows, each with the
// two files kiv reads and writes.
class Tree {
 public:
  // Tree builds kivsudo.slice under a temp directory, whose path is then given as cgroupRoot.
  Tree() {
    EXPECT_EQ(::mkdir(tmp_.Path("kivsudo.slice").c_str(), 0755), 0);
  }
  // Each window directory gets an empty cgroup.kill, so a kill shows up as "1" in it. events is
  // written only when non-empty, so "" leaves cgroup.events missing.
  std::string Slice(const std::string& id, const std::string& events) {
    const std::string name = "kivsudo.slice/kivsudo-" + id + ".slice";
    EXPECT_EQ(::mkdir(tmp_.Path(name).c_str(), 0755), 0);
    if (!events.empty()) tmp_.Write(name + "/cgroup.events", events);
    tmp_.Write(name + "/cgroup.kill", "");
    return tmp_.Path(name);
  }
  std::string root() const { return tmp_.path(); }
  kiv::testing::TempDir tmp_;
};

TEST(SudoSlices, ClosesTheSlicesOfWindowsWithoutRules) {
  Tree t;
  const std::string open = t.Slice(kOpen, "populated 1\nfrozen 0\n");
  const std::string busy = t.Slice(kBusy, "populated 1\nfrozen 0\n");
  const std::string idle = t.Slice(kIdle, "populated 0\nfrozen 0\n");
  const std::string gone = t.Slice(kGone, "");  // no cgroup.events: counts as populated
  // kivsudo-NOTANID.slice fails the id check, and the eeee entry is a regular file, so neither is
  // killed or stopped.
  ASSERT_EQ(::mkdir((t.root() + "/kivsudo.slice/kivsudo-NOTANID.slice").c_str(), 0755), 0);
  t.tmp_.Write("kivsudo.slice/kivsudo-eeeeeeeeeeeeeeeeeeeeeeeeee.slice", "a file, not a slice");

  std::vector<std::string> stopped;
  // stop records the unit names instead of running systemctl.
  SudoSlices s{.cgroupRoot = t.root(), .stop = [&](std::string_view unit) {
                 stopped.emplace_back(unit);
                 return Error();
               }};
  kiv::testing::LogCapture logs;
  // Only kOpen stays open. Busy and the slice without events are killed; idle is not killed
  // because it reports populated 0. All three closed slices are stopped.
  EXPECT_FALSE(s.close({kOpen}));
  // Sorted because readdir gives no order.
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{sudoSliceName(kBusy), sudoSliceName(kIdle), sudoSliceName(kGone)}));
  EXPECT_EQ(kiv::testing::ReadFile(open + "/cgroup.kill"), "");
  EXPECT_EQ(kiv::testing::ReadFile(busy + "/cgroup.kill"), "1");
  EXPECT_EQ(kiv::testing::ReadFile(idle + "/cgroup.kill"), "");
  EXPECT_EQ(kiv::testing::ReadFile(gone + "/cgroup.kill"), "1");
  std::vector<std::string> lines = logs.messages();
  std::sort(lines.begin(), lines.end());
  // Idle logs nothing: a slice that is not populated is stopped without a kill and without a log
  // line.
  EXPECT_EQ(lines, (std::vector<std::string>{"expire: sudo window " + std::string(kBusy) + " closed: killed its processes",
                                             "expire: sudo window " + std::string(kGone) + " closed: killed its processes"}));
}

// With cgroup.kill removed, the kill fails and is only logged. The stop still runs, and its
// failure, wrapped with the window id, becomes the returned error.
TEST(SudoSlices, FailuresToKillAndToStop) {
  Tree t;
  const std::string busy = t.Slice(kBusy, "populated 1\n");
  ASSERT_EQ(::unlink((busy + "/cgroup.kill").c_str()), 0);
  SudoSlices s{.cgroupRoot = t.root(), .stop = [](std::string_view unit) {
                 return Errorf("systemctl stop {}: exit status 5: Unit not loaded.", unit);
               }};
  kiv::testing::LogCapture logs;
  Error err = s.close({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "sudo window " + std::string(kBusy) + ": systemctl stop kivsudo-" + kBusy +
                               ".slice: exit status 5: Unit not loaded.");
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"expire: sudo window " + std::string(kBusy) + ": open " + busy +
                                                      "/cgroup.kill: no such file or directory; stopping its slice"});
}

// With no kivsudo.slice, close succeeds without calling stop. A regular file in its place makes
// opendir fail with an error other than ENOENT, and that error is returned.
TEST(SudoSlices, NoTreeNoWork) {
  kiv::testing::TempDir tmp;
  bool called = false;
  SudoSlices s{.cgroupRoot = tmp.path(), .stop = [&](std::string_view) {
                 called = true;
                 return Error();
               }};
  EXPECT_FALSE(s.close({}));
  EXPECT_FALSE(called);
  tmp.Write("kivsudo.slice", "not a directory");
  EXPECT_TRUE(s.close({}));
}

TEST(SudoSlices, TheTreeIsWhereTheMountTableHasIt) {
  // A hybrid host: the v2 tree is not at /sys/fs/cgroup. A window ended
  // early is closed in the tree the mount table names.
  Tree t;
  const std::string busy = t.Slice(kBusy, "populated 1\n");
  kiv::testing::TempDir tables;
  platform::SetHostOS(platform::OS::kLinux);
  // Only the cgroup2 line decides the root. The tmpfs and the v1 pids mounts listed before it are
  // passed over.
  platform::SetMountTable(tables.Write("hybrid", "tmpfs /sys/fs/cgroup tmpfs ro 0 0\n"
                                                 "cgroup /sys/fs/cgroup/pids cgroup rw,pids 0 0\n"
                                                 "cgroup2 " + t.root() + " cgroup2 rw 0 0\n"));
  std::vector<std::string> stopped;
  auto stop = [&](std::string_view unit) {
    stopped.emplace_back(unit);
    return Error();
  };
  // s keeps its default member initializer, so cgroupRoot is read from the mount table when s is
  // constructed.
  SudoSlices s;
  s.stop = stop;
  EXPECT_EQ(s.cgroupRoot, t.root());
  EXPECT_FALSE(s.close({}));
  EXPECT_EQ(kiv::testing::ReadFile(busy + "/cgroup.kill"), "1");
  EXPECT_EQ(stopped, std::vector<std::string>{sudoSliceName(kBusy)});

  // No v2 tree: nothing to close (such a host grants no window).
  platform::SetMountTable(tables.Write("legacy", "cgroup /sys/fs/cgroup/pids cgroup rw,pids 0 0\n"));
  SudoSlices none;
  none.stop = stop;
  EXPECT_EQ(none.cgroupRoot, "");
  EXPECT_FALSE(none.close({}));
  EXPECT_EQ(stopped.size(), 1u);
  // The mount table and host OS are restored so later tests see the defaults.
  platform::SetMountTable("");
  platform::SetHostOS(platform::BuildOS());
}

// cgroup.events lines may come in any order. A missing cgroup.events and a missing directory both
// count as populated.
TEST(SudoSlices, Populated) {
  Tree t;
  SudoSlices s{.cgroupRoot = t.root()};
  EXPECT_TRUE(s.populated(t.Slice(kBusy, "populated 1\nfrozen 0\n")));
  EXPECT_FALSE(s.populated(t.Slice(kIdle, "frozen 0\npopulated 0\n")));
  EXPECT_TRUE(s.populated(t.Slice(kGone, "")));
  EXPECT_TRUE(s.populated(t.root() + "/missing"));
}

}  // namespace
}  // namespace kiv::core
