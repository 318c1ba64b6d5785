#include "kiv/core/spool_sweep.h"

#include "base/log.h"

namespace kiv::core {

std::size_t SweepSpool(const SpoolSweep& s, const std::function<void(req::Raw&)>& intake) {
  req::ScanResult r = req::ScanN(s.dir, s.selfUID, s.limit, s.clock);
  for (const Error& err : r.Errors) Logf("{}: {}", s.component, err);
  for (req::Raw& raw : r.Files) intake(raw);
  return r.Files.size();
}

}  // namespace kiv::core
