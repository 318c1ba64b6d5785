#include "kiv/core/spool_sweep.h"

#include "base/log.h"

namespace kiv::core {

std::size_t SweepSpool(const SpoolSweep& s, const std::function<void(req::Raw&)>& intake) {
  // Each file goes to the intake as soon as it is taken in, so a sweep of a
  // flooded spool holds one request body at a time.
  std::size_t files = 0;
  req::ScanEach(
      s.dir, s.selfUID, s.limit, s.clock,
      [&](req::Raw& raw) {
        ++files;
        intake(raw);
      },
      [&](const Error& err) { Logf("{}: {}", s.component, err); });
  return files;
}

}  // namespace kiv::core
