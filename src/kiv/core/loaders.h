// The trusted files of the configuration directory as every part of the
// program reads them: each one is checked (owner, type, mode) before it is
// read, and read afresh at every call, so a replaced file takes effect at
// once.
#pragma once

#include <optional>
#include <vector>

#include "approval/approval.h"
#include "base/error.h"
#include "grant/pins.h"
#include "kiv/core/config.h"
#include "policy/policy.h"
#include "split/bundle.h"

namespace kiv::core {

// The approvers file as every daemon reads it: c.approvers() must pass the
// root-owned-file check for c.ownerUID ("approvers.json: %w"), then
// approval::Load (its error returned as is), and be pinned for this host:
//   "approvers.json is for host %q, this host is %q"
Result<approval::Approvers> loadApprovers(const config& c);

// The pins of c.pins() after the root-owned-file check for c.ownerUID
// ("pinned_keys: %w" around the check's error), then grant::LoadPins.
Result<std::vector<grant::Pin>> loadPins(const config& c);

// The installed policy, c.policy(). When a file is there (looked at without
// following a final symbolic link) it must pass the root-owned-file check
// for c.ownerUID ("policy file: %w") and is then read with policy::Load; no
// file at all gives the built-in default policy. A symbolic link, a file of
// another owner or one writable by group or others is refused, never
// replaced by the default.
Result<policy::Policy> loadPolicy(const config& c);

// The host's bundle, loaded afresh at every use. No split.json (not
// followed): nullopt, no error. Otherwise, in order:
//   split.json, split.json.sig and admin_signers must pass CheckOwnedBy for
//     ownerUID: "<base name>: <error>"
//   split.json must not be readable by others:
//     "<path> is readable by every account (mode <octal>): it must be root:kiv 0640"
//   the admin signature (namespace "kiv-split"): "split bundle signature: <error>"
//   ParseBundle for the host (its error as it is)
//   the rollback guard state/split_lastmodified, label "split bundle"
Result<std::optional<split::Bundle>> loadSplit(const config& c);

}  // namespace kiv::core
