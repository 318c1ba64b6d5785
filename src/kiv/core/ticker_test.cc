// The ticker with a fake clock: a minute of passes without a minute of
// waiting.
#include "kiv/core/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;

// A ticker clock on a fake clock: each wait moves the time on by what was
// asked, and is refused once the stop was requested.
struct FakeTicker {
  explicit FakeTicker(const Shutdown& stop)
      : clock{fake.Fn(), [this, &stop](Duration d) {
                waits.push_back(d);
                fake.Advance(d);
                return !stop.Stopping();
              }} {}
  testing::FakeClock fake;
  std::vector<Duration> waits;
  TickerClock clock;
};

TEST(TickerTest, EverySecondAndTheMinuteJobOnEvery60thPass) {
  Shutdown stop;
  FakeTicker t(stop);
  const Time start = t.fake.Now();
  std::vector<std::uint64_t> passes;
  std::vector<std::string> order;  // of the minute and second jobs around a minute
  std::vector<Time> at;
  TickerJobs jobs;
  jobs.second = [&](std::uint64_t pass) {
    passes.push_back(pass);
    at.push_back(t.fake.Now());
    if (pass >= 59 && pass <= 61) order.push_back("second " + std::to_string(pass));
    if (pass == 125) stop.Stop();
    return Error();
  };
  std::vector<std::uint64_t> minutes;
  jobs.minute = [&](std::uint64_t pass) {
    minutes.push_back(pass);
    order.push_back("minute " + std::to_string(pass));
  };

  EXPECT_FALSE(RunTicker(stop, jobs, t.clock));
  ASSERT_EQ(passes.size(), 125u);
  for (std::size_t i = 0; i < passes.size(); ++i) {
    EXPECT_EQ(passes[i], i + 1);
    EXPECT_EQ(at[i], start.Add(std::chrono::seconds(i + 1)));
  }
  EXPECT_EQ(minutes, (std::vector<std::uint64_t>{60, 120}));
  EXPECT_EQ(order, (std::vector<std::string>{"second 59", "minute 60", "second 60", "second 61",
                                             "minute 120"}));
  // One wait of a second per pass; the stop is seen at the next wait.
  EXPECT_EQ(t.waits.size(), 126u);
  for (Duration d : t.waits) EXPECT_EQ(d, 1s);
}

TEST(TickerTest, AnErrorEndsTheLoop) {
  Shutdown stop;
  FakeTicker t(stop);
  int minutes = 0;
  TickerJobs jobs;
  jobs.second = [](std::uint64_t pass) {
    return pass == 3 ? Error::New("server: closed") : Error();
  };
  jobs.minute = [&](std::uint64_t) { ++minutes; };
  Error err = RunTicker(stop, jobs, t.clock);
  EXPECT_EQ(err.message(), "server: closed");
  EXPECT_EQ(t.waits.size(), 3u);
  EXPECT_EQ(minutes, 0);
  EXPECT_FALSE(stop.Stopping());
}

TEST(TickerTest, ASlowPassSkipsThePeriodsItOverran) {
  Shutdown stop;
  FakeTicker t(stop);
  const Time start = t.fake.Now();
  std::vector<Time> at;
  TickerJobs jobs;
  jobs.second = [&](std::uint64_t pass) {
    at.push_back(t.fake.Now());
    if (pass == 2) t.fake.Advance(2500ms);  // from 2s to 4.5s
    if (pass == 4) stop.Stop();
    return Error();
  };
  EXPECT_FALSE(RunTicker(stop, jobs, t.clock));
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[0], start.Add(1s));
  EXPECT_EQ(at[1], start.Add(2s));
  EXPECT_EQ(at[2], start.Add(5s));  // 3s and 4s were overrun
  EXPECT_EQ(at[3], start.Add(6s));
  EXPECT_EQ(t.waits[2], 500ms);
}

TEST(TickerTest, AStopBeforeTheFirstPassRunsNone) {
  Shutdown stop;
  stop.Stop();
  FakeTicker t(stop);
  int passes = 0;
  TickerJobs jobs;
  jobs.second = [&](std::uint64_t) {
    ++passes;
    return Error();
  };
  EXPECT_FALSE(RunTicker(stop, jobs, t.clock));
  EXPECT_EQ(passes, 0);
}

TEST(TickerTest, TheRealClockWakesOnTheStop) {
  // A real wait of a second ends as soon as another thread stops.
  Shutdown stop;
  int passes = 0;
  TickerJobs jobs;
  jobs.second = [&](std::uint64_t) {
    ++passes;
    return Error();
  };
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.Stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunTicker(stop, jobs));
  const auto took = std::chrono::steady_clock::now() - t0;
  stopper.join();
  EXPECT_EQ(passes, 0);
  EXPECT_LT(took, 900ms);
}

// A wait woken before the boundary runs the second job at once; the
// boundaries after it and the count are those of an undisturbed ticker.
TEST(TickerTest, AnEarlyWakeRunsAnExtraPassAndKeepsThePace) {
  Shutdown stop;
  testing::FakeClock fake;
  const Time start = fake.Now();
  int waits = 0;
  TickerClock clock{fake.Fn(), [&](Duration d) {
                      // The second wait ends after 300 ms: something changed.
                      fake.Advance(++waits == 2 ? Duration(300ms) : d);
                      return !stop.Stopping();
                    }};
  std::vector<std::pair<std::uint64_t, Duration>> passes;
  TickerJobs jobs;
  jobs.second = [&](std::uint64_t pass) {
    passes.push_back({pass, fake.Now().Sub(start)});
    if (passes.size() == 4) stop.Stop();
    return Error();
  };
  EXPECT_FALSE(RunTicker(stop, jobs, clock));
  EXPECT_EQ(passes, (std::vector<std::pair<std::uint64_t, Duration>>{
                        {1, 1s}, {2, 1300ms}, {2, 2s}, {3, 3s}}));
}


// The clock of a loop that watches files: its wait ends at once when a
// watched name changes, lasts the whole time without a change (the
// fallback pace), ends at the stop, and keeps its early ends at least the
// gap apart.
TEST(ChangeTickerTest, AChangeEndsTheWaitNothingElseDoes) {
  using Clock = std::chrono::steady_clock;
  testing::TempDir tmp;
  Changes changes({}, {tmp.path()});
  ASSERT_TRUE(changes.active());
  Shutdown stop;
  TickerClock clock = ChangeTicker(stop, changes, 300ms);

  auto t0 = Clock::now();
  EXPECT_TRUE(clock.wait(400ms)) << "no stop";
  EXPECT_GE(Clock::now() - t0, 400ms) << "without a change the whole wait";

  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    tmp.Write("a.req", "x");
  });
  t0 = Clock::now();
  EXPECT_TRUE(clock.wait(5s));
  const Duration first = Clock::now() - t0;
  writer.join();
  EXPECT_GE(first, 100ms);
  EXPECT_LT(first, 2s) << "the change ended the wait";

  // A change right after that early end: the next one waits out the gap.
  t0 = Clock::now();
  tmp.Write("b.req", "x");
  EXPECT_TRUE(clock.wait(5s));
  const Duration second = Clock::now() - t0;
  EXPECT_GE(second, 250ms) << "not sooner than the gap after the last early end";
  EXPECT_LT(second, 2s);

  stop.Stop();
  t0 = Clock::now();
  EXPECT_FALSE(clock.wait(5s)) << "the stop ends it";
  EXPECT_LT(Clock::now() - t0, 1s);

  // Nothing to watch: the plain clock.
  Changes none({tmp.Path("missing/x")});
  Shutdown other;
  TickerClock plain = ChangeTicker(other, none);
  t0 = Clock::now();
  EXPECT_TRUE(plain.wait(200ms));
  EXPECT_GE(Clock::now() - t0, 200ms);
}

}  // namespace
}  // namespace kiv::core
