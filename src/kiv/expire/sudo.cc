/*
 * The sudo pass starts by loading the approvers and announced-sudo.json; if either fails, nothing
 * is written or opened. It drops expired entries, then examines each recorded open window again:
 * ended early by the owner, still verifying, still allowed by policy. Offered grants open only
 * after verification, policy, the user's own request file, command checks, a log server, the alert
 * token and a successful announcement. The helpers open and stop share file (what is saved), seen
 * (request ids never opened again), endedWindows and out.live; changed decides whether the file is
 * saved. localRules turns the open windows into sorted sudoers rules.
 */
#include "kiv/expire/sudo.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>

#include "base/files.h"
#include "base/log.h"
#include "kiv/core/end_account.h"
#include "kiv/core/host_rules.h"
#include "kiv/core/loaders.h"
#include "kiv/expire/grants.h"
#include "kiv/expire/pass_util.h"
#include "req/body.h"
#include "req/spool.h"
#include "reqbody/validate.h"

namespace kiv::expire {

namespace {

// sudo-live is read up to this size.
constexpr std::size_t kMaxSudoLive = 64 * 1024;

// The name of the account with uid, from the user database; empty when
// there is none.
std::string UserName(std::uint32_t uid) {
  // If the lookup fails or the 16 KiB buffer is too small, the result is empty, which sudoPolicyAt
  // then reports as a uid mismatch.
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return "";
  return pw.pw_name;
}

core::AnnouncedSudo AnnouncedOf(const grant::SudoGrant& g) {
  return core::AnnouncedSudo{std::string(AsText(g.proof.statement)), g.requestID, g.user};
}

// What a window gives, for the log: ", with root" or ", for <commands>".
std::string WhatFor(const approval::SudoStatement& st) {
  // A root window reads ", with root". Otherwise the commands are formatted by core::commandsText.
  return st.root ? ", with root" : ", for " + core::commandsText(st.commands);
}

}  // namespace

// The host checks come first, and the full-root check applies only to root windows. The duration
// asked runs from the earlier of now and issuedAt to expiry. Example: issued at 10:00, now 10:20,
// expiry 11:00 gives one hour less kClockAllowance, raised to at least a second. A now before
// issuedAt lengthens the span.
Error sudoPolicyAt(const core::config& c, const approval::SudoStatement& st, Time now,
                   const grant::SudoGrant& g) {
  if (Error e = core::rootWindowsAllowed()) return e;
  if (st.root)
    if (Error e = core::fullRootAllowed(c)) return e;
  Result<policy::Policy> pol = passPolicy(c);
  if (!pol.ok()) return pol.error();
  const Duration asked =
      AtLeastASecond(g.expiry.Sub(Earlier(now, st.issuedAt)) - approval::kClockAllowance);
  if (Error e = pol->AllowSudo(g.user, asked, st.root, st.secrets)) return e;
  // This runs last, so a uid whose account name no longer matches the grant's user fails even when
  // the policy allows the window.
  if (UserName(g.uid) != g.user) return Errorf("uid {} is not {}", g.uid, g.user);
  return Error();
}

Error userAsked(const core::config& c, const approval::SudoStatement& st, const grant::SudoGrant& g, Time now) {
  // No account is excluded as the file's owner here: the services are
  // refused by name below.
  Result<req::Raw> raw =
      req::Read(c.sudoSpool() + "/" + g.requestID + ".approved", std::numeric_limits<std::uint32_t>::max());
  if (!raw.ok()) return Error::Wrap("the user's request file", raw.error());
  for (const std::string& service : {c.gateUser, c.kivUser, c.reqportUser}) {
    Result<core::AccountIDs> a = core::lookupAccount(service);
    // A service name that cannot be looked up is skipped, not treated as an error.
    if (a.ok() && a->uid == raw->UID) return Errorf("the request file belongs to {}", service);
  }
  // The file must be the grant's uid and byte for byte the approved request before it is parsed.
  if (raw->UID != g.uid || raw->Body != AsText(g.request))
    return Error::New("the user's request file is not the one approved");
  Result<req::Request> r = req::ParseSudo(raw->Body, raw->UID, now);
  if (!r.ok()) return r.error();
  const req::SudoReq& asked = *r->Sudo;
  // Example: issued at 10:00, notAfter 10:30, expiry 11:00 gives 30 minutes less kClockAllowance.
  // The request's Duration must be at least that.
  const Duration needed = Earlier(g.expiry, st.notAfter).Sub(st.issuedAt) - approval::kClockAllowance;
  if (r->ID != st.requestID || asked.Host != c.host || asked.User != g.user || asked.Root != st.root ||
      asked.Commands != st.commands || asked.Secrets != st.secrets || asked.Duration < needed)
    return Error::New("the user's request did not ask for this");
  // The request's timestamp must lie no more than pendingTTL before issuedAt and no later than
  // issuedAt, each widened by kClockAllowance.
  const Duration before = st.issuedAt.Sub(asked.TS);
  if (before < -approval::kClockAllowance || before > c.pendingTTL + approval::kClockAllowance)
    return Error::New("the user's request is not from just before the approval");
  return Error();
}

Error writeSudoLive(const core::config& c, const std::vector<core::liveSudo>& live) {
  std::string text;
  for (const core::liveSudo& w : live) text += w.G.requestID + "\n";
  const std::string path = c.sudoLive();
  Result<std::string> current = readRegular(path, kMaxSudoLive);
  // Identical content is not rewritten. An unreadable or oversized current file is overwritten.
  if (current.ok() && *current == text) return Error();
  return writeFileAtomic(path, text, 0644);
}

Error writeNoFullRoot(const core::config& c) {
  const std::string path = c.noFullRoot();
  // While full root is refused, the CheckOwnedBy result on the existing path decides whether the
  // marker is left as it is or rewritten with the refusal text and a newline.
  if (Error refused = core::fullRootAllowed(c)) {
    if (!CheckOwnedBy(path, c.ownerUID)) return Error();
    return writeFileAtomic(path, refused.message() + "\n", 0644);
  }
  // Once full root is allowed, a marker that is already absent counts as success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::Sys("remove", path, errno);
  return Error();
}

std::vector<sudoers::localRule> localRules(const std::vector<core::liveSudo>& live, Time now,
                                           const std::function<Error(const std::string&)>& checkProgram) {
  std::vector<sudoers::localRule> rules;
  for (const core::liveSudo& w : live) {
    // Expiry equal to now counts as over.
    if (!w.G.expiry.After(now)) continue;
    Error bad;
    // Root windows skip the program check. For command windows, checking stops at the first empty
    // argv or the first program checkProgram refuses.
    if (!w.St.root)
      for (const std::vector<std::string>& argv : w.St.commands)
        if (!bad) bad = argv.empty() ? Error::New("an empty command") : checkProgram(argv[0]);
    if (bad) {
      Logf("expire: no sudo for {}: {}", w.G.user, bad);
      continue;
    }
    // The rule carries only the number of commands, not the commands.
    rules.push_back({w.G.user, w.G.requestID, w.St.root, w.St.commands.size(), w.G.expiry});
  }
  // The key is user and id concatenated into one string.
  std::sort(rules.begin(), rules.end(), [](const sudoers::localRule& a, const sudoers::localRule& b) {
    return a.user + a.id < b.user + b.id;
  });
  return rules;
}

SudoPass announceSudoPass(const core::config& c, const core::Seams& seams,
                          const std::vector<grant::SudoGrant>& offered, bool announceEnds, Time now) {
  using namespace std::chrono_literals;
  Result<approval::Approvers> approvers = core::loadApprovers(c);
  if (!approvers.ok()) return {{}, Error::Wrap("no sudo window is live", approvers.error())};
  const approval::Approvers* ap = &*approvers;
  // Like the approvers failure, this returns with no windows and writes nothing.
  Result<core::AnnouncedSudoFile> old = core::loadAnnouncedSudo(c);
  if (!old.ok())
    return {{},
            Errorf("announced sudo unreadable ({}): no sudo window is live and none is announced until it is "
                   "fixed or removed",
                   old.error())};

  std::vector<std::string> problems;
  std::set<std::string> endedIDs;
  // Unreadable end proofs do not stop the pass: recorded windows are still examined, but the
  // offered loop refuses every grant.
  Result<std::vector<approval::EndProof>> ends = grant::LoadEnded(c.ended());
  if (ends.ok())
    endedIDs = grant::EndedRequests(ap, *ends, now);
  else
    problems.push_back(fmt::format("ended grants unreadable, no new sudo window announced: {}", ends.error()));

  // A single deadline covers every announcement made in this pass.
  const net::Deadline deadline = std::chrono::steady_clock::now() + kAnnounceWindow;

  core::AnnouncedSudoFile file;
  bool changed = false;
  std::set<std::string> seen, endedWindows;
  // Seen ids are kept until their until time, so an offered grant with such an id is refused even
  // after its window closed.
  for (core::seenSudo& s : old->seen) {
    if (!s.until.After(now)) {
      changed = true;
      continue;
    }
    seen.insert(s.id);
    file.seen.push_back(std::move(s));
  }
  // An ended window is kept until its grant's expiry. Its id goes into both sets, so neither the
  // recorded live list nor an offer can open it again.
  for (core::endedSudo& e : old->ended) {
    if (!e.grant.expiry.After(now)) {
      changed = true;
      continue;
    }
    endedWindows.insert(e.grant.requestID);
    seen.insert(e.grant.requestID);
    file.ended.push_back(std::move(e));
  }

  SudoPass out;
  // The id is recorded as seen only once, lasting kMaxWindow from issuedAt. A newly announced
  // window sets changed itself.
  auto open = [&](const grant::SudoGrant& g, const approval::SudoStatement& st) {
    file.live.push_back(g);
    out.live.push_back({g, st});
    if (seen.insert(g.requestID).second) {
      file.seen.push_back({g.requestID, st.issuedAt.Add(approval::kMaxWindow)});
      changed = true;
    }
  };
  // announced starts false, so the announceEnds loop below picks the end up.
  auto stop = [&](const grant::SudoGrant& g) {
    file.ended.push_back({g, now, false});
    endedWindows.insert(g.requestID);
    seen.insert(g.requestID);
  };

  // Checks run in order: already ended is dropped; ended early by the owner while still live is
  // stopped; expired is dropped; the rest are verified and checked against the policy.
  for (const grant::SudoGrant& g : old->live) {
    if (endedWindows.count(g.requestID)) {
      changed = true;
      continue;
    }
    if (endedIDs.count(g.requestID) && g.expiry.After(now)) {
      Logf("expire: the owner ended sudo {} for {} early", g.requestID, g.user);
      stop(g);
      changed = true;
      continue;
    }
    if (!g.expiry.After(now)) {
      changed = true;
      continue;
    }
    Result<approval::SudoStatement> st = grant::VerifySudoGrant(ap, now, g);
    Error err = st.ok() ? sudoPolicyAt(c, *st, now, g) : st.error();
    // An unreadable policy on a verified window keeps it open and only notes the problem. Any
    // other failure closes the window. Only the no-full-root and no-cgroup-tree failures record an
    // end to be announced.
    if (err && !(st.ok() && err.Is(core::ErrPolicyUnreadable()))) {
      problems.push_back(fmt::format("sudo {} for {} no longer allowed: ended ({})", g.requestID, g.user, err));
      if (err.Is(core::ErrNoFullRoot()) || err.Is(core::ErrNoCgroupTree())) stop(g);
      changed = true;
      continue;
    }
    if (err) problems.push_back(err.message());
    open(g, *st);
  }

  if (announceEnds) {
    for (core::endedSudo& e : file.ended) {
      if (e.announced) continue;
      // A failed announcement leaves announced false, so a later pass tries again.
      if (Error err = seams.announce.sudo(c, "kiv-ended v1", e.at, AnnouncedOf(e.grant), deadline)) {
        problems.push_back(fmt::format("sudo {} ended, but not announced yet: {}", e.grant.requestID, err));
        continue;
      }
      e.announced = true;
      changed = true;
    }
  }

  // The alert token is checked once and applies to every offered grant.
  const Error alerts = checkAlertToken(c);
  for (const grant::SudoGrant& g : offered) {
    if (seen.count(g.requestID) || endedIDs.count(g.requestID) || !g.expiry.After(now) || !ends.ok()) continue;
    Result<approval::SudoStatement> st = grant::VerifySudoGrant(ap, now, g);
    // A grant that fails verification is skipped with no problem recorded.
    if (!st.ok()) continue;
    if (Error err = sudoPolicyAt(c, *st, now, g)) {
      problems.push_back(
          fmt::format("sudo {} for {} refused by the policy, not announced: {}", g.requestID, g.user, err));
      continue;
    }
    Error asked = userAsked(c, *st, g, now);
    // Command validation runs only once the request file matched, and only for command windows.
    if (!asked && !st->commands.empty()) asked = req::ValidCommands(st->commands);
    if (asked) {
      problems.push_back(fmt::format("sudo {} for {} not announced: {}", g.requestID, g.user, asked));
      continue;
    }
    if (c.sudoLogServer.empty()) {
      problems.push_back(fmt::format("sudo {} for {}: no -sudo-log-server is set: not announced", g.requestID, g.user));
      continue;
    }
    if (alerts) {
      problems.push_back(fmt::format("sudo {} for {} not announced, so not usable: {}", g.requestID, g.user, alerts));
      continue;
    }
    // The window opens only after the announcement succeeds.
    if (Error err = seams.announce.sudo(c, "kiv-granted v1", g.expiry, AnnouncedOf(g), deadline)) {
      problems.push_back(
          fmt::format("sudo {} for {} not announced, so not usable yet: {}", g.requestID, g.user, err));
      continue;
    }
    Logf("expire: announced sudo {} for {} until {}{}", g.requestID, g.user, Stamp(g.expiry), WhatFor(*st));
    open(g, *st);
    changed = true;
  }

  // The file is saved only when something changed. sudo-live and the marker are handled on every
  // pass.
  if (changed)
    if (Error err = core::saveAnnouncedSudo(c, file))
      problems.push_back(fmt::format("cannot write {}: {}", c.announcedSudo(), err));
  if (Error err = writeSudoLive(c, out.live))
    problems.push_back(fmt::format("cannot write {}: {}", c.sudoLive(), err));
  if (Error err = writeNoFullRoot(c)) problems.push_back(fmt::format("cannot write {}: {}", c.noFullRoot(), err));
  out.err = Joined(problems);
  return out;
}

}  // namespace kiv::expire
