/*
 * Keeps pending requests in memory: by_id_ holds every known record, pending_ maps each requester
 * key to the id of its one pending request, early_ holds withdrawals that came before their
 * request, and expired_ collects copies for the next Expire. Every public method but Fail takes
 * the lock and runs ExpireLocked before it looks at the maps, so its decision sees expiry at the
 * time the caller passes. A record leaves the pending state only through ReleaseLocked, which
 * drops its pending_ entry and wipes a release key. Records are deep-copied on the way in and out,
 * so callers never hold the queue's own shared parts.
 */
#include "req/queue.h"

#include <utility>

namespace kiv::req {

// Built once on first use; every call returns the same object, which is what callers compare
// against.
const Error& ErrIDUsed() {
  static const Error e = Error::New("request id already used");
  return e;
}
const Error& ErrRequesterBusy() {
  static const Error e = Error::New("this requester already has a pending request");
  return e;
}
const Error& ErrNotPending() {
  static const Error e = Error::New("request is not pending");
  return e;
}
const Error& ErrBadFinalState() {
  static const Error e = Error::New("bad final state");
  return e;
}

const Error& ErrWithdrawn() {
  static const Error e = Error::New("withdrawn by the requester");
  return e;
}
const Error& ErrNotYours() {
  static const Error e = Error::New("not the requester of that request");
  return e;
}

// The key bytes are copied into a new SecretBytes, so clearing the queue's key leaves the clone's
// intact and the reverse.
ReleaseReq ReleaseReq::Clone() const {
  ReleaseReq c;
  c.Refs = Refs;
  c.Key = SecretBytes::CopyOf(Key.span());
  c.Envelope = Envelope;
  return c;
}

// A plain copy would share the four shared_ptr parts; each present part is replaced by a fresh
// copy, and a release part goes through Clone for its key.
Request Request::DeepCopy() const {
  Request c = *this;
  if (Render) c.Render = std::make_shared<RenderReq>(*Render);
  if (Grant) c.Grant = std::make_shared<GrantReq>(*Grant);
  if (Release) c.Release = std::make_shared<ReleaseReq>(Release->Clone());
  if (Sudo) c.Sudo = std::make_shared<SudoReq>(*Sudo);
  return c;
}

// Sudo takes its own prefix, so a uid may have a sudo request pending beside a render or release
// one, while render and release share "uid:" and exclude each other; UID 1001 filing sudo gives
// "sudo-uid:1001".
Result<std::string> requesterKey(const Request& r) {
  if (r.Kind == kKindSSH) {
    if (!r.Grant || r.Grant->Machine.empty()) return Error::New("ssh request without machine");
    return "machine:" + r.Grant->Machine;
  }
  if (r.Kind == kKindSudo) return "sudo-uid:" + std::to_string(r.UID);
  if (r.Kind == kKindRender || r.Kind == kKindRelease) return "uid:" + std::to_string(r.UID);
  return Error::New("unknown request kind");
}

Queue::Queue(Duration ttl, Clock clock) : ttl_(ttl), clock_(std::move(clock)) {}

std::shared_ptr<Queue> NewQueue(Duration ttl, Clock clock) {
  return std::make_shared<Queue>(ttl, std::move(clock));
}

// Takes a request out of the pending state's bookkeeping and wipes what
// could still open a release: the one-time key is overwritten in place
// (no other record shares it: the queue copies on the way in and out) and
// the envelope is dropped with it.
void Queue::ReleaseLocked(Request& r) {
  if (auto key = requesterKey(r); key.ok()) {
    auto it = pending_.find(*key);
    // Erases only when the entry names this request, so another request's entry under the same key
    // is left alone.
    if (it != pending_.end() && it->second == r.ID) pending_.erase(it);
  }
  if (r.Release) {
    r.Release->Key.Clear();
    // The fresh ReleaseReq carries only Refs, so the envelope goes with the old one and the
    // cleared key is not kept.
    auto kept = std::make_shared<ReleaseReq>();
    kept->Refs = std::move(r.Release->Refs);
    r.Release = std::move(kept);
  }
}

// Three passes: pending requests that reached ttl_ expire, early withdrawals older than ttl_ go,
// and finished records older than kForgetAfter are forgotten.
void Queue::ExpireLocked(Time now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto rec = by_id_.find(it->second);
    ++it;  // ReleaseLocked erases the entry just passed
    if (rec == by_id_.end()) continue;
    Request& r = rec->second;
    // The comparison is >=, so with a 10-minute ttl a request created at t expires at exactly t +
    // 10m.
    if (now.Sub(r.Created) >= ttl_) {
      r.State = kStateExpired;
      ReleaseLocked(r);
      // The copy is taken after the release, so the entry handed out by Expire carries no key.
      expired_.push_back(r.DeepCopy());
    }
  }
  for (auto it = early_.begin(); it != early_.end();) {
    if (now.Sub(it->second.at) >= ttl_)
      it = early_.erase(it);
    else
      ++it;
  }
  // Age counts from Created, not from when the request finished; until the record is forgotten its
  // id stays used and Add refuses it with ErrIDUsed().
  for (auto it = by_id_.begin(); it != by_id_.end();) {
    const Request& r = it->second;
    if (r.State != kStatePending && now.Sub(r.Created) > kForgetAfter)
      it = by_id_.erase(it);
    else
      ++it;
  }
}

Error Queue::Add(Request r, Time now) {
  std::lock_guard lock(mu_);
  ExpireLocked(now);
  // A reused id is refused before anything else, whatever state the earlier request is in.
  if (by_id_.contains(r.ID)) return ErrIDUsed();
  auto key = requesterKey(r);
  if (!key.ok()) return key.error();
  if (auto e = early_.find(*key); e != early_.end()) {
    // A withdrawal remembered for a different id is erased as well, and Add then goes on as usual.
    const bool withdrawn = e->second.id == r.ID;
    // A requester that withdrew one request and files another has moved
    // on: the remembered withdrawal is for that one request only.
    early_.erase(e);
    if (withdrawn) return ErrWithdrawn();
  }
  if (pending_.contains(*key)) return ErrRequesterBusy();
  // The queue's record shares nothing with the caller's, so the release
  // step can wipe the key without pulling it from under anyone.
  Request own = r.DeepCopy();
  // The record is filed as pending whatever state the caller's copy had.
  own.State = kStatePending;
  pending_.emplace(*key, own.ID);
  by_id_.emplace(own.ID, std::move(own));
  return {};
}

Result<bool> Queue::Busy(const Request& r, Time now) {
  // The key comes before the lock, so a request without a key gets its error without an expiry
  // step.
  auto key = requesterKey(r);
  if (!key.ok()) return key.error();
  std::lock_guard lock(mu_);
  ExpireLocked(now);
  return pending_.contains(*key);
}

std::optional<Request> Queue::Pending(std::string_view id, Time now) {
  std::lock_guard lock(mu_);
  ExpireLocked(now);
  auto it = by_id_.find(id);
  if (it == by_id_.end() || it->second.State != kStatePending) return std::nullopt;
  return it->second.DeepCopy();
}

Result<Request> Queue::Claim(std::string_view id, Time now) {
  std::lock_guard lock(mu_);
  ExpireLocked(now);
  auto it = by_id_.find(id);
  if (it == by_id_.end() || it->second.State != kStatePending) return ErrNotPending();
  Request& r = it->second;
  r.State = kStateDone;
  ReleaseLocked(r);
  // The copy follows ReleaseLocked, so a release request's copy holds only Refs.
  return r.DeepCopy();
}

Error Queue::Finish(std::string_view id, std::string_view state, Time now) {
  // The state is checked before the lock is taken, so a bad state changes nothing and runs no
  // expiry.
  if (state != kStateDone && state != kStateRefused && state != kStateDeclined)
    return ErrBadFinalState();
  std::lock_guard lock(mu_);
  ExpireLocked(now);
  auto it = by_id_.find(id);
  if (it == by_id_.end() || it->second.State != kStatePending) return ErrNotPending();
  Request& r = it->second;
  r.State = std::string(state);
  ReleaseLocked(r);
  return {};
}

Error Queue::Withdraw(std::string_view id, const std::string& key,
                      const std::function<bool(const Request&)>& owns, Time now, bool* early) {
  if (early) *early = false;
  std::lock_guard lock(mu_);
  ExpireLocked(now);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) {
    // Any earlier early withdrawal under this key is overwritten, leaving one per requester key.
    early_[key] = EarlyWithdrawal{std::string(id), now};
    if (early) *early = true;
    return {};
  }
  Request& r = it->second;
  auto rk = requesterKey(r);
  // Both the key and, when given, owns must hold; a request without a key is never the asker's.
  const bool mine = rk.ok() && *rk == key && (!owns || owns(r));
  // A finished request gets ErrNotPending() only when it is the asker's, and ErrNotYours()
  // otherwise.
  if (r.State != kStatePending) return mine ? ErrNotPending() : ErrNotYours();
  if (!mine) return ErrNotYours();
  r.State = kStateDeclined;
  ReleaseLocked(r);
  return {};
}

void Queue::Fail(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  // Only "done" becomes "failed"; an unknown id or any other state is left as it is.
  if (it != by_id_.end() && it->second.State == kStateDone) it->second.State = kStateFailed;
}

std::optional<Queue::StateKind> Queue::StateOf(std::string_view id, Time now) {
  std::lock_guard lock(mu_);
  ExpireLocked(now);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return StateKind{it->second.State, it->second.Kind};
}

std::vector<Request> Queue::Expire(Time now) {
  std::lock_guard lock(mu_);
  ExpireLocked(now);
  // exchange leaves expired_ empty, so each expired request is handed out once, in the order it
  // expired.
  return std::exchange(expired_, {});
}

}  // namespace kiv::req
