// The owner's push relay: an HTTPS listener for "/v1/publish" that takes
// the hosts' signed messages, as a relay must accept them, for one owner.
//
// A message is taken when its envelope and message decode strictly, the
// message passes the hosts' own rules, its host is one the console knows,
// and it is signed (namespace "kiv-push") with that host's key for its
// kind: serve's release key for release doorbells, the gate's key for ssh
// and sudo doorbells, expire's announce key for announcements. A taken
// message is answered 200 {"seq":N,"delivered":1}, shown as a line on
// standard output and, for a doorbell, kept in the console's inbox (what
// `kiv-owner pending` lists). A message id seen before is answered again
// without being shown twice.
//
// Refusals: 400 {"error":"bad request"} (not a JSON envelope, not a
// message, or one the rules refuse), 403 {"error":"unknown host"}, 403
// {"error":"bad signature"}; each is logged on standard error with the
// client's address and the reason.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "kiv-owner/console.h"
#include "kiv-owner/env.h"
#include "net/http.h"
#include "net/router.h"
#include "push/push.h"

namespace kiv::owner {

class Relay {
 public:
  Relay(const Console& console, const Env& env) : console_(console), env_(env) {}

  // POST /v1/publish.
  void Publish(const net::Request& req, net::Response& res);
  // The route, with a body cap of 16 KiB, and a JSON 404 for every other path.
  void Register(net::Router& router);

  // The line shown for a taken message, its times as the owner reads them
  // (ShownTime).
  static std::string Line(const push::Message& m, const Env& env);

 private:
  void refuse(const net::Request& req, net::Response& res, int status, std::string_view error,
              std::string_view why);

  const Console& console_;
  const Env& env_;
  std::mutex mu_;
  std::uint64_t seq_ = 0;                       // guarded by mu_
  std::map<std::string, std::uint64_t> seen_;   // message id -> seq; guarded by mu_
};

// Serves the relay on listen ("host:port" or ":port") with the certificate
// chain and key (PEM) until SIGTERM or SIGINT. Logs "relay: listening on
// <address>" once it listens.
Error RunRelay(const Console& console, const Env& env, const std::string& listen, const std::string& certPEM,
               const SecretBytes& keyPEM);

}  // namespace kiv::owner
