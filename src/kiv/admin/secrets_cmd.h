// The secrets in the kiv program: loading the host's split bundle, the
// approval port's TLS configuration, the key commands (kiv release-key,
// kiv tls-key) and the sweep of expired outputs (kiv sweep).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"
#include "kiv/config.h"
#include "render/render.h"
#include "split/bundle.h"

namespace kiv {

// The host's bundle, loaded afresh at every use. No split.json (not
// followed): nullopt, no error. Otherwise, in order:
//   split.json, split.json.sig and admin_signers must pass CheckOwnedBy for
//     ownerUID: "<base name>: <error>"
//   split.json must not be readable by others:
//     "<path> is readable by every account (mode <octal>): it must be root:kiv 0640"
//   the admin signature (namespace "kiv-split"): "split bundle signature: <error>"
//   ParseBundle for the host (its error as it is)
//   the rollback guard state/split_lastmodified, label "split bundle"
Result<std::optional<split::Bundle>> loadSplit(const config& c);

// What the approval port's TLS server presents: a self-signed certificate
// made afresh at each start, and the stable key. The server accepts TLS 1.3
// only (net::Server::SetTLS takes exactly these two).
struct TLSConfig {
  std::string certificatePEM;
  SecretBytes privateKeyPEM;
};

// Loads the state directory (its error as it is) and the TLS key without
// creating it ("<error> (run kiv tls-key as kiv)"), and makes a certificate
// for name (c.fqdn()) valid from an hour before now to ten years after.
Result<TLSConfig> tlsConfigFor(const config& c, std::string_view name, Time now = Now());

// kiv release-key: reads or creates the release key and prints
//   "<ssh-ed25519 key> kiv-release@<host>\n<SHA256 fingerprint>\n"
// A state directory that fails its check: "<error> (run kiv enroll first)".
Error releaseKeyCmd(std::ostream& out, const config& c);

// kiv tls-key [-new] (args is {"-new"} or empty): with -new first removes
// the TLS key; reads or creates it and prints "<pin> kiv-tls@<host>\n";
// with -new then prints the restart note (also when reading the key
// failed).
Error tlsKeyCmd(std::ostream& out, const config& c, const std::vector<std::string>& args);

// The test of whether a sudo window is over, from expire's sudo-live file:
// a window is over when its id is not listed there and more than 10
// minutes passed between its start and now. An empty function (no test)
// when the file is not trusted (CheckOwnedBy with ownerUID) or cannot be
// read (at most 64 KiB).
render::WindowOver sudoWindowOver(const config& c, Time now);

// kiv sweep: removes expired output files ("sweep: removed %d expired
// output files" when any went) and expired or finished sudo secrets
// ("sweep: removed %d expired sudo secrets (%v)" when any went or the sweep
// failed). The output sweep's error is returned.
Error sweepCmd(const config& c, Time now);

// serve's sweep, at start and every minute: the same two sweeps, logged as
// "sweep: removed %d expired outputs (%v)" and "sweep: removed %d expired
// sudo secrets (%v)" when files went or a sweep failed.
void sweepOutputs(const config& c, Time now);

}  // namespace kiv
