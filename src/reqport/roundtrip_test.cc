// The whole road of an SSH request over loopback: the client signs with the
// real ssh-keygen and posts, the forwarder spools, the verifier takes the
// spooled file, the state written back reaches the client's poll.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "reqport/client/client.h"
#include "reqport/forwarder.h"
#include "reqport/state.h"
#include "reqport/test_fixture.h"
#include "reqport/verifier.h"

namespace kiv::reqport {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ReadFile;
using testing::kSelf;
using testing::Machine;

class RoundTrip : public testing::ForwarderOnLoopback {
 protected:
  // The forwarder's clock moves a second at each look, so that polls in
  // quick succession pass its rate limit.
  req::Clock Clock() override {
    return [this] {
      std::lock_guard<std::mutex> lock(mu);
      t = t.Add(1s);
      return t;
    };
  }

  Machine builder{dir, "builder"};
  std::mutex mu;
  Time t = Now();
};

TEST_F(RoundTrip, SubmitSpoolVerifyAndAnswer) {
  RequestAsk asked;
  asked.Machine = "builder";
  asked.Principal = "agent-ci";
  asked.Duration = 2h;
  asked.Root = true;
  asked.Batch = req::Batch{RandomID(), {kSelf, "db1", "db2"}};
  asked.Reason = "upgrade the kernel";
  Client client;
  client.Interval = 10ms;
  Result<Submitted> sub = client.SubmitBatch(Context::WithTimeout(30s), server.URL(), builder.key.path,
                                             kSelf, asked);
  ASSERT_TRUE(sub.ok()) << sub.error();

  const std::string file = spool + "/" + sub->ID + ".req";
  const std::string envelope = ReadFile(file);

  VerifyConfig vc;
  vc.Self = kSelf;
  vc.Pins = [&]() -> Result<std::vector<grant::Pin>> { return std::vector<grant::Pin>{builder.pin}; };
  policy::Level level = policy::Level::kNone;
  vc.Allow = [&](const std::string&, const std::string&, kiv::Duration, policy::Level l) -> Error {
    level = l;
    return {};
  };
  vc.Start = Now().Add(-1min);
  vc.Logf = log.Func();
  Verifier verifier(vc);
  Verified out = verifier.Verify(envelope);
  ASSERT_TRUE(out.ok()) << out.refused->reason;
  EXPECT_EQ(level, policy::Level::kRoot);
  const req::Request& r = out.request;
  EXPECT_EQ(r.ID, sub->ID);
  EXPECT_EQ(r.Code, sub->Code);
  EXPECT_EQ(r.Requester, "builder");
  EXPECT_EQ(r.Grant->Duration, kiv::Duration(2h));
  EXPECT_TRUE(r.Grant->Root);
  EXPECT_EQ(r.Grant->Batch, asked.Batch);
  EXPECT_EQ(r.Grant->Reason, asked.Reason);
  EXPECT_EQ(r.Grant->Fingerprint, builder.pin.Fingerprint);
  // What was stored can be re-checked later against the same pin.
  Result<CheckedRequest> checked = CheckSigned(&r.Grant->Signed, builder.pin);
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(checked->ID, sub->ID);

  // Once the gate has published the request as pending, Wait sees it
  // pending until the final state.
  ASSERT_FALSE(WriteState(states, sub->ID, "pending"));
  std::thread gate([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(WriteState(states, sub->ID, "denied"));
  });
  Result<std::string> state = client.Wait(Context::WithTimeout(30s), server.URL(), sub->ID);
  gate.join();
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(*state, "denied");
}

TEST_F(RoundTrip, RefusedPostsReachTheClientAsText) {
  RequestAsk asked;
  asked.Machine = "builder";
  asked.Principal = "agent-ci";
  asked.Duration = 1h;
  asked.Reason = "look around";
  Result<Submitted> sub =
      Client().SubmitBatch(Context(), server.URL(), builder.key.path, "db1", asked);
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().message(), "request refused by db1: HTTP 403 (refused)");
  EXPECT_TRUE(Is(sub.error(), ErrNotTaken()));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"reqport: not spooled (wrong target)"});
  // The next from the same address within 10 seconds.
  sub = Client().SubmitBatch(Context(), server.URL(), builder.key.path, kSelf, asked);
  ASSERT_FALSE(sub.ok());
  // With when to try again: the port sends no Retry-After, so the
  // limiter's window.
  EXPECT_EQ(sub.error().message(),
            "request refused by web1: HTTP 429 (rate limited); try again in 10 seconds");
  EXPECT_TRUE(Is(sub.error(), ErrRateLimited()));
}

TEST_F(RoundTrip, UnknownRequestsFailAfterFivePolls) {
  Client client;
  client.Interval = 5ms;
  Result<std::string> state =
      client.Wait(Context::WithTimeout(30s), server.URL(), "aaaaaaaaaaaaaaaaaaaaaaaaaa");
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().message(), "polling failed: HTTP 404 (request unknown to the server?)");
}

}  // namespace
}  // namespace kiv::reqport
