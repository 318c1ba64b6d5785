#include "kiv/gate/gate.h"

namespace kiv::gate {

Error Run(core::config&) { return Error::New("gate: not built yet"); }

}  // namespace kiv::gate
