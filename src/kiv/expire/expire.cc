#include "kiv/expire/expire.h"

namespace kiv::expire {

Error Run(core::config&) { return Error::New("expire: not built yet"); }

}  // namespace kiv::expire
