/*
 * Decides, once per expire pass, which SSH grants stay live, and announces every change through
 * the seams. announceGrants loads the approvers and the announced, ended, stopped and extended
 * records, in that order. It walks the announced grants, stopping those the owner ended or the
 * policy or pins no longer allow, and applies owner extensions. It then announces the ends of
 * stopped grants not yet announced and saves the stopped records. Finally it announces each
 * offered grant that passes verification, pin, policy, platform and alert-token checks, and
 * rewrites the announced file when anything changed. Problems are collected and joined into one
 * error while the live list is still returned, and a PassPins object reads the pins at most once
 * for the whole pass.
 */
#include "kiv/expire/grants.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "approval/approval.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "kiv/core/host_rules.h"
#include "kiv/core/loaders.h"
#include "kiv/expire/pass_util.h"
#include "platform/host_os.h"
#include "policy/policy.h"
#include "reqport/verifier.h"

namespace kiv::expire {

namespace {

using namespace std::chrono_literals;

// Appended to log lines. It is empty when the grant has no statement.
std::string RootSuffix(const grant::Grant& g) {
  return g.statement && g.statement->root ? ", with root" : "";
}

// Returns an empty id for a grant without a statement.
std::string RequestID(const grant::Grant& g) { return g.statement ? g.statement->requestID : ""; }

}  // namespace

// The base64url of the statement's challenge identifies a grant across the announced, stopped and
// offered lists. Every grant without a statement gets the empty key.
std::string grantKey(const grant::Grant& g) {
  if (!g.statement) return "";
  return Base64URLEncode(g.statement->Challenge());
}

// root and command keep their defaults when the grant has no statement.
core::AnnouncedGrant announcedOf(const grant::Grant& g) {
  core::AnnouncedGrant a;
  a.key = grantKey(g);
  a.requestID = RequestID(g);
  a.principal = g.principal;
  a.machine = g.machine;
  if (g.statement) {
    a.root = g.statement->root;
    a.command = g.statement->command;
  }
  a.expiry = g.expiry;
  return a;
}

// A missing file means nothing has been announced yet, not an error. An existing file must be
// owned by ownerUID before it is parsed.
Result<std::vector<grant::Grant>> loadAnnounced(const core::config& c) {
  const std::string path = c.announced();
  if (Missing(path)) return std::vector<grant::Grant>{};
  if (Error e = CheckOwnedBy(path, c.ownerUID)) return e;
  return grant::LoadGrants(path);
}

// Same rules as the announced file: missing gives an empty list, and an existing file must have
// the right owner.
Result<std::vector<grant::Stopped>> loadStopped(const core::config& c) {
  const std::string path = c.stopped();
  if (Missing(path)) return std::vector<grant::Stopped>{};
  if (Error e = CheckOwnedBy(path, c.ownerUID)) return e;
  return grant::LoadStopped(path);
}

// Builds an ls-style string: a leading '-', then the rwx triplets from bit 8 down. For example,
// 0640 gives "-rw-r-----".
std::string ModeString(unsigned perm) {
  std::string s = "-";
  const char* letters = "rwx";
  for (int bit = 8; bit >= 0; --bit) s += (perm >> bit) & 1 ? letters[(8 - bit) % 3] : '-';
  return s;
}

// Checks the owner first, then lstat, so a symlink is judged as itself. Any group or other bit
// fails the check: mode 0644 gives 044, which is nonzero, and the error reports "-rw-r--r--".
Error checkRootOnly(const core::config& c, const std::string& path, const std::string& label) {
  if (Error e = CheckOwnedBy(path, c.ownerUID)) return Error::Wrap(label, e);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::Wrap(label, Error::Sys("lstat", path, errno));
  const unsigned perm = st.st_mode & 0777;
  if (perm & 077)
    return Errorf("{} {} must be readable by its owner only (mode {})", label, path, ModeString(perm));
  return Error();
}

// With no push URL, the error is ErrNoPushURL, and the key file is not examined.
Error checkAlertToken(const core::config& c) {
  if (c.pushURL.empty()) return core::ErrNoPushURL();
  return checkRootOnly(c, c.announceKey(), "announce key (run kiv announce-key as root)");
}

// The result is loaded on first use and cached, including a failure, so pins are not read again
// within the pass. The returned reference lives as long as this PassPins.
const Result<std::vector<grant::Pin>>& PassPins::get() {
  if (!pins_) pins_ = core::loadPins(c_);
  return *pins_;
}

// Called only after the caller has checked that g.statement is set. It finds the pin for the
// grant's machine and fingerprint and checks the agent's signed request against it. Every signed
// field must match the approved statement, and the requested duration must be at least minimum.
// The approval's issuedAt minus the request's TS must fall between minus kClockAllowance and
// pendingTTL plus kClockAllowance.
Error agentAskedRoot(const core::config& c, Duration minimum, const grant::Grant& g, PassPins& passPins) {
  const Result<std::vector<grant::Pin>>& pins = passPins.get();
  if (!pins.ok()) return Error::Wrap("root: pins", pins.error());
  const grant::Pin* pin = nullptr;
  for (const grant::Pin& p : *pins)
    if (p.Machine == g.machine && p.Fingerprint == g.fingerprint) {
      pin = &p;
      break;
    }
  if (pin == nullptr) return Error::New("root: no pin for the grant's machine and key");
  Result<reqport::CheckedRequest> r = reqport::CheckSigned(g.request ? &*g.request : nullptr, *pin);
  if (!r.ok()) return Error::Wrap("root", r.error());
  const approval::Statement& st = *g.statement;
  if (r->Root != st.root || r->Command != st.command || r->Target != c.host ||
      r->Principal != g.principal || r->ID != st.requestID || r->Duration < minimum)
    return Error::New("root: the agent's signed request did not ask for this");
  const Duration before = st.issuedAt.Sub(r->TS);
  if (before < -approval::kClockAllowance || before > c.pendingTTL + approval::kClockAllowance)
    return Error::New("root: the agent's signed request is not from just before the approval");
  return Error();
}

// Checks run in a fixed order: self-grant, missing statement, root-window and full-root switches,
// policy, pins, then the signed request for root or command grants. Each returns the first error
// it finds.
Error policyAllowsAt(const core::config& c, Time now, const grant::Grant& g, PassPins& passPins) {
  if (g.machine == c.host)
    return Error::New("an SSH grant from a host to itself (local sudo is the way, plan B.23)");
  if (!g.statement) return Error::New("grant carries no approval");
  const approval::Statement& st = *g.statement;
  if (st.root || !st.command.empty())
    if (Error e = core::rootWindowsAllowed()) return e;
  if (st.root)
    if (Error e = core::fullRootAllowed(c)) return e;
  Result<policy::Policy> pol = passPolicy(c);
  if (!pol.ok()) return pol.error();

  // The window is counted from the earlier of now and issuedAt. For example, with issuedAt 9:50,
  // now 10:00 and expiry 10:50, asked is 60 minutes minus kClockAllowance.
  const Time start = Earlier(now, st.issuedAt);
  const Time end = Earlier(g.expiry, st.notAfter);
  Duration asked = g.expiry.Sub(start) - approval::kClockAllowance;
  // For an extended grant, the duration asked is measured from the extension's issuedAt instead.
  if (g.extension) {
    Result<approval::ExtendStatement> ext = approval::ParseExtend(AsText(g.extension->statement));
    if (!ext.ok()) return ext.error();
    asked = g.expiry.Sub(ext->issuedAt) - approval::kClockAllowance;
  }
  asked = AtLeastASecond(asked);
  const policy::Level level = st.root              ? policy::Level::kRoot
                              : !st.command.empty() ? policy::Level::kCommand
                                                    : policy::Level::kNone;
  if (Error e = pol->AllowGrant(g.machine, g.principal, asked, level)) return e;
  // A machine whose pin was withdrawn keeps no grant: authorized-keys no
  // longer admits it, and its grant must leave the live list so that its
  // account's sessions end with this pass. Pins that cannot be read count
  // like an unreadable policy: nothing is withdrawn on their account.
  const Result<std::vector<grant::Pin>>& pins = passPins.get();
  if (!pins.ok())
    return Error::WithCause(fmt::format("policy unreadable: pins: {}", pins.error()), core::ErrPolicyUnreadable());
  if (std::none_of(pins->begin(), pins->end(), [&](const grant::Pin& p) {
        return p.Machine == g.machine && p.Fingerprint == g.fingerprint;
      }))
    return Error::New("the grant's machine and key are no longer pinned");
  if (level == policy::Level::kNone) return Error();
  // The minimum the agent must have asked for is the approved span, cut off at the earlier of
  // expiry and notAfter.
  return agentAskedRoot(c, AtLeastASecond(end.Sub(start) - approval::kClockAllowance), g, passPins);
}

GrantPass announceGrants(const core::config& c, const core::Seams& seams,
                         const std::vector<grant::Grant>& offered, Time now) {
  Result<approval::Approvers> approvers = core::loadApprovers(c);
  // Without approvers no grant is live. The pass returns at once, writes nothing, and every agent
  // account loses its processes.
  if (!approvers.ok()) return {{}, Error::Wrap("no grant is live", approvers.error())};
  const approval::Approvers* ap = &*approvers;
  std::vector<std::string> problems;
  PassPins pins(c);  // read once for every grant this pass decides

  bool rewrite = false;
  std::vector<grant::Grant> announced;
  Result<std::vector<grant::Grant>> a = loadAnnounced(c);
  if (a.ok()) {
    announced = std::move(*a);
  } else {
    // The damaged announced file is replaced: the list starts empty and rewrite forces a save.
    problems.push_back(fmt::format("announced grants unreadable, starting afresh: {}", a.error()));
    rewrite = true;
  }
  const bool announcedReadable = a.ok();

  std::vector<approval::EndProof> ends;
  Result<std::vector<approval::EndProof>> e = grant::LoadEnded(c.ended());
  const bool endedReadable = e.ok();
  if (e.ok())
    ends = std::move(*e);
  else
    problems.push_back(fmt::format("ended grants unreadable, no new grant announced: {}", e.error()));

  std::vector<grant::Stopped> stopped;
  Result<std::vector<grant::Stopped>> s = loadStopped(c);
  const bool stoppedReadable = s.ok();
  if (s.ok())
    stopped = std::move(*s);
  else
    problems.push_back(fmt::format("stopped grants unreadable, no new grant announced: {}", s.error()));

  const std::set<std::string> endedIDs = grant::EndedRequests(ap, ends, now);

  std::map<std::string, grant::Extension> extensions;
  Result<std::vector<approval::ExtendProof>> x = grant::LoadExtended(c.extended());
  if (x.ok())
    extensions = grant::LatestExtensions(ap, *x, now);
  else
    problems.push_back(fmt::format("extended grants unreadable: {}", x.error()));

  // Stopped records live until their grant's expiry.
  bool stoppedChanged = false;
  std::vector<grant::Stopped> kept;
  std::set<std::string> stoppedKeys;
  for (grant::Stopped& r : stopped) {
    // Expired records are dropped, and stoppedChanged makes sure the pruned list is saved.
    if (!r.grant.expiry.After(now)) {
      stoppedChanged = true;
      continue;
    }
    stoppedKeys.insert(grantKey(r.grant));
    kept.push_back(std::move(r));
  }
  stopped = std::move(kept);
  auto stop = [&](const grant::Grant& g) {
    stopped.push_back(grant::Stopped{g, now, false});
    stoppedKeys.insert(grantKey(g));
    stoppedChanged = true;
  };

  // One deadline covers every announcement in this pass, so a slow relay shortens the time left
  // for later ones.
  const net::Deadline deadline = std::chrono::steady_clock::now() + kAnnounceWindow;

  std::vector<grant::Grant> live;
  std::set<std::string> liveKeys;
  for (grant::Grant& g : announced) {
    const std::string key = grantKey(g);
    // A grant that is already stopped never returns to the live list.
    if (stoppedKeys.count(key)) continue;
    if (endedIDs.count(RequestID(g)) && g.statement && g.expiry.After(now)) {
      Logf("expire: the owner ended the grant for {} from {} early{}", g.principal, g.machine, RootSuffix(g));
      stop(g);
      continue;
    }
    // Expired grants and grants that fail verification are dropped silently, because VerifyGrant
    // returns a set error on failure.
    if (!g.expiry.After(now) || grant::VerifyGrant(ap, now, g)) continue;
    if (Error err = policyAllowsAt(c, now, g, pins)) {
      // An unreadable policy or pins keeps the grant live and only records a problem.
      if (err.Is(core::ErrPolicyUnreadable())) {
        problems.push_back(err.message());
      } else {
        problems.push_back(fmt::format("grant for {} from {} no longer allowed by the policy: ended ({})",
                                       g.principal, g.machine, err));
        // Ended like one the owner ended: the record keeps the gate's copy
        // in grants.json from being announced again should a later policy
        // allow it (it would go live on the old approval), and its end is
        // announced once.
        stop(g);
        continue;
      }
    }
    auto ext = extensions.find(RequestID(g));
    // Only an extension reaching past the current expiry is considered. It is capped at issuedAt
    // plus kMaxWindow, and if that cap is not past the current expiry, nothing changes.
    if (ext != extensions.end() && ext->second.Until.After(g.expiry)) {
      grant::Grant longer = g;
      longer.expiry = Earlier(ext->second.Until, g.statement->issuedAt.Add(approval::kMaxWindow));
      longer.extension = ext->second.Proof;
      if (longer.expiry.After(g.expiry)) {
        if (!grant::VerifyGrant(ap, now, longer) && !policyAllowsAt(c, now, longer, pins)) {
          Logf("expire: the owner extended the grant for {} from {} until {}{}", g.principal, g.machine,
               Stamp(longer.expiry), RootSuffix(g));
          if (Error err = seams.announce.extended(c, announcedOf(longer), deadline))
            problems.push_back(fmt::format("grant for {} from {} extended, but not announced: {}",
                                           g.principal, g.machine, err));
          // The longer expiry is adopted even when its announcement failed; the failure stays in
          // problems.
          rewrite = true;
          g = std::move(longer);
        } else {
          problems.push_back(
              fmt::format("extension of the grant for {} from {} refused", g.principal, g.machine));
        }
      }
    }
    liveKeys.insert(key);
    live.push_back(std::move(g));
  }
  // A dropped grant changes the size; an extension sets rewrite on its own, since the size stays
  // the same.
  if (live.size() != announced.size() || !announcedReadable) rewrite = true;

  // A failed announcement leaves announced false, so it is retried on a later pass for as long as
  // the record lasts.
  for (grant::Stopped& r : stopped) {
    if (r.announced) continue;
    if (Error err = seams.announce.ended(c, r.at, announcedOf(r.grant), deadline)) {
      problems.push_back(fmt::format("grant for {} from {} ended, but not announced yet: {}",
                                     r.grant.principal, r.grant.machine, err));
      continue;
    }
    r.announced = true;
    stoppedChanged = true;
  }
  if (stoppedChanged && stoppedReadable)
    if (Error err = grant::SaveStopped(c.stopped(), stopped))
      problems.push_back(fmt::format("cannot write {}: {}", c.stopped(), err));

  // Checked once. It blocks only new announcements, not withdrawals or end announcements.
  const Error alert = checkAlertToken(c);

  // The request ids in use, so that no new grant takes one again.
  std::set<std::string> usedIDs;
  for (const grant::Grant& g : live)
    if (g.statement) usedIDs.insert(g.statement->requestID);
  for (const grant::Stopped& r : stopped)
    if (r.grant.statement) usedIDs.insert(r.grant.statement->requestID);

  for (const grant::Grant& g : offered) {
    const std::string key = grantKey(g);
    // These cases are skipped without a problem: expired, already live, stopped, ended, or any
    // case where ended or stopped records are unreadable.
    if (!g.expiry.After(now) || liveKeys.count(key) || stoppedKeys.count(key) ||
        (g.statement && endedIDs.count(g.statement->requestID)) || !endedReadable || !stoppedReadable)
      continue;
    if (g.statement && usedIDs.count(g.statement->requestID)) {
      problems.push_back(
          fmt::format("grant for {} from {} reuses a request ID: not announced", g.principal, g.machine));
      continue;
    }
    // An offered grant that fails verification is skipped without a problem.
    if (grant::VerifyGrant(ap, now, g)) continue;
    // A grant can only be used with its machine's pinned key: one for a
    // machine or key that is not pinned here is never announced.
    if (!pins.get().ok()) {
      problems.push_back(
          fmt::format("grant for {} from {} not announced: {}", g.principal, g.machine, pins.get().error()));
      continue;
    }
    if (std::none_of(pins.get()->begin(), pins.get()->end(), [&](const grant::Pin& p) {
          return p.Machine == g.machine && p.Fingerprint == g.fingerprint;
        })) {
      problems.push_back(fmt::format(
          "grant for {} from {} is for a machine and key that are not pinned: not announced", g.principal,
          g.machine));
      continue;
    }
    if (Error err = policyAllowsAt(c, now, g, pins)) {
      problems.push_back(
          fmt::format("grant for {} from {} refused by the policy, not announced: {}", g.principal, g.machine, err));
      continue;
    }
    // Safe to dereference here because policyAllowsAt has already refused any grant without a
    // statement.
    const approval::Statement& st = *g.statement;
    if (st.root && platform::HostOS() == platform::OS::kDarwin) {
      problems.push_back(fmt::format(
          "grant for {} from {} asks for full root, which macOS hosts do not offer yet: not announced",
          g.principal, g.machine));
      continue;
    }
    if ((st.root || !st.command.empty()) && c.sudoLogServer.empty()) {
      problems.push_back(fmt::format(
          "grant for {} from {} asks for root, but no -sudo-log-server is set: not announced", g.principal,
          g.machine));
      continue;
    }
    if (alert) {
      problems.push_back(
          fmt::format("grant for {} from {} not announced, so not usable: {}", g.principal, g.machine, alert));
      continue;
    }
    if (Error err = seams.announce.grant(c, announcedOf(g), deadline)) {
      problems.push_back(
          fmt::format("grant for {} from {} not announced, so not usable yet: {}", g.principal, g.machine, err));
      continue;
    }
    Logf("expire: announced the grant for {} from {} until {}{}", g.principal, g.machine, Stamp(g.expiry),
         RootSuffix(g));
    // Updating liveKeys and usedIDs makes a second copy of the same grant skip silently. A
    // different grant with the same request ID counts as reuse.
    live.push_back(g);
    liveKeys.insert(key);
    usedIDs.insert(st.requestID);
    rewrite = true;
  }

  // The announced file is saved with mode 0644. A failed save is recorded, and the live list is
  // still returned.
  if (rewrite)
    if (Error err = grant::SaveGrants(c.announced(), live, 0644))
      problems.push_back(fmt::format("cannot write {}: {}", c.announced(), err));
  return {std::move(live), Joined(problems)};
}

}  // namespace kiv::expire
