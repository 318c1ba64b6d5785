/*
 * Loads the daemon's policy, falling back to the default policy when the file does not exist, and
 * implements the policy-principals command, which prints one name per line.
 */
#include "kiv/policy_cmd.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"

namespace kiv {

Result<policy::Policy> loadPolicy(const config& c) {
  const std::string path = c.policy();
  struct stat st;
  // Only a missing file selects the default; any other lstat failure goes on to the ownership
  // check. Because lstat does not follow links, a dangling link is not treated as missing.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return policy::Default();
  if (Error err = CheckOwnedBy(path, c.ownerUID)) return Error::Wrap("policy file", err);
  return policy::Load(path);
}

int policyPrincipalsCmd(const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
  bool sudo = false;
  std::string path;
  if (args.size() == 1) {
    path = args[0];
  } else if (args.size() == 2 && args[0] == "-sudo") {
    sudo = true;
    path = args[1];
  } else {
    err << "usage: kiv policy-principals [-sudo] <policy file>\n";
    // 64 is the conventional usage exit status (EX_USAGE).
    return 64;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    err << "kiv policy-principals: " << Error::Sys("stat", path, errno).message() << "\n";
    return 1;
  }
  Result<policy::Policy> p = policy::Load(path);
  if (!p.ok()) {
    err << "kiv policy-principals: " << p.error().message() << "\n";
    return 1;
  }
  std::string text;
  if (sudo) {
    // With -sudo, prints the user of each sudo rule in order, with duplicates kept.
    for (const policy::SudoRule& r : p->Sudo) text += r.User + "\n";
  } else {
    for (const std::string& name : p->AgentPrincipals()) text += name + "\n";
  }
  out << text;
  out.flush();
  return 0;
}

}  // namespace kiv
