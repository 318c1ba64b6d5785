// The one exit path: what was written but not yet flushed comes out, and
// the status is the one given.
#include "kiv/core/exit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

#include "support/child.h"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;

TEST(ExitTest, FlushesEveryStreamAndEndsWithTheStatus) {
  for (int status : {0, 1, 2, 64}) {
    SCOPED_TRACE(status);
    testing::ChildProcess child([status]() -> int {
      // Output to a pipe is fully buffered: nothing of this is written yet.
      std::cout << "cout;";
      std::printf("printf;");
      std::cerr << "cerr;";
      std::fputs("stderr;", stderr);
      Exit(status);
    });
    testing::ChildEnd end = child.Wait(10s);
    ASSERT_TRUE(end.exited) << end.signal;
    EXPECT_EQ(end.code, status);
    for (const char* part : {"cout;", "printf;", "cerr;", "stderr;"})
      EXPECT_NE(end.output.find(part), std::string::npos) << part << " in " << end.output;
  }
}

}  // namespace
}  // namespace kiv::core
