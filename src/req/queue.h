// The in-memory queue of requests that wait for the owner's decision.
//
// The queue enforces the two rules the approval flow rests on: a request id
// is used once, and one requester has at most one pending request of a kind
// at a time. It ends requests that wait too long and forgets finished ones
// a day after they were made. Nothing of it is written to disk.
//
// One lock guards the queue and every operation holds it from start to end,
// so exactly one of an approval (Claim), a decline (Finish) and expiry takes
// a pending request out of the pending state. Every operation but Fail
// first runs the expiry step at the time the caller passes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "req/request.h"

namespace kiv::req {

// The queue's refusals, recognisable through wraps.
const Error& ErrIDUsed();         // "request id already used"
const Error& ErrRequesterBusy();  // "this requester already has a pending request"
const Error& ErrNotPending();     // "request is not pending"
const Error& ErrBadFinalState();  // "bad final state"
const Error& ErrWithdrawn();      // "withdrawn by the requester"
const Error& ErrNotYours();       // "not the requester of that request"

// How long a finished request stays known (and its id used).
inline constexpr Duration kForgetAfter = std::chrono::hours(24);

// The key under which a requester may have one pending request: "uid:N"
// for render and release, "sudo-uid:N" for sudo, "machine:NAME" for ssh.
// Errors: "ssh request without machine", "unknown request kind".
Result<std::string> requesterKey(const Request& r);

class Queue {
 public:
  // ttl: how long a request may stay pending. clock: the daemon's clock,
  // which the callers read through now() to pass the time of each call.
  explicit Queue(Duration ttl, Clock clock = Now);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  Time now() const { return clock_(); }
  Duration ttl() const { return ttl_; }

  // Files r as pending under its id and its requester key. Refuses an id
  // already known (whatever that request's state) and a requester that
  // already has a pending request.
  Error Add(Request r, Time now);

  // Whether r's requester already has a pending request: what Add would
  // refuse with ErrRequesterBusy(), asked before r is worth building. The
  // requester key's error when r has none.
  Result<bool> Busy(const Request& r, Time now);

  // A copy of the request when it is known and pending.
  std::optional<Request> Pending(std::string_view id, Time now);

  // Approval: a pending request becomes "done" and is released; the copy
  // returned is taken after the release (a release request keeps only its
  // references). ErrNotPending() otherwise.
  Result<Request> Claim(std::string_view id, Time now);

  // Ends a pending request with state "done", "refused" or "declined"
  // (ErrBadFinalState() for any other, before anything else happens).
  // ErrNotPending() when the request is not pending.
  Error Finish(std::string_view id, std::string_view state, Time now);

  // The requester takes its request back. key is the requester key of
  // whoever asks (proved by the caller: a spool file's owner, a machine's
  // signature); owns, when given, must hold of the request as well (the
  // machine's pinned key). A pending request of that requester ends
  // "declined", like a decline of the owner's, so that an approval after
  // it is refused as not pending. ErrNotYours() for another requester's
  // pending request, ErrNotPending() for a finished one. An id the queue
  // does not know yet (the withdrawal overtook its request in the spool)
  // is remembered, one per requester key for the pending time-to-live, and
  // Add refuses that request with ErrWithdrawn(). *early tells which.
  Error Withdraw(std::string_view id, const std::string& key,
                 const std::function<bool(const Request&)>& owns, Time now, bool* early);

  // An approved request whose effect could not be carried out: "done"
  // becomes "failed"; nothing happens otherwise. Runs no expiry step.
  void Fail(std::string_view id);

  struct StateKind {
    std::string State;
    std::string Kind;
  };
  // The state and kind of a known request.
  std::optional<StateKind> StateOf(std::string_view id, Time now);

  // Runs the expiry step, then hands out (and forgets) the requests that
  // expired since the last call, in the order they expired.
  std::vector<Request> Expire(Time now);

 private:
  void ExpireLocked(Time now);
  void ReleaseLocked(Request& r);

  const Duration ttl_;
  const Clock clock_;

  std::mutex mu_;
  std::map<std::string, Request, std::less<>> by_id_;  // pending and recently finished
  std::map<std::string, std::string> pending_;         // requester key -> id
  std::vector<Request> expired_;                       // since the last Expire
  struct EarlyWithdrawal {
    std::string id;
    Time at;
  };
  std::map<std::string, EarlyWithdrawal> early_;  // requester key -> withdrawn before taken in
};

// An empty queue for requests that may pend for ttl.
std::shared_ptr<Queue> NewQueue(Duration ttl, Clock clock = Now);

}  // namespace kiv::req
