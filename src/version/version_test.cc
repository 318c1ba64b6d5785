/*
 * Checks Format against a table with one case for each shape its comment lists. It also checks
 * that this program's own String() carries a stamped commit and build time.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace kiv::version {
namespace {

TEST(VersionTest, Format) {
  struct Case {
    const char* name;
    BuildInfo info;
    std::string want;
  } cases[] = {
      {"no information", {false, "1.3.0", "", "", "", "", "", "", ""}, "1.3.0"},
      {"stamped", {true, "1.3.0", "031d98efcc4a", "false", "2026-11-06T15:30:27Z", "", "", "", ""},
       "1.3.0 (031d98efcc4a, 2026-11-06T15:30:27Z)"},
      {"stamped dirty", {true, "1.3.0", "031d98efcc4a", "true", "2026-11-06T15:30:27Z", "", "", "", ""},
       "1.3.0 (031d98efcc4a+dirty, 2026-11-06T15:30:27Z)"},
      {"dirty only when exactly true", {true, "1.3.0", "abc", "TRUE", "t", "", "", "", ""},
       "1.3.0 (abc, t)"},
      {"recorded revision",
       {true, "1.3.0", "", "", "", "0123456789abcdef0123", "true", "2026-01-02T03:04:05Z", "go"},
       "1.3.0 (0123456789ab+dirty, 2026-01-02T03:04:05Z)"},
      {"toolchain only", {true, "1.3.0", "", "", "", "", "", "", "g++ 12.2.0"}, "1.3.0 (g++ 12.2.0)"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE puts the case name in the failure output, since every case fails at the same
    // EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Format(c.info), c.want);
  }
}

TEST(VersionTest, ThisBuild) {
  // This holds only for a build stamped with exactly this commit and time; any other stamp, or an
  // unstamped build, fails it.
  EXPECT_EQ(String(), "1.3.0 (031d98efcc4a, 2026-11-06T15:30:27Z)");
}

}  // namespace
}  // namespace kiv::version
