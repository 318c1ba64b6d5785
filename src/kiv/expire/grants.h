// The grant pass of kiv expire: where a grant the gate recorded becomes
// usable, and where announced grants are examined again and withdrawn.
//
// Only announced grants are in announced.json (expire state directory,
// mode 0644), and that file is what `kiv authorized-keys` reads: a grant
// that was not announced cannot be used. Grants stopped before their
// expiry (ended by the owner, or no longer allowed by the policy) are kept
// in stopped.json until their end has been announced and their expiry has
// passed; while there, the gate's copy of the grant is never announced
// again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "grant/grant.h"
#include "grant/pins.h"
#include "kiv/core/config.h"
#include "kiv/core/push_relay.h"
#include "kiv/core/seams.h"

namespace kiv::expire {

// The identity of a grant across files and messages: the URL-safe base64
// without padding of its statement's challenge; empty without a statement.
std::string grantKey(const grant::Grant& g);

// What an announcement says about g.
core::AnnouncedGrant announcedOf(const grant::Grant& g);

// The announced grants and the stopped records. A missing file (not
// followed) is an empty list; otherwise the file must pass the root-owned
// check for c.ownerUID (that error as it is) and load.
Result<std::vector<grant::Grant>> loadAnnounced(const core::config& c);
Result<std::vector<grant::Stopped>> loadStopped(const core::config& c);

// pinned_keys as one pass sees it: loaded (core::loadPins) at its first
// use and kept for the rest of the pass, however many grants it decides.
class PassPins {
 public:
  explicit PassPins(const core::config& c) : c_(c) {}
  const Result<std::vector<grant::Pin>>& get();

 private:
  const core::config& c_;
  std::optional<Result<std::vector<grant::Pin>>> pins_;
};

// Whether the policy, the full-root rule and, for root or command grants,
// the agent's own signed request still allow g at now. First failure:
//   "an SSH grant from a host to itself (local sudo is the way, plan B.23)"
//   rootWindowsAllowed's error (ErrNoCgroupTree), for a root or command
//     grant on a host whose windows could not be ended
//   fullRootAllowed's error (ErrNoFullRoot), for a root grant
//   "policy unreadable: <cause>" (Is ErrPolicyUnreadable), when the policy
//     does not load or the file cannot be looked at
//   the extension statement's parse error
//   the policy's refusal (AllowGrant)
//   "policy unreadable: pins: <cause>" (Is ErrPolicyUnreadable), when
//     pinned_keys does not load
//   "the grant's machine and key are no longer pinned"
//   agentAskedRoot's errors
// The pins are the pass's.
Error policyAllowsAt(const core::config& c, Time now, const grant::Grant& g, PassPins& pins);

// Whether the agent on the grant's machine signed a request for exactly
// this root or command access, at least minimum long, just before the
// approval, under the pass's pins. Errors:
//   "root: pins: <error>"
//   "root: no pin for the grant's machine and key"
//   "root: <CheckSigned's error>"
//   "root: the agent's signed request did not ask for this"
//   "root: the agent's signed request is not from just before the approval"
Error agentAskedRoot(const core::config& c, Duration minimum, const grant::Grant& g, PassPins& pins);

// Whether announcements can be sent at all: ErrNoPushURL() without a relay,
// else checkRootOnly of the announce key with the label "announce key (run
// kiv announce-key as root)".
Error checkAlertToken(const core::config& c);

// The file must be root's (CheckOwnedBy with c.ownerUID) and readable by
// its owner only. Errors:
//   "<label>: <CheckOwnedBy's or lstat's error>"
//   "<label> <path> must be readable by its owner only (mode -rw-r-----)"
Error checkRootOnly(const core::config& c, const std::string& path, const std::string& label);

// The permission bits as a file-mode text: "-rw-r-----".
std::string ModeString(unsigned perm);

// The outcome of a grant pass: the live announced grants (also when there
// is an error) and the problems met, joined with "; ".
struct GrantPass {
  std::vector<grant::Grant> live;
  Error err;
};

// One grant pass at now. Re-examines every announced grant (ended early by
// the owner, expired, no longer verifying, no longer allowed, extended),
// announces the ends of stopped grants until each succeeds, announces the
// offered grants that pass the strict checks, and writes announced.json and
// stopped.json when they change. Every announcement of the pass shares one
// 10-second deadline. Without approvers nothing is live: "no grant is live:
// <error>".
GrantPass announceGrants(const core::config& c, const core::Seams& seams,
                         const std::vector<grant::Grant>& offered, Time now);

}  // namespace kiv::expire
