/*
 * Answers the approval port's two views of the host. enrollKeys copies the host-keys file line by
 * line into an enrollInfo, swapping in the current TLS pin. HealthCache::Serve hands out one
 * shared health report, reduced unless the request's signature checks.
 */
#include "kiv/serve/health.h"

#include "base/files.h"
#include "base/text.h"
#include "kiv/core/checks.h"
#include "kiv/serve/app.h"
#include "push/push.h"
#include "state/state.h"

namespace kiv::serve {

namespace {

// 16 << 10 is 16384 bytes, the most of host-keys that is read.
constexpr std::size_t kMaxHostKeys = 16 << 10;

}  // namespace

void enrollKeys(const core::config& c, net::Response& res) {
  Result<std::string> text = readSmall(c.hostKeys(), kMaxHostKeys);
  if (!text) return appFail(res, 503, "no host-keys on this host (kiv enroll writes them)");
  std::string pin;
  if (Result<state::State> st = state::State::Load(c.state))
    if (Result<state::P256Key> key = st->TLSKey(false)) pin = push::TLSPin(key->get());
  appwire::enrollInfo info;
  info.host = c.host;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (!pin.empty() && line.starts_with("tls "))
      info.keys.push_back("tls " + pin);
    else
      info.keys.emplace_back(line);
  }
  appJSON(res, info);
}

void HealthCache::Serve(const core::config& c, const net::Request& req, net::Response& res, Time now) {
  const bool full = core::signedHealth(c, req.headers.Get(core::kHealthHeader), now);
  appwire::healthReport r;
  {
    std::lock_guard lock(mu_);
    // A report is rebuilt only once it is strictly older than life_: with 30 s, a report 30 s old
    // is reused and one 31 s old is rebuilt.
    if (!cached_ || now.Sub(cached_->at) > life_) cached_ = core::buildHealth(c, now);
    r = *cached_;
  }
  appJSON(res, full ? r : core::reducedHealth(std::move(r)));
}

}  // namespace kiv::serve
