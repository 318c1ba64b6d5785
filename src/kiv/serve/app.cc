/*
 * Serves the approval app's HTTP routes and the routes it passes on to the kiv gate. AppHandler
 * answers release and decline requests held in the daemon's queue, and also serves TLS pinning,
 * enrollment, health, and the policy and bundle submissions. GateForwarder proxies the SSH and
 * sudo routes to the gate's socket. ServeMux::Install puts both on one server: routes under /app/
 * go to AppHandler, which matches them again on its own router with per-route body caps, and a
 * decline goes to whichever side holds the id, or to both. Both handlers refuse requests whose
 * peer address is invalid or passes the local test.
 */
#include "kiv/serve/app.h"

#include <algorithm>
#include <chrono>

#include "approval/approval.h"
#include "base/ids.h"
#include "base/log.h"
#include "kiv/core/loaders.h"
#include "kiv/core/proofs.h"
#include "kiv/install/inbox.h"
#include "kiv/serve/health.h"
#include "kiv/serve/inbox.h"
#include "push/push.h"
#include "state/state.h"

namespace kiv::serve {

namespace {

using namespace std::chrono_literals;

// Its length is what ServeMux::ours cuts from a decline path to get the id.
constexpr std::string_view kDeclinePrefix = "/app/v1/decline/";

// Set on every AppHandler answer, refusals and errors included; no-store forbids caches to keep
// the answer.
void NoStore(net::Response& res) {
  res.headers.Set("Cache-Control", "no-store");
  res.headers.Set("X-Content-Type-Options", "nosniff");
}

// Comma-joined render names for the log line; empty when the request has no Render.
std::string Names(const req::Request& r) {
  return r.Render ? fmt::format("{}", fmt::join(r.Render->Names, ",")) : std::string();
}

}  // namespace

// Writes a JSON error body with the given status and leaves other headers as they are.
void appFail(net::Response& res, int status, std::string_view text) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = appwire::ErrorBody(text);
}

// Returns true after writing a 403 when the peer address is invalid or the local test accepts it;
// it returns false, with res untouched, only for a valid peer that the test rejects.
bool refuseLocal(const LocalTest& local, const net::Request& req, net::Response& res) {
  if (req.peer.IsValid() && !local(req.peer.addr())) return false;
  appFail(res, 403, "not reachable from this host");
  return true;
}

// ---- the app handler ----

AppHandler::AppHandler(Daemon& d, LocalTest local, req::Clock now)
    : d_(d), local_(std::move(local)), now_(std::move(now)) {
  Handle("GET", "/app/v1/request/{id}",
         [this](const net::Request& req, net::Response& res) { request(req, res); });
  // Release and decline share these options: their bodies are capped at appwire::kMaxBody, and an
  // oversized body goes to a handler that answers as the route would for a missing request or a
  // bad body.
  net::RouteOptions small;
  small.max_body = appwire::kMaxBody;
  small.too_large = [this](const net::Request& req, net::Response& res) { releaseTooLarge(req, res); };
  Handle("POST", "/app/v1/release/{id}",
         [this](const net::Request& req, net::Response& res) { release(req, res); }, small);
  Handle("GET", "/app/v1/tls", [this](const net::Request& req, net::Response& res) { tls(req, res); });
  Handle("GET", "/app/v1/enroll", [this](const net::Request&, net::Response& res) { enrollKeys(d_.config(), res); });
  // One cache, captured by the handler, serves every health request for the handler's lifetime.
  auto health = std::make_shared<HealthCache>();
  Handle("GET", "/app/v1/health", [this, health](const net::Request& req, net::Response& res) {
    health->Serve(d_.config(), req, res, now_());
  });
  // Only the too_large handler changes; the cap set above carries over to the decline route.
  small.too_large = [this](const net::Request& req, net::Response& res) { declineTooLarge(req, res); };
  Handle("POST", "/app/v1/decline/{id}",
         [this](const net::Request& req, net::Response& res) { decline(req, res); }, small);

  // The submissions handed to root; each waits for root's answer.
  net::RouteOptions inbox;
  // The policy and bundle routes get the install module's caps; when a cap exceeds the default,
  // ServeMux::Install registers that route on the server with its own cap through LargeRoutes.
  inbox.max_body = install::kMaxPolicyBody;
  inbox.too_large = [](const net::Request&, net::Response& res) { policyTooLarge(res); };
  Handle("POST", "/app/v1/policy",
         [this](const net::Request& req, net::Response& res) {
           postPolicy(d_.config(), d_.options().rootWait, req, res);
         },
         inbox);
  inbox.max_body = install::kMaxBundleBody;
  inbox.too_large = [](const net::Request&, net::Response& res) { bundleTooLarge(res); };
  Handle("POST", "/app/v1/bundle",
         [this](const net::Request& req, net::Response& res) {
           postBundle(d_.config(), d_.options().rootWait, req, res);
         },
         inbox);
}

// Registers a route on the inner router and sorts it by its cap. A cap above defaultCap_ is listed
// in large_ for its own server route, and any other cap raises maxBody_, the cap of the /app/
// catch-all. A route without max_body counts as defaultCap_.
void AppHandler::Handle(std::string method, std::string_view pattern, net::Handler h,
                        net::RouteOptions opts) {
  const std::size_t cap = opts.max_body.value_or(defaultCap_);
  if (cap > defaultCap_)
    large_.push_back({method, std::string(pattern), cap});
  else
    maxBody_ = std::max(maxBody_, cap);
  mux_.Handle(std::move(method), pattern, std::move(h), std::move(opts));
}

std::size_t AppHandler::MaxBody() const { return maxBody_; }

// Both entry points copy the request, since dispatch writes the matched params into it.
void AppHandler::Serve(const net::Request& req, net::Response& res) const {
  net::Request r = req;
  dispatch(r, res, true);
}

// Called when the server stopped reading the body at its cap; dispatch then sends any matched
// route to its too_large answer.
void AppHandler::TooLarge(const net::Request& req, net::Response& res) const {
  net::Request r = req;
  dispatch(r, res, false);
}

void AppHandler::dispatch(net::Request& req, net::Response& res, bool bodyRead) const {
  if (!refuseLocal(local_, req, res)) {
    net::Router::Match m = mux_.Find(req.method, req.path);
    if (m.kind == net::Router::Match::kFound) {
      req.params = std::move(m.params);
      const std::size_t cap = m.options->max_body.value_or(defaultCap_);
      // The server's cap is the largest over several routes, so a body it read whole may still
      // exceed this route's own cap, and such a body is refused here in the same way.
      if (!bodyRead || req.body.size() > cap) {
        if (m.options->too_large)
          m.options->too_large(req, res);
        else
          res = net::Response::Text(413, "request body too large\n");
      } else {
        (*m.handler)(req, res);
      }
    } else {
      // No route matched, so the inner router answers by itself.
      mux_.Serve(req, res);
    }
  }
  NoStore(res);
}

// Finds a release request still pending at the clock's time that carries everything release and
// request need: a render, a non-empty release key and an envelope. Anything else, an invalid id
// included, counts as not pending, so callers answer 404 or 409, and ServeMux leaves the id to the
// gate.
std::optional<req::Request> AppHandler::pending(std::string_view id) const {
  if (!ValidID(id)) return std::nullopt;
  std::optional<req::Request> r = d_.queue().Pending(id, now_());
  if (!r || r->Kind != "release" || !r->Render || !r->Release || r->Release->Key.size() == 0 ||
      !r->Release->Envelope)
    return std::nullopt;
  return r;
}

// Hands the app the release envelope stored with the pending request.
void AppHandler::request(const net::Request& req, net::Response& res) const {
  std::optional<req::Request> r = pending(req.Param("id"));
  if (!r) return appFail(res, 404, "request is not pending");
  appJSON(res, *r->Release->Envelope);
}

// Signs this host's TLS pin with the release key so the app can check the certificate it meets. A
// missing state, release key or TLS key each gives a 503.
void AppHandler::tls(const net::Request&, net::Response& res) const {
  Result<state::State> st = state::State::Load(d_.config().state);
  if (!st) return appFail(res, 503, "unavailable");
  Result<SecretBytes> key = st->ReleaseKey(false);
  if (!key) return appFail(res, 503, "no release key on this host (run kiv release-key)");
  Result<state::P256Key> tlsKey = st->TLSKey(false);
  if (!tlsKey) return appFail(res, 503, "no TLS key on this host");
  Result<split::Envelope> env =
      split::SignTLS(key->span(), d_.config().host, push::TLSPin(tlsKey->get()), now_());
  if (!env) return appFail(res, 503, "unavailable");
  appJSON(res, *env);
}

// Answers as release would without reading its body: 409 if the request is not pending, otherwise
// 400 as for an unreadable body.
void AppHandler::releaseTooLarge(const net::Request& req, net::Response& res) const {
  if (!pending(req.Param("id"))) return appFail(res, 409, "request is not pending");
  appFail(res, 400, "bad request");
}

// The steps run in a fixed order: check pending, parse, open the release, then claim. Opening
// before the claim means a release that fails to decrypt leaves the request pending for another
// try, and only a successful claim lets the plaintexts reach writeRender.
void AppHandler::release(const net::Request& req, net::Response& res) const {
  const std::string id = req.Param("id");
  std::optional<req::Request> r = pending(id);
  if (!r) return appFail(res, 409, "request is not pending");
  std::optional<split::Release> rel = appwire::ReadBody<split::Release>(req.body);
  if (!rel) return appFail(res, 400, "bad request");

  Result<split::Plaintexts> values = open(id, *rel, *r);
  if (!values) {
    Logf("release {}: {}", id, values.error());
    return appFail(res, 403, "release does not open for this request");
  }
  // Exactly one of an approval, a decline and expiry takes the request.
  Result<req::Request> claimed = d_.queue().Claim(id, now_());
  if (!claimed) {
    values->clear();  // wiped as they go
    return appFail(res, 409, "request is not pending");
  }
  // The request is already claimed, so a render failure marks it failed in the queue and tells the
  // requester through refuse instead of leaving it pending.
  if (Error err = d_.writeRender(std::move(*values), *claimed)) {
    d_.queue().Fail(id);
    Logf("release {}: approved, but: {}", id, err);
    d_.refuse("approved, but kiv could not complete the request", *claimed);
    return appFail(res, 500, "approved, but the render failed; see the kiv log");
  }
  Logf("approved release {} for {} in the approval app: {}", id, claimed->Requester, Names(*claimed));
  appJSON(res, appwire::ResultAnswer{"approved"});
}

// Opens the release into halves with the request's own key, loads the split bundle and decrypts
// the referenced credentials for this host. Unless the request renders a sudo command (SudoFor
// set), any reference to a hidden credential fails the whole release.
Result<split::Plaintexts> AppHandler::open(const std::string& id, const split::Release& rel,
                                           const req::Request& r) const {
  // The halves are wiped when this list goes, on every path.
  Result<std::vector<split::Half>> halves = split::OpenRelease(r.Release->Key.span(), id, rel);
  if (!halves) return halves.error();
  // The bundle is read again on each release; an absent bundle is an error, not an empty result.
  Result<std::optional<split::Bundle>> bundle = core::loadSplit(d_.config());
  if (!bundle) return bundle.error();
  if (!bundle->has_value()) return Error::New("split bundle is gone");
  const split::Bundle& b = **bundle;
  if (r.Render->SudoFor.empty()) {
    for (const split::CredRef& ref : r.Release->Refs)
      if (b.IsHidden(ref.name))
        return Errorf("{} is hidden: only an approved sudo command gets it", ref.name);
  }
  return b.Decrypt(d_.config().host, r.Release->Refs, *halves);
}

// Gives the same answers as releaseTooLarge, for the decline route.
void AppHandler::declineTooLarge(const net::Request& req, net::Response& res) const {
  if (!pending(req.Param("id"))) return appFail(res, 409, "request is not pending");
  appFail(res, 400, "bad request");
}

// Approvers are loaded again for each decline, and readDecline checks the body against them, the
// id and the current time.
void AppHandler::decline(const net::Request& req, net::Response& res) const {
  const std::string id = req.Param("id");
  std::optional<req::Request> r = pending(id);
  if (!r) return appFail(res, 409, "request is not pending");

  Result<approval::Approvers> approvers = core::loadApprovers(d_.config());
  if (!approvers) {
    Logf("decline {}: approvers.json: {}", id, approvers.error());
    return appFail(res, 500, "approvers unavailable");
  }
  Result<approval::VerifiedDecline> v = core::readDecline(*approvers, req.body, id, now_());
  // A malformed body gives a 400; every other refusal gives a 403 that carries its message to the
  // app.
  if (!v && Is(v.error(), core::ErrBadDeclineBody())) return appFail(res, 400, "bad request");
  if (!v) {
    Logf("decline {}: refused: {}", id, v.error());
    return appFail(res, 403, v.error().message());
  }

  // Any result from Finish is answered as the request having left the pending state since the
  // check above.
  if (d_.queue().Finish(id, "declined", now_())) return appFail(res, 409, "request is not pending");
  d_.refuse("declined in the kiv app", *r);
  appJSON(res, appwire::StateAnswer{"declined"});
}

// ---- the gate forwarder ----

namespace {

// The proxy names the gate host kiv-gate, keeps up to 4 idle connections for 60s, uses a 30s
// header timeout and caps bodies at kMaxGateBody.
net::ProxyOptions GateProxy() {
  net::ProxyOptions o;
  o.host = "kiv-gate";
  o.max_idle = 4;
  o.idle_timeout = 60s;
  o.header_timeout = 30s;
  o.max_body = kMaxGateBody;
  return o;
}

}  // namespace

GateForwarder::GateForwarder(const core::config& c, LocalTest local)
    : local_(std::move(local)), proxy_(c.gateSocket(), GateProxy()) {}

void GateForwarder::Serve(const net::Request& req, net::Response& res) {
  if (refuseLocal(local_, req, res)) return;
  // Forwards with the peer's address passed as the client IP.
  Result<net::Response> answer = proxy_.Forward(req, net::ClientIP(req.peer.addr()));
  // A proxy failure is logged with the path and becomes a 502.
  if (!answer) {
    Logf("forward {} to kiv gate: {}", req.path, answer.error());
    return appFail(res, 502, "kiv gate is not answering on this host");
  }
  res = std::move(*answer);
}

// An oversized gate body gets a plain 413, after the same local refusal.
void GateForwarder::TooLarge(const net::Request& req, net::Response& res) const {
  if (refuseLocal(local_, req, res)) return;
  appFail(res, 413, "request body too large");
}

// ---- the tree ----

ServeMux::ServeMux(Daemon& d, LocalTest local, req::Clock now)
    : app_(d, local, std::move(now)), gate_(d.config(), local) {}

// Takes the id as whatever follows the decline prefix's length, so "/app/v1/decline/abc" gives
// "abc". The actual prefix is not compared, so this only makes sense on the decline route.
bool ServeMux::ours(const net::Request& req) const {
  std::string_view id = req.path;
  id.remove_prefix(std::min(id.size(), kDeclinePrefix.size()));
  return app_.pending(id).has_value();
}

// A decline for an id not pending here goes to the gate alone. Otherwise the app decides first,
// and an app answer of 200 or 409 also asks the gate. The app's 200 stands unless the gate failed.
// Traces: app 200 and gate 409 give 200; app 409 and gate 200 give the gate's 200; app 200 and
// gate 502 give 502.
void ServeMux::decline(const net::Request& req, net::Response& res) {
  if (!ours(req)) return gate_.Serve(req, res);
  app_.Serve(req, res);
  // Refused here (the body, the signature, the time, the approvers): the
  // gate would refuse the same statement.
  if (res.status != 200 && res.status != 409) return;
  // A decline names its requests by host and id alone, and ids are the
  // requesters' choice, unique only within one daemon's queue: the gate may
  // hold an SSH or sudo request under the same id. The owner declines every
  // request the statement names, so the gate is asked as well.
  net::Response gate;
  // The gate answers into a separate response, so the app's answer stays unless it is replaced
  // below.
  gate_.Serve(req, gate);
  // 409 from the gate: nothing of that id pending there. Any other failure
  // leaves the gate's side undecided, and the owner is told so.
  if (res.status == 409 || (gate.status != 200 && gate.status != 409)) res = std::move(gate);
}

// Registers the gate prefixes for any method, the decline route, the /app/ catch-all and the large
// app routes. The decline cap is the larger of the two sides' caps, so neither side's body is cut,
// and its too_large handler picks the side by the same pending test as decline.
void ServeMux::Install(net::Server& s) {
  net::RouteOptions toGate;
  toGate.max_body = kMaxGateBody;
  toGate.too_large = [this](const net::Request& req, net::Response& res) { gate_.TooLarge(req, res); };
  auto forward = [this](const net::Request& req, net::Response& res) { gate_.Serve(req, res); };
  for (const char* prefix : {"/app/v1/ssh/", "/app/v1/ssh-batch/", "/app/v1/ssh-end/",
                             "/app/v1/ssh-extend/", "/app/v1/sudo/"})
    s.Handle("", std::string(prefix) + "{rest...}", forward, toGate);

  net::RouteOptions toDecline;
  toDecline.max_body = std::max(kMaxGateBody, app_.MaxBody());
  toDecline.too_large = [this](const net::Request& req, net::Response& res) {
    if (ours(req))
      app_.TooLarge(req, res);
    else
      gate_.TooLarge(req, res);
  };
  s.Handle(
      "POST", std::string(kDeclinePrefix) + "{rest...}",
      [this](const net::Request& req, net::Response& res) { decline(req, res); }, toDecline);

  auto app = [this](const net::Request& req, net::Response& res) { app_.Serve(req, res); };
  net::RouteOptions toApp;
  toApp.max_body = app_.MaxBody();
  toApp.too_large = [this](const net::Request& req, net::Response& res) { app_.TooLarge(req, res); };
  s.Handle("", "/app/{rest...}", app, toApp);
  // Routes above the default cap are registered on their own with that cap, since the catch-all
  // admits only MaxBody().
  for (const AppHandler::LargeRoute& r : app_.LargeRoutes()) {
    net::RouteOptions large = toApp;
    large.max_body = r.cap;
    s.Handle(r.method, r.pattern, app, large);
  }

  // Any other path gets a JSON 404 pointing to the app, without the local refusal.
  s.router().SetNotFound(
      [](const net::Request&, net::Response& res) { appFail(res, 404, "approve in the kiv app"); });
}

}  // namespace kiv::serve
