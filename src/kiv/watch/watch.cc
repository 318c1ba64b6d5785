#include "kiv/watch/watch.h"

namespace kiv::watch {

Error Run(core::config&, const std::vector<std::string>&) {
  return Error::New("watch: not built yet");
}

}  // namespace kiv::watch
