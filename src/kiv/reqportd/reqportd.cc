#include "kiv/reqportd/reqportd.h"

namespace kiv::reqportd {

Error Run(core::config&) { return Error::New("reqport: not built yet"); }

}  // namespace kiv::reqportd
