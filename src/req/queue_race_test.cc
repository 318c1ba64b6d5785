// Approvals, declines and expiry racing for one pending request: the queue's
// lock lets exactly one of them take it out of the pending state. Run in the
// ThreadSanitizer build as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "req/queue.h"

namespace kiv::req {
namespace {

TEST(QueueRace, ExactlyOneTransitionWins) {
  const Duration ttl = std::chrono::minutes(10);
  const Time t0 = Time::Unix(1800000000);
  const std::string id = "abcdefghijklmnopqrstuvwxyz";
  constexpr int kRounds = 200;
  constexpr int kThreads = 8;  // two of each kind of caller

  int wins_by_kind[4] = {};
  for (int round = 0; round < kRounds; ++round) {
    auto q = NewQueue(ttl);
    Request r;
    r.ID = id;
    r.Kind = kKindRelease;
    r.UID = 1001;
    r.Created = t0;
    r.Release = std::make_shared<ReleaseReq>();
    r.Release->Refs = {{"db", 1}};
    r.Release->Key = SecretBytes::CopyOf(std::string(32, '\x42'));
    ASSERT_FALSE(q->Add(std::move(r), t0));

    std::latch start(kThreads);
    std::atomic<int> wins{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        bool won = false;
        switch (t % 4) {
          case 0:  // an approval, before the request is due to expire
            won = q->Claim(id, t0.Add(std::chrono::minutes(1))).ok();
            break;
          case 1:  // a decline
            won = !q->Finish(id, kStateDeclined, t0.Add(std::chrono::minutes(2)));
            break;
          case 2:  // the expiry tick, after the request is due
            won = !q->Expire(t0.Add(ttl)).empty();
            break;
          case 3: {  // readers meanwhile
            if (auto p = q->Pending(id, t0); p && p->Release) (void)p->Release->Key.size();
            (void)q->StateOf(id, t0);
            q->Fail(id);
            break;
          }
        }
        if (won) {
          wins.fetch_add(1);
          winner.store(t % 4);
        }
      });
    }
    for (auto& th : threads) th.join();

    ASSERT_EQ(wins.load(), 1) << "round " << round;
    int w = winner.load();
    ++wins_by_kind[w];
    auto st = q->StateOf(id, t0);
    ASSERT_TRUE(st.has_value());
    // A claim may have been turned into "failed" by a reader's Fail.
    const char* want[] = {kStateDone, kStateDeclined, kStateExpired};
    if (w == 0)
      EXPECT_TRUE(st->State == kStateDone || st->State == kStateFailed) << st->State;
    else
      EXPECT_EQ(st->State, want[w]);
    EXPECT_FALSE(q->Pending(id, t0).has_value());
    EXPECT_TRUE(q->Expire(t0.Add(ttl)).empty()) << "an expiry is handed out once";
  }
  // Not a requirement of the queue, but a sign that the race was real.
  EXPECT_GT(wins_by_kind[0] + wins_by_kind[1] + wins_by_kind[2], 0);
}

}  // namespace
}  // namespace kiv::req
