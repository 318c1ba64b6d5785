/*
 * Implements Context as a handle to one shared State: a fixed optional deadline, a cancel flag
 * guarded by a mutex, and a condition variable that Cancel notifies so that Sleep wakes early.
 * Every query works out the end reason afresh from the flag and the clock through ErrLocked, so a
 * deadline needs no timer. Cancel refuses to set the flag once the deadline has passed, which
 * keeps the first reason.
 */
#include "reqport/client/context.h"

#include <condition_variable>
#include <mutex>

namespace kiv::reqport {

namespace {

// now + d, saturating instead of overflowing for very long durations.
Context::Clock::time_point After(Duration d) {
  const auto now = Context::Clock::now();
  const auto left = Context::Clock::time_point::max() - now;
  if (d >= std::chrono::duration_cast<Duration>(left)) return Context::Clock::time_point::max();
  return now + std::chrono::duration_cast<Context::Clock::duration>(d);
}

}  // namespace

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Context::State {
  std::optional<Clock::time_point> deadline;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;  // guarded by mu

  // Under mu.
  Error ErrLocked(Clock::time_point now) const {
    // The flag is checked first, so a context cancelled before its deadline keeps reporting
    // canceled after the deadline passes.
    if (canceled) return ErrCanceled();
    if (deadline && now >= *deadline) return ErrDeadlineExceeded();
    return {};
  }
};

Context::Context() : Context(std::nullopt) {}

// Copies of a Context share s_, so all of them see one flag and one deadline.
Context::Context(std::optional<Clock::time_point> deadline) : s_(std::make_shared<State>()) {
  s_->deadline = deadline;
}

Context Context::WithDeadline(Clock::time_point deadline) { return Context(deadline); }

Context Context::WithTimeout(Duration d) { return Context(After(d)); }

void Context::Cancel() const {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // A context that has already passed its deadline keeps that reason.
    if (s_->ErrLocked(Clock::now())) return;
    s_->canceled = true;
  }
  // Notified after the lock is released; each waiting Sleep re-checks canceled in its predicate.
  s_->cv.notify_all();
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->ErrLocked(Clock::now());
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

Duration Context::Remaining(Duration limit) const {
  std::lock_guard<std::mutex> lock(s_->mu);
  const auto now = Clock::now();
  if (s_->ErrLocked(now)) return Duration::zero();
  if (!s_->deadline) return limit;
  // Example: 40 ms left and a limit of 10 s gives 40 ms; ErrLocked returned empty, so the deadline
  // is still ahead and the difference is positive.
  return std::min(limit, std::chrono::duration_cast<Duration>(*s_->deadline - now));
}

Error Context::Sleep(Duration d) const {
  std::unique_lock<std::mutex> lock(s_->mu);
  auto until = After(d);
  // The wait ends no later than the deadline, so the final ErrLocked reports the deadline when it
  // cut the sleep short.
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  // The predicate guards against spurious wakeups and makes an already-cancelled context return at
  // once.
  s_->cv.wait_until(lock, until, [&] { return s_->canceled || Clock::now() >= until; });
  return s_->ErrLocked(Clock::now());
}

}  // namespace kiv::reqport
