// kiv reqport: the request port between hosts, which spools signed SSH
// requests for the gate. It holds no key and decides nothing: the gate
// verifies everything it spools.
#pragma once

#include "base/error.h"
#include "kiv/core/config.h"

namespace kiv::reqportd {

// The daemon: serves the request port on c.reqListen (plain HTTP), spooling
// into c.sshSpool() what the machines pinned in c.pins() (core::loadPins,
// read again at most once a second) post from their pinned addresses, and
// answering state queries from c.sshStateDir(). It
// refuses to run as root or as the kiv account. SIGTERM or SIGINT stop it
// cleanly (no error); otherwise it returns only with the error that ended
// its server.
Error Run(core::config& c);

}  // namespace kiv::reqportd
