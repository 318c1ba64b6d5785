// kiv policy-apply and kiv apply-incoming: root installs a host part with
// its signed policy list by hand, or what kiv serve handed over from the
// approval app (the inbox), or, on a host set up before host parts, a bare
// signed policy. The work itself is the installation library's.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kiv/core/config.h"
#include "kiv/install/apply.h"

namespace kiv::admin {

inline constexpr std::string_view kPolicyApplyUsage =
    "usage: kiv policy-apply <part> <list> <list.sig> | -incoming (or, before packages, <policy> <policy.sig>)";

// kiv policy-apply, args being the arguments after the subcommand (no
// flags, all positional):
//   <part> <list> <list.sig>    install.applyPart
//   -incoming                   install.applyIncomingAll
//   <policy> <policy.sig>       install.applyBarePolicy
// Any other list: the usage text as the error.
Error policyApplyCmd(std::ostream& out, core::config& c, const std::vector<std::string>& args,
                     const install::Reach& reach = install::Reach::Defaults());

// kiv apply-incoming: install.applyIncomingAll.
Error applyIncomingCmd(std::ostream& out, core::config& c);

}  // namespace kiv::admin
