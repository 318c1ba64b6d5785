/*
 * Loads the pinned machine keys, refusing the pins file unless it is owned by the configured owner
 * uid.
 */
#include "kiv/pins.h"

#include "base/files.h"

namespace kiv {

Result<std::vector<grant::Pin>> loadPins(const config& c) {
  const std::string path = c.pins();
  if (Error err = CheckOwnedBy(path, c.ownerUID)) return Error::Wrap("pinned_keys", err);
  return grant::LoadPins(path);
}

}  // namespace kiv
