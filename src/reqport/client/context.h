// A cancellation and deadline token for long client operations: the end of
// a poll loop or of a whole run of kiv-request.
//
// A Context is a handle: copies share one state, so a task can wait on its
// copy while another thread cancels the original. It ends once, for the
// first of two reasons: Cancel() was called (Err() is ErrCanceled()), or
// its deadline passed (Err() is ErrDeadlineExceeded()). A default Context
// has no deadline and ends only when cancelled.
//
//   Context ctx = Context::WithTimeout(15min);
//   std::thread t([ctx] { ... ctx.Sleep(2s) ... if (Error e = ctx.Err()) return; });
//   ctx.Cancel();  // from anywhere
//
// Everything here is thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/duration.h"
#include "base/error.h"

namespace kiv::reqport {

// "context canceled": Cancel() ended the context.
const Error& ErrCanceled();
// "context deadline exceeded": the context's deadline passed.
const Error& ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline; ends only when cancelled.
  Context();
  // Ends at the given point of the steady clock, or after d from now.
  static Context WithDeadline(Clock::time_point deadline);
  static Context WithTimeout(Duration d);

  // Ends the context (and every copy) now, unless it has ended already.
  void Cancel() const;

  // Empty while the context runs; else why it ended.
  Error Err() const;
  bool Done() const { return !Err().ok(); }

  // The deadline, when there is one.
  std::optional<Clock::time_point> Deadline() const;

  // The time left, at most limit; limit when there is no deadline and zero
  // once the context has ended.
  Duration Remaining(Duration limit) const;

  // Waits d, or until the context ends, whichever comes first. Returns
  // Err(): empty when the whole time passed with the context running.
  Error Sleep(Duration d) const;

 private:
  struct State;
  explicit Context(std::optional<Clock::time_point> deadline);
  std::shared_ptr<State> s_;
};

}  // namespace kiv::reqport
