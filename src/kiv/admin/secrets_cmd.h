// The secrets commands: the host's key commands (kiv release-key, kiv
// tls-key) and the sweep of expired outputs (kiv sweep).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "kiv/core/config.h"

namespace kiv::admin {

// kiv release-key: reads or creates the release key and prints
//   "<ssh-ed25519 key> kiv-release@<host>\n<SHA256 fingerprint>\n"
// A state directory that fails its check: "<error> (run kiv enroll first)".
Error releaseKeyCmd(std::ostream& out, const core::config& c);

// kiv tls-key [-new] (args is {"-new"} or empty): with -new first removes
// the TLS key; reads or creates it and prints "<pin> kiv-tls@<host>\n";
// with -new then prints the restart note (also when reading the key
// failed).
Error tlsKeyCmd(std::ostream& out, const core::config& c, const std::vector<std::string>& args);

// kiv sweep: removes expired output files ("sweep: removed %d expired
// output files" when any went) and expired or finished sudo secrets
// ("sweep: removed %d expired sudo secrets (%v)" when any went or the sweep
// failed). The output sweep's error is returned.
Error sweepCmd(const core::config& c, Time now);

}  // namespace kiv::admin
