// The helper that waits for changes to files: inotify on Linux.
#include "base/changes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using kiv::testing::TempDir;

// A watched name replaced, made or removed in its directory ends the
// wait; other names there do not; a missing directory watches nothing.
TEST(ChangesTest, TheWatchedNamesWakeItOthersDoNot) {
  TempDir tmp;
  Changes changes({tmp.Path("grants.json"), tmp.Path("policy-incoming.json")});
  ASSERT_TRUE(changes.active());
  EXPECT_FALSE(changes.Wait(50ms)) << "nothing changed yet";

  tmp.Write("grants.json.tmp-1", "[]\n");
  EXPECT_FALSE(changes.Wait(100ms)) << "a writer's temporary file";
  ASSERT_EQ(::rename(tmp.Path("grants.json.tmp-1").c_str(), tmp.Path("grants.json").c_str()), 0);
  EXPECT_TRUE(changes.Wait(1s)) << "renamed into place";
  EXPECT_FALSE(changes.Wait(50ms)) << "the events were consumed";

  tmp.Write("policy-incoming.json", "{}");
  EXPECT_TRUE(changes.Wait(1s)) << "a new incoming file";
  ASSERT_EQ(::unlink(tmp.Path("policy-incoming.json").c_str()), 0);
  EXPECT_TRUE(changes.Wait(1s)) << "removed";

  Changes none({tmp.Path("missing/grants.json")});
  EXPECT_FALSE(none.active());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(none.Wait(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms) << "without a watch it waits the whole time";
}

// A watched directory: any entry made, renamed in, written or removed ends
// the wait; a file watched by name beside it still counts, other names
// there and files elsewhere do not.
TEST(ChangesTest, AnyEntryOfAWatchedDirectoryWakesIt) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Path("spool").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Path("state").c_str(), 0755), 0);
  Changes changes({tmp.Path("state/abc")}, {tmp.Path("spool")});
  ASSERT_TRUE(changes.active());
  EXPECT_FALSE(changes.Wait(50ms)) << "nothing changed yet";

  struct Case {
    const char* what;
    std::function<void()> change;
    bool wakes;
  } cases[] = {
      {"a new entry", [&] { tmp.Write("spool/x.req", "1"); }, true},
      {"a rename into it", [&] {
         tmp.Write("y.tmp", "1");
         ASSERT_EQ(::rename(tmp.Path("y.tmp").c_str(), tmp.Path("spool/y.req").c_str()), 0);
       }, true},
      {"a removal", [&] { ASSERT_EQ(::unlink(tmp.Path("spool/x.req").c_str()), 0); }, true},
      {"a directory made in it", [&] { ASSERT_EQ(::mkdir(tmp.Path("spool/d").c_str(), 0755), 0); }, true},
      {"the watched name beside", [&] { tmp.Write("state/abc", "done\n"); }, true},
      {"another name there", [&] { tmp.Write("state/other", "pending\n"); }, false},
      {"a file outside", [&] { tmp.Write("elsewhere", "1"); }, false},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(changes.Wait(c.wakes ? 1s : 100ms), c.wakes) << c.what;
    EXPECT_FALSE(changes.Wait(20ms)) << c.what << ": consumed";
  }
}

}  // namespace
}  // namespace kiv
