/*
 * Takes local sudo requests from the sudo spool and answers the approval app's view and approve
 * calls for them. Each round counts spool files per owner and removes every file of an owner past
 * kMaxSudoFilesPerUID, then takes ".req" files into the queue, keeps ".approved" files while their
 * grant lives, and removes stray files except young ".tmp" ones. State files are written once per
 * id through state(), or tracked in written_ and published through publishStates. An approval
 * claims the request, records the grant, then renames "<id>.req" to "<id>.approved", which
 * settle() and run() later read back together with the grants file.
 */
#include "kiv/gate/sudo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "appwire/appwire.h"
#include "base/changes.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "grant/grant.h"
#include "kiv/core/host_rules.h"
#include "kiv/core/loaders.h"
#include "kiv/core/sudo_windows.h"
#include "kiv/core/ticker.h"
#include "kiv/gate/intake.h"
#include "policy/policy.h"
#include "req/body.h"
#include "reqport/client/protocol.h"
#include "reqport/state.h"

namespace kiv::gate {

namespace {

using namespace std::chrono_literals;

// Removes whatever is at path: a file, a link, or an empty directory.
void Remove(const std::string& path) {
  // On Linux, unlink of a directory fails with EISDIR, and elsewhere may fail with EPERM; only
  // then is rmdir tried, so a non-empty directory stays.
  if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(path.c_str());
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Time MTime(const struct stat& st) { return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<uid_t> LstatOwner(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// Answers the approval app's view of a pending sudo request; 404 if the id is not a pending sudo
// request.
void SudoRequest(batchHandler& h, const net::Request& req, net::Response& res) {
  std::optional<req::Request> r = h.pendingSudo(req.Param("id"));
  if (!r) return batchHandler::fail(res, 404, "no pending sudo request with that ID");
  const req::SudoReq& s = *r->Sudo;
  appwire::sudoView v;
  v.host = h.daemon().config().host;
  v.id = r->ID;
  v.code = r->Code;
  v.user = s.User;
  v.uid = r->UID;
  // The duration goes out as whole seconds, e.g. 90 minutes as 5400.
  v.duration = std::chrono::duration_cast<std::chrono::seconds>(s.Duration).count();
  v.root = s.Root;
  v.commands = s.Commands;
  v.reason = r->Reason;
  // Approver keys are left empty when approvers.json cannot be loaded; the view is still served.
  if (Result<approval::Approvers> ap = h.approvers(); ap.ok()) v.approveKeys = ap->approveKeys;
  v.secrets = s.Secrets;
  v.secretsRequest = s.SecretsRequest;
  v.asked = r->Created.UTC().Truncate(std::chrono::seconds(1));
  // The expiry shown is the creation time plus the queue's time to live, truncated to the second
  // like the asked time.
  v.expires = r->Created.Add(h.daemon().queue().ttl()).UTC().Truncate(std::chrono::seconds(1));
  batchHandler::answer(res, 200, v);
}

// The order matters: the request must still be pending, the proof must parse and verify against
// the approvers, and only then is it claimed, so a refused proof leaves the request pending for
// another try.
void SudoApprove(batchHandler& h, const net::Request& req, net::Response& res) {
  const std::string id = req.Param("id");
  std::optional<req::Request> r = h.pendingSudo(id);
  if (!r) return batchHandler::fail(res, 409, "request is not pending");
  std::optional<approval::SudoProof> proof = appwire::ReadBody<approval::SudoProof>(req.body);
  if (!proof) return batchHandler::fail(res, 400, "bad request");
  Result<approval::Approvers> ap = h.approvers();
  if (!ap.ok()) {
    Logf("sudo {}: approvers.json: {}", id, ap.error());
    return batchHandler::fail(res, 500, "approvers unavailable");
  }
  Result<approval::SudoStatement> st = checkSudo(*ap, proof->statement, proof->sig, *r, h.now());
  if (!st.ok()) {
    Logf("sudo {}: refused: {}", id, st.error());
    return batchHandler::fail(res, 403, st.error().message());
  }
  // Claim turns the request "done" before its grant exists; a second approval racing this one gets
  // 409 here.
  Result<req::Request> claimed = h.daemon().queue().Claim(id, h.now());
  if (!claimed.ok()) return batchHandler::fail(res, 409, "request is not pending");
  if (Error err = recordSudo(h.daemon().config(), *st, *proof, *claimed, h.now())) {
    // The grant could not be recorded: the claimed request is marked failed, which publishStates
    // writes as "failed" for the requester.
    h.daemon().queue().Fail(id);
    Logf("sudo {}: approved, but: {}", id, err);
    return batchHandler::fail(res, 500, "approved, but the grant could not be recorded");
  }
  Logf("approved sudo {} for {} in the approval app", id, claimed->Sudo->User);
  batchHandler::answer(res, 200, appwire::ResultAnswer{"approved"});
}

}  // namespace

const Error& ErrNotAllowed() {
  static const Error e = Error::New("not allowed by the policy");
  return e;
}

SudoPolicyTest policySudo(const core::config& c) {
  const core::config* cp = &c;
  // The policy file is loaded at each call, so a changed policy applies to the next request; the
  // lambda keeps a pointer to c, which must outlive it.
  return [cp](const std::string& user, kiv::Duration d, bool root, const std::vector<std::string>& secrets) {
    Result<policy::Policy> p = core::loadPolicy(*cp);
    if (!p.ok()) return p.error();
    return p->AllowSudo(user, d, root, secrets);
  };
}

sudoIntake::sudoIntake(const core::config& c, std::shared_ptr<req::Queue> q, core::Doorbell ring, uid_t selfUID,
                       std::function<std::optional<std::string>(uid_t)> lookup, req::Clock now,
                       SudoPolicyTest policyOK)
    : ownerOf(LstatOwner),
      c_(c),
      q_(std::move(q)),
      ring_(std::move(ring)),
      selfUID_(selfUID),
      lookup_(std::move(lookup)),
      now_(std::move(now)),
      policyOK_(std::move(policyOK)) {}

void sudoIntake::loop(const core::Shutdown& stop) {
  // The second job ignores its pass number: each tick, including those woken early by a spool
  // change (at most one per kSpoolWakeGap), runs a full round.
  Changes changes({}, {c_.sudoSpool()});
  core::TickerJobs jobs;
  jobs.second = [this](std::uint64_t) {
    run();
    return Error();
  };
  core::RunTicker(stop, jobs, core::ChangeTicker(stop, changes, kSpoolWakeGap));
}

void sudoIntake::run() {
  const std::string dir = c_.sudoSpool();
  Result<std::vector<std::string>> names = readDirNames(dir);
  if (!names.ok()) {
    Logf("sudo intake: {}", names.error());
    return;
  }
  struct Entry {
    std::string name, path;
    std::optional<uid_t> owner;
  };
  std::vector<Entry> entries;
  std::map<uid_t, std::size_t> perUID;
  for (const std::string& name : *names) {
    Entry e{name, dir + "/" + name, std::nullopt};
    e.owner = ownerOf(e.path);
    struct stat st;
    const bool isDir = ::lstat(e.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // Directories and ".approved" files do not count toward an owner's total; files whose owner
    // cannot be read are never counted or flagged.
    if (!isDir && !EndsWith(name, ".approved") && e.owner) ++perUID[*e.owner];
    entries.push_back(std::move(e));
  }
  std::set<uid_t> flagged;
  for (const auto& [uid, n] : perUID)
    if (n > kMaxSudoFilesPerUID) {
      // Every entry of a flagged owner is removed below, its ".req", ".approved" and other files
      // alike.
      flagged.insert(uid);
      Logf("sudo intake: uid {} has {} files, more than {}: removed them (flooding?)", uid, n,
           kMaxSudoFilesPerUID);
    }
  const std::map<std::string, Time> open = approvedAt();
  const Time t = now_();
  for (const Entry& e : entries) {
    if (e.owner && flagged.count(*e.owner)) {
      Remove(e.path);
    } else if (EndsWith(e.name, ".req")) {
      take(e.path, e.name.substr(0, e.name.size() - 4));
    } else if (EndsWith(e.name, ".approved")) {
      // The name minus ".approved" is the request id; the file stays only while approvedAt lists a
      // grant for it expiring after t.
      auto w = open.find(e.name.substr(0, e.name.size() - 9));
      if (w == open.end() || !w->second.After(t)) Remove(e.path);
    } else {
      struct stat st;
      if (::lstat(e.path.c_str(), &st) != 0) continue;
      // A temporary file being written is young; one dated ahead of the
      // clock (its owner sets that time) is not kept either.
      if (EndsWith(e.name, ".tmp") && !MTime(st).Before(t.Add(-kSudoTempGrace)) &&
          !MTime(st).After(t.Add(kSudoTempGrace)))
        continue;
      Remove(e.path);
    }
  }
  publish();
}

void sudoIntake::take(const std::string& path, const std::string& id) {
  const Time t = now_();
  // An id already taken in this run is not read again; its ".req" file stays in the spool while
  // the request is pending or done, and goes once the queue reports another state or forgot it.
  if (seen_.count(id) != 0) {
    std::optional<req::Queue::StateKind> st = q_->StateOf(id, t);
    if (!st || (st->State != "pending" && st->State != "done")) Remove(path);
    return;
  }
  // Invalid ids are removed without being remembered in seen_ and without a state file.
  if (!ValidID(id)) {
    Remove(path);
    return;
  }
  seen_.insert(id);
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) return;
  // A file last changed pendingTTL or more ago is expired unread, e.g. with a 10 minute TTL a file
  // written 11 minutes ago.
  if (!MTime(sb).After(t.Add(-c_.pendingTTL))) {
    Remove(path);
    state(id, "expired");
    return;
  }
  const std::string name = path.substr(path.rfind('/') + 1);
  Result<req::Raw> raw = req::Read(path, selfUID_);
  if (!raw.ok()) {
    Logf("sudo intake: {}: {}", name, raw.error());
    Remove(path);
    state(id, "refused");
    return;
  }
  // A withdrawal file is removed before it is acted on, whatever the outcome.
  if (req::PeekKind(raw->Body) == req::kKindWithdraw) {
    Remove(path);
    return withdraw(*raw, id);
  }
  // A request the queue does not know but whose state file is there was
  // taken before: by an earlier run of the gate, or by this one before its
  // queue forgot it (answered, declined or expired). The same file again
  // is the same request, and the owner is not asked twice.
  if (!q_->StateOf(id, t) && reqport::readState(c_.sudoStateDir(), id).ok()) {
    Logf("sudo intake: {} from uid {} was taken before; ignored", id, raw->UID);
    Remove(path);
    return;
  }
  Result<req::Request> r = check(*raw, id);
  if (!r.ok()) {
    Logf("sudo intake: {} from uid {}: {}", id, raw->UID, r.error());
    Remove(path);
    // A policy refusal from check() is published as "denied"; a malformed, mismatched or foreign
    // request as "refused".
    state(id, Is(r.error(), ErrNotAllowed()) ? reqport::kStateDenied : "refused");
    return;
  }
  const req::SudoReq& s = *r->Sudo;
  if (Error err = q_->Add(*r, t)) {
    Logf("sudo intake: {} from {}: {}", id, s.User, err);
    Remove(path);
    // The queue refusing with ErrWithdrawn (a withdrawal already on record for it) publishes
    // "declined"; any other queue refusal, such as a second pending request, "refused".
    state(id, err.Is(req::ErrWithdrawn()) ? req::kStateDeclined : req::kStateRefused);
    return;
  }
  // An empty entry puts the id on the watch list, so the next publish writes its first state,
  // "pending".
  written_[id] = "";
  Logf("pending sudo {} for {} ({}) for {}", id, s.User, s.Root ? "root" : core::commandsText(s.Commands),
       DurationString(s.Duration));
  if (ring_) ring_("sudo", id, "");
}

void sudoIntake::withdraw(const req::Raw& raw, const std::string& id) {
  Result<req::WithdrawBody> w = req::DecodeWithdraw(raw.Body);
  // The file's name and the withdrawal's own ID must agree, as they must for a request in check().
  if (w.ok() && w->ID != id) w = Error::New("the file name and the withdrawal ID differ");
  if (!w.ok()) {
    Logf("sudo intake: withdrawal {} from uid {}: {}", id, raw.UID, w.error());
    return;
  }
  bool early = false;
  // The requester is named "sudo-uid:<uid>" from the file's owner; early reports a withdrawal
  // recorded before the request was taken in.
  Error err = q_->Withdraw(w->Request, "sudo-uid:" + std::to_string(raw.UID), nullptr, now_(), &early);
  if (err) {
    Logf("sudo intake: withdrawal of {} by uid {} refused: {}", w->Request, raw.UID, err);
    return;
  }
  Logf("sudo {} withdrawn by uid {}{}", w->Request, raw.UID, early ? " before it was taken in" : "");
}

Result<req::Request> sudoIntake::check(const req::Raw& raw, const std::string& id) const {
  Result<req::Request> r = req::ParseSudo(raw.Body, raw.UID, now_());
  if (!r.ok()) return r.error();
  const req::SudoReq& s = *r->Sudo;
  // The body must name the file's id, this host, and the user whose uid owns the file, as resolved
  // through lookup_.
  if (r->ID != id) return Error::New("the file name and the request ID differ");
  if (s.Host != c_.host) return Error::New("request for another host");
  std::optional<std::string> owner = lookup_(raw.UID);
  if (!owner || *owner != s.User) return Error::New("the request's user is not the file's owner");
  // Any of three errors refuses with ErrNotAllowed: the policy's, the full-root gate's for a root
  // request, and rootWindowsAllowed's.
  if (policyOK_(s.User, s.Duration, s.Root, s.Secrets) || (s.Root && core::fullRootGate(c_)) ||
      core::rootWindowsAllowed())
    return ErrNotAllowed();
  return r;
}

void sudoIntake::state(std::string_view id, std::string_view st) {
  if (!ValidID(id)) return;
  struct stat sb;
  // An existing state file, of any kind, is never overwritten, so the first final state written
  // for an id stands.
  if (::lstat((c_.sudoStateDir() + "/" + std::string(id)).c_str(), &sb) == 0) return;
  if (Error err = reqport::WriteState(c_.sudoStateDir(), id, st)) Logf("sudo state {}: {}", id, err);
}

void sudoIntake::publish() {
  const Time t = now_();
  publishStates(*q_, c_.sudoStateDir(), "sudo", written_, t);
  removeOldStates(c_.sudoStateDir(), t);
  // Ids the queue forgot leave seen_, so a file spooled again under such an id goes through take,
  // where its state file marks it as taken before.
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (q_->StateOf(*it, t))
      ++it;
    else
      it = seen_.erase(it);
  }
}

void sudoIntake::settle() {
  const Time t = now_();
  const std::vector<std::string> ids = pendingStates(c_.sudoStateDir());
  if (ids.empty()) return;
  const std::map<std::string, Time> open = approvedAt();
  for (const std::string& id : ids) {
    if (q_->StateOf(id, t)) continue;
    const std::string spooled = c_.sudoSpool() + "/" + id;
    const std::string statePath = c_.sudoStateDir() + "/" + id;
    auto w = open.find(id);
    std::string settled;
    // "done" needs both a grant expiring after t and the renamed ".approved" file; a grant without
    // the file falls through to the checks below.
    if (w != open.end() && w->second.After(t) && Exists(spooled + ".approved")) {
      settled = "done";
    } else if (Exists(spooled + ".req")) {
      // The request outlived the gate in the spool; the state that "state"
      // writes must not find this one in its place.
      if (::unlink(statePath.c_str()) != 0 && errno != ENOENT) {
        Logf("sudo state {}: {}", id, Error::Sys("remove", statePath, errno));
        continue;
      }
      Logf("sudo intake: {} was pending when the gate last stopped: taken in again", id);
      continue;
    } else {
      settled = "expired";
    }
    if (Error err = reqport::WriteState(c_.sudoStateDir(), id, settled)) {
      Logf("sudo state {}: {}", id, err);
      continue;
    }
    Logf("sudo intake: {} was pending when the gate last stopped: {}", id, settled);
  }
}

std::map<std::string, Time> sudoIntake::approvedAt() const {
  std::map<std::string, Time> out;
  Result<std::vector<grant::SudoGrant>> grants = grant::LoadSudoGrants(c_.sudoGrants());
  if (!grants.ok()) {
    Logf("sudo intake: {}", grants.error());
    return out;
  }
  for (const grant::SudoGrant& g : *grants) {
    Result<approval::SudoStatement> st = approval::ParseSudo(AsText(g.proof.statement));
    // A grant counts only when its statement parses, names the same request, and the grant does
    // not outlast the statement's notAfter.
    if (!st.ok() || st->requestID != g.requestID || g.expiry.After(st->notAfter)) continue;
    out[g.requestID] = g.expiry;
  }
  return out;
}

std::unique_ptr<sudoIntake> newSudoIntake(const core::config& c, std::shared_ptr<req::Queue> q,
                                          core::Doorbell ring, const Accounts& accounts, uid_t selfUID,
                                          req::Clock clock) {
  std::optional<gid_t> gid = accounts.groupID(c.agentsGroup);
  if (!gid) {
    Logf("local sudo disabled: group {} not found", c.agentsGroup);
    return nullptr;
  }
  // Spool mode 01730 and state mode 02750 must match for the agents group; any mismatch disables
  // local sudo with a null result, logged, not an error.
  for (auto [dir, mode] : {std::pair<std::string, mode_t>{c.sudoSpool(), 01730}, {c.sudoStateDir(), 02750}})
    if (Error err = checkDir(dir, *gid, mode)) {
      Logf("local sudo disabled: {}", err);
      return nullptr;
    }
  return std::make_unique<sudoIntake>(c, std::move(q), std::move(ring), selfUID, accounts.userName,
                                      std::move(clock), policySudo(c));
}

Result<approval::SudoStatement> checkSudo(const approval::Approvers& approvers,
                                          std::span<const std::uint8_t> statement,
                                          std::span<const std::uint8_t> sig, const req::Request& r, Time now) {
  Result<approval::SudoStatement> st = approvers.VerifySudo(statement, sig);
  if (!st.ok()) return st.error();
  if (!r.Sudo) return Error::New("not a sudo request");
  const req::SudoReq& s = *r.Sudo;
  // Every field of the signed statement must equal the request's, so an approval of one request
  // cannot be replayed onto another.
  if (st->requestID != r.ID || st->user != s.User || st->uid != r.UID || st->root != s.Root ||
      st->commands != s.Commands || st->secrets != s.Secrets)
    return Error::New("the statement does not match the request");
  if (!approval::IsFromNow(st->issuedAt, now)) return Error::New("the statement is not from now");
  // The statement must cover the whole duration: a 1h request with issuedAt 12:00 and notAfter
  // 12:30 is refused.
  if (st->notAfter.Sub(st->issuedAt) < s.Duration)
    return Error::New("the statement covers less than the requested duration");
  return st;
}

Error recordSudo(const core::config& c, const approval::SudoStatement& st, const approval::SudoProof& proof,
                 const req::Request& r, Time now) {
  const req::SudoReq& s = *r.Sudo;
  grant::SudoGrant g;
  g.requestID = r.ID;
  g.user = s.User;
  g.uid = r.UID;
  g.expiry = now.Add(s.Duration);
  // The expiry is now plus the duration, cut to notAfter: approved at 12:10 for 1h under a
  // notAfter of 13:00 gives 13:00.
  if (g.expiry.After(st.notAfter)) g.expiry = st.notAfter;
  g.proof = proof;
  g.request.assign(s.Body.begin(), s.Body.end());
  const core::config* cp = &c;
  // Passed to AddSudoGrant as its test for an id; an unreadable grants file counts every id as
  // taken.
  auto taken = [cp, now](const std::string& id) {
    Result<std::vector<grant::Grant>> grants = grant::LoadGrants(cp->grants());
    if (!grants.ok()) return true;
    for (const grant::Grant& sg : *grants)
      if (sg.statement && sg.statement->requestID == id && sg.expiry.After(now)) return true;
    return false;
  };
  if (Error err = grant::AddSudoGrant(c.sudoGrants(), now, taken, g)) return err;
  const std::string from = c.sudoSpool() + "/" + r.ID + ".req", to = c.sudoSpool() + "/" + r.ID + ".approved";
  // After the grant is written, the spool file is renamed to ".approved"; if that fails, the grant
  // is removed again and both errors are reported.
  if (::rename(from.c_str(), to.c_str()) == 0) return Error();
  const Error renamed = Error::Sys("rename", from, errno);
  if (Error err = grant::RemoveSudoGrant(c.sudoGrants(), r.ID))
    return Errorf("{}, and the grant could not be removed again: {}", renamed, err);
  return renamed;
}

void registerSudo(batchHandler& h) {
  batchHandler* hp = &h;
  h.Handle("GET", "/app/v1/sudo/{id}",
           [hp](const net::Request& req, net::Response& res) { SudoRequest(*hp, req, res); });
  h.Handle("POST", "/app/v1/sudo/{id}",
           [hp](const net::Request& req, net::Response& res) { SudoApprove(*hp, req, res); });
}

}  // namespace kiv::gate
