/*
 * Runs each function given to After once, after its delay on the steady clock, on one worker
 * thread that the first After starts. Waiting functions sit in a multimap keyed by due time,
 * earliest first. The destructor drops whatever still waits and joins the thread.
 */
#include "kiv/serve/timers.h"

namespace kiv::serve {

Timers::~Timers() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    due_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Timers::After(Duration d, std::function<void()> f) {
  auto at = std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    due_.emplace(at, std::move(f));
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  }
  cv_.notify_all();
}

std::size_t Timers::Waiting() const {
  std::lock_guard lock(mu_);
  return due_.size();
}

void Timers::Loop() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      cv_.wait_until(lock, first->first);
      continue;
    }
    std::function<void()> f = std::move(first->second);
    due_.erase(first);
    // The lock is released while f runs, so f may call After itself without deadlock.
    lock.unlock();
    f();
    lock.lock();
  }
}

}  // namespace kiv::serve
