// Races on one pending request: two releases, a release and a decline, a
// release and expiry. The queue decides: exactly one outcome, one output
// at most. (Run in the TSan build as well.)
#include <sys/stat.h>

#include <algorithm>
#include <barrier>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "kiv/serve/test_fixture.h"

namespace kiv::serve::testing {
namespace {

class RaceTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    InstallBundle(DefaultCreds());
    InstallApprovers();
    Start();
  }

  std::string Pending() {
    const std::string id = RandomID();
    d->intake("x.req", uid, RenderBody(id, "{{ secret \"DB_PASS\" }}"));
    EXPECT_TRUE(d->queue().Pending(id, clock.Now()));
    return id;
  }

  // Runs the two functions at the same moment on two threads.
  static void AtOnce(const std::function<void()>& a, const std::function<void()>& b) {
    std::barrier sync(2);
    std::thread t([&] {
      sync.arrive_and_wait();
      b();
    });
    sync.arrive_and_wait();
    a();
    t.join();
  }

  std::string Decline(const std::string& id) {
    approval::DeclineProof p =
        kiv::testing::SignDecline(approver, kiv::testing::NewDecline(clock.Now(), {{"hosta", id}}));
    return json::EncodeCompact(p);
  }
};

TEST_F(RaceTest, TwoReleasesAtOnce) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string id = Pending();
    SeenRequest seen = Fetch(id);
    const std::string one = ReleaseBody(seen), two = ReleaseBody(seen);
    int a = 0, b = 0;
    AtOnce([&] { a = Post("/app/v1/release/" + id, one).status; },
           [&] { b = Post("/app/v1/release/" + id, two).status; });
    EXPECT_EQ(std::min(a, b), 200);
    EXPECT_EQ(std::max(a, b), 409);
    EXPECT_EQ(kiv::testing::ReadFile(Out(id)), "s3cret\n!\"<&>");
    EXPECT_FALSE(Exists(Err(id)));
    EXPECT_EQ(Timers().size(), static_cast<std::size_t>(round + 1));
  }
}

TEST_F(RaceTest, ReleaseAgainstDecline) {
  // A decline is asked of the gate as well.
  GateDouble gate(c.gateSocket());
  gate.Answer(409, "{\"error\":\"request is not pending\"}\n");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string id = Pending();
    SeenRequest seen = Fetch(id);
    const std::string release = ReleaseBody(seen), decline = Decline(id);
    int r = 0, x = 0;
    AtOnce([&] { r = Post("/app/v1/release/" + id, release).status; },
           [&] { x = Post("/app/v1/decline/" + id, decline).status; });
    // The decline that lost may have found the id no longer serve's and
    // gone to the gate, which holds nothing of it, or found it taken inside
    // serve: 409 either way.
    if (r == 200) {
      EXPECT_EQ(x, 409);
      EXPECT_TRUE(Exists(Out(id)));
      EXPECT_FALSE(Exists(Err(id)));
    } else {
      EXPECT_EQ(r, 409);
      EXPECT_EQ(x, 200);
      EXPECT_FALSE(Exists(Out(id)));
      EXPECT_EQ(kiv::testing::ReadFile(Err(id)), "declined in the kiv app\n");
    }
  }
}

TEST_F(RaceTest, ReleaseAgainstExpiry) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string id = Pending();
    SeenRequest seen = Fetch(id);
    const std::string release = ReleaseBody(seen);
    int r = 0;
    AtOnce([&] { r = Post("/app/v1/release/" + id, release).status; },
           [&] { clock.Advance(c.pendingTTL); });
    if (r == 200) {
      EXPECT_TRUE(Exists(Out(id)));
      EXPECT_FALSE(Exists(Err(id)));
    } else {
      EXPECT_EQ(r, 409);
      // The loop refuses it within a second or two.
      ASSERT_TRUE(WaitFor([&] { return Exists(Err(id)); }, 5s));
      EXPECT_EQ(kiv::testing::ReadFile(Err(id)), "expired without approval\n");
      EXPECT_FALSE(Exists(Out(id)));
    }
  }
}

}  // namespace
}  // namespace kiv::serve::testing
