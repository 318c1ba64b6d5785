// kiv policy-principals, which lists what a policy file names. The
// installed policy is read with core::loadPolicy.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace kiv::admin {

// kiv policy-principals [-sudo] <policy file>: args are the arguments after
// the subcommand. Prints the policy's agent principals (sorted), or with
// -sudo the user of every sudo rule in document order, one per line, and
// returns 0. The path must exist (followed through links) and is read with
// policy::Load, without an ownership check; a failure prints
// "kiv policy-principals: <error>" on err and returns 1. Any other argument
// list prints "usage: kiv policy-principals [-sudo] <policy file>" on err
// and returns 64.
int policyPrincipalsCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kiv::admin
