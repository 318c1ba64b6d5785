// kiv gate: the SSH and sudo intakes, their queue, the grant store and
// the gate's unix socket.
#pragma once

#include "base/error.h"
#include "kiv/core/config.h"

namespace kiv::gate {

// The daemon: runs until it stops, and returns only with the error that
// ended it. Not written yet: "gate: not built yet".
Error Run(core::config& c);

}  // namespace kiv::gate
