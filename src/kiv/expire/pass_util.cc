/*
 * Helpers shared by the expire passes. Joined turns a pass's problem strings into one error.
 * Missing tells whether a path is absent. passPolicy loads the policy and then lstats its file, so
 * that both a load failure and a file that cannot be looked at report as the policy-unreadable
 * error.
 */
#include "kiv/expire/pass_util.h"

#include <sys/stat.h>

#include <cerrno>

#include "kiv/core/host_rules.h"
#include "kiv/core/loaders.h"

namespace kiv::expire {

Error Joined(const std::vector<std::string>& problems) {
  if (problems.empty()) return Error();
  std::string s;
  for (const std::string& p : problems) {
    if (!s.empty()) s += "; ";
    s += p;
  }
  return Error::New(std::move(s));
}

bool Missing(const std::string& path) {
  struct stat st;
  // Only ENOENT counts as missing. Any other lstat failure, such as EACCES, reports the path as
  // present.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<policy::Policy> passPolicy(const core::config& c) {
  Result<policy::Policy> pol = core::loadPolicy(c);
  if (!pol.ok())
    return Error::WithCause(fmt::format("policy unreadable: {}", pol.error()), core::ErrPolicyUnreadable());
  struct stat sb;
  if (::lstat(c.policy().c_str(), &sb) != 0)
    return Error::WithCause(fmt::format("policy unreadable: {}", Error::Sys("lstat", c.policy(), errno)),
                            core::ErrPolicyUnreadable());
  return pol;
}

}  // namespace kiv::expire
