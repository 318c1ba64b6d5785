#include "reqport/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "reqport/test_fixture.h"

namespace kiv::reqport {
namespace {

using namespace std::chrono_literals;
using testing::T0;

TEST(Limiter, OneRequestPerKeyAndInterval) {
  limiter l(10s);
  const Time t = T0();
  struct Step {
    std::string remote, subkey;
    kiv::Duration at;
    bool allowed;
    std::string why;
  };
  const std::vector<Step> steps = {
      {"10.0.0.1:1000", "", 0s, true, "first"},
      {"10.0.0.1:1001", "", 1s, false, "same address, other port"},
      {"10.0.0.1:1000", "x", 1s, true, "other subkey"},
      {"10.0.0.2:1000", "", 1s, true, "other address"},
      {"[::ffff:10.0.0.1]:5", "", 2s, false, "the same address written as IPv4-mapped IPv6"},
      {"[fd7a:115c::7]:5", "", 2s, true, "IPv6"},
      {"[fd7a:115c:0::7]:6", "", 3s, false, "IPv6 written otherwise"},
      {"10.0.0.1:1000", "", 9999ms, false, "just before the interval"},
      {"10.0.0.1:1000", "", 10s, true, "a whole interval later"},
      {"", "", 20s, false, "no peer (a unix socket)"},
      {"10.0.0.1", "", 20s, false, "no port"},
      {"[10.0.0.9]:1", "", 20s, false, "IPv4 in brackets"},
      {"example.org:80", "", 20s, false, "a name"},
  };
  for (const Step& s : steps) EXPECT_EQ(l.allow(s.remote, s.subkey, t.Add(s.at)), s.allowed) << s.why;
}

TEST(Limiter, TableNeverExceedsItsCap) {
  limiter l(10s);
  const Time t = T0();
  for (std::size_t i = 0; i < limiter::kMaxKeys; ++i)
    ASSERT_TRUE(l.allow("10.0.0.1:1", std::to_string(i), t));
  EXPECT_EQ(l.size(), limiter::kMaxKeys);
  // Full, and nothing old enough to forget: a new key is refused.
  EXPECT_FALSE(l.allow("10.0.0.2:1", "", t.Add(9s)));
  EXPECT_EQ(l.size(), limiter::kMaxKeys);
  // Once the interval has passed, a new key clears the old ones.
  EXPECT_TRUE(l.allow("10.0.0.2:1", "", t.Add(10s)));
  EXPECT_EQ(l.size(), 1u);
}

TEST(Limiter, ForgetsOnlyWhatIsOldEnough) {
  limiter l(1s);
  const Time t = T0();
  for (std::size_t i = 0; i < limiter::kMaxKeys - 1; ++i)
    ASSERT_TRUE(l.allow("10.0.0.1:1", std::to_string(i), t));
  ASSERT_TRUE(l.allow("10.0.0.1:1", "late", t.Add(500ms)));
  // At t+1s every key but "late" is an interval old.
  EXPECT_TRUE(l.allow("10.0.0.3:1", "", t.Add(1s)));
  EXPECT_EQ(l.size(), 2u);
  EXPECT_FALSE(l.allow("10.0.0.1:1", "late", t.Add(1s)));
}

TEST(RecentKeys, AClockThatGoesBackIsFollowed) {
  recentKeys keys(10s, 2);
  const Time t = T0();
  ASSERT_TRUE(keys.take("a", t.Add(100s)));
  ASSERT_TRUE(keys.take("b", t.Add(50s)));  // the clock went back
  EXPECT_FALSE(keys.take("c", t.Add(59s)));
  // "b" is a window old at 60 s, "a" is not: one place is free.
  EXPECT_TRUE(keys.take("c", t.Add(60s)));
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_FALSE(keys.take("a", t.Add(60s)));
  EXPECT_FALSE(keys.take("d", t.Add(60s)));
}

TEST(Limiter, ConcurrentCallersStayWithinTheCap) {
  limiter l(10s);
  const Time t = T0();
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < 3000; ++i) {
        // Every thread also asks for one shared key, once per round.
        if (l.allow("10.0.0.1:1", std::to_string(n * 3000 + i), t)) ++allowed;
        l.allow("10.0.0.9:1", "shared", t);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(l.size(), limiter::kMaxKeys);
  EXPECT_EQ(allowed.load() + 1, static_cast<int>(l.size()));
}

}  // namespace
}  // namespace kiv::reqport
