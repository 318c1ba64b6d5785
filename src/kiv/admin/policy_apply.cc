/*
 * Routes policy-apply to the installation library by argument count alone: three arguments install
 * a part, a lone "-incoming" applies the inbox, two apply a bare policy, and anything else returns
 * the usage text as the error.
 */
#include "kiv/admin/policy_apply.h"

#include "kiv/install/inbox.h"

namespace kiv::admin {

Error policyApplyCmd(std::ostream& out, core::config& c, const std::vector<std::string>& args,
                     const install::Reach& reach) {
  // Three arguments always take the part form, so "-incoming" followed by two more is read as a
  // part path.
  if (args.size() == 3) return install::applyPart(out, c, args[0], args[1], args[2], reach);
  if (args.size() == 1 && args[0] == "-incoming") return install::applyIncomingAll(out, c, reach);
  if (args.size() == 2) return install::applyBarePolicy(out, c, args[0], args[1]);
  return Error::New(std::string(kPolicyApplyUsage));
}

Error applyIncomingCmd(std::ostream& out, core::config& c) { return install::applyIncomingAll(out, c); }

}  // namespace kiv::admin
