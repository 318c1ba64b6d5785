// The process logger: every line goes to standard error as "kiv: " and the
// message, with no date or time (the service manager adds them).
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace kiv {

// Writes "kiv: " + msg + "\n" to standard error in one write.
void LogLine(std::string_view msg);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture the log: while a sink is set, lines go to it instead of
// standard error. Pass nullptr to restore standard error.
using LogSink = void (*)(std::string_view line, void* arg);
void SetLogSink(LogSink sink, void* arg);

}  // namespace kiv
