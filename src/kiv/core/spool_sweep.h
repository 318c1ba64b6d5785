// The per-second sweep of a request spool: every file waiting in the
// directory is taken in (req::ScanN, which removes it) and handed to the
// daemon's intake; what could not be taken in is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "req/request.h"
#include "req/spool.h"

namespace kiv::core {

struct SpoolSweep {
  std::string dir;            // the spool directory
  std::uint32_t selfUID = 0;  // the daemon's effective uid: its own files are no requests
  int limit = -1;             // files taken in at most per sweep; -1: all
  std::string component;      // errors are logged as "<component>: <error>"
  req::Clock clock = Now;     // for removing files left half-written
};

// One sweep (req::ScanEach): each error of the scan is logged and each file
// taken in is handed to intake as it comes, in sweep order, so the sweep
// holds one request body at a time. Returns the number of files handed
// over.
std::size_t SweepSpool(const SpoolSweep& s, const std::function<void(req::Raw&)>& intake);

}  // namespace kiv::core
