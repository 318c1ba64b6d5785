/*
 * Tests the request queue one rule at a time. Covered are the requester key each kind is filed
 * under, one pending request per key, ids kept for a day, and expiry at exactly the time-to-live,
 * applied by whichever call next takes a time. Also covered are claim, finish, withdraw and fail,
 * the copies the queue hands out, a replaceable clock, and the wiping of a release request's
 * one-time key. Every test builds its own Queue and counts time as offsets from the fixed kT0, so
 * each boundary can be hit to the nanosecond. WipeWatch installs a test hook on SecretBytes that
 * records the size of each buffer wiped while it lives.
 */
#include "req/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace kiv::req {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Ten minutes; tests step to kT0.Add(kTTL) and one nanosecond before it to pin the expiry
// boundary.
const Duration kTTL = minutes(10);
// A fixed Unix second, so no test depends on the wall clock.
const Time kT0 = Time::Unix(1800000000);

// Distinct valid ids: "a...a" with the last letters varied.
std::string ID(int n) {
  // 26 characters like a real id, with n written in base 26 into the last two letters: ID(1) ends
  // in "ab" and ID(27) in "bb", so ids stay distinct for n below 676.
  std::string id(26, 'a');
  id[25] = static_cast<char>('a' + n % 26);
  id[24] = static_cast<char>('a' + n / 26 % 26);
  return id;
}

// Fills in only the part the kind uses: "ssh" gets a Grant and takes the machine as Requester,
// "render" and "release" both get a Render part, and an unknown kind gets no part; MakeRelease
// adds the Release part.
Request Make(std::string kind, std::string id, std::uint32_t uid, Time created,
             std::string machine = "") {
  Request r;
  r.ID = std::move(id);
  r.Kind = std::move(kind);
  r.Code = "ABC23";
  r.Reason = "because";
  r.UID = uid;
  r.Created = created;
  if (r.Kind == kKindSSH) {
    r.Grant = std::make_shared<GrantReq>();
    r.Grant->Machine = machine;
    r.Grant->Target = "web1";
    r.Requester = machine;
  }
  if (r.Kind == kKindSudo) r.Sudo = std::make_shared<SudoReq>();
  if (r.Kind == kKindRender || r.Kind == kKindRelease) r.Render = std::make_shared<RenderReq>();
  return r;
}

// An empty Error is false, so a success becomes "" and tables can write "" for no error.
std::string Msg(const Error& e) { return e ? e.message() : ""; }

// "render" and "release" of one uid share the key "uid:N", "sudo" has its own "sudo-uid:N", and
// "ssh" is keyed by machine name; the kind is matched case-sensitively.
TEST(RequesterKey, Table) {
  struct {
    Request r;
    std::string key;
    std::string err;
  } cases[] = {
      {Make("render", ID(1), 1001, kT0), "uid:1001", ""},
      {Make("release", ID(1), 1001, kT0), "uid:1001", ""},
      {Make("sudo", ID(1), 1001, kT0), "sudo-uid:1001", ""},
      {Make("ssh", ID(1), 0, kT0, "builder"), "machine:builder", ""},
      {Make("ssh", ID(1), 0, kT0, ""), "", "ssh request without machine"},
      {Make("ssh", ID(1), 0, kT0), "", "ssh request without machine"},
      {Make("Render", ID(1), 1001, kT0), "", "unknown request kind"},
      {Make("", ID(1), 1001, kT0), "", "unknown request kind"},
  };
  for (auto& c : cases) {
    auto k = requesterKey(c.r);
    EXPECT_EQ(k.ok() ? *k : "", c.key) << c.r.Kind;
    EXPECT_EQ(Msg(k.error()), c.err) << c.r.Kind;
  }
  // Covers an ssh request with no Grant at all, not only one with an empty machine name.
  Request no_grant = Make("ssh", ID(1), 0, kT0, "m");
  no_grant.Grant.reset();
  EXPECT_EQ(Msg(requesterKey(no_grant).error()), "ssh request without machine");
}

// All steps share one queue, so each step sees the requests accepted before it.
TEST(Queue, OnePendingRequestPerRequesterAndKind) {
  Queue q(kTTL);
  Time now = kT0;
  // Each step: the request to add and the error expected.
  struct {
    const char* what;
    Request r;
    std::string err;
  } steps[] = {
      {"release of uid 1001", Make("release", ID(1), 1001, now), ""},
      {"sudo of uid 1001 beside it", Make("sudo", ID(2), 1001, now), ""},
      {"second release of uid 1001", Make("release", ID(3), 1001, now),
       "this requester already has a pending request"},
      {"render of uid 1001", Make("render", ID(4), 1001, now),
       "this requester already has a pending request"},
      {"second sudo of uid 1001", Make("sudo", ID(5), 1001, now),
       "this requester already has a pending request"},
      {"render of uid 1002", Make("render", ID(6), 1002, now), ""},
      {"ssh from machine a", Make("ssh", ID(7), 0, now, "a"), ""},
      {"ssh from machine b", Make("ssh", ID(8), 0, now, "b"), ""},
      {"second ssh from machine a", Make("ssh", ID(9), 0, now, "a"),
       "this requester already has a pending request"},
      {"ssh without machine", Make("ssh", ID(10), 0, now, ""), "ssh request without machine"},
      {"unknown kind", Make("other", ID(11), 1003, now), "unknown request kind"},
      {"id of the pending release again, other uid", Make("render", ID(1), 1004, now),
       "request id already used"},
  };
  for (auto& s : steps) EXPECT_EQ(Msg(q.Add(s.r, now)), s.err) << s.what;

  // The refused second ssh from machine a left ID(9) free, so only the busy rule refuses it; ID(7)
  // from machine c has a free requester but a taken id.
  EXPECT_TRUE(q.Add(Make("ssh", ID(9), 0, now, "a"), now).Is(ErrRequesterBusy()));
  EXPECT_TRUE(q.Add(Make("ssh", ID(7), 0, now, "c"), now).Is(ErrIDUsed()));
  // A refused Add leaves nothing behind: the id is still free.
  EXPECT_FALSE(q.StateOf(ID(3), now).has_value());
  // Once the release is decided, the account may ask again.
  ASSERT_FALSE(q.Finish(ID(1), "declined", now));
  // Reusing ID(3) here also shows that the earlier refused Add recorded nothing.
  EXPECT_FALSE(q.Add(Make("render", ID(3), 1001, now), now));
}

// The sudo case is not busy despite the pending release of uid 1001, because sudo is filed under
// "sudo-uid:1001".
TEST(Queue, BusyAsksTheRuleAddApplies) {
  Queue q(kTTL);
  ASSERT_FALSE(q.Add(Make("release", ID(1), 1001, kT0), kT0));
  ASSERT_FALSE(q.Add(Make("ssh", ID(2), 0, kT0, "a"), kT0));
  struct {
    const char* what;
    Request r;
    bool busy;
    std::string err;
  } cases[] = {
      {"render of the account with a pending release", Make("render", ID(3), 1001, kT0), true, ""},
      {"sudo of that account", Make("sudo", ID(4), 1001, kT0), false, ""},
      {"render of another account", Make("render", ID(5), 1002, kT0), false, ""},
      {"ssh from the machine with a pending request", Make("ssh", ID(6), 0, kT0, "a"), true, ""},
      {"ssh from another machine", Make("ssh", ID(7), 0, kT0, "b"), false, ""},
      {"ssh without machine", Make("ssh", ID(8), 0, kT0, ""), false, "ssh request without machine"},
  };
  for (auto& c : cases) {
    Result<bool> busy = q.Busy(c.r, kT0);
    EXPECT_EQ(Msg(busy.error()), c.err) << c.what;
    // A request with no valid key has no busy answer to compare.
    if (!busy.ok()) continue;
    EXPECT_EQ(*busy, c.busy) << c.what;
    // Add agrees.
    if (*busy) {
      EXPECT_TRUE(q.Add(c.r, kT0).Is(ErrRequesterBusy())) << c.what;
    }
  }
  // Free again once the pending request expires: the expiry step runs first.
  Result<bool> later = q.Busy(Make("render", ID(3), 1001, kT0), kT0.Add(kTTL));
  ASSERT_TRUE(later.ok());
  EXPECT_FALSE(*later);
  EXPECT_EQ(q.Expire(kT0.Add(kTTL)).size(), 2u);
}

// The id stays taken for 24 hours after creation, whatever state the request reached.
TEST(Queue, IDUsedOnceForADay) {
  Queue q(kTTL);
  ASSERT_FALSE(q.Add(Make("render", ID(1), 1001, kT0), kT0));
  EXPECT_EQ(Msg(q.Add(Make("render", ID(1), 1002, kT0), kT0)), "request id already used");
  ASSERT_FALSE(q.Finish(ID(1), "declined", kT0));
  // Declined: still known, still used.
  for (Duration after : {Duration(minutes(1)), Duration(hours(23)), Duration(hours(24))}) {
    // At exactly 24 hours the id is still used; only 24 hours plus 1 ns frees it.
    EXPECT_EQ(Msg(q.Add(Make("render", ID(1), 1002, kT0.Add(after)), kT0.Add(after))),
              "request id already used")
        << DurationString(after);
  }
  // Forgotten once more than 24 hours passed since it was created.
  Time later = kT0.Add(hours(24) + nanoseconds(1));
  EXPECT_FALSE(q.StateOf(ID(1), later).has_value());
  EXPECT_FALSE(q.Add(Make("render", ID(1), 1002, later), later));
}

TEST(Queue, PendingRequestsAreNotForgotten) {
  // A pending request is never dropped by the daily clean-up, only expired.
  Queue q(hours(48));
  // With a 48-hour TTL the request is still pending at 30 hours, past the 24-hour window, and
  // StateOf still finds it.
  ASSERT_FALSE(q.Add(Make("render", ID(1), 1001, kT0), kT0));
  auto st = q.StateOf(ID(1), kT0.Add(hours(30)));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->State, "pending");
}

// Request 2 is created one second later, so at kT0 + kTTL only request 1 is due.
TEST(Queue, ExpiresAtExactlyTTL) {
  Queue q(kTTL);
  ASSERT_FALSE(q.Add(Make("render", ID(1), 1001, kT0), kT0));
  ASSERT_FALSE(q.Add(Make("sudo", ID(2), 1001, kT0.Add(seconds(1))), kT0.Add(seconds(1))));

  Time just_before = kT0.Add(kTTL - nanoseconds(1));
  EXPECT_TRUE(q.Pending(ID(1), just_before).has_value());
  EXPECT_TRUE(q.Expire(just_before).empty());

  // Exactly ttl after its creation: expired by whatever operation comes next.
  Time at = kT0.Add(kTTL);
  // This Pending call is what expires ID(1); Expire below still hands the record out, once.
  EXPECT_FALSE(q.Pending(ID(1), at).has_value());
  EXPECT_TRUE(q.Pending(ID(2), at).has_value());
  EXPECT_EQ(q.StateOf(ID(1), at)->State, "expired");
  EXPECT_EQ(q.StateOf(ID(1), at)->Kind, "render");

  auto claimed = q.Claim(ID(1), at);
  // An expired request refuses both claim and finish with ErrNotPending.
  EXPECT_EQ(Msg(claimed.error()), "request is not pending");
  EXPECT_TRUE(claimed.error().Is(ErrNotPending()));
  EXPECT_TRUE(q.Finish(ID(1), "declined", at).Is(ErrNotPending()));

  auto expired = q.Expire(at);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].ID, ID(1));
  EXPECT_EQ(expired[0].State, "expired");
  EXPECT_EQ(expired[0].UID, 1001u);
  EXPECT_TRUE(q.Expire(at).empty()) << "handed out once";

  // The requester may ask again.
  EXPECT_FALSE(q.Add(Make("render", ID(3), 1001, at), at));
}

// Requests created at minutes 1, 2 and 3 fall due at 11, 12 and 13.
TEST(Queue, ExpireListsInTheOrderExpired) {
  Queue q(kTTL);
  for (int i = 1; i <= 3; ++i)
    ASSERT_FALSE(q.Add(Make("render", ID(i), 1000 + i, kT0.Add(minutes(i))), kT0.Add(minutes(i))));
  // The first expires during a Pending call, the other two during Expire.
  EXPECT_FALSE(q.Pending(ID(1), kT0.Add(minutes(11))).has_value());
  // ID(1) was expired by the Pending call and the others by this call, yet all three come back in
  // the order they expired.
  auto out = q.Expire(kT0.Add(minutes(13)));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ID, ID(1));
  EXPECT_EQ(out[1].ID, ID(2));
  EXPECT_EQ(out[2].ID, ID(3));
}

// A claim turns pending into "done" and returns the record; a second claim, a decline, or an
// unknown id all get "request is not pending".
TEST(Queue, ClaimOnce) {
  Queue q(kTTL);
  ASSERT_FALSE(q.Add(Make("sudo", ID(1), 1001, kT0), kT0));
  auto c = q.Claim(ID(1), kT0.Add(seconds(5)));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->State, "done");
  EXPECT_EQ(c->ID, ID(1));
  EXPECT_TRUE(c->Sudo);
  EXPECT_EQ(Msg(q.Claim(ID(1), kT0.Add(seconds(6))).error()), "request is not pending");
  EXPECT_EQ(Msg(q.Finish(ID(1), "declined", kT0.Add(seconds(6)))), "request is not pending");
  EXPECT_EQ(Msg(q.Claim(ID(2), kT0).error()), "request is not pending") << "unknown id";
  EXPECT_FALSE(q.Pending(ID(1), kT0.Add(seconds(6))).has_value());
  // Done is not expired later.
  EXPECT_TRUE(q.Expire(kT0.Add(hours(1))).empty());
  EXPECT_EQ(q.StateOf(ID(1), kT0.Add(hours(1)))->State, "done");
}

// Only "done", "refused" and "declined" are accepted as final states, and only in lower case.
TEST(Queue, FinishStates) {
  struct {
    std::string state;
    std::string err;
  } cases[] = {
      {"done", ""},
      {"refused", ""},
      {"declined", ""},
      {"expired", "bad final state"},
      {"failed", "bad final state"},
      {"pending", "bad final state"},
      {"", "bad final state"},
      {"Declined", "bad final state"},
  };
  for (const auto& c : cases) {
    Queue q(kTTL);
    ASSERT_FALSE(q.Add(Make("render", ID(1), 1001, kT0), kT0));
    // A bad state is refused before the queue is looked at, even at a time
    // when the request would expire.
    Time when = c.err.empty() ? kT0 : kT0.Add(hours(1));
    EXPECT_EQ(Msg(q.Finish(ID(1), c.state, when)), c.err) << c.state;
    auto st = q.StateOf(ID(1), kT0);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->State, c.err.empty() ? c.state : "pending") << c.state;
    EXPECT_TRUE(q.Expire(kT0).empty()) << c.state << ": the failed call ran no expiry step";
  }
  Queue q(kTTL);
  // An unknown id with a bad state reports the bad state, so the state is checked before the id is
  // looked up.
  EXPECT_TRUE(q.Finish(ID(9), "oops", kT0).Is(ErrBadFinalState()));
  EXPECT_TRUE(q.Finish(ID(9), "done", kT0).Is(ErrNotPending()));
}

// A withdrawal is taken only from the request's own requester, only while
// the request pends; afterwards an approval finds it not pending.
TEST(Queue, WithdrawOnlyByItsRequesterWhilePending) {
  // For ssh the owns predicate must accept the stored Grant's fingerprint, so a matching machine
  // name alone is not enough; the other kinds pass nullptr and are judged by key only.
  auto sameFingerprint = [](const Request& r) { return r.Grant && r.Grant->Fingerprint == "SHA256:a"; };
  auto otherFingerprint = [](const Request& r) { return r.Grant && r.Grant->Fingerprint == "SHA256:b"; };
  struct {
    std::string name;
    Request r;
    std::string key;
    std::function<bool(const Request&)> owns;
    std::string err;
  } cases[] = {
      {"render, its uid", Make("render", ID(1), 1001, kT0), "uid:1001", nullptr, ""},
      {"release, its uid", Make("release", ID(1), 1001, kT0), "uid:1001", nullptr, ""},
      {"render, another uid", Make("render", ID(1), 1001, kT0), "uid:1002", nullptr,
       "not the requester of that request"},
      {"sudo, its uid", Make("sudo", ID(1), 1001, kT0), "sudo-uid:1001", nullptr, ""},
      {"sudo, the same uid through the render spool", Make("sudo", ID(1), 1001, kT0), "uid:1001",
       nullptr, "not the requester of that request"},
      {"ssh, its machine and key", Make("ssh", ID(1), 0, kT0, "m1"), "machine:m1", sameFingerprint, ""},
      {"ssh, its machine name with another key", Make("ssh", ID(1), 0, kT0, "m1"), "machine:m1",
       otherFingerprint, "not the requester of that request"},
      {"ssh, another machine", Make("ssh", ID(1), 0, kT0, "m1"), "machine:m2", sameFingerprint,
       "not the requester of that request"},
  };
  for (auto& c : cases) {
    // Set before Add, so the stored request carries the fingerprint sameFingerprint accepts.
    if (c.r.Grant) c.r.Grant->Fingerprint = "SHA256:a";
    Queue q(kTTL);
    ASSERT_FALSE(q.Add(c.r, kT0)) << c.name;
    // Starts true so the test sees Withdraw clear it when the request is already queued.
    bool early = true;
    EXPECT_EQ(Msg(q.Withdraw(ID(1), c.key, c.owns, kT0.Add(seconds(5)), &early)), c.err) << c.name;
    EXPECT_FALSE(early) << c.name;
    const std::string state = q.StateOf(ID(1), kT0.Add(seconds(6)))->State;
    // An accepted withdrawal finishes the request as "declined", which frees the requester key at
    // once.
    if (c.err.empty()) {
      EXPECT_EQ(state, "declined") << c.name;
      EXPECT_TRUE(q.Claim(ID(1), kT0.Add(seconds(6))).error().Is(ErrNotPending())) << c.name;
      // The requester may ask again at once.
      Request again = c.r;
      again.ID = ID(2);
      EXPECT_FALSE(q.Add(again, kT0.Add(seconds(7)))) << c.name;
      // A second withdrawal of the finished request is refused.
      EXPECT_TRUE(q.Withdraw(ID(1), c.key, c.owns, kT0.Add(seconds(8)), nullptr).Is(ErrNotPending()))
          << c.name;
    } else {
      // A refused withdrawal changes nothing: the request stays pending and can still be claimed.
      EXPECT_EQ(state, "pending") << c.name;
      EXPECT_TRUE(q.Claim(ID(1), kT0.Add(seconds(6))).ok()) << c.name;
    }
  }
}

// A withdrawal that overtook its request in the spool refuses the request
// when it arrives; it is kept for one request, one per requester, for the
// pending time-to-live.
TEST(Queue, WithdrawBeforeTheRequestArrives) {
  // Withdrawing an id the queue does not know is accepted and reported through early = true.
  Queue q(kTTL);
  bool early = false;
  ASSERT_FALSE(q.Withdraw(ID(1), "uid:1001", nullptr, kT0, &early));
  EXPECT_TRUE(early);
  // The stored withdrawal names uid:1001, so a request of uid 1002 under that id is accepted.
  EXPECT_FALSE(q.Add(Make("render", ID(1), 1002, kT0), kT0)) << "another requester's request";
  Queue q2(kTTL);
  ASSERT_FALSE(q2.Withdraw(ID(1), "uid:1001", nullptr, kT0, &early));
  // The matching requester's request is refused and not recorded, so StateOf finds nothing.
  EXPECT_EQ(Msg(q2.Add(Make("render", ID(1), 1001, kT0), kT0.Add(seconds(1)))),
            "withdrawn by the requester");
  EXPECT_FALSE(q2.StateOf(ID(1), kT0.Add(seconds(1))).has_value());
  // Used once: the same id again is an ordinary request.
  EXPECT_FALSE(q2.Add(Make("render", ID(1), 1001, kT0), kT0.Add(seconds(2))));

  // Another request of the requester clears it.
  Queue q3(kTTL);
  // The withdrawal for ID(1) is dropped when uid 1001 files ID(2), so ID(1) is accepted
  // afterwards.
  ASSERT_FALSE(q3.Withdraw(ID(1), "uid:1001", nullptr, kT0, &early));
  ASSERT_FALSE(q3.Add(Make("render", ID(2), 1001, kT0), kT0));
  ASSERT_FALSE(q3.Finish(ID(2), "declined", kT0));
  EXPECT_FALSE(q3.Add(Make("render", ID(1), 1001, kT0), kT0));

  // Forgotten after the time-to-live.
  Queue q4(kTTL);
  ASSERT_FALSE(q4.Withdraw(ID(1), "uid:1001", nullptr, kT0, &early));
  // At exactly the TTL the stored withdrawal is gone, the same inclusive boundary as expiry.
  EXPECT_FALSE(q4.Add(Make("render", ID(1), 1001, kT0.Add(kTTL)), kT0.Add(kTTL)));
}

// Fail changes only a claimed request, from "done" to "failed"; pending and declined requests keep
// their state and an unknown id is ignored.
TEST(Queue, Fail) {
  Queue q(kTTL);
  ASSERT_FALSE(q.Add(Make("render", ID(1), 1001, kT0), kT0));  // stays pending
  ASSERT_FALSE(q.Add(Make("render", ID(2), 1002, kT0), kT0));  // declined
  ASSERT_FALSE(q.Add(Make("render", ID(3), 1003, kT0), kT0));  // claimed
  ASSERT_FALSE(q.Finish(ID(2), "declined", kT0));
  ASSERT_TRUE(q.Claim(ID(3), kT0).ok());
  for (int i = 1; i <= 4; ++i) q.Fail(ID(i));
  EXPECT_EQ(q.StateOf(ID(1), kT0)->State, "pending");
  EXPECT_EQ(q.StateOf(ID(2), kT0)->State, "declined");
  EXPECT_EQ(q.StateOf(ID(3), kT0)->State, "failed");
  EXPECT_FALSE(q.StateOf(ID(4), kT0).has_value());
  // Fail runs no expiry step: the pending request, due long ago, is still
  // pending until the next call that takes a time.
  Queue q2(kTTL);
  ASSERT_FALSE(q2.Add(Make("render", ID(1), 1001, kT0), kT0));
  // Fail takes no time, so the request due long ago is only expired by the Expire call below.
  q2.Fail(ID(1));
  EXPECT_EQ(q2.Expire(kT0.Add(hours(2))).size(), 1u);
}

// Deep copies in both directions: neither the caller's record after Add nor a record handed out
// shares parts with the queue's own.
TEST(Queue, CopiesAreIndependent) {
  Queue q(kTTL);
  Request r = Make("ssh", ID(1), 0, kT0, "builder");
  r.Grant->Command = {"/bin/true"};
  r.Grant->Batch = Batch{ID(5), {"web1", "web2"}};
  ASSERT_FALSE(q.Add(r, kT0));
  // Changing the caller's record after Add changes nothing in the queue.
  r.Grant->Machine = "other";
  auto p = q.Pending(ID(1), kT0);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Grant->Machine, "builder");
  EXPECT_EQ(p->Grant->Batch->Targets.size(), 2u);
  // Nor does changing a copy handed out.
  p->Grant->Command.push_back("x");
  p->State = "done";
  auto again = q.Pending(ID(1), kT0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Grant->Command, std::vector<std::string>{"/bin/true"});
  // Distinct Grant pointers show the shared_ptr parts were copied, not shared.
  EXPECT_NE(again->Grant.get(), p->Grant.get());
  // The machine's key is still the one it was filed under.
  EXPECT_TRUE(q.Add(Make("ssh", ID(2), 0, kT0, "builder"), kT0).Is(ErrRequesterBusy()));
}

TEST(Queue, ClockIsReplaceable) {
  Time fake = kT0;
  // The lambda captures fake by reference, so moving fake forward moves the queue's now().
  auto q = NewQueue(kTTL, [&fake] { return fake; });
  EXPECT_EQ(q->ttl(), kTTL);
  EXPECT_EQ(q->now(), kT0);
  ASSERT_FALSE(q->Add(Make("render", ID(1), 1001, q->now()), q->now()));
  fake = fake.Add(kTTL);
  EXPECT_EQ(q->Expire(q->now()).size(), 1u);
}

// --- the one-time key of a release request ---

std::mutex wiped_mu;
// Guarded by wiped_mu, since the hook may run on any thread that drops a key.
std::vector<std::size_t> wiped_sizes;
bool wiped_nonzero = false;

// KeysWiped expects no nonzero byte, so the hook must be called after the buffer has been zeroed.
void RecordWipe(const std::uint8_t* p, std::size_t n) {
  std::lock_guard lock(wiped_mu);
  wiped_sizes.push_back(n);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) wiped_nonzero = true;
}

// Counts the 32-byte buffers wiped while it is alive.
class WipeWatch {
 public:
  // Resets the records before installing the hook, so a test counts only the wipes made while its
  // watch lives.
  WipeWatch() {
    std::lock_guard lock(wiped_mu);
    wiped_sizes.clear();
    wiped_nonzero = false;
    SecretBytes::SetWipeHookForTest(RecordWipe);
  }
  ~WipeWatch() { SecretBytes::SetWipeHookForTest(nullptr); }
  int KeysWiped() {
    std::lock_guard lock(wiped_mu);
    EXPECT_FALSE(wiped_nonzero);
    int n = 0;
    // Only 32-byte buffers, the key's size, are counted; wipes of other sizes are ignored.
    for (std::size_t s : wiped_sizes) n += s == 32;
    return n;
  }
};

Request MakeRelease(int id, std::uint32_t uid) {
  Request r = Make("release", ID(id), uid, kT0);
  r.Release = std::make_shared<ReleaseReq>();
  r.Release->Refs = {{"db", 3}, {"api", 1}};
  r.Release->Key = SecretBytes::CopyOf(std::string(32, '\x5a'));
  // An envelope is set so the test can see the claimed record come back without it.
  r.Release->Envelope = split::Envelope{Bytes{'{', '}'}, "-----BEGIN SSH SIGNATURE-----"};
  return r;
}

TEST(QueueReleaseKey, HandedOutWhilePendingWipedOnClaim) {
  Queue q(kTTL);
  ASSERT_FALSE(q.Add(MakeRelease(1, 1001), kT0));  // the caller's copy is gone here

  {
    auto p = q.Pending(ID(1), kT0);
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE(p->Release);
    EXPECT_EQ(p->Release->Key.view(), std::string(32, '\x5a'));
    ASSERT_TRUE(p->Release->Envelope.has_value());
    EXPECT_EQ(p->Release->Envelope->body, (Bytes{'{', '}'}));
    EXPECT_EQ(p->Release->Refs, (std::vector<split::CredRef>{{"db", 3}, {"api", 1}}));
  }

  // A copy handed out before the claim keeps its own key until it goes.
  auto before = q.Pending(ID(1), kT0);
  ASSERT_TRUE(before.has_value());

  // Created after both copies exist, so only wipes from the claim onward are counted.
  WipeWatch watch;
  auto c = q.Claim(ID(1), kT0.Add(seconds(1)));
  ASSERT_TRUE(c.ok()) << c.error();
  // The claimed record keeps its Refs but has an empty key and no envelope.
  EXPECT_EQ(watch.KeysWiped(), 1) << "the queue's key is wiped when the request is claimed";
  ASSERT_TRUE(c->Release);
  EXPECT_TRUE(c->Release->Key.empty());
  EXPECT_FALSE(c->Release->Envelope);
  EXPECT_EQ(c->Release->Refs, (std::vector<split::CredRef>{{"db", 3}, {"api", 1}}));
  // The copy taken before the claim still holds the full key, since each copy owns its own.
  EXPECT_EQ(before->Release->Key.view(), std::string(32, '\x5a'));

  before.reset();
  // Destroying the earlier copy wipes its key, making the second 32-byte wipe.
  EXPECT_EQ(watch.KeysWiped(), 2) << "the handed-out copy wipes its key when it goes";
  // Later copies carry no key.
  EXPECT_FALSE(q.Pending(ID(1), kT0.Add(seconds(2))).has_value());
  EXPECT_EQ(q.StateOf(ID(1), kT0.Add(seconds(2)))->State, "done");
}

TEST(QueueReleaseKey, WipedOnDeclineAndExpiry) {
  // A decline through Finish and an expiry through Expire each wipe the queue's one key.
  for (const char* how : {"declined", "expired"}) {
    Queue q(kTTL);
    ASSERT_FALSE(q.Add(MakeRelease(1, 1001), kT0));
    WipeWatch watch;
    std::vector<Request> expired;
    if (std::string(how) == "declined") {
      ASSERT_FALSE(q.Finish(ID(1), "declined", kT0));
    } else {
      expired = q.Expire(kT0.Add(kTTL));
      ASSERT_EQ(expired.size(), 1u);
      ASSERT_TRUE(expired[0].Release);
      // The record handed out by Expire already has an empty key but keeps its two refs.
      EXPECT_TRUE(expired[0].Release->Key.empty()) << how;
      EXPECT_EQ(expired[0].Release->Refs.size(), 2u) << how;
    }
    EXPECT_EQ(watch.KeysWiped(), 1) << how;
    // The loop strings double as the state names StateOf reports.
    EXPECT_EQ(q.StateOf(ID(1), kT0.Add(kTTL))->State, how);
  }
}

TEST(QueueReleaseKey, CopyIsDeep) {
  ReleaseReq r;
  r.Refs = {{"db", 1}};
  r.Key = SecretBytes::CopyOf(std::string(32, '\x11'));
  ReleaseReq c = r.Clone();
  // Different data pointers with equal bytes show the key was copied, and clearing the original
  // leaves the clone's 32 bytes.
  EXPECT_NE(c.Key.data(), r.Key.data());
  EXPECT_EQ(c.Key.view(), r.Key.view());
  EXPECT_EQ(c.Refs, r.Refs);
  r.Key.Clear();
  EXPECT_EQ(c.Key.size(), 32u);
}

}  // namespace
}  // namespace kiv::req
