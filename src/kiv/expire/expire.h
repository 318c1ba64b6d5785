// kiv expire: makes approved grants effective, withdraws ended ones and
// ends agent sessions.
#pragma once

#include "base/error.h"
#include "kiv/core/config.h"

namespace kiv::expire {

// One pass over the grants and sudo windows of this host. Not written yet:
// "expire: not built yet".
Error Run(core::config& c);

}  // namespace kiv::expire
