/*
 * Takes SSH requests from a spool directory into the gate's request queue and mirrors their states
 * into a state directory. loop wakes on spool changes or ticks and calls run, which spends a
 * per-pass file budget on round. round sweeps the spool, hands each file to take or withdraw, then
 * publishes states and prunes old state files. The written_ map holds the last state written per
 * id, so publish only rewrites what changed. At start, settle resolves state files left "pending"
 * by an earlier run into "done" or "expired".
 */
#include "kiv/gate/intake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "base/changes.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "grant/grant.h"
#include "kiv/core/host_rules.h"
#include "kiv/core/loaders.h"
#include "kiv/core/spool_sweep.h"
#include "kiv/core/ticker.h"
#include "req/body.h"
#include "reqport/client/protocol.h"
#include "reqport/state.h"

namespace kiv::gate {

namespace {

// Removes whatever is at path: a file, a link, or an empty directory.
void Remove(const std::string& path) {
  // A directory fails unlink with EISDIR or EPERM depending on the system, so rmdir is tried then;
  // it only removes an empty one, and other errors are ignored.
  if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(path.c_str());
}

}  // namespace

Error allowSSH(const core::config& c, const std::string& machine, const std::string& principal,
               kiv::Duration duration, policy::Level level) {
  // The self-grant check comes first, so it is refused without loading the policy.
  if (machine == c.host)
    return Error::New("an SSH grant from a host to itself is not allowed; use kiv-request sudo");
  // Root and command levels both need root windows to be allowed before the policy is consulted.
  if (level != policy::Level::kNone)
    if (Error e = core::rootWindowsAllowed()) return e;
  Result<policy::Policy> p = core::loadPolicy(c);
  if (!p.ok()) return p.error();
  return p->AllowGrant(machine, principal, duration, level);
}

std::unique_ptr<reqport::Verifier> newVerifier(const core::config& c, req::Clock clock) {
  reqport::VerifyConfig v;
  v.Self = c.host;
  // The callbacks keep a pointer to the configuration, so c must outlive the verifier; pins,
  // policy and full-root state are reloaded on each call.
  const core::config* cp = &c;
  v.Pins = [cp] { return core::loadPins(*cp); };
  v.Allow = [cp](const std::string& machine, const std::string& principal, kiv::Duration d,
                 policy::Level level) { return allowSSH(*cp, machine, principal, d, level); };
  v.FullRoot = [cp] { return core::fullRootGate(*cp); };
  v.Now = clock;
  // Start is fixed at construction time, when the verifier is made.
  v.Start = clock();
  return std::make_unique<reqport::Verifier>(std::move(v));
}

sshIntake::sshIntake(const core::config& c, std::shared_ptr<req::Queue> q, core::Doorbell bell,
                     std::unique_ptr<reqport::Verifier> verifier, uid_t reqportUID, uid_t selfUID,
                     req::Clock clock)
    : c_(c),
      q_(std::move(q)),
      bell_(std::move(bell)),
      verifier_(std::move(verifier)),
      reqportUID_(reqportUID),
      selfUID_(selfUID),
      clock_(std::move(clock)) {}

void sshIntake::loop(const core::Shutdown& stop) {
  Changes changes({}, {c_.sshSpool()});
  core::TickerJobs jobs;
  // Each tick's pass number is handed to run, so wakes within one pass share one budget; the job
  // never reports an error.
  jobs.second = [this](std::uint64_t pass) {
    run(pass);
    return Error();
  };
  core::RunTicker(stop, jobs, core::ChangeTicker(stop, changes, kSpoolWakeGap));
}

void sshIntake::run() { round(kFilesPerRound); }

void sshIntake::run(std::uint64_t pass) {
  // A new pass resets the budget. Within a pass, if the first round takes 3 files, later rounds
  // may take only kFilesPerRound minus 3, and none once it reaches zero, including the publish
  // inside round.
  if (pass != budgetPass_) {
    budgetPass_ = pass;
    budget_ = kFilesPerRound;
  }
  if (budget_ > 0) budget_ -= static_cast<int>(round(budget_));
}

std::size_t sshIntake::round(int limit) {
  const std::string spool = c_.sshSpool();
  Result<std::vector<std::string>> names = readDirNames(spool);
  // Past the entry cap every spooled entry is removed unread and nothing is taken or published
  // this round; a directory that fails to read skips this check and the sweep still runs.
  if (names.ok() && names->size() > kMaxSpoolEntries) {
    for (const std::string& name : *names) Remove(spool + "/" + name);
    Logf("ssh intake: {} spooled entries, more than {}: dropped all (forwarder flooding?)",
         names->size(), kMaxSpoolEntries);
    return 0;
  }
  core::SpoolSweep sweep;
  sweep.dir = spool;
  sweep.selfUID = selfUID_;
  sweep.limit = limit;
  sweep.component = "ssh intake";
  sweep.clock = clock_;
  const std::size_t taken = core::SweepSpool(sweep, [this](req::Raw& file) { take(file); });
  publish();
  return taken;
}

void sshIntake::take(const req::Raw& file) {
  // Only files owned by the reqport user are considered; others are left with a log line and no
  // state written.
  if (file.UID != reqportUID_) {
    Logf("ssh intake: {} not written by {}; ignored", file.Name, c_.reqportUser);
    return;
  }
  if (reqport::Verifier::IsWithdrawal(file.Body)) return withdraw(file);
  reqport::Verified v = verifier_->Verify(file.Body);
  if (!v.ok()) {
    // The verifier has logged why. Only a policy refusal is told.
    if (v.refused->kind == reqport::RefusalKind::kDenied) refuseUnknown(v.id, reqport::kStateDenied);
    return;
  }
  const req::Request& r = v.request;
  const req::GrantReq& g = *r.Grant;
  // A request the queue does not know but whose state file is there was
  // taken by an earlier run of the gate: its nonce went with that run's
  // memory, and a restart within the second it was signed in does not
  // make its time stamp older than this run. It is the same request again.
  if (!q_->StateOf(r.ID, now()) && reqport::readState(c_.sshStateDir(), r.ID).ok()) {
    // No state is rewritten; the earlier state file stands.
    Logf("ssh intake: {} from {} was taken before; ignored", r.ID, g.Machine);
    return;
  }
  if (Error err = q_->Add(r, now())) {
    Logf("ssh intake: {} from {}: {}", r.ID, g.Machine, err);
    // A request already withdrawn is marked declined; any other queue refusal is marked refused,
    // each only if no state exists yet.
    refuseUnknown(r.ID, err.Is(req::ErrWithdrawn()) ? req::kStateDeclined : req::kStateRefused);
    return;
  }
  // An empty last-written value differs from every state, so the next publish writes "pending" for
  // this id.
  written_[r.ID] = "";
  Logf("pending ssh {} from {} as {} for {}", r.ID, g.Machine, g.Principal,
       DurationString(g.Duration));
  // The doorbell gets the batch id, or an empty string for a lone request.
  if (bell_) bell_("ssh", r.ID, g.Batch ? g.Batch->ID : "");
}

void sshIntake::withdraw(const req::Raw& file) {
  reqport::Verifier::Withdrawal w = verifier_->VerifyWithdraw(file.Body);
  if (!w.ok()) return;  // the verifier has logged why
  const std::string fingerprint = w.fingerprint;
  bool early = false;
  // The fingerprint predicate means only a request signed with the same machine key can be
  // withdrawn; early reports a withdrawal that arrived before the request was taken in.
  Error err = q_->Withdraw(
      w.id, "machine:" + w.machine,
      [&fingerprint](const req::Request& r) { return r.Grant && r.Grant->Fingerprint == fingerprint; },
      now(), &early);
  if (err) {
    Logf("ssh intake: withdrawal of {} by {} refused: {}", w.id, w.machine, err);
    return;
  }
  Logf("ssh {} withdrawn by {}{}", w.id, w.machine, early ? " before it was taken in" : "");
}

void sshIntake::refuseUnknown(std::string_view id, std::string_view state) {
  // Writes a state only for a well-formed id that the queue does not hold and that has no state
  // entry yet, so an existing state is never overwritten.
  if (!ValidID(id)) return;
  if (q_->StateOf(id, now())) return;
  struct stat st;
  if (::lstat((c_.sshStateDir() + "/" + std::string(id)).c_str(), &st) == 0) return;
  if (Error err = reqport::WriteState(c_.sshStateDir(), id, state))
    Logf("ssh state {}: {}", id, err);
}

void publishStates(req::Queue& q, const std::string& dir, std::string_view what,
                   std::map<std::string, std::string, std::less<>>& written, Time now) {
  // Entries the queue no longer knows are dropped without a write.
  for (auto it = written.begin(); it != written.end();) {
    std::optional<req::Queue::StateKind> st = q.StateOf(it->first, now);
    if (!st) {
      it = written.erase(it);
      continue;
    }
    if (st->State != it->second) {
      // On a write error the entry keeps its old value, so the write is tried again on the next
      // publish.
      if (Error err = reqport::WriteState(dir, it->first, st->State)) {
        Logf("{} state {}: {}", what, it->first, err);
        ++it;
        continue;
      }
      it->second = st->State;
    }
    // An approval claims a request as "done" before its grant is recorded;
    // a grant that cannot be recorded turns it "failed". So "done" is
    // watched, like "pending", until the request leaves the queue.
    if (st->State == "pending" || st->State == "done")
      ++it;
    else
      it = written.erase(it);
  }
}

// Only regular files are removed, judged by lstat so links are left. A file counts as old when its
// modification time is before now minus kStateFileLife; each rewrite in publishStates restarts
// that age.
void removeOldStates(const std::string& dir, Time now) {
  Result<std::vector<std::string>> names = readDirNames(dir);
  if (!names.ok()) return;
  const Time cut = now.Add(-kStateFileLife);
  for (const std::string& name : *names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Before(cut)) ::unlink(path.c_str());
  }
}

std::vector<std::string> pendingStates(const std::string& dir) {
  std::vector<std::string> out;
  Result<std::vector<std::string>> names = readDirNames(dir);
  if (!names.ok()) return out;
  for (const std::string& name : *names) {
    // Names that are not request ids are skipped without reading.
    if (!ValidID(name)) continue;
    Result<std::string> st = reqport::readState(dir, name);
    if (st.ok() && *st == "pending") out.push_back(name);
  }
  return out;
}

void sshIntake::settle() {
  const Time t = now();
  const std::vector<std::string> ids = pendingStates(c_.sshStateDir());
  if (ids.empty()) return;
  std::set<std::string, std::less<>> granted;
  // If grants.json fails to load, granted stays empty and every leftover pending id becomes
  // "expired".
  Result<std::vector<grant::Grant>> grants = grant::LoadGrants(c_.grants());
  if (grants.ok()) {
    for (const grant::Grant& g : *grants)
      if (g.statement && g.expiry.After(t)) granted.insert(g.statement->requestID);
  } else {
    Logf("ssh intake: {}", grants.error());
  }
  for (const std::string& id : ids) {
    // Ids the queue still holds are left for publishStates.
    if (q_->StateOf(id, t)) continue;
    // "done" needs a grants.json grant for the id whose expiry is after now; a grant already
    // expired gives "expired".
    const std::string state = granted.count(id) ? "done" : "expired";
    if (Error err = reqport::WriteState(c_.sshStateDir(), id, state)) {
      Logf("ssh state {}: {}", id, err);
      continue;
    }
    Logf("ssh intake: {} was pending when the gate last stopped: {}", id, state);
  }
}

void sshIntake::publish() {
  const Time t = now();
  publishStates(*q_, c_.sshStateDir(), "ssh", written_, t);
  removeOldStates(c_.sshStateDir(), t);
}

Result<std::unique_ptr<sshIntake>> newSSHIntake(const core::config& c,
                                                std::shared_ptr<req::Queue> q,
                                                core::Doorbell bell, const Accounts& accounts,
                                                uid_t selfUID, req::Clock clock) {
  std::optional<gid_t> gid = accounts.groupID(c.reqportGroup);
  // A missing group disables SSH intake: a null intake is returned with no error, while a missing
  // user below is an error.
  if (!gid) {
    Logf("ssh grants disabled: group {} not found", c.reqportGroup);
    return std::unique_ptr<sshIntake>();
  }
  std::optional<uid_t> uid = accounts.userID(c.reqportUser);
  if (!uid) return Error::Wrap("reqport user", Errorf("unknown user {}", c.reqportUser));
  // The spool mode is sticky and group-writable, so the reqport group can drop files, and the
  // state directory is setgid and group-readable; checkDir's error stops construction.
  if (Error err = checkDir(c.sshSpool(), *gid, 01770)) return err;
  if (Error err = checkDir(c.sshStateDir(), *gid, 02750)) return err;
  return std::make_unique<sshIntake>(c, std::move(q), std::move(bell), newVerifier(c, clock), *uid,
                                     selfUID, std::move(clock));
}

}  // namespace kiv::gate
