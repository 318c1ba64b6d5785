#include "kiv/serve/serve.h"

namespace kiv::serve {

Error Run(core::config&) { return Error::New("serve: not built yet"); }

}  // namespace kiv::serve
