// Whether this host offers full root (an SSH grant with root, a sudo window
// with root). A host whose split bundle holds hidden credentials does not:
// those are meant only for an approved sudo command, and full root would
// read them.
#pragma once

#include "base/error.h"
#include "kiv/core/config.h"

namespace kiv::core {

// "no full root on this host: it holds hidden secrets (one command with
// sudo is possible)". Compare with Is().
const Error& ErrNoFullRoot();

// "full root is not offered on macOS yet: ask for one command
// (kiv-request ssh -command)". Compare with Is().
const Error& ErrNoFullRootOnMacOS();

// For a reader of the bundle (root): no split.json, full root is allowed.
// Otherwise ErrNoFullRoot() when it is not trusted (CheckOwnedBy for
// c.ownerUID), cannot be read (at most 1 MiB), does not parse for this
// host, or lists any hidden credential.
Error fullRootAllowed(const config& c);

// For processes that may not be able to read the bundle (the gate):
//   on macOS ErrNoFullRootOnMacOS();
//   split.json missing: allowed;
//   it cannot be opened for lack of permission: allowed unless expire's
//     marker no-full-root exists, which says ErrNoFullRoot();
//   any other open error: ErrNoFullRoot();
//   opened: fullRootAllowed.
Error fullRootGate(const config& c);

}  // namespace kiv::core
