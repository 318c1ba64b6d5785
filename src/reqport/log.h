// Where the request port's services log.
#pragma once

#include <functional>
#include <string>

#include "base/log.h"

namespace kiv::reqport {

// Takes one message without the "kiv: " prefix. Empty: the process log.
using LogFunc = std::function<void(const std::string& message)>;

inline void logTo(const LogFunc& f, const std::string& message) {
  if (f)
    f(message);
  else
    LogLine(message);
}

}  // namespace kiv::reqport
