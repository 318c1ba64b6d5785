// kiv-owner health [<host>...]: each host's health report (GET
// /app/v1/health), asked for in full with a request signed by the approval
// key, one line per failing check.
#pragma once

#include <string>
#include <vector>

#include "appwire/appwire.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"
#include "kiv-owner/env.h"

namespace kiv::owner {

// The Kiv-Health header value for host at now: the seconds since 1970 and
// the standard base64 of the approval key's signature under "kiv-health
// v1" over "<host>\n<seconds>".
Result<std::string> HealthHeader(const SecretBytes& approveKey, std::string_view host, Time now);

// The lines of one host's report: "<host>: ok (<n> checks; policy of
// <version>)" when every check passed, else one "<host>: FAIL <name>:
// <detail>" per failed check (notes never fail); a refused part adds
// "<host>: last part refused: <message>". A report that is not the full one
// for this host is an error:
//   "<host> did not take the signed request: it answered the reduced report"
//   "the report names host %q, not <host>"
Result<std::vector<std::string>> HealthLines(std::string_view host, const appwire::healthReport& r);

int HealthCmd(Env& env, const std::string& dir, const std::vector<std::string>& args);

}  // namespace kiv::owner
