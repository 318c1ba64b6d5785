// How a host stands: the named checks of kiv check, the health report the
// approval app reads from serve, and the listening test of kiv status.
//
// Each check is an appwire::checkResult: a name, passed or not, a note
// (informational, never a failure), why it failed, and a value worth
// showing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "appwire/appwire.h"
#include "base/duration.h"
#include "base/time.h"
#include "kiv/core/config.h"
#include "kiv/core/seams.h"

namespace kiv::core {

// The checks in order: the domain and site file, the push relay, the
// pinned keys, the policy, admin_signers, the split bundle and the release
// key, the approval keys, the agents' and the request port's groups, the
// state directory; then how sudo reaches the log server (and the relay),
// the control-group v2 tree; last a note when not run as the kiv account.
std::vector<appwire::checkResult> runChecks(const config& c, const Seams& seams = Seams::Defaults());

// The incoming files root has not taken for more than 60 seconds
// (policy-incoming.json, then bundle-incoming.json in the state directory):
// failed checks "root takes what the app sends" with "%s has waited since
// %s: check kiv-policy.path (systemctl status kiv-policy.path)".
std::vector<appwire::checkResult> staleIncoming(const config& c, Time now);

// A connection to address over network ("unix" or "tcp") within 2
// seconds: passed, or failed with the error's text after its last ": ".
appwire::checkResult dialCheck(std::string_view name, std::string_view network, const std::string& address);

// The full health report at now: the checks, the gate's socket, the
// request port, the installed policy with its hashes and version, the
// bundle's credential count, the last refused part, the stale incoming
// files.
appwire::healthReport buildHealth(const config& c, Time now, const Seams& seams = Seams::Defaults());

// The report for a request that is not signed: full false, and build,
// policy, policyRefused, os and every check's info left out.
appwire::healthReport reducedHealth(appwire::healthReport r);

// The tag and header of a signed health request.
inline constexpr std::string_view kHealthTag = "kiv-health v1";
inline constexpr std::string_view kHealthHeader = "Kiv-Health";

// Whether the value of the Kiv-Health header is "<seconds> <base64
// signature>" within two minutes of now, signed by an approval key of the
// approvers file under kHealthTag over the host's short name, a line feed
// and the seconds as sent.
bool signedHealth(const config& c, std::string_view value, Time now);

// Whether something listens on TCP port (a decimal 16-bit number): the
// kernel's tables /proc/net/tcp and tcp6 where they can be read, else a
// connection to 127.0.0.1 within a second.
bool listening(std::string_view port);
// The same over the given tables (tests).
bool listeningIn(std::string_view port, const std::vector<std::string>& tables);

}  // namespace kiv::core
