/*
 * Runs one expire pass as root while holding an exclusive flock on the expire state's lock file.
 * The pass reads the agent accounts from passwd and the gate's grants into a shared Pass, then
 * runs the withdrawal phases and after them the closing phases, in list order. Withdrawal phases
 * record errors through keep, which holds the first, or only log them. Between the two lists the
 * result is fixed as the kept error, else the grants file's, else the first grant pass's. Closing
 * phases settle an error only while no result is set.
 */
#include "kiv/expire/expire.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/ids.h"
#include "base/log.h"
#include "kiv/core/loaders.h"
#include "kiv/expire/grants.h"
#include "kiv/expire/relay_dial.h"
#include "kiv/expire/root.h"
#include "kiv/expire/sudo.h"

namespace kiv::expire {

namespace {

// The passwd file is read up to this size.
constexpr std::size_t kMaxPasswd = 64u << 20;

// The withdrawal: nothing new is offered to the first grant pass.
void FirstGrantPass(Pass& p) {
  // Offering an empty list means this pass can only withdraw, so the live set used by the later
  // phases that end processes never grows first.
  GrantPass r = announceGrants(p.c, p.env.seams, {}, p.now());
  p.live = std::move(r.live);
  // The error is logged and stored as grantErr, which becomes the result only when no kept or
  // grants-file error comes before it.
  if (r.err) Logf("expire: {}", r.err);
  p.grantErr = r.err;
}

// The sudo windows, likewise: nothing offered, no end announced yet; the
// error is only logged.
void FirstSudoPass(Pass& p) {
  // false: no window ends are announced yet. The error is not stored, so it never affects the
  // result.
  SudoPass r = announceSudoPass(p.c, p.env.seams, {}, false, p.now());
  p.windows = std::move(r.live);
  if (r.err) Logf("expire: {}", r.err);
}

void EndUngrantedAccounts(Pass& p) {
  // Every account without a live grant that is still unexpired has its processes ended. keep
  // retains the first failure while the loop goes on with the rest.
  for (const std::string& name : expiredPrincipals(p.accounts, p.live, p.now()))
    p.keep(p.env.seams.endAccount(name));
}

void EndGatedSessions(Pass& p) {
  p.keep(endGatedSessions(p.c, p.env.seams, p.env.sessions, p.accounts, p.live, p.now()));
}

void SyncRoot(Pass& p) { p.keep(syncRootWith(p.c, p.env.seams, p.live, p.windows, p.now())); }

void WarnStandingKeys(Pass& p) { warnStandingKeys(p.c, p.env.seams.scanKeyFiles()); }

// Sudoers lines outside the generated file that could undercut it, and
// local sudo users in groups that hold root anyway.
void WarnSudoers(Pass& p) {
  const core::SudoersFindings found = core::sudoersFindings(p.c, p.env.sudoersMain, p.env.groups);
  for (const std::string& f : found.conflicts)
    Logf("expire: WARNING sudoers outside kiv names an agent account, a local sudo user or changes recording: {}",
         f);
  for (const std::string& w : found.privileged) Logf("expire: WARNING {}", w);
}

// The closing: the gate's grants offered, read again (what the first
// reading gave when that fails).
void SecondGrantPass(Pass& p) {
  // If the re-read fails, gateGrants keeps the first read, which is empty when that read failed
  // too.
  Result<std::vector<grant::Grant>> again = grant::LoadGrants(p.c.grants());
  if (again.ok()) p.gateGrants = std::move(*again);
  GrantPass r = announceGrants(p.c, p.env.seams, p.gateGrants, p.now());
  p.live = std::move(r.live);
  if (r.err) {
    Logf("expire: {}", r.err);
    p.settle(r.err);
  }
}

// The gate's sudo grants offered, and the ends of stopped windows
// announced.
void SecondSudoPass(Pass& p) {
  std::vector<grant::SudoGrant> offered;
  // When the sudo grants cannot be read, offered stays empty, and the pass still announces the
  // ends of windows that have stopped.
  if (Result<std::vector<grant::SudoGrant>> gs = grant::LoadSudoGrants(p.c.sudoGrants()); gs.ok())
    offered = std::move(*gs);
  else
    Logf("expire: the gate's sudo grants are unreadable ({}); announcing no new sudo window", gs.error());
  // true: ends are announced in this pass, after withdrawal has run.
  SudoPass r = announceSudoPass(p.c, p.env.seams, offered, true, p.now());
  p.windows = std::move(r.live);
  if (r.err) {
    Logf("expire: {}", r.err);
    p.settle(r.err);
  }
}

void SyncRootAgain(Pass& p) {
  // This second sync uses live and windows as the closing grant and sudo passes left them.
  if (Error err = syncRootWith(p.c, p.env.seams, p.live, p.windows, p.now())) {
    Logf("expire: root: {}", err);
    p.settle(err);
  }
}

}  // namespace

Env Env::Defaults() {
  Env e;
  e.routeOutgoing = [](const core::config& c) { relayThroughAnnouncer(c.kivBin); };
  return e;
}

Result<std::vector<std::string>> agentAccounts(const std::string& passwdPath) {
  Fd fd(::open(passwdPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open", passwdPath, errno);
  // The read is bounded by kMaxPasswd, 64 << 20 = 67108864 bytes.
  Result<std::string> data = ReadUpTo(fd.get(), kMaxPasswd, passwdPath);
  if (!data.ok()) return data.error();
  std::vector<std::string> names;
  std::string_view rest = *data;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // For a last line without a newline, nl is npos: line takes the rest and rest becomes empty.
    // For "a:x\nb", the lines are "a:x" and "b", and "b" is then skipped for having no colon.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    // Only names that ValidAgentAccount accepts are kept, in file order, with any duplicates kept
    // too.
    if (ValidAgentAccount(name)) names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> expiredPrincipals(const std::vector<std::string>& accounts,
                                           const std::vector<grant::Grant>& live, Time now) {
  std::set<std::string> granted;
  for (const grant::Grant& g : live)
    if (g.expiry.After(now)) granted.insert(g.principal);
  std::vector<std::string> out;
  for (const std::string& a : accounts)
    if (ValidAgentAccount(a) && !granted.count(a)) out.push_back(a);
  return out;
}

void warnStandingKeys(const core::config& c, const std::vector<core::keyFile>& files) {
  Result<std::vector<grant::Pin>> pins = core::loadPins(c);
  // If the pins cannot be loaded, no warning is given and no error either.
  if (!pins.ok()) return;
  for (const core::keyFile& f : files)
    for (const grant::Pin& p : *pins)
      if (f.content.find(Base64Encode(p.Key.wire())) != std::string::npos)
        Logf("expire: WARNING {}'s pinned key is in {}: it bypasses kiv's approvals; remove it", p.Machine,
             f.path);
}

const std::vector<Phase>& withdrawalPhases() {
  static const std::vector<Phase> phases = {FirstGrantPass, FirstSudoPass, EndUngrantedAccounts,
                                            EndGatedSessions, SyncRoot,      WarnStandingKeys,
                                            WarnSudoers};
  return phases;
}

const std::vector<Phase>& closingPhases() {
  static const std::vector<Phase> phases = {SecondGrantPass, SecondSudoPass, SyncRootAgain};
  return phases;
}

Error expire(const core::config& c, const Env& env) {
  // The root check runs before outgoing routing, the lock and any file is read.
  if (::geteuid() != 0) return Error::New("kiv expire must run as root (kiv-expire.service)");
  if (env.routeOutgoing) env.routeOutgoing(c);

  const std::string lockPath = c.expireLock();
  // O_NOFOLLOW refuses a lock path that is a symlink. A missing lock file is created with mode
  // 0600.
  Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return Error::Wrap("lock", Error::Sys("open", lockPath, errno));
  // LOCK_NB makes a lock held by another run fail at once with EWOULDBLOCK instead of waiting.
  // That case returns an empty error, which counts as success.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      LogLine("expire: another run is active; skipping this one");
      return Error();
    }
    return Error::Wrap("lock", Error::Sys("flock", lockPath, errno));
  }
  // From here the lock is released when lock closes, on every way out.

  Pass p{c, env};
  Result<std::vector<std::string>> accounts = agentAccounts(env.passwd);
  // A passwd failure ends the pass before any phase runs.
  if (!accounts.ok()) return accounts.error();
  p.accounts = std::move(*accounts);

  Result<std::vector<grant::Grant>> grants = grant::LoadGrants(c.grants());
  if (grants.ok()) {
    p.gateGrants = std::move(*grants);
  } else {
    Logf("expire: the gate's grants are unreadable ({}); announcing nothing new", grants.error());
    // gateGrants stays empty, and gateErr competes for the result only after a kept error.
    p.gateErr = grants.error();
  }

  for (const Phase& phase : withdrawalPhases()) phase(p);
  // Once the order of precedence is fixed here, the closing phases can only fill in a result that
  // is still empty.
  p.result = p.kept ? p.kept : p.gateErr ? p.gateErr : p.grantErr;
  for (const Phase& phase : closingPhases()) phase(p);
  return p.result;
}

Error Run(core::config& c) { return expire(c, Env::Defaults()); }

}  // namespace kiv::expire
