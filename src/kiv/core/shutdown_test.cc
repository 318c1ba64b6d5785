// Stopping a daemon: the stop itself, and SIGTERM and SIGINT turned into
// it, raised in this process and sent to a forked child from outside.
#include "kiv/core/shutdown.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kiv/core/exit.h"
#include "kiv/core/ticker.h"
#include "support/child.h"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownTest, StopWakesWaitersAndRunsTheStopFunctionsOnce) {
  Shutdown s;
  EXPECT_FALSE(s.Stopping());
  EXPECT_FALSE(s.WaitFor(10ms));
  std::vector<std::string> ran;
  s.OnStop([&] { ran.push_back("server"); });
  s.OnStop([&] { ran.push_back("socket"); });
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    s.Wait();
    woke = true;
  });
  s.Stop();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(s.Stopping());
  EXPECT_TRUE(s.WaitFor(0ms));
  s.Stop();
  EXPECT_EQ(ran, (std::vector<std::string>{"server", "socket"}));
  // Added after the stop: runs at once.
  s.OnStop([&] { ran.push_back("late"); });
  EXPECT_EQ(ran.back(), "late");
}

// The handler that was in place for sig.
void (*HandlerOf(int sig))(int) {
  struct sigaction sa {};
  EXPECT_EQ(::sigaction(sig, nullptr, &sa), 0);
  return sa.sa_handler;
}

TEST(ShutdownTest, RaisedSignalsStopAndTheOldHandlersComeBack) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto before = HandlerOf(sig);
    Shutdown s;
    {
      Result<std::unique_ptr<StopOnSignals>> h = StopOnSignals::Install(s);
      ASSERT_TRUE(h.ok()) << h.error();
      EXPECT_EQ((*h)->signal(), 0);
      // One at a time.
      Shutdown other;
      Result<std::unique_ptr<StopOnSignals>> again = StopOnSignals::Install(other);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().message(), "signals: already handled");

      ASSERT_EQ(::raise(sig), 0);
      EXPECT_TRUE(s.WaitFor(10s));
      EXPECT_EQ((*h)->signal(), sig);
      EXPECT_FALSE(other.Stopping());
    }
    EXPECT_EQ(HandlerOf(sig), before);
  }
}

TEST(ShutdownTest, ASignalFromOutsideEndsADaemonLoopGracefully) {
  struct Case {
    int sig;
    std::string want;
  } cases[] = {{SIGTERM, "stopped by signal 15 after the loop\n"},
               {SIGINT, "stopped by signal 2 after the loop\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    // The child runs a daemon's loop on the real ticker until it is told
    // to stop, then ends through the program's exit path.
    testing::ChildProcess child([] {
      Shutdown s;
      Result<std::unique_ptr<StopOnSignals>> h = StopOnSignals::Install(s);
      if (!h.ok()) return 10;
      bool closed = false;
      s.OnStop([&] { closed = true; });
      std::printf("ready\n");
      std::fflush(stdout);
      TickerJobs jobs;
      jobs.second = [](std::uint64_t) { return Error(); };
      Error err = RunTicker(s, jobs);
      if (err || !closed) return 11;
      std::printf("stopped by signal %d after the loop\n", (*h)->signal());
      Exit(0);
    });
    ASSERT_TRUE(child.WaitForOutput("ready\n", 10s));
    child.Signal(c.sig);
    testing::ChildEnd end = child.Wait(10s);
    EXPECT_FALSE(end.timed_out);
    EXPECT_TRUE(end.exited) << "signal " << end.signal;
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.output, "ready\n" + c.want);
  }
}

}  // namespace
}  // namespace kiv::core
