// The pinned machine keys as the program reads them.
#pragma once

#include <vector>

#include "base/error.h"
#include "grant/pins.h"
#include "kiv/config.h"

namespace kiv {

// The pins of c.pins() after the root-owned-file check for c.ownerUID
// ("pinned_keys: %w" around the check's error), then grant::LoadPins.
Result<std::vector<grant::Pin>> loadPins(const config& c);

}  // namespace kiv
