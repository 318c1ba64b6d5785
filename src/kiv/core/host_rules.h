// Rules of this host that every grant and sudo window passes before it is
// announced, and their distinguished errors (kiv expire's grant and sudo
// passes, the gate's full-root check).
#pragma once

#include <string>

#include "base/error.h"
#include "kiv/core/config.h"

namespace kiv::core {

// "policy unreadable": the installed policy could not be read, so nothing
// new may be announced, while what was announced stays. Callers wrap it
// with the cause ("policy unreadable: <cause>") and compare with Is().
const Error& ErrPolicyUnreadable();

// "no full root on this host: it holds hidden secrets (one command with
// sudo is possible)". Compare with Is().
const Error& ErrNoFullRoot();

// Whether this host allows full root. No split.json (not followed): yes.
// Otherwise ErrNoFullRoot() when the bundle is not a trusted root-owned
// file (CheckOwnedBy for c.ownerUID), cannot be read (at most 1 MiB),
// does not parse for this host, or marks any credential hidden: a host
// holding secrets that only sudo commands may have gives no full root.
Error fullRootAllowed(const config& c);

// "full root is not offered on macOS yet: ask for one command
// (kiv-request ssh -command)". Compare with Is().
const Error& ErrNoFullRootOnMacOS();

// The full-root rule for processes that may not be able to read the
// bundle (the gate's intakes): ErrNoFullRootOnMacOS() on macOS hosts. No
// split.json: allowed. A bundle this process may not open: allowed unless
// kiv expire left its marker (no-full-root in its state directory; a
// marker that cannot be looked at counts as there). Any other failure to
// open it: ErrNoFullRoot(). Otherwise fullRootAllowed.
Error fullRootGate(const config& c);

// "no control-group v2 tree on this host: root and command windows are
// refused, since what runs in them could not be ended". Compare with Is().
const Error& ErrNoCgroupTree();

// The control-group v2 tree the kill paths write to (user slices, session
// scopes, sudo window slices), from the mount table (platform/cgroups.h).
// Linux: its mount point, or ErrNoCgroupTree() when none is mounted.
// FreeBSD and macOS: "" (no such tree; their processes are ended without
// it). kiv check reports the error as a failed check.
Result<std::string> cgroupTree();

// The rule for root and command windows (local sudo windows, and SSH
// grants with root or a command): what runs in them runs as root, outside
// the agent's uid, so only the control-group tree ends it when the window
// closes early or the account is ended. Without the tree on a Linux host
// they are refused: ErrNoCgroupTree().
Error rootWindowsAllowed();

}  // namespace kiv::core
