// The approval port's views of the host itself:
//   GET /app/v1/enroll   the host's keys as kiv enroll wrote them, with the
//                        TLS key the port presents now (enrollKeys)
//   GET /app/v1/health   the host's checks and installed policy, in full
//                        only for a request signed with an approval key
//                        (Health)
#pragma once

#include <mutex>
#include <optional>

#include "appwire/appwire.h"
#include "base/time.h"
#include "kiv/core/config.h"
#include "net/http.h"

namespace kiv::serve {

// GET /app/v1/enroll: host-keys read, split at line feeds, each line
// trimmed, empty ones dropped; 503 "no host-keys on this host (kiv enroll
// writes them)" when it cannot be read. When the state directory passes its
// check and the TLS key loads, every "tls " line names the current key's
// pin, so a rotated key is reported. 200 with an enrollInfo.
void enrollKeys(const core::config& c, net::Response& res);

// GET /app/v1/health: one report cached for 30 seconds behind the health
// lock, which is held while a report is built, so requests at the same
// time share one build. A request without a valid Kiv-Health signature
// gets the reduced report.
class HealthCache {
 public:
  explicit HealthCache(Duration life = std::chrono::seconds(30)) : life_(life) {}
  void Serve(const core::config& c, const net::Request& req, net::Response& res, Time now);

 private:
  Duration life_;
  std::mutex mu_;
  std::optional<appwire::healthReport> cached_;
};

}  // namespace kiv::serve
