/*
 * Answers the approval app's SSH requests for a pending request or live grant: showing, approving,
 * declining, ending early or extending it. Each endpoint checks the id form first, then its signed
 * body, then reloads the approvers, then verifies the proof. Only after all of that does it touch
 * the request queue or the grant files. Grant liveness is worked out fresh from grants.json,
 * announced.json, extended.json, ended.json and sudo-grants.json on each call, with no cache
 * between requests. ServeHTTP wraps every route in the client test and the two response headers;
 * the routes call the daemon's queue and grant stores.
 */
#include "kiv/gate/handler.h"

#include <algorithm>
#include <chrono>

#include "base/ids.h"
#include "base/log.h"
#include "grant/grant.h"
#include "kiv/core/loaders.h"
#include "kiv/core/local_source.h"
#include "kiv/core/proofs.h"
#include "reqport/state.h"

namespace kiv::gate {

namespace {

using namespace std::chrono_literals;

// The header that kiv serve's forwarder sets to the app's address.
constexpr char kClientHeader[] = "X-Kiv-Client";

// Linear search; an empty list contains nothing, so an end statement naming no ids never matches.
bool Contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The level a grant's statement asks the policy for.
policy::Level LevelOf(const approval::Statement& s) {
  // Root is tested before the command, so a root statement that also carries a command still asks
  // for the root level.
  if (s.root) return policy::Level::kRoot;
  if (!s.command.empty()) return policy::Level::kCommand;
  return policy::Level::kNone;
}

// The end of grant g: its expiry, or the end its latest extension gives it
// when that is later, never past its approval plus the longest window.
Time EndOf(const grant::Grant& g, const std::map<std::string, grant::Extension>& extended) {
  Time end = g.expiry;
  auto e = extended.find(g.statement->requestID);
  if (e != extended.end()) {
    // The extension is capped at approval plus kMaxWindow before it is compared. For example, with
    // expiry 10:00, that cap at 14:00 and an extension until 15:00, the end is 14:00. An extension
    // until 09:30 leaves 10:00, because only a later value replaces the expiry.
    const Time until = std::min(e->second.Until, g.statement->issuedAt.Add(approval::kMaxWindow),
                                [](const Time& a, const Time& b) { return a.Before(b); });
    if (until.After(end)) end = until;
  }
  return end;
}

// The first SSH grant of the list for requestID whose end (EndOf) is after
// now.
const grant::Grant* LiveGrant(const std::vector<grant::Grant>& grants, std::string_view requestID,
                              Time now, const std::map<std::string, grant::Extension>& extended) {
  for (const grant::Grant& g : grants)
    if (g.statement && g.statement->requestID == requestID && EndOf(g, extended).After(now)) return &g;
  return nullptr;
}

// The SSH grants an end or an extension may name: those of grants.json
// (its error is returned), then those kiv expire announced. An extended
// grant leaves grants.json with the first grant added after its first
// expiry, while its extension keeps it live; the owner must still be able
// to end it. announced.json is read when it can be; it only adds grants.
Result<std::vector<grant::Grant>> SSHGrants(const core::config& c) {
  Result<std::vector<grant::Grant>> grants = grant::LoadGrants(c.grants());
  if (!grants.ok()) return grants;
  if (Result<std::vector<grant::Grant>> announced = grant::LoadGrants(c.announced()); announced.ok())
    grants->insert(grants->end(), announced->begin(), announced->end());
  return grants;
}

// The latest extensions recorded in extended.json that still count; none
// when it does not load.
std::map<std::string, grant::Extension> Extensions(const core::config& c,
                                                   const approval::Approvers& ap, Time now) {
  Result<std::vector<approval::ExtendProof>> proofs = grant::LoadExtended(c.extended());
  if (!proofs.ok()) return {};
  return grant::LatestExtensions(&ap, *proofs, now);
}

// The ends recorded in ended.json that still count, when the file loads.
std::set<std::string> EndedIDs(const core::config& c, const approval::Approvers& ap, Time now) {
  Result<std::vector<approval::EndProof>> ends = grant::LoadEnded(c.ended());
  if (!ends.ok()) return {};
  return grant::EndedRequests(&ap, *ends, now);
}

}  // namespace

// Each check below returns at its first failure, so the error text tells which rule failed first.
Result<approval::Statement> checkBatch(const approval::Approvers& approvers,
                                       std::span<const std::uint8_t> statement,
                                       std::span<const std::uint8_t> sig, const req::Request& r,
                                       Time now) {
  Result<approval::VerifiedBatch> vb = approvers.VerifyBatch(statement, sig);
  if (!vb.ok()) return vb.error();
  if (!r.Grant) return Error::New("not an SSH request");
  const req::GrantReq& g = *r.Grant;
  const approval::Statement& st = vb->statement;
  // A request with no batch part is treated as a batch of one: the request's own id and the
  // statement's own host, so the loop below only accepts that one host.
  const req::Batch batch = g.Batch ? *g.Batch : req::Batch{r.ID, {st.host}};
  if (st.requestID != r.ID || st.machine != g.Machine || st.fingerprint != g.Fingerprint ||
      st.principal != g.Principal || st.root != g.Root || st.command != g.Command)
    return Error::New("the batch's entry for this host does not match its request");
  // The owner may approve the hosts that took the request and leave out
  // those that refused it: the statement's hosts are the agent's targets,
  // in the agent's order, with some left out (never one added).
  std::size_t next = 0;
  bool inOrder = true;
  // Checks that the statement's hosts are a subsequence of the agent's targets. With targets
  // [a,b,c]: [a,c] passes (a at 0, c found after skipping b), [c,a] fails (nothing follows c), and
  // [a,a] fails (the second a has nothing after it). An empty list passes.
  for (const approval::BatchGrant& bg : vb->batch.grants) {
    while (next < batch.Targets.size() && batch.Targets[next] != bg.host) ++next;
    if (next == batch.Targets.size()) {
      inOrder = false;
      break;
    }
    ++next;
  }
  if (vb->batch.batch != batch.ID || !inOrder)
    return Error::New("the batch's ID or hosts differ from the agent's request");
  if (!approval::IsFromNow(vb->batch.issuedAt, now))
    return Error::New("the batch statement is not from now");
  // The signed window, from issuedAt to notAfter, must be at least the duration the agent asked
  // for; a longer window is accepted.
  if (st.notAfter.Sub(st.issuedAt) < g.Duration)
    return Error::New("the batch statement covers less than the requested duration");
  return st;
}

// Any unexpired grant with this id counts, whichever entry it is; a file that fails to load is an
// error, not false.
Result<bool> liveSudoGrant(const core::config& c, std::string_view requestID, Time now) {
  Result<std::vector<grant::SudoGrant>> grants = grant::LoadSudoGrants(c.sudoGrants());
  if (!grants.ok()) return grants.error();
  for (const grant::SudoGrant& g : *grants)
    if (g.requestID == requestID && g.expiry.After(now)) return true;
  return false;
}

batchHandler::batchHandler(const core::config* c, approval::Approvers ap, gateDaemon& daemon,
                           LocalTest local, req::Clock clock, bool forwarded)
    : c_(c),
      ap_(std::move(ap)),
      d_(daemon),
      local_(std::move(local)),
      clock_(std::move(clock)),
      forwarded_(forwarded),
      host_(c != nullptr ? c->host : ap_.host) {
  // Turns a member endpoint into a route handler bound to this object, so the routes stay valid
  // only while the handler lives.
  auto bind = [this](void (batchHandler::*f)(const net::Request&, net::Response&)) {
    return [this, f](const net::Request& req, net::Response& res) { (this->*f)(req, res); };
  };
  routes_.Handle("GET", "/app/v1/ssh/{id}", bind(&batchHandler::request));
  routes_.Handle("POST", "/app/v1/ssh-batch/{id}", bind(&batchHandler::approve));
  routes_.Handle("POST", "/app/v1/ssh-end/{id}", bind(&batchHandler::end));
  routes_.Handle("POST", "/app/v1/ssh-extend/{id}", bind(&batchHandler::extend));
  routes_.Handle("POST", "/app/v1/decline/{id}", bind(&batchHandler::decline));
}

void batchHandler::Handle(std::string method, std::string_view pattern, net::Handler h) {
  routes_.Handle(std::move(method), pattern, std::move(h));
}

void batchHandler::fail(net::Response& res, int status, std::string_view text) {
  res = net::Response::JSON(status, appwire::ErrorBody(text));
}

bool batchHandler::clientAllowed(const net::Request& req) const {
  // An empty local test lets every client through, headers or not.
  if (!local_) return true;
  std::optional<netaddr::Addr> client;
  if (forwarded_) {
    // Exactly one header value is required: a missing or repeated header leaves client empty, and
    // the request is refused below.
    if (req.headers.Values(kClientHeader).size() == 1)
      client = core::clientAddr(req.headers.Get(kClientHeader));
  } else if (req.peer.IsValid()) {
    // IPv4-mapped addresses are unmapped and the zone dropped, so the local test sees the plain
    // address.
    client = req.peer.addr().Unmap().WithZone("");
  }
  // A client that could not be determined is refused as well as one the test calls local.
  return client && !local_(*client);
}

void batchHandler::ServeHTTP(const net::Request& req, net::Response& res) {
  if (!clientAllowed(req)) {
    fail(res, 403, "not reachable from this host");
  } else {
    // Paths and methods the gate does not serve are answered in JSON too.
    const net::Router::Match m = routes_.Find(req.method, req.path);
    if (m.kind == net::Router::Match::kNotFound) {
      fail(res, 404, "not found");
    } else if (m.kind == net::Router::Match::kMethodNotAllowed) {
      fail(res, 405, "method not allowed");
      res.headers.Set("Allow", m.allow);
    } else {
      // Routing works on a copy because the router's Serve takes a mutable request.
      net::Request routed = req;
      routes_.Serve(routed, res);
    }
  }
  // Set after every branch, so refusals and 404/405 answers carry them too.
  res.headers.Set("Cache-Control", "no-store");
  res.headers.Set("X-Content-Type-Options", "nosniff");
}

void batchHandler::Register(net::Server& server) {
  net::RouteOptions opts;
  // An oversized body still gets the client test first, so a local client sees 403 rather than
  // 400.
  opts.too_large = [this](const net::Request& req, net::Response& res) {
    if (!clientAllowed(req))
      fail(res, 403, "not reachable from this host");
    else
      fail(res, 400, "bad request");
    res.headers.Set("Cache-Control", "no-store");
    res.headers.Set("X-Content-Type-Options", "nosniff");
  };
  server.Handle("", "/{path...}",
                [this](const net::Request& req, net::Response& res) { ServeHTTP(req, res); },
                std::move(opts));
}

Result<approval::Approvers> batchHandler::approvers() const {
  // Re-read on every call; a load failure reaches each endpoint as a 500.
  if (c_ != nullptr) return core::loadApprovers(*c_);
  return ap_;
}

std::optional<req::Request> batchHandler::pending(std::string_view id) const {
  // A malformed id is rejected before the queue is asked.
  if (!ValidID(id)) return std::nullopt;
  std::optional<req::Request> r = d_.queue().Pending(id, now());
  // The request must be of SSH kind and carry its grant part; a sudo request with this id counts
  // as not pending here.
  if (!r || r->Kind != req::kKindSSH || !r->Grant) return std::nullopt;
  return r;
}

std::optional<req::Request> batchHandler::pendingSudo(std::string_view id) const {
  if (!ValidID(id)) return std::nullopt;
  std::optional<req::Request> r = d_.queue().Pending(id, now());
  if (!r || r->Kind != req::kKindSudo || !r->Sudo) return std::nullopt;
  return r;
}

void batchHandler::request(const net::Request& req, net::Response& res) {
  std::optional<req::Request> r = pending(req.Param("id"));
  if (!r) return fail(res, 404, "no pending batch request with that ID");
  const req::GrantReq& g = *r->Grant;
  appwire::sshView v;
  v.host = host_;
  v.id = r->ID;
  v.code = r->Code;
  v.machine = g.Machine;
  v.fingerprint = g.Fingerprint;
  v.principal = g.Principal;
  v.duration = std::chrono::duration_cast<std::chrono::seconds>(g.Duration).count();
  v.root = g.Root;
  v.command = g.Command;
  v.reason = g.Reason;
  // The same batch-of-one rule as checkBatch, using this gate's host name.
  const req::Batch b = g.Batch ? *g.Batch : req::Batch{r->ID, {host_}};
  v.batch = {b.ID, b.Targets};
  // If the approvers cannot be loaded the view is still served, without approval keys.
  if (Result<approval::Approvers> ap = approvers(); ap.ok()) v.approveKeys = ap->approveKeys;
  v.asked = r->Created.UTC().Truncate(std::chrono::seconds(1));
  // Expiry is the creation time plus the queue's time-to-live, rounded down to whole seconds like
  // asked.
  v.expires = r->Created.Add(d_.queue().ttl()).UTC().Truncate(std::chrono::seconds(1));
  answer(res, 200, v);
}

void batchHandler::approve(const net::Request& req, net::Response& res) {
  const std::string id = req.Param("id");
  std::optional<req::Request> r = pending(id);
  if (!r) return fail(res, 409, "request is not pending");
  std::optional<approval::BatchProof> proof = appwire::ReadBody<approval::BatchProof>(req.body);
  if (!proof) return fail(res, 400, "bad request");
  Result<approval::Approvers> ap = approvers();
  if (!ap.ok()) {
    Logf("batch {}: approvers.json: {}", id, ap.error());
    return fail(res, 500, "approvers unavailable");
  }
  // Verification happens before Claim, so a refused proof leaves the request pending for another
  // try.
  Result<approval::Statement> st = checkBatch(*ap, proof->statement, proof->sig, *r, now());
  if (!st.ok()) {
    Logf("batch {}: refused: {}", id, st.error());
    return fail(res, 403, st.error().message());
  }
  Result<req::Request> claimed = d_.queue().Claim(id, now());
  // Claim can still fail if another approval or a decline took the request after the pending check
  // above.
  if (!claimed.ok()) return fail(res, 409, "request is not pending");

  req::Request approved = *claimed;
  // The grant part is copied into a fresh object before the statement and proof are attached, so
  // the claimed request's own grant part is left unchanged.
  auto g = std::make_shared<req::GrantReq>(*claimed->Grant);
  g->Statement = *st;
  g->BatchProof = *proof;
  approved.Grant = g;
  if (Error err = d_.approve(approved)) {
    // Marking the request failed lets the state publisher report "failed" instead of the "done"
    // the claim set.
    d_.queue().Fail(id);
    Logf("batch {}: approved, but: {}", id, err);
    return fail(res, 500, "approved, but the grant could not be recorded");
  }
  if (g->Batch)
    Logf("approved ssh {} from {} in batch {} in the approval app", id, g->Machine, g->Batch->ID);
  else
    Logf("approved ssh {} from {} in the approval app", id, g->Machine);
  answer(res, 200, appwire::ResultAnswer{"approved"});
}

bool batchHandler::liveForEnd(const std::string& id, const approval::Approvers& ap, Time t,
                              net::Response& res) {
  // The grants.json read must succeed; the sudo grants are read only when no live SSH grant is
  // found.
  Result<std::vector<grant::Grant>> grants = SSHGrants(*c_);
  if (!grants.ok()) {
    Logf("end {}: {}", id, grants.error());
    fail(res, 500, "grants unavailable");
    return false;
  }
  // Only extensions that still count lengthen the SSH grant here; recorded ends are not consulted,
  // so an already-ended grant still passes and end answers it below.
  if (LiveGrant(*grants, id, t, Extensions(*c_, ap, t)) != nullptr) return true;
  Result<bool> sudo = liveSudoGrant(*c_, id, t);
  if (!sudo.ok()) {
    Logf("end {}: {}", id, sudo.error());
    fail(res, 500, "grants unavailable");
    return false;
  }
  if (*sudo) return true;
  fail(res, 404, "no live grant with that ID");
  return false;
}

// The first steps of an end or an extension of grant id: an id of request
// form (404 "no grant with that ID"), the body as proof P (400 "bad
// request"), the approvers (500 "approvers unavailable", logged "<what>
// <id>: approvers.json: <error>"). None when it has answered.
template <class P>
std::optional<std::pair<P, approval::Approvers>> batchHandler::grantProof(
    std::string_view what, const std::string& id, const net::Request& req, net::Response& res) {
  // The id form is checked before the body is decoded, so a bad id gets 404 even with a bad body.
  if (!ValidID(id)) {
    fail(res, 404, "no grant with that ID");
    return std::nullopt;
  }
  std::optional<P> proof = appwire::ReadBody<P>(req.body);
  if (!proof) {
    fail(res, 400, "bad request");
    return std::nullopt;
  }
  Result<approval::Approvers> ap = approvers();
  if (!ap.ok()) {
    Logf("{} {}: approvers.json: {}", what, id, ap.error());
    fail(res, 500, "approvers unavailable");
    return std::nullopt;
  }
  return std::make_pair(std::move(*proof), std::move(*ap));
}

void batchHandler::end(const net::Request& req, net::Response& res) {
  const std::string id = req.Param("id");
  auto got = grantProof<approval::EndProof>("end", id, req, res);
  if (!got) return;
  const auto& [proof, ap] = *got;
  const Time t = now();
  Error refused;
  // The checks run in order: signature, then whether this id is named, then freshness. The first
  // failure is logged and sent as 403.
  if (Result<approval::VerifiedEnd> e = ap.VerifyEnd(proof); !e.ok())
    refused = e.error();
  else if (!Contains(e->requestIDs, id))
    refused = Error::New("the statement does not name this grant");
  else if (!approval::IsFromNow(e->statement.issuedAt, t))
    refused = Error::New("the statement is not from now");
  if (refused) {
    Logf("end {}: refused: {}", id, refused);
    return fail(res, 403, refused.message());
  }
  // Without a configuration there are no grant files to consult or record into.
  if (c_ == nullptr) return fail(res, 500, "grants unavailable");
  if (!liveForEnd(id, ap, t, res)) return;
  // An end already recorded is answered 200 with the extra flag set and is not written a second
  // time.
  if (EndedIDs(*c_, ap, t).count(id) != 0)
    return answer(res, 200, appwire::ResultAnswer{"ended", true});
  // The end is stored as the signed statement and signature, with the time it was received.
  if (Error err = grant::AddEnded(c_->ended(), proof.statement, proof.sig, t)) {
    Logf("end {}: {}", id, err);
    return fail(res, 500, "could not record the end");
  }
  Logf("ended {} early in the approval app", id);
  answer(res, 200, appwire::ResultAnswer{"ended"});
}

void batchHandler::extend(const net::Request& req, net::Response& res) {
  const std::string id = req.Param("id");
  auto got = grantProof<approval::ExtendProof>("extend", id, req, res);
  if (!got) return;
  const auto& [proof, ap] = *got;
  const Time t = now();
  auto refuse = [&](const Error& why) {
    Logf("extend {}: refused: {}", id, why);
    fail(res, 403, why.message());
  };
  Result<approval::VerifiedExtend> ext = ap.VerifyExtend(proof);
  if (!ext.ok()) return refuse(ext.error());
  // The extension statement maps each grant id to its new end; only this id's entry is used.
  auto named = ext->until.find(id);
  if (named == ext->until.end()) return refuse(Error::New("the statement does not name this grant"));
  if (!approval::IsFromNow(ext->statement.issuedAt, t))
    return refuse(Error::New("the statement is not from now"));
  const Time until = named->second;

  if (c_ == nullptr) return fail(res, 500, "grants unavailable");
  Result<std::vector<grant::Grant>> grants = SSHGrants(*c_);
  if (!grants.ok()) {
    Logf("extend {}: {}", id, grants.error());
    return fail(res, 500, "grants unavailable");
  }
  const std::map<std::string, grant::Extension> extensions = Extensions(*c_, ap, t);
  const grant::Grant* g = LiveGrant(*grants, id, t, extensions);
  // A grant that has been ended counts as not live, even if its expiry has not passed, so it
  // cannot be extended.
  if (g != nullptr && EndedIDs(*c_, ap, t).count(id) != 0) g = nullptr;
  if (g == nullptr) {
    // A sudo window is never extended; say so rather than that nothing
    // lives under its id.
    if (Result<bool> sudo = liveSudoGrant(*c_, id, t); sudo.ok() && *sudo)
      return fail(res, 404, "a sudo window is not extended: extension is for SSH logins");
    return fail(res, 404, "no live grant with that ID");
  }

  const approval::Statement& st = *g->statement;
  // The cap is counted from the grant's original approval, not from the extension, so repeated
  // extensions cannot push past it.
  if (until.After(st.issuedAt.Add(approval::kMaxWindow)))
    return refuse(Error::New("access can last at most 8 hours from the approval"));
  // The store keeps the latest end of a grant and its extensions: an end
  // that is not later changes nothing, so it is refused, not answered as
  // taken.
  if (const Time current = EndOf(*g, extensions); !until.After(current))
    return refuse(Errorf("the grant already lasts until {}: an extension can only lengthen it", Stamp(current)));
  Result<policy::Policy> p = core::loadPolicy(*c_);
  if (!p.ok()) return refuse(Error::New("policy unavailable"));
  // The policy is asked about the span from the extension's issuedAt to the new end. For example,
  // an extension issued at 11:00 until 13:00 is checked as a two-hour grant at the grant's level.
  // A non-empty error means a refusal.
  if (p->AllowGrant(g->machine, g->principal, until.Sub(ext->statement.issuedAt), LevelOf(st)))
    return refuse(Error::New("longer than the policy allows from now"));

  // The extension is recorded as a signed proof; the grant's new end comes from the
  // latest-extension logic applied to this file.
  if (Error err = grant::AddExtended(c_->extended(), proof.statement, proof.sig, t)) {
    Logf("extend {}: {}", id, err);
    return fail(res, 500, "could not record the extension");
  }
  const std::string text = FormatRFC3339(until);
  Logf("extended ssh {} until {} in the approval app", id, text);
  answer(res, 200, appwire::ExtendedAnswer{"extended", text});
}

void batchHandler::decline(const net::Request& req, net::Response& res) {
  const std::string id = req.Param("id");
  // Sudo is tested first; the SSH pending check runs only when the id is not a pending sudo
  // request.
  const bool sudo = pendingSudo(id).has_value();
  if (!sudo && !pending(id)) return fail(res, 409, "request is not pending");
  Result<approval::Approvers> ap = approvers();
  if (!ap.ok()) {
    Logf("decline {}: approvers.json: {}", id, ap.error());
    return fail(res, 500, "approvers unavailable");
  }
  Result<approval::VerifiedDecline> d = core::readDecline(*ap, req.body, id, now());
  if (!d.ok()) {
    // Only a malformed body gets 400; every other decline failure, such as a bad signature or
    // wrong id, is a 403.
    if (Is(d.error(), core::ErrBadDeclineBody())) return fail(res, 400, "bad request");
    Logf("decline {}: refused: {}", id, d.error());
    return fail(res, 403, d.error().message());
  }
  // Finish fails if the request left the pending state after the checks above, for example because
  // it was approved at the same moment.
  if (d_.queue().Finish(id, "declined", now())) return fail(res, 409, "request is not pending");
  // A sudo request's file stays in the spool until the intake's next scan:
  // its state is written now, so that a gate stopped before that scan does
  // not take the declined request in again when it starts.
  if (sudo && c_ != nullptr)
    if (Error err = reqport::WriteState(c_->sudoStateDir(), id, "declined"))
      Logf("sudo state {}: {}", id, err);
  Logf("decline {}: declined in the app", id);
  answer(res, 200, appwire::StateAnswer{"declined"});
}

}  // namespace kiv::gate
