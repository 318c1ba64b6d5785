#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace kiv {

namespace {

std::mutex log_mu;
LogSink log_sink = nullptr;
void* log_arg = nullptr;

}  // namespace

void LogLine(std::string_view msg) {
  std::string line = "kiv: ";
  line += msg;
  line += '\n';
  std::lock_guard<std::mutex> lock(log_mu);
  if (log_sink) {
    log_sink(line, log_arg);
    return;
  }
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void SetLogSink(LogSink sink, void* arg) {
  std::lock_guard<std::mutex> lock(log_mu);
  log_sink = sink;
  log_arg = arg;
}

}  // namespace kiv
