// Applying policy: a published host part with the policy list and the
// list's signature is proved to be the owner's, for this host and newer
// than what the host has; the host is checked to be able to honour it; and
// every file the part carries is installed:
//
//   file                 owner, group, mode   content
//   policy               root, 0644           the policy text (or a bare policy, older path)
//   policy.sig           root, 0644           the bare policy's signature (older path)
//   policy.part          root, kiv, 0640      the part exactly as received
//   policy.list          root, kiv, 0640      the list exactly as received
//   policy.list.sig      root, kiv, 0640      the list's signature exactly as received
//   policy.applied       root, 0644           the applied version, RFC 3339, one line
//   admin_signers, pinned_keys, site, agent_users, sudo-log-server.pem
//                        root, 0644           the part's files of the same names
//
// "kiv" is the group named like the account kiv serve runs as. The approval
// keys go into the approvers file (setApproveKeys). Every file is replaced
// through the one atomic writer, so a reader sees the old or the new bytes.
// The installed version only moves forward: an equal version is taken only
// for the very same part.
//
// While a host enrolls there is no admin_signers yet: the list is checked
// against the part's own signing keys, once they match the owner
// fingerprint typed into kiv enroll.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "grant/pins.h"
#include "hostpart/hostpart.h"
#include "kiv/core/config.h"
#include "kiv/core/seams.h"
#include "kiv/install/units.h"
#include "sshsig/public_key.h"

namespace kiv::install {

// What installing reaches outside the process: the account tools and the
// authorized-keys scan (core::Seams::runTool, scanKeyFiles) and the service
// manager. Tests replace them.
struct Reach {
  core::Seams seams;
  ServiceManager services;

  // The production values.
  static Reach Defaults();
};

// The groups a sudo user of the policy must not be in: each gives root, or
// the windows' secrets, without going through kiv. Compared by exact name.
const std::vector<std::string_view>& sudoForbiddenGroups();

// The file limits of kiv policy-apply's three files.
inline constexpr std::size_t kMaxPartFile = 128 << 10;
inline constexpr std::size_t kMaxListFile = 64 << 10;
inline constexpr std::size_t kMaxSigFile = 16 << 10;

// The list's signature is the owner's for this host:
//   1. Without admin_signers (not followed) the host is enrolling: the list
//      is checked against enrollSigners' file (its error as it is).
//      Otherwise admin_signers must pass CheckOwnedBy: "admin_signers: %w".
//   2. sig goes to a temporary file "kiv-policy-list-sig-..." (removed at
//      the end) and verifySigned checks it, principal "admin", namespace
//      "kiv-policy": "the policy list's signature: %w".
Error checkListSig(const core::config& c, std::string_view part, std::string_view list, std::string_view sig);

// Every check of a part that does not depend on local accounts: the list's
// signature, the list and the part (ParseList, ForHost; errors as they
// are), then the version against appliedFloor and an enrollment under way:
//   "this part is of %s, from before kiv enroll began on %s (%s): approve in
//    the app to publish a new one"            (version, host, enrollment start)
//   "this part is of %s, older than the one %s has (%s): publish again"
//   "%s has another part of %s already: publish again"   (equal version,
//                                             other bytes than policy.part)
// Times are RFC 3339 as written (fractional seconds only when there are).
Result<hostpart::Part> checkPart(const core::config& c, std::string_view part, std::string_view list,
                                 std::string_view sig);

// The signing time of a policy file: the first line that, trimmed, begins
// "# kiv-policy-signed " decides; its rest, trimmed, as RFC 3339. No such
// line, or a time that does not parse: nullopt.
std::optional<Time> policySignedAt(std::string_view policy);

// The installed version: policy.applied (when it reads and passes
// CheckOwnedBy; a text that does not parse counts as the zero time), or the
// signing time of the installed policy file when that is later.
Time appliedFloor(const core::config& c);

// What the host's accounts and OS must allow, by host OS:
//   FreeBSD: no sudo rule and no root ("no root and no sudo users through
//            kiv on OPNsense: the policy must not give this host any");
//   macOS:   no sudo rule ("no local sudo users through kiv on macOS: the
//            policy must not give this host any"), and an SSH rule above
//            level none needs the site's sudo_log_server_plain ("the rules
//            allow sudo commands, but the site names no
//            sudo_log_server_plain to record them from a Mac");
//   then every agent user exists ("agent user %s does not exist on %s:
//   create it first") and every sudo user passes sudoUserGroups.
Error checkPartAccounts(const core::config& c, const hostpart::Part& part);

// A sudo user in none of sudoForbiddenGroups (its primary group included;
// group ids that do not resolve are skipped). Errors:
//   "sudo user %s: %w"    the user or its groups cannot be looked up
//   "sudo user %s is in group %s, which gives it root or its windows'
//    secrets without kiv: remove it first (gpasswd -d %s %s)"
Error sudoUserGroups(const std::string& user);

// No pinned machine's key stands in an authorized-keys file of files (the
// ones kiv expire watches): the standard base64 of the key's wire encoding
// anywhere in a file's text is noted as "%s's key is in %s" (machine, path),
// and any note gives
//   "standing keys: <notes joined by "; ">: remove those lines first, they
//    let the machine in without an approval"
Error noStandingKeys(const std::vector<grant::Pin>& pins, const std::vector<core::keyFile>& files);

// Replaces path with data for kiv serve to read: owner c.ownerUID, the
// group named like c.kivUser, mode 0640 (replaceFileFor). Without that
// group: "group %s: %w" when the owner is root; another owner keeps the
// group the file is made with.
Error kivReadable(const core::config& c, const std::string& path, std::string_view data);

// Checks and installs a part, in this order, stopping at the first error
// (what was written before stays written; each file is replaced whole):
//   checkPart, checkPartAccounts, noStandingKeys over the part's machines,
//   ensureAccounts (the policy's agent principals, the agent users),
//   policy.part, release-key.asc removed, pinned_keys, site, agent_users,
//   sudo-log-server.pem (removed when the part has no CA), policy, the
//   approval keys (canonical, each once, setApproveKeys), admin_signers,
//   policy.list.sig, policy.list, policy.applied, the service manager
//   (writeUnits with the new site; the services started unless kiv enroll
//   is waiting), owner-fingerprint removed, and finally
//   "policy of %s installed: %d agent machines, %d sudo users, %d secrets
//    rules, ports %d and %d; the next request uses it\n"
// Progress lines and that line go to out.
Error applyPartBytes(std::ostream& out, core::config& c, std::string_view part, std::string_view list,
                     std::string_view sig, const Reach& reach = Reach::Defaults());

// kiv policy-apply <part> <list> <list.sig>: as the owner ("run it as root:
// the policy is root's file"), the three files read with readSmall (128,
// 64 and 16 KiB), then applyPartBytes.
Error applyPart(std::ostream& out, core::config& c, const std::string& partPath, const std::string& listPath,
                const std::string& sigPath, const Reach& reach = Reach::Defaults());

// kiv policy-apply <policy> <policy.sig>, for hosts set up before host
// parts: a bare policy document signed under "kiv-policy", installed as
// policy.sig, policy and policy.applied (its signing time in UTC) once it
// is newer than the installed one, adds no agent account or sudo user, and
// suits the host. Prints "policy installed: %d agent machines, %d sudo
// users, %d secrets rules; the next request uses it\n".
Error applyBarePolicy(std::ostream& out, const core::config& c, const std::string& policyPath,
                      const std::string& sigPath);

// When kiv enroll began, from owner-fingerprint's second line; nullopt
// when no enrollment is under way (no file, or a time that does not
// parse).
std::optional<Time> enrollBegan(const core::config& c);

// The signers file of an enrolling host: the part's own admin_signers,
// written to a temporary file "kiv-enroll-signers-..." once the part's
// signing keys match the fingerprint typed into kiv enroll. Errors:
//   "%s has no signing keys and is not enrolling: run kiv enroll" (host)
//   CheckOwnedBy's and Parse's, as they are
//   "the owner's keys in this part (fingerprint %s) are not the ones typed
//    into kiv enroll: check the fingerprint"
// The file goes when the result does.
Result<TempPath> enrollSigners(const core::config& c, std::string_view part);

// The keys of an allowed-signers file that may sign the policy list: every
// line of at least four words, not starting with "#", whose namespaces
// (the second word, "namespaces=" and a comma-separated list, quotes
// removed) include "kiv-policy"; its third and fourth words are the key.
// Then ParseSigningKeys (its errors as they are).
Result<std::vector<sshsig::PublicKey>> readSigners(const std::string& path);

}  // namespace kiv::install
