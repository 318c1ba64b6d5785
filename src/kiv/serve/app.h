// The approval port: the handler tree that serve presents to the approval
// app over HTTPS. Only other machines may use it: every route refuses a
// client whose address belongs to this host.
//
// The tree, most specific first:
//   any method, under /app/v1/ssh/, /app/v1/ssh-batch/, /app/v1/ssh-end/,
//     /app/v1/ssh-extend/, /app/v1/sudo/     the gate forwarder (kiv gate)
//   POST under /app/v1/decline/              the decline router: serve's
//                                            own pending request and the
//                                            gate, else the gate alone
//   any method under /app/                   the app handler and its routes
//   anything else                            404 {"error": "approve in the kiv app"}
//
// The app handler's own routes are serve's (request, release, TLS
// statement, decline, and the policy and bundle submissions handed to
// root, inbox.h); the other endpoints of the port register theirs on
// it with Handle before the tree is installed on the server.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appwire/appwire.h"
#include "base/error.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "net/http.h"
#include "net/proxy.h"
#include "net/router.h"
#include "net/server.h"
#include "kiv/serve/serve.h"
#include "req/request.h"
#include "split/bundle.h"
#include "split/release.h"

namespace kiv::serve {

// The largest body passed on to the gate.
inline constexpr std::size_t kMaxGateBody = 65536;

// The answers of serve's endpoints: application/json, one value and a
// line break (appwire::Body). appFail writes {"error": text} with status.
void appFail(net::Response& res, int status, std::string_view text);
template <json::Record T>
void appJSON(net::Response& res, const T& value) {
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  res.body = appwire::Body(value);
}

// 403 {"error": "not reachable from this host"} when the client's address
// cannot be read (no TCP peer) or belongs to this host; true when it did.
bool refuseLocal(const LocalTest& local, const net::Request& req, net::Response& res);

class AppHandler {
 public:
  // Registers serve's own routes.
  AppHandler(Daemon& d, LocalTest local, req::Clock now);

  // Adds a route (a pattern under /app/); it is served like serve's own,
  // behind the header and address checks. A body over opts.max_body
  // (default: the server's) goes to opts.too_large, else 413.
  void Handle(std::string method, std::string_view pattern, net::Handler h,
              net::RouteOptions opts = {});

  // Every request: "Cache-Control: no-store" and "X-Content-Type-Options:
  // nosniff" on the answer; 403 for a client of this host; else the route,
  // or the plain 404 / 405.
  void Serve(const net::Request& req, net::Response& res) const;
  // The same for a body over the port's cap, without the body.
  void TooLarge(const net::Request& req, net::Response& res) const;
  // The largest body any route takes: the cap of /app/ on the server.
  std::size_t MaxBody() const;

  // A copy of the request with that id when it is well formed and pending
  // in serve's queue as a release that still holds its one-time key.
  std::optional<req::Request> pending(std::string_view id) const;

 private:
  void request(const net::Request& req, net::Response& res) const;
  void release(const net::Request& req, net::Response& res) const;
  void releaseTooLarge(const net::Request& req, net::Response& res) const;
  void tls(const net::Request& req, net::Response& res) const;
  void decline(const net::Request& req, net::Response& res) const;
  void declineTooLarge(const net::Request& req, net::Response& res) const;
  // Opens a release: the decrypted values, or why not.
  Result<split::Plaintexts> open(const std::string& id, const split::Release& rel,
                                 const req::Request& r) const;
  void dispatch(net::Request& req, net::Response& res, bool bodyRead) const;

  Daemon& d_;
  LocalTest local_;
  req::Clock now_;
  net::Router mux_;
  std::size_t defaultCap_ = net::ServerOptions{}.max_body_bytes;
  std::size_t maxBody_ = 0;
};

// Passes the gate's paths on to kiv gate over its unix socket, with the
// client's address in X-Kiv-Client.
class GateForwarder {
 public:
  GateForwarder(const core::config& c, LocalTest local);

  // 403 for a client of this host; else the gate's answer as it is, or
  // 502 {"error": "kiv gate is not answering on this host"} (logged as
  // "forward <path> to kiv gate: <error>").
  void Serve(const net::Request& req, net::Response& res);
  // A body over kMaxGateBody: 403 for a client of this host, else 413
  // {"error": "request body too large"}.
  void TooLarge(const net::Request& req, net::Response& res) const;

  net::ReverseProxy& proxy() { return proxy_; }

 private:
  LocalTest local_;
  net::ReverseProxy proxy_;
};

// The handler tree, to be installed on the approval port's server.
class ServeMux {
 public:
  ServeMux(Daemon& d, LocalTest local, req::Clock now);

  AppHandler& app() { return app_; }
  GateForwarder& gate() { return gate_; }

  // Registers the tree on the server; routes added to app() later are not
  // seen by the server's body caps.
  void Install(net::Server& s);

 private:
  // Whether the id of a decline path is pending in serve's queue.
  bool ours(const net::Request& req) const;
  // The decline router. An id that serve does not hold pending goes to the
  // gate as it is. One that it holds is declined here (the app handler),
  // then, unless that was refused, at the gate too: a decline statement
  // names host and id but no kind, and the gate may hold a request of the
  // same id. The answer is 200 {"state": "declined"} when one of them
  // declined and the other had nothing of that id pending (409); the
  // gate's own answer when serve no longer held the id, or when the gate
  // failed otherwise (unreachable, refused), so that a decline is never
  // reported done while a request it names may still pend.
  void decline(const net::Request& req, net::Response& res);

  AppHandler app_;
  GateForwarder gate_;
};

}  // namespace kiv::serve
