// What the approval port's TLS server presents: a self-signed certificate
// made afresh at each start for the stable key in serve's state directory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"
#include "kiv/core/config.h"

namespace kiv::core {

// The certificate and key; the server accepts TLS 1.3 only
// (net::Server::SetTLS takes exactly these two).
struct TLSConfig {
  std::string certificatePEM;
  SecretBytes privateKeyPEM;
};

// Loads the state directory (its error as it is) and the TLS key without
// creating it ("<error> (run kiv tls-key as kiv)"), and makes a certificate
// for name (c.fqdn()) valid from an hour before now to ten years after.
Result<TLSConfig> tlsConfigFor(const config& c, std::string_view name, Time now = Now());

}  // namespace kiv::core
