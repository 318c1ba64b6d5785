// The decline reader that serve and the gate share.
#include "kiv/core/proofs.h"

#include <gtest/gtest.h>

#include "support/owner.h"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;
namespace t = kiv::testing;

// 2026-01-02T15:00:00Z
Time T0() { return Time::Unix(1767366000); }

// Each case fails at a single step of readDecline, so the expected message shows which step
// refused it and that every earlier step passed.
TEST(ReadDecline, ChecksInOrder) {
  const t::ApprovalKey key = t::MakeApprovalKey();
  const t::ApprovalKey stranger = t::MakeApprovalKey();
  const approval::Approvers ap = t::ApproversFor("web1", {&key});
  const std::string id = RandomID();
  auto body = [](const approval::DeclineProof& p) { return json::EncodeCompact(p); };
  // The decline names one request, on the given host.
  auto decline = [&](Time issued, std::string host, std::string rid) {
    return t::NewDecline(issued, {approval::HostRequest{std::move(host), std::move(rid)}});
  };

  struct Case {
    std::string name;
    std::string body;
    std::string err;  // empty: accepted
  };
  // Boundaries: a statement issued two minutes ahead of now is still accepted, and one three
  // minutes behind is refused. A body of 8193 bytes is refused as bad request, as is text that is
  // not JSON. The same statement signed under the end tag fails verification, so the tag is bound
  // into the signature.
  const std::vector<Case> cases = {
      {"accepted", body(t::SignDecline(key, decline(T0(), "web1", id))), ""},
      {"two minutes early", body(t::SignDecline(key, decline(T0().Add(2min), "web1", id))), ""},
      {"not JSON", "decline", "bad request"},
      {"too long", std::string(8193, ' '), "bad request"},
      {"another key", body(t::SignDecline(stranger, decline(T0(), "web1", id))),
       "signature does not verify"},
      {"signed as an end",
       body(t::SignBytes<approval::DeclineStatement>(key, approval::kEndTag,
                                                     json::EncodeCompact(decline(T0(), "web1", id)))),
       "signature does not verify"},
      {"for another host", body(t::SignDecline(key, decline(T0(), "db1", id))),
       "decline statement names no request on this host"},
      {"another request", body(t::SignDecline(key, decline(T0(), "web1", RandomID()))),
       "the statement does not name this request"},
      {"three minutes old", body(t::SignDecline(key, decline(T0().Add(-3min), "web1", id))),
       "the statement is not from now"},
  };
  for (const Case& c : cases) {
    Result<approval::VerifiedDecline> d = readDecline(ap, c.body, id, T0());
    if (c.err.empty()) {
      ASSERT_TRUE(d.ok()) << c.name << ": " << d.error();
      // An accepted decline names exactly this request.
      EXPECT_EQ(d->requestIDs, std::vector<std::string>{id}) << c.name;
      continue;
    }
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().message(), c.err) << c.name;
    // Only the body errors are ErrBadDeclineBody(); every refusal after parsing is a different
    // error.
    EXPECT_EQ(Is(d.error(), ErrBadDeclineBody()), c.err == "bad request") << c.name;
  }
}

}  // namespace
}  // namespace kiv::core
