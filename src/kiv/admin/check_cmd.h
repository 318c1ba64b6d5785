// kiv check and kiv status: how this host stands, for the operator.
#pragma once

#include <ostream>

#include "base/error.h"
#include "base/time.h"
#include "kiv/core/config.h"
#include "kiv/core/seams.h"

namespace kiv::admin {

// kiv check: core::runChecks and the stale incoming files, one line each:
//   "note  <name>[ <info>]", "ok    <name>[ <info>]", "FAIL  <name>: <detail>"
// and "%d check(s) failed" when any failed.
Error checkCmd(std::ostream& out, const core::config& c, Time now, const core::Seams& seams = core::Seams::Defaults());

// kiv status: the release and host, enrollment, the enrollment code, the
// installed policy, the last refused part and whether the approval and
// request ports listen. Never fails.
void statusCmd(std::ostream& out, const core::config& c);

}  // namespace kiv::admin
