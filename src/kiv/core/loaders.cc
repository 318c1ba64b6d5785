/*
 * Loads the approvers, pins and policy files, each passing CheckOwnedBy for c.ownerUID before its
 * parser runs and each read again from disk at every call.
 */
#include "kiv/core/loaders.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/text.h"
#include "base/files.h"

namespace kiv::core {

Result<approval::Approvers> loadApprovers(const config& c) {
  const std::string path = c.approvers();
  if (Error err = CheckOwnedBy(path, c.ownerUID)) return Error::Wrap("approvers.json", err);
  Result<approval::Approvers> a = approval::Load(path);
  if (!a.ok()) return a;
  // A well-formed file copied from another host is refused, not used.
  if (a->host != c.host)
    return Errorf("approvers.json is for host {}, this host is {}", Quote(a->host), Quote(c.host));
  return a;
}

Result<std::vector<grant::Pin>> loadPins(const config& c) {
  const std::string path = c.pins();
  if (Error err = CheckOwnedBy(path, c.ownerUID)) return Error::Wrap("pinned_keys", err);
  return grant::LoadPins(path);
}

Result<policy::Policy> loadPolicy(const config& c) {
  const std::string path = c.policy();
  struct stat st;
  // Only ENOENT gives the default; a symbolic link is seen by lstat, so it goes on to the check
  // and is refused rather than replaced.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return policy::Default();
  if (Error err = CheckOwnedBy(path, c.ownerUID)) return Error::Wrap("policy file", err);
  return policy::Load(path);
}

}  // namespace kiv::core
