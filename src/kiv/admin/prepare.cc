/*
 * Builds the runtime directory tree under run. The run directory is opened without following its
 * last component, and each subdirectory is created, given its owner and then its mode, all
 * relative to that descriptor. prepareCmd, as root, resolves the kiv account and agents group and
 * picks the agents that get an output directory. It then makes the request, secret and output
 * directories and writes the approvers, whose failure is only logged. The SSH, gate and sudo
 * directories are made only when both the request port group and the gate user exist; without
 * either, it logs and still succeeds.
 */
#include "kiv/admin/prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "kiv/admin/approvers.h"

namespace kiv::admin {

namespace {

// How every directory of the tree is opened.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The runtime directory itself (its last component not followed).
Result<Fd> OpenRun(const std::string& run) {
  // With O_NOFOLLOW, a run path whose last component is a symbolic link fails to open instead of
  // being followed.
  Fd fd(::open(run.c_str(), kDirFlags));
  if (!fd.valid()) return Error::Sys("open", run, errno);
  return fd;
}

// The mode may carry the sticky (01000) or set-group-id (02000) bit besides the permission bits.
struct Dir {
  const char* name;
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// Each directory in order, inside run; the first failure is "<name>: ...".
Error MakeAll(const std::string& run, std::initializer_list<Dir> dirs) {
  Result<Fd> root = OpenRun(run);
  if (!root.ok()) return root.error();
  for (const Dir& d : dirs) {
    Result<Fd> fd = dirAt(root->get(), d.name, d.uid, d.gid, d.mode);
    if (!fd.ok()) return Error::Wrap(d.name, fd.error());
  }
  return {};
}

}  // namespace

Result<Fd> dirAt(int parent, const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
  // Created 0700 so the directory is never wider than intended before chown and chmod. EEXIST is
  // accepted, so a rerun reuses the directory and resets its owner and mode, while the O_NOFOLLOW
  // open refuses a symbolic link left in its place.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys("mkdir", name, errno);
  Fd fd(::openat(parent, name.c_str(), kDirFlags));
  if (!fd.valid()) return Error::Sys("open", name, errno);
  // Owner first: a change of owner may clear the set-group-id bit.
  if (::fchown(fd.get(), uid, gid) != 0) return Error::Sys("chown", name, errno);
  if (::fchmod(fd.get(), mode) != 0) return Error::Sys("chmod", name, errno);
  return fd;
}

Error prepareDirs(const std::string& run, uid_t kivUID, gid_t kivGID, gid_t agentsGID,
                  const std::vector<OutputUser>& users) {
  Result<Fd> root = OpenRun(run);
  if (!root.ok()) return root.error();
  // Mode 01730 lets the agents group create entries but not list the directory, and the sticky bit
  // keeps one agent from removing another's entries.
  for (const Dir& d : {Dir{"requests", kivUID, agentsGID, 01730}, Dir{"sudo-secrets", kivUID, kivGID, 0700}}) {
    Result<Fd> fd = dirAt(root->get(), d.name, d.uid, d.gid, d.mode);
    if (!fd.ok()) return Error::Wrap(d.name, fd.error());
  }
  // Mode 0751 lets others search out without listing it, so each agent reaches only its own
  // subdirectory by name.
  Result<Fd> out = dirAt(root->get(), "out", kivUID, kivGID, 0751);
  if (!out.ok()) return Error::Wrap("out", out.error());
  for (const OutputUser& u : users) {
    // A name that fails the check is logged and skipped instead of failing the whole preparation.
    if (!ValidOutputUser(u.name)) {
      Logf("prepare: unusable user name {}; skipped", Quote(u.name));
      continue;
    }
    // Mode 02750 with the agent's own gid: its group may read, and files made inside inherit that
    // group through the set-group-id bit.
    Result<Fd> fd = dirAt(out->get(), u.name, kivUID, u.gid, 02750);
    if (!fd.ok()) return Error::Wrap("out/" + u.name, fd.error());
    Logf("prepare: out/{} ready for group {}", u.name, u.gid);
  }
  return {};
}

Error prepareGateDir(const std::string& run, uid_t gateUID, gid_t kivGID) {
  return MakeAll(run, {{"gate", gateUID, kivGID, 0750}});
}

Error prepareSudoDirs(const std::string& run, uid_t gateUID, gid_t agentsGID) {
  return MakeAll(run, {{"sudo-in", gateUID, agentsGID, 01730}, {"sudo-state", gateUID, agentsGID, 02750}});
}

Error prepareSSHDirs(const std::string& run, uid_t gateUID, gid_t reqportGID) {
  return MakeAll(run, {{"ssh-in", gateUID, reqportGID, 01770}, {"ssh-state", gateUID, reqportGID, 02750}});
}

Result<std::vector<OutputUser>> outputUsers(const accounts::Lookup& files, const std::string& agentsGroup,
                                            gid_t kivGID, gid_t agentsGID) {
  Result<std::vector<std::string>> members = files.Members(agentsGroup);
  if (!members.ok()) return members.error();
  std::vector<OutputUser> out;
  for (const std::string& name : *members) {
    Result<accounts::User> u = accounts::ByName(name);
    if (!u.ok()) {
      Logf("prepare: {}: {}; skipped", name, u.error());
      continue;
    }
    // A primary group that is root's, kiv's or the agents' is shared, so group-readable output
    // there would reach others; such users are skipped.
    if (name == "root" || u->uid == 0 || u->gid == 0 || u->gid == kivGID || u->gid == agentsGID) {
      Logf("prepare: {} gets no output directory: group {} is not an agent's own", name, u->gid);
      continue;
    }
    if (Error err = accounts::Private(files, name, u->gid)) {
      Logf("prepare: {} gets no output directory: {}", name, err);
      continue;
    }
    out.push_back({name, static_cast<gid_t>(u->gid)});
  }
  return out;
}

Error prepareCmd(const core::config& c, const accounts::Lookup& files) {
  // Changing owners and modes needs root, so a non-root run is refused before anything is touched.
  if (::geteuid() != 0) return Error::New("kiv prepare must run as root (ExecStartPre=+)");
  Result<accounts::User> kiv = accounts::ByName(c.kivUser);
  if (!kiv.ok()) return Error::Wrap("kiv user", kiv.error());
  Result<std::uint32_t> agents = accounts::GroupID(c.agentsGroup);
  if (!agents.ok()) return Error::Wrap("agents group", agents.error());

  Result<std::vector<OutputUser>> users = outputUsers(files, c.agentsGroup, kiv->gid, *agents);
  if (!users.ok()) return users.error();
  if (Error err = prepareDirs(c.run, kiv->uid, kiv->gid, *agents, *users)) return err;

  // An approvers failure does not stop preparation; it is logged and approvals are refused until
  // it is fixed.
  if (Error err = writeApprovers(c)) Logf("prepare: approvers: {} (every approval is refused until it is fixed)", err);

  // SSH and sudo grants need the request port's group and the gate's
  // account; without them the gate's directories are not made.
  Result<std::uint32_t> reqport = accounts::GroupID(c.reqportGroup);
  if (!reqport.ok()) {
    Logf("prepare: group {} not found; SSH grants stay disabled", c.reqportGroup);
    // Returns success: a missing group only leaves SSH grants disabled.
    return {};
  }
  Result<std::uint32_t> gate = accounts::UserID(c.gateUser);
  if (!gate.ok()) {
    Logf("prepare: user {} not found; SSH grants stay disabled", c.gateUser);
    return {};
  }
  // The SSH, gate and sudo directories are made in that order, and the first error is returned;
  // the sudo directories also belong to the gate account.
  if (Error err = prepareSSHDirs(c.run, *gate, *reqport)) return err;
  if (Error err = prepareGateDir(c.run, *gate, kiv->gid)) return err;
  return prepareSudoDirs(c.run, *gate, *agents);
}

Error prepareCmd(const core::config& c) {
  // Reads accounts from the host's own passwd and group files.
  const accounts::System files("/etc/passwd", "/etc/group");
  return prepareCmd(c, files);
}

}  // namespace kiv::admin
