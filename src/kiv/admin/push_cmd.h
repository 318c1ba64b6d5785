// The push keys' commands: kiv gate-key and kiv announce-key make the
// host's signing key when it is missing and print its public half.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>

#include "base/error.h"
#include "kiv/core/config.h"

namespace kiv::admin {

// Writes the public half of key as an authorized-keys line with the
// comment, then its SHA256 fingerprint, each on its own line.
Error printKey(std::ostream& out, std::span<const std::uint8_t> key, std::string_view comment);

// kiv gate-key: the gate's push_key, made when missing, printed with the
// comment "kiv-gate@<host>".
Error gateKey(std::ostream& out, const core::config& c);

// kiv announce-key: expire's announce_key, made when missing, printed with
// the comment "kiv-announce@<host>". Refused with "run kiv announce-key as
// root" when euid is not 0 and the configured owner uid is 0.
Error announceKeyCmd(std::ostream& out, const core::config& c, uid_t euid);
Error announceKeyCmd(std::ostream& out, const core::config& c);

}  // namespace kiv::admin
