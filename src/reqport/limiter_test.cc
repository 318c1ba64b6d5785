#include "reqport/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/netaddr.h"
#include "reqport/recent.h"
#include "reqport/test_fixture.h"

namespace kiv::reqport {
namespace {

using namespace std::chrono_literals;
using testing::T0;

TEST(Limiter, OneRequestPerKeyAndInterval) {
  limiter l(10s);
  const Time t = T0();
  struct Step {
    std::string source, subkey;
    kiv::Duration at;
    bool allowed;
    std::string why;
  };
  const std::vector<Step> steps = {
      {"10.0.0.1", "", 0s, true, "first"},
      {"10.0.0.1", "", 1s, false, "again"},
      {"10.0.0.1", "x", 1s, true, "other subkey"},
      {"10.0.0.2", "", 1s, true, "other source"},
      {"10.0.0.1", "", 9999ms, false, "just before the interval"},
      {"10.0.0.1", "", 10s, true, "a whole interval later"},
      {"10.0.0.1", "", 19s, false, "the interval counts from the last allowed"},
      {"", "", 20s, false, "no source (a unix socket)"},
      {"", "x", 20s, false, "no source, with a subkey"},
  };
  for (const Step& s : steps) EXPECT_EQ(l.allow(s.source, s.subkey, t.Add(s.at)), s.allowed) << s.why;
}

TEST(GroupedSource, LoopbackAndEachIPv6Slash64AreOneSource) {
  struct Case {
    std::string addr, source;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"100.64.0.7", "100.64.0.7"},
      {"127.0.0.1", "127.0.0.0/8"},
      {"127.255.3.4", "127.0.0.0/8"},
      {"::ffff:127.0.0.2", "127.0.0.0/8"},
      {"128.0.0.1", "128.0.0.1"},
      {"126.255.255.255", "126.255.255.255"},
      {"::1", "::/64"},
      {"fd7a:115c:a1e0:ab12:4843:cd96:6258:b240", "fd7a:115c:a1e0:ab12::/64"},
      {"fd7a:115c:a1e0:ab12::1", "fd7a:115c:a1e0:ab12::/64"},
      {"fd7a:115c:a1e0:ab13::1", "fd7a:115c:a1e0:ab13::/64"},
      {"fe80::1%eth0", "fe80::/64"},
  };
  for (const Case& c : cases) {
    Result<netaddr::Addr> a = netaddr::ParseAddr(c.addr);
    ASSERT_TRUE(a.ok()) << c.addr;
    EXPECT_EQ(groupedSource(*a), c.source) << c.addr;
  }
  EXPECT_EQ(groupedSource(netaddr::Addr()), "");
}

// A full table forgets the key it allowed longest ago: a flood of new keys
// never locks a key out that the table has not seen.
TEST(Limiter, AFullTableForgetsTheKeyAllowedLongestAgo) {
  limiter l(10s);
  const Time t = T0();
  for (std::size_t i = 0; i < limiter::kMaxKeys; ++i)
    ASSERT_TRUE(l.allow("10.0.0.1", std::to_string(i), t.Add(std::chrono::microseconds(i))));
  EXPECT_EQ(l.size(), limiter::kMaxKeys);
  // A key refused stays where it was.
  EXPECT_FALSE(l.allow("10.0.0.1", "1", t.Add(1s)));

  // A new key is let in, and key 0 makes room.
  EXPECT_TRUE(l.allow("10.0.0.2", "", t.Add(1s)));
  EXPECT_EQ(l.size(), limiter::kMaxKeys);
  EXPECT_FALSE(l.allow("10.0.0.2", "", t.Add(2s)));
  EXPECT_FALSE(l.allow("10.0.0.1", "2", t.Add(2s))) << "still held";
  EXPECT_TRUE(l.allow("10.0.0.1", "0", t.Add(2s))) << "forgotten, so let in again";
  // Key 1 made room for it, and is let in again in its turn.
  EXPECT_TRUE(l.allow("10.0.0.1", "1", t.Add(2s)));
  EXPECT_EQ(l.size(), limiter::kMaxKeys);

  // A key allowed again goes to the back: after 9,997 more new keys, key
  // 10.0.0.2 (allowed at 1 s) is the oldest left, key "0" (2 s) is not.
  for (int i = 0; i < 9997; ++i) ASSERT_TRUE(l.allow("10.0.0.3", std::to_string(i), t.Add(3s)));
  EXPECT_FALSE(l.allow("10.0.0.1", "0", t.Add(3s)));
  EXPECT_FALSE(l.allow("10.0.0.2", "", t.Add(3s)));
  EXPECT_TRUE(l.allow("10.0.0.4", "", t.Add(3s)));
  EXPECT_TRUE(l.allow("10.0.0.2", "", t.Add(3s))) << "the oldest made room for 10.0.0.4";
  EXPECT_EQ(l.size(), limiter::kMaxKeys);
}

TEST(Limiter, KeysWhoseIntervalIsOverLeave) {
  limiter l(1s);
  const Time t = T0();
  for (std::size_t i = 0; i < 5000; ++i) ASSERT_TRUE(l.allow("10.0.0.1", std::to_string(i), t));
  ASSERT_TRUE(l.allow("10.0.0.1", "late", t.Add(500ms)));
  EXPECT_EQ(l.size(), 5001u);
  // At t+1s every key but "late" is an interval old.
  EXPECT_TRUE(l.allow("10.0.0.3", "", t.Add(1s)));
  EXPECT_EQ(l.size(), 2u);
  EXPECT_FALSE(l.allow("10.0.0.1", "late", t.Add(1s)));
  EXPECT_TRUE(l.allow("10.0.0.1", "0", t.Add(1s)));
}

TEST(Limiter, AClockThatGoesBackKeepsTheTableBounded) {
  limiter l(10s);
  const Time t = T0();
  ASSERT_TRUE(l.allow("a", "", t.Add(100s)));
  ASSERT_TRUE(l.allow("b", "", t.Add(50s)));  // the clock went back
  EXPECT_FALSE(l.allow("a", "", t.Add(55s))) << "allowed in what is now the future";
  EXPECT_TRUE(l.allow("b", "", t.Add(60s)));
  for (std::size_t i = 0; i < limiter::kMaxKeys + 10; ++i)
    ASSERT_TRUE(l.allow("c", std::to_string(i), t.Add(61s)));
  EXPECT_EQ(l.size(), limiter::kMaxKeys);
  EXPECT_TRUE(l.allow("a", "", t.Add(61s))) << "forgotten to make room";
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
        // Every new key is let in; every thread also asks for one shared key
        // each round, which a full table forgets now and then.
        if (l.allow("10.0.0.1", std::to_string(n * 3000 + i), t)) ++allowed;
        l.allow("10.0.0.9", "shared", t);
        EXPECT_LE(l.size(), limiter::kMaxKeys);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 12000);
  EXPECT_EQ(l.size(), limiter::kMaxKeys);
}

}  // namespace
}  // namespace kiv::reqport
