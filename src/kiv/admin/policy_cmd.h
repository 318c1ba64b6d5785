// The installed policy as the program reads it, and
// kiv policy-principals, which lists what a policy file names.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "kiv/config.h"
#include "policy/policy.h"

namespace kiv {

// The installed policy, c.policy(). When a file is there (looked at without
// following a final symbolic link) it must pass the root-owned-file check
// for c.ownerUID ("policy file: %w") and is then read with policy::Load; no
// file at all gives the built-in default policy. A symbolic link, a file of
// another owner or one writable by group or others is refused, never
// replaced by the default.
Result<policy::Policy> loadPolicy(const config& c);

// kiv policy-principals [-sudo] <policy file>: args are the arguments after
// the subcommand. Prints the policy's agent principals (sorted), or with
// -sudo the user of every sudo rule in document order, one per line, and
// returns 0. The path must exist (followed through links) and is read with
// policy::Load, without an ownership check; a failure prints
// "kiv policy-principals: <error>" on err and returns 1. Any other argument
// list prints "usage: kiv policy-principals [-sudo] <policy file>" on err
// and returns 64.
int policyPrincipalsCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kiv
