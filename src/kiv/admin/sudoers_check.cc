/*
 * Runs core::sudoersFindings and writes its conflicts, then its privileged-group warnings, one per
 * line. It returns 1 when either list is non-empty and 0 otherwise.
 */
#include "kiv/admin/sudoers_check.h"

namespace kiv::admin {

int sudoersCheck(std::ostream& out, const core::config& c, const std::string& mainPath,
                 const core::GroupLookup& groups) {
  const core::SudoersFindings found = core::sudoersFindings(c, mainPath, groups);
  for (const std::string& f : found.conflicts) out << f << "\n";
  for (const std::string& w : found.privileged) out << w << "\n";
  out.flush();
  return found.conflicts.empty() && found.privileged.empty() ? 0 : 1;
}

}  // namespace kiv::admin
