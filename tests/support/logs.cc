/*
 * Routes log lines into a mutex-guarded list while a LogCapture lives: construction installs Sink
 * with this as its argument, and destruction removes the sink.
 */
#include "support/logs.h"

#include "base/log.h"

namespace kiv::testing {

LogCapture::LogCapture() { SetLogSink(&LogCapture::Sink, this); }

LogCapture::~LogCapture() { SetLogSink(nullptr, nullptr); }

void LogCapture::Sink(std::string_view line, void* arg) {
  auto* self = static_cast<LogCapture*>(arg);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (std::string line : lines()) {
    // The prefix and the newline are each cut only when present, so "kiv: x\n" becomes "x".
    if (line.starts_with("kiv: ")) line.erase(0, 5);
    if (line.ends_with('\n')) line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace kiv::testing
