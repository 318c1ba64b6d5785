// How a daemon stops: one Shutdown per daemon, requested once (by SIGTERM
// or SIGINT through StopOnSignals, by a server that failed, by a test) and
// observed by its loops (Wait, WaitFor, the ticker) and its servers
// (OnStop closes them).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace kiv::core {

class Shutdown {
 public:
  Shutdown() = default;
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  // Requests the stop: runs the OnStop functions once each, in the calling
  // thread, in the order they were added, then wakes every waiter. Later
  // calls do nothing.
  void Stop();

  // Whether the stop was requested.
  bool Stopping() const;

  // Waits until the stop was requested and its OnStop functions have run.
  void Wait() const;

  // Waits at most d; true when the stop came (as for Wait).
  bool WaitFor(Duration d) const;

  // f runs when the stop is requested, at once when it already was. A
  // daemon closes its servers here.
  void OnStop(std::function<void()> f);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool requested_ = false;  // Stop was called
  bool stopped_ = false;    // ... and its OnStop functions have run
  std::vector<std::function<void()>> onStop_;
};

// While it lives, SIGTERM and SIGINT request the stop of a Shutdown instead
// of ending the process; the dispositions they had come back when it goes.
// The signal handler only writes the signal's number into a pipe; a thread
// of its own reads it and calls Stop, so the stop functions run outside
// the handler. One at a time per process.
class StopOnSignals {
 public:
  // Errors: "signals: already handled" while another one lives, and those
  // of making the pipe, the thread and the handlers.
  static Result<std::unique_ptr<StopOnSignals>> Install(Shutdown& s);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // The signal that requested the stop; 0 while none came.
  int signal() const;

 private:
  explicit StopOnSignals(Shutdown& s);
  void Watch();
  void Quit();  // ends the watcher and waits for it

  Shutdown& s_;
  bool active_ = false;  // the handlers are installed
  std::thread watcher_;
  mutable std::mutex mu_;
  int signal_ = 0;
};

}  // namespace kiv::core
