// Everything kiv-request shows goes through one Screen, under one lock, so
// that lines of concurrent tasks never interleave.
//
// While the client waits and standard error is a terminal, the Screen
// keeps one extra line at the bottom that counts down the time left and
// is replaced in place ("\r", erase-line); each message first erases it
// and then draws it again below. Without a terminal no such line is ever
// written: the output is the messages alone.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "kiv-request/env.h"

namespace kiv::kivrequest {

// "\r" and erase-line: back to the start of the line, and clear it.
inline constexpr char kEraseLine[] = "\r\033[K";

// The countdown's text: "kiv: <what>, 14:59 left" (minutes and seconds;
// hours too from one hour on, 1:02:03), seconds rounded up.
std::string CountdownText(std::string_view what, Duration left);

class Screen {
 public:
  explicit Screen(const Env& env) : env_(env) {}
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // A message on standard error, or the answer on standard output.
  void Err(std::string_view text);
  void Out(std::string_view text);

  // Shows (or updates) the countdown line; nothing without a terminal.
  void Countdown(std::string_view what, Duration left);
  // Erases the countdown line and shows none until the next Countdown.
  void EndCountdown();

 private:
  void Hide();  // erases the line when shown; mu_ held
  void Show();  // draws it again when one is active; mu_ held

  const Env& env_;
  std::mutex mu_;
  std::string line_;  // the active countdown's text; empty: none
  bool shown_ = false;
};

}  // namespace kiv::kivrequest
