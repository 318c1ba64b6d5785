// Captures the process log while it lives: every line that would go to
// standard error ("kiv: <message>\n") is kept instead. One at a time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each as written: "kiv: <message>\n".
  std::vector<std::string> lines() const;
  // The lines so far without the prefix and the line end.
  std::vector<std::string> messages() const;

 private:
  static void Sink(std::string_view line, void* arg);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kiv::testing
