// The shared spool sweep on a real directory.
#include "kiv/core/spool_sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/logs.h"
#include "support/temp_dir.h"

namespace kiv::core {
namespace {

// The daemon's uid in these tests: one that owns none of the files.
constexpr std::uint32_t kDaemonUID = 4242424;

// The spool holds two regular request files, a FIFO and a fresh .tmp file. Both .req files reach
// intake. The FIFO is logged once and removed. The .tmp file stays.
TEST(SpoolSweepTest, HandsOverEveryRequestAndLogsWhatFailed) {
  testing::TempDir dir;
  dir.Write("b.req", "{\"kind\":\"render\",\"id\":\"b\"}");
  dir.Write("a.req", "{\"kind\":\"render\",\"id\":\"a\"}");
  ASSERT_EQ(::mkfifo(dir.Path("f.req").c_str(), 0600), 0);
  dir.Write("c.tmp", "half written");  // fresh: left for its writer
  testing::LogCapture logs;

  std::vector<std::string> got;
  // kDaemonUID owns none of the files, so none is skipped as the daemon's own. limit -1 takes
  // every file, and clock keeps its default.
  SpoolSweep s{dir.path(), kDaemonUID, -1, "intake"};
  std::size_t n = SweepSpool(s, [&](req::Raw& r) {
    // The test wrote every file, so each Raw carries the test's effective uid.
    EXPECT_EQ(r.UID, static_cast<std::uint32_t>(::geteuid()));
    got.push_back(r.Name + " " + r.Body);
  });
  // n counts only files handed to intake. The FIFO is removed but not counted.
  EXPECT_EQ(n, 2u);
  // Sorted first, because the test does not rely on the order of the sweep.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a.req {\"kind\":\"render\",\"id\":\"a\"}",
                                           "b.req {\"kind\":\"render\",\"id\":\"b\"}"}));
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"intake: f.req: not a regular file"});
  // Every request file is gone, taken in or not; the one being written stays.
  for (const char* name : {"a.req", "b.req", "f.req"})
    EXPECT_NE(::access(dir.Path(name).c_str(), F_OK), 0) << name;
  EXPECT_EQ(::access(dir.Path("c.tmp").c_str(), F_OK), 0);
}

// With a limit of 2, three files take sweeps of 2, then 1, then 0, and no file is handed over
// twice.
TEST(SpoolSweepTest, TheLimitLeavesTheRestForTheNextSweep) {
  testing::TempDir dir;
  for (const char* name : {"1.req", "2.req", "3.req"}) dir.Write(name, "{}");
  SpoolSweep s{dir.path(), kDaemonUID, 2, "ssh intake"};
  std::size_t seen = 0;
  auto count = [&](req::Raw&) { ++seen; };
  EXPECT_EQ(SweepSpool(s, count), 2u);
  EXPECT_EQ(SweepSpool(s, count), 1u);
  EXPECT_EQ(SweepSpool(s, count), 0u);
  EXPECT_EQ(seen, 3u);
}

// A missing directory yields no files and exactly one log line. That line starts with the
// component and names the path.
TEST(SpoolSweepTest, ASpoolThatCannotBeListedIsLogged) {
  testing::TempDir dir;
  testing::LogCapture logs;
  SpoolSweep s{dir.Path("missing"), kDaemonUID, -1, "sudo intake"};
  EXPECT_EQ(SweepSpool(s, [](req::Raw&) { ADD_FAILURE() << "nothing to take in"; }), 0u);
  std::vector<std::string> lines = logs.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("sudo intake: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(dir.Path("missing")), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace kiv::core
