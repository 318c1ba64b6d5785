// kiv reqport: the request port between hosts, which spools signed SSH
// requests for the gate.
#pragma once

#include "base/error.h"
#include "kiv/core/config.h"

namespace kiv::reqportd {

// The daemon: runs until it stops, and returns only with the error that
// ended it. Not written yet: "reqport: not built yet".
Error Run(core::config& c);

}  // namespace kiv::reqportd
