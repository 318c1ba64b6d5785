#include "base/log.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/fd.h"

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
  // Nothing is left to tell about a log line that cannot be written.
  (void)WriteAll(STDERR_FILENO, line, "stderr");
}

void SetLogSink(LogSink sink, void* arg) {
  std::lock_guard<std::mutex> lock(log_mu);
  log_sink = sink;
  log_arg = arg;
}

}  // namespace kiv
