/*
 * Tests Context's two ways to end, the sharing between copies, Remaining, Sleep and saturating
 * huge durations, with real sleeps of tens of milliseconds on the steady clock and helper threads
 * that cancel while the main thread sleeps.
 */
#include "reqport/client/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kiv::reqport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Context, DefaultRunsUntilCancelledAndCopiesShareTheEnd) {
  Context ctx;
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_EQ(ctx.Remaining(10s), Duration(10s));
  Context copy = ctx;
  copy.Cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled()));
  EXPECT_EQ(ctx.Err().message(), "context canceled");
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Remaining(10s), Duration::zero());
  // A second Cancel changes nothing.
  ctx.Cancel();
  EXPECT_TRUE(Is(copy.Err(), ErrCanceled()));
}

TEST(Context, DeadlinePassesAndKeepsItsReason) {
  Context ctx = Context::WithTimeout(50ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.Err().ok());
  // With 50 ms left, Remaining is capped both by the time left and by limit; 1 ms is below the
  // time left, so it comes back unchanged.
  EXPECT_LE(ctx.Remaining(10s), Duration(50ms));
  EXPECT_GT(ctx.Remaining(10s), Duration::zero());
  EXPECT_EQ(ctx.Remaining(1ms), Duration(1ms));
  EXPECT_TRUE(Is(ctx.Sleep(10s), ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  ctx.Cancel();  // too late: the deadline is why it ended
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  // A deadline already in the past ends the context as soon as it is made.
  EXPECT_TRUE(Is(Context::WithDeadline(Clock::now() - 1s).Err(), ErrDeadlineExceeded()));
}

TEST(Context, SleepRunsItsTimeOrEndsAtCancel) {
  Context ctx;
  auto start = Clock::now();
  EXPECT_TRUE(ctx.Sleep(20ms).ok());
  EXPECT_GE(Clock::now() - start, 20ms);

  std::thread canceller([ctx] {
    std::this_thread::sleep_for(30ms);
    ctx.Cancel();
  });
  start = Clock::now();
  EXPECT_TRUE(Is(ctx.Sleep(60s), ErrCanceled()));
  EXPECT_LT(Clock::now() - start, 10s);
  canceller.join();
  // An ended context does not sleep at all.
  start = Clock::now();
  EXPECT_TRUE(Is(ctx.Sleep(60s), ErrCanceled()));
  EXPECT_LT(Clock::now() - start, 1s);
}

// WithTimeout(Duration::max()) saturates to the clock's last point, so the context runs and
// Remaining returns the limit; Sleep(Duration::max()) must not overflow either and ends only
// through the cancel.
TEST(Context, HugeDurationsDoNotOverflow) {
  Context ctx = Context::WithTimeout(Duration::max());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_EQ(ctx.Remaining(10s), Duration(10s));
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(Is(ctx.Sleep(Duration::max()), ErrCanceled()));
  canceller.join();
}

}  // namespace
}  // namespace kiv::reqport
