// The gate's HTTP handler: the approval app's SSH endpoints (and the sudo
// ones, registered by sudo.h), reached through kiv serve, which
// forwards them over the gate's unix socket with the app's address in
// "X-Kiv-Client".
//
//   GET  /app/v1/ssh/{id}         the pending request as the app shows it
//                                 (appwire::sshView)
//   POST /app/v1/ssh-batch/{id}   approve it with the owner's signed batch
//   POST /app/v1/ssh-end/{id}     end a live grant early
//   POST /app/v1/ssh-extend/{id}  lengthen a live grant
//   POST /app/v1/decline/{id}     decline a pending SSH or sudo request
//
// Every answer is JSON with a trailing line feed and carries
// "Cache-Control: no-store" and "X-Content-Type-Options: nosniff"; a
// failure is {"error": <text>}. Proof bodies are read up to 8192 bytes and
// decoded strictly. No refusal changes any state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appwire/appwire.h"
#include "approval/approval.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "kiv/core/config.h"
#include "kiv/gate/gate.h"
#include "net/http.h"
#include "net/router.h"
#include "net/server.h"
#include "req/queue.h"
#include "req/request.h"

namespace kiv::gate {

// This host's statement out of the owner's batch, checked against the
// pending request r, in order:
//   VerifyBatch's errors, as they are
//   "not an SSH request"
//   "the batch's entry for this host does not match its request"
//     (request id, machine, fingerprint, principal, root, command)
//   "the batch's ID or hosts differ from the agent's request"
//     (its hosts must be the agent's targets in the agent's order, some
//     perhaps left out: those that did not take the request; a request
//     without a batch is a batch of one: its own id, this host)
//   "the batch statement is not from now"   (issuedAt within 2 minutes)
//   "the batch statement covers less than the requested duration"
Result<approval::Statement> checkBatch(const approval::Approvers& approvers,
                                       std::span<const std::uint8_t> statement,
                                       std::span<const std::uint8_t> sig, const req::Request& r,
                                       Time now);

// Whether sudo-grants.json of the gate's state directory holds a grant for
// requestID that expires after now.
Result<bool> liveSudoGrant(const core::config& c, std::string_view requestID, Time now);

class batchHandler {
 public:
  // c may be null: then the approvers record given here serves every
  // request (otherwise the file is read afresh for each). local may be
  // empty: no client test. forwarded: the client's address is the header
  // "X-Kiv-Client" (kiv serve sets it), not the connection's.
  batchHandler(const core::config* c, approval::Approvers ap, gateDaemon& daemon, LocalTest local,
               req::Clock clock, bool forwarded);
  batchHandler(const batchHandler&) = delete;
  batchHandler& operator=(const batchHandler&) = delete;

  // Every request: with a local test, a client address that does not
  // parse or belongs to this host gets 403 "not reachable from this
  // host"; then the route; the two headers on every answer.
  void ServeHTTP(const net::Request& req, net::Response& res);

  // Serves the handler on every path of the server (the handler must
  // outlive the server's use). A body over the server's cap is answered
  // 400 "bad request" unread.
  void Register(net::Server& server);

  // Adds a route behind the same client test and headers (the sudo
  // endpoints, GET and POST /app/v1/sudo/{id}: registerSudo).
  void Handle(std::string method, std::string_view pattern, net::Handler h);

  // What the endpoints share (the sudo ones too): an answer is the
  // record's body (appwire::Body), a failure {"error": text}.
  template <json::Record T>
  static void answer(net::Response& res, int status, const T& record) {
    res = net::Response::JSON(status, appwire::Body(record));
  }
  static void fail(net::Response& res, int status, std::string_view text);
  // The approvers record: re-read from the file (core::loadApprovers) at
  // every call when there is a configuration, so a new key list applies
  // at once; otherwise the one given at start.
  Result<approval::Approvers> approvers() const;
  // The request, when id has request-id form and the queue holds it as a
  // pending "ssh" request with its grant part.
  std::optional<req::Request> pending(std::string_view id) const;
  // The same for a pending "sudo" request with its sudo part.
  std::optional<req::Request> pendingSudo(std::string_view id) const;
  Time now() const { return clock_(); }
  gateDaemon& daemon() { return d_; }

  // The endpoints.
  void request(const net::Request& req, net::Response& res);
  void approve(const net::Request& req, net::Response& res);
  void end(const net::Request& req, net::Response& res);
  void extend(const net::Request& req, net::Response& res);
  void decline(const net::Request& req, net::Response& res);

 private:
  // The client test; true when the request may go on.
  bool clientAllowed(const net::Request& req) const;
  // Whether id ends a live grant; answers the failure when not.
  bool liveForEnd(const std::string& id, const approval::Approvers& ap, Time now, net::Response& res);
  template <class P>
  std::optional<std::pair<P, approval::Approvers>> grantProof(std::string_view what,
                                                              const std::string& id,
                                                              const net::Request& req,
                                                              net::Response& res);

  const core::config* c_;
  approval::Approvers ap_;
  gateDaemon& d_;
  LocalTest local_;
  req::Clock clock_;
  bool forwarded_;
  std::string host_;
  net::Router routes_;
};

}  // namespace kiv::gate
