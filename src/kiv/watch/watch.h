// kiv watch: runs expire and apply-incoming when their files change, and
// the daily router upgrade.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "kiv/core/config.h"

namespace kiv::watch {

// The daemon: runs until it stops, and returns only with the error that
// ended it. Not written yet: "watch: not built yet".
// args is the argument list the dispatcher parsed, handed on as it was.
Error Run(core::config& c, const std::vector<std::string>& args);

}  // namespace kiv::watch
