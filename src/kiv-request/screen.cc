/*
 * Serializes every write to the two output streams under mu_, and around each message erases the
 * countdown line (Hide) and draws it again (Show), so the countdown always sits below the last
 * message; CountdownText formats the time left for that line.
 */
#include "kiv-request/screen.h"

#include <fmt/format.h>

#include <chrono>

namespace kiv::kivrequest {

std::string CountdownText(std::string_view what, Duration left) {
  using namespace std::chrono;
  // A negative time left shows as 0:00 instead of a negative count.
  if (left < Duration::zero()) left = Duration::zero();
  // Rounded up: the line reads 15:00 at the start of a 15-minute wait and
  // 0:00 only once the time is up.
  const auto secs = duration_cast<seconds>(left + seconds(1) - nanoseconds(1)).count();
  // Example: 3723 s gives h 1, m 2, s 3, so "1:02:03"; below an hour m is at most 59 and the hour
  // field is left out.
  const auto h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) return fmt::format("kiv: {}, {}:{:02}:{:02} left", what, h, m, s);
  return fmt::format("kiv: {}, {}:{:02} left", what, m, s);
}

void Screen::Hide() {
  // Nothing is written unless a line is on screen, so a second EndCountdown writes nothing.
  if (!shown_) return;
  env_.Err(kEraseLine);
  shown_ = false;
}

void Screen::Show() {
  if (line_.empty() || !env_.ErrIsTerminal) return;
  env_.Err(std::string(kEraseLine) + line_);
  shown_ = true;
}

void Screen::Err(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  Hide();
  env_.Err(text);
  Show();
}

void Screen::Out(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  Hide();
  env_.Out(text);
  Show();
}

void Screen::Countdown(std::string_view what, Duration left) {
  // Off a terminal line_ is never set, so Show and Hide never write either.
  if (!env_.ErrIsTerminal) return;
  std::lock_guard<std::mutex> lock(mu_);
  line_ = CountdownText(what, left);
  Show();
}

void Screen::EndCountdown() {
  std::lock_guard<std::mutex> lock(mu_);
  line_.clear();
  Hide();
}

}  // namespace kiv::kivrequest
