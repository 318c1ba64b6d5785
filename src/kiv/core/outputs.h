// The lifetime of what serve writes for requesters: expired output files
// and the secrets of sudo windows that are over. Shared by kiv sweep and
// serve's minute job.
#pragma once

#include "base/time.h"
#include "kiv/core/config.h"
#include "render/render.h"

namespace kiv::core {

// The test of whether a sudo window is over, from expire's sudo-live file:
// a window is over when its id is not listed there and more than 10
// minutes passed between its start and now. An empty function (no test)
// when the file is not trusted (CheckOwnedBy with ownerUID) or cannot be
// read (at most 64 KiB).
render::WindowOver sudoWindowOver(const config& c, Time now);

// serve's sweep, at start and every minute: the same two sweeps as kiv
// sweep, logged as "sweep: removed %d expired outputs (%v)" and "sweep:
// removed %d expired sudo secrets (%v)" when files went or a sweep failed.
void sweepOutputs(const config& c, Time now);

}  // namespace kiv::core
