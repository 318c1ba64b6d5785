// Small pieces the passes of kiv expire share.
#pragma once

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "kiv/core/config.h"
#include "policy/policy.h"

namespace kiv::expire {

// Every announcement of one pass ends within this.
inline constexpr Duration kAnnounceWindow = std::chrono::seconds(10);

// The problems of a pass as one error, joined with "; "; none: no error.
Error Joined(const std::vector<std::string>& problems);

// The earlier of two times.
inline Time Earlier(Time a, Time b) { return a.Before(b) ? a : b; }

// d, but never less than a second.
inline Duration AtLeastASecond(Duration d) { return std::max<Duration>(d, std::chrono::seconds(1)); }

// Whether nothing is at path (lstat says so).
bool Missing(const std::string& path);

// The installed policy for a decision of the pass: loaded, and its file
// looked at. Either failing: "policy unreadable: <cause>", which Is
// core::ErrPolicyUnreadable() (nothing new is announced, what was stays).
Result<policy::Policy> passPolicy(const core::config& c);

}  // namespace kiv::expire
