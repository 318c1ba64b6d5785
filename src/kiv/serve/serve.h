// kiv serve: the approval app's HTTPS server, the render and secrets
// intake, and the release of secrets.
#pragma once

#include "base/error.h"
#include "kiv/core/config.h"

namespace kiv::serve {

// The daemon: runs until it stops, and returns only with the error that
// ended it. Not written yet: "serve: not built yet".
Error Run(core::config& c);

}  // namespace kiv::serve
