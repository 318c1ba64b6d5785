// A host of the test's own inside this machine, for tests that run kiv's
// programs with the system programs they work beside (sshd, ssh, useradd,
// kill, pkill) at their fixed paths: a private mount namespace and PID
// namespace (optionally a control-group namespace with a tree of its own).
//
//   - Directories such as /etc, /var, /home, /root and /usr/local get a
//     writable layer of the test's (an overlay), so accounts made with
//     useradd, kiv's fixed directories and sshd's configuration are the
//     test's and the machine's own files never change.
//   - What the machine has of kiv stays outside: the account files start
//     with the machine's system accounts less kiv's, and kiv's own
//     directories start absent, so a test makes kiv's accounts and files
//     with the ids and contents it chooses also on a machine that is a kiv
//     host (or ran kiv's tests), as a fresh host would.
//   - /run is an empty memory file system.
//   - Files of the test can be bound over paths inside (stand-ins for
//     programs the machine cannot run for real, the built kiv).
//   - In its PID namespace, pgrep, pkill and kill -1 as an account see and
//     reach only the host's processes.
//   - With control groups, /sys/fs/cgroup inside is a cgroup2 tree whose
//     root is a group the test made; the test can build systemd's layout
//     (user.slice/user-<uid>.slice/session-<id>.scope) in it.
//
// Needs root. Everything in it ends when the object goes, also when a test
// fails: the namespace's first process is killed (the kernel ends all the
// others), the mounts go with it, and the control groups are removed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "support/child.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kiv::testing {

struct NamespaceHostOptions {
  std::vector<std::string> overlays = {"/etc", "/var", "/home", "/root", "/usr/local"};
  std::vector<std::string> tmpfs = {"/run"};
  // From a path of the test onto a path inside; a missing target (in an
  // overlay or a memory file system) is made first, as a file or a
  // directory like its source.
  std::vector<Bind> binds;
  bool cgroups = false;
  // /etc's account files (passwd, group, shadow, gshadow, subuid, subgid)
  // hold only the machine's system accounts (ids below 1000, and nobody)
  // without kiv's (kiv, kiv-*, agent-*): groupadd and useradd make those
  // with the ids the test gives. Needs /etc among the overlays.
  bool ownAccounts = true;
  // Paths of the machine that the host does not see: in an overlay they are
  // covered (a whiteout in the test's layer), so they start absent and what
  // is made there is the test's alone. A last component ending in "*"
  // names every entry with that start. A path that leads through a
  // symbolic link on the machine (/var/run on most systems, a memory file
  // system inside anyway) is left as it is.
  std::vector<std::string> hidden = {"/usr/local/etc/kiv", "/var/db/kiv*", "/var/run/kiv",
                                     "/etc/sudoers.d/zz-kiv-root", "/usr/local/etc/sudoers.d/zz-kiv-root"};
};

// The account files of etc (the machine's /etc) as a host of the test's own
// starts with them (NamespaceHostOptions::ownAccounts), each written into
// the directory upper (the host's /etc layer) with the owner and mode it
// has in etc: the accounts and groups with ids below 1000, and nobody and
// nogroup (65534), less kiv's (kiv, kiv-*, agent-*); the member lists keep
// only the accounts that stay. A file etc lacks is left out. false, with
// why, on a failure.
bool WriteOwnAccounts(const std::string& etc, const std::string& upper, std::string* why);


// A process of the namespace as the test sees it.
struct NamespaceProcess {
  pid_t pid = 0;    // in the machine's view
  pid_t nspid = 0;  // in the namespace
  pid_t ppid = 0;   // the parent, in the machine's view
  uid_t uid = 0;    // real uid
  std::string cmdline;  // the argument vector, zero bytes between the arguments
};

class NamespaceHost {
 public:
  explicit NamespaceHost(NamespaceHostOptions options = {});
  ~NamespaceHost();
  NamespaceHost(const NamespaceHost&) = delete;
  NamespaceHost& operator=(const NamespaceHost&) = delete;

  // Whether it was made; why not, when not.
  bool ok() const { return init_ > 0; }
  const std::string& why() const { return why_; }

  // The namespace's first process, in the machine's view.
  pid_t init() const { return init_; }

  // A path inside as the test reaches it from outside.
  std::string Path(std::string_view inside) const;

  // The root of the namespace's control-group tree in the machine's view
  // (with cgroups).
  const std::string& CgroupRoot() const { return cgroup_; }

  // Runs a program inside (by absolute path, with an empty environment, in
  // "/") and waits for it.
  Outcome Run(const std::vector<std::string>& argv, Duration timeout = std::chrono::seconds(60)) const;

  // Starts a program inside without waiting; its output is the child's.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv) const;

  // The namespace's processes but its first one.
  std::vector<NamespaceProcess> Processes() const;

 private:
  std::vector<std::string> Enter(const std::vector<std::string>& argv) const;

  NamespaceHostOptions options_;
  TempDir dir_;
  pid_t holder_ = -1;  // the process that made the namespaces and waits for init
  pid_t init_ = -1;
  std::string cgroup_;
  std::string why_;
};

}  // namespace kiv::testing
