// kiv prepare: lays out the runtime directory (a memory file system that
// starts empty at every boot) with the owners, groups and modes the
// services check before they trust it, and rewrites the approvers file.
// It runs as root before the services start, every time they start.
//
// Every directory is made and opened without following a symbolic link,
// and its owner, group and mode are set through the open descriptor, never
// by path: a link or a file planted under a directory's name makes the
// command fail instead of changing whatever the link points at.
//
// The tree, under the runtime directory:
//
//   requests      kiv        agents group      1730
//   sudo-secrets  kiv        kiv's group       0700
//   out           kiv        kiv's group       0751
//   out/<user>    kiv        the user's group  2750   (each output user)
//   ssh-in        gate user  request-port grp  1770   these five only with
//   ssh-state     gate user  request-port grp  2750   the request-port
//   gate          gate user  kiv's group       0750   group and the gate
//   sudo-in       gate user  agents group      1730   user
//   sudo-state    gate user  agents group      2750
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "base/error.h"
#include "base/fd.h"
#include "kiv/core/config.h"

namespace kiv::admin {

// A user who gets an output directory, out/<name>, group gid.
struct OutputUser {
  std::string name;
  gid_t gid = 0;
};

// Makes name inside the open directory parent (mode 0700; an entry that is
// already there is no error), opens it relative to parent (read-only, a
// directory, no link followed, close-on-exec), then sets owner and group,
// then mode, through that descriptor; returns it. Errors name the step:
// "mkdir <name>: ...", "open <name>: ..." (a symbolic link or a file gives
// "not a directory" on Linux), "chown <name>: ...", "chmod <name>: ...".
Result<Fd> dirAt(int parent, const std::string& name, uid_t uid, gid_t gid, mode_t mode);

// requests, sudo-secrets, out and out/<user> for each output user whose
// name passes ValidOutputUser (others are logged "prepare: unusable user
// name "<name>"; skipped"; each directory made is logged "prepare:
// out/<name> ready for group <gid>"). Errors: "open <run>: ...",
// "requests: ...", "sudo-secrets: ...", "out: ...", "out/<name>: ...".
Error prepareDirs(const std::string& run, uid_t kivUID, gid_t kivGID, gid_t agentsGID,
                  const std::vector<OutputUser>& users);

// gate. Errors: "open <run>: ...", "gate: ...".
Error prepareGateDir(const std::string& run, uid_t gateUID, gid_t kivGID);

// sudo-in and sudo-state. Errors: "open <run>: ...", "<dir>: ...".
Error prepareSudoDirs(const std::string& run, uid_t gateUID, gid_t agentsGID);

// ssh-in and ssh-state. Errors: "open <run>: ...", "<dir>: ...".
Error prepareSSHDirs(const std::string& run, uid_t gateUID, gid_t reqportGID);

// The members of the agents group (files answers Members) that may have an
// output directory, in order. Each member is looked up in the user
// database; one that cannot be is logged "prepare: <name>: <error>;
// skipped"; root, uid 0 or a primary group that is 0, kiv's group or the
// agents group is logged "prepare: <name> gets no output directory: group
// <gid> is not an agent's own"; a primary group that another user shares
// (accounts::Private over files) is logged "prepare: <name> gets no output
// directory: <why>". Error: Members' own.
Result<std::vector<OutputUser>> outputUsers(const accounts::Lookup& files, const std::string& agentsGroup,
                                            gid_t kivGID, gid_t agentsGID);

// kiv prepare, with the passwd and group files read by files. Errors: "kiv
// prepare must run as root (ExecStartPre=+)", "kiv user: ...", "agents
// group: ...", and those above. A failure to write the approvers file, a
// missing request-port group or gate user are only logged; the command
// succeeds with SSH and sudo grants left off.
Error prepareCmd(const core::config& c, const accounts::Lookup& files);
// ... with /etc/passwd and /etc/group.
Error prepareCmd(const core::config& c);

}  // namespace kiv::admin
