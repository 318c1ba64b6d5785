// The forwarder behind `kiv reqport`: it takes SSH requests posted to the
// request port, does only cheap checks (the sender's address, rate,
// content type, size, the envelope's shape, the target, the id, the
// machine) and spools each envelope as a file for the gate, which verifies
// it. It answers polls from the state files that the gate writes. It holds
// no key and cannot grant anything.
//
// Only the pinned machines may post, and each only from its own pinned
// addresses: a machine's grant can be used from those addresses alone, and
// a post from anywhere else would only take a place in the spool that the
// pinned machines share. The pins come from the root-owned pinned_keys
// file, which the forwarder's account may read; it holds no secret.
//
// HTTP interface; every answer is JSON with a trailing line feed:
//   POST /request        with an envelope: 202 {"id":"<request id>"}
//   POST /withdraw       with an envelope around a withdrawal body (a
//                        machine taking back its own request): 202
//                        {"id":"<request id>"}
//   GET  /request/<id>   200 {"state":"<state>"}
//   anything else        404 {"error":"not found"}
// Refusals are {"error":"<fixed word>"}; the reason goes to the log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "grant/pins.h"
#include "net/http.h"
#include "net/router.h"
#include "net/server.h"
#include "req/request.h"
#include "reqport/limiter.h"
#include "reqport/log.h"

namespace kiv::reqport {

// The most entries the spool directory may hold before posts are refused.
inline constexpr std::size_t kMaxSpoolEntries = 256;

// How often the forwarder reads the pins again at most.
inline constexpr kiv::Duration kPinsReload = std::chrono::seconds(1);

// The pinned machines (grant::Pin), as the forwarder reads them.
using PinsFunc = std::function<Result<std::vector<grant::Pin>>()>;

struct ForwardConfig {
  std::string Self;      // this host's short name
  std::string Spool;     // the spool directory ("ssh-in" of the runtime directory)
  std::string StateDir;  // the state directory ("ssh-state")
  req::Clock Now;        // empty: the system clock
  LogFunc Logf;          // empty: the process log
  // The pinned machines, read again when the last reading is kPinsReload
  // old. Empty, or failing: no address is pinned and every post is refused
  // (the gate could verify none of them either).
  PinsFunc Pins;
};

class forwarder {
 public:
  explicit forwarder(ForwardConfig cfg);
  forwarder(const forwarder&) = delete;
  forwarder& operator=(const forwarder&) = delete;

  // POST /request. Refusals, checked in this order, as status, public
  // error and the reason logged as "reqport: not spooled (<reason>)"; the
  // first three are quickPost's, made on the server's socket thread before
  // the request goes to a handler thread, and the rest handlePost's:
  //   403 "refused"         unknown address <address>
  //                                        no pinned machine has the sender's
  //                                        address (logged once in 10 s at most)
  //   429 "rate limited"    (not logged)   a second post from the address within 10 s
  //   400 "bad request"     content type   not application/json (parameters allowed)
  //   400 "bad request"     read           a body over 4096 bytes
  //   400 "bad request"     envelope       the envelope's rules
  //   400 "bad request"     body shape     not a strict signed body
  //   403 "refused"         wrong target   the body's target is not this host
  //   400 "bad request"     id format
  //   403 "refused"         not the machine's address
  //                                        the body's machine is not pinned at
  //                                        the sender's address
  //   503 "busy"            spool full     256 entries or more, or not listable
  //   409 "not accepted"    duplicate      the id's spool or state file exists
  //   500 "internal error"  spool write
  // The rate limit's key is the sender's exact address: only pinned
  // addresses reach it, and the machines of one tailnet may well share an
  // IPv6 /64.
  // Accepted: the envelope's bytes as received in "<id>.req", written
  // through "<id>.tmp" (exclusive, mode 0644, flushed) and a rename; 202.
  bool quickPost(const net::Request& req, net::Response& res);
  void handlePost(const net::Request& req, net::Response& res);

  // POST /withdraw: the refusals of POST /request, with a rate limit of
  // its own (a withdrawal follows its request within seconds), the body a
  // strict withdrawal body ("withdrawal shape"), the id and the nonce of
  // request-id form ("id format"); spooled as "<nonce>.req" (the request's
  // own id has its state file), 202 with the request's id. The gate checks
  // the signature and whose request it is.
  bool quickWithdraw(const net::Request& req, net::Response& res);
  void handleWithdraw(const net::Request& req, net::Response& res);

  // A POST body over the route's cap, answered before it is read: the
  // checks above up to "read".
  void tooLarge(const net::Request& req, net::Response& res);

  // GET /request/{id}: 404 "not found" for an id not of request-id form
  // and 429 "rate limited" for a second poll of the id from the address
  // (groupedSource: all of loopback, or an IPv6 /64, as one) within a
  // second (quickGet, on the socket thread); then handleGet: 404
  // "not found" without a state file; 500 "internal error" for a state
  // file that cannot be read or holds no state name (logged "reqport:
  // state read: <error>"); else 200 with the state.
  bool quickGet(const net::Request& req, net::Response& res);
  void handleGet(const net::Request& req, net::Response& res);

  // Routes "/request", "/withdraw" and "/request/{id}" (any method; the handlers answer
  // 404 for the wrong one) with the 4096-byte body cap and the quick
  // checks, and the JSON 404 for every other path. The forwarder must
  // outlive the router's use.
  void Register(net::Router& router);

  // The rate limiters (for tests).
  const limiter& postLimiter() const { return post_; }
  const limiter& getLimiter() const { return get_; }

 private:
  enum class Spooled { kOK, kFull, kDuplicate, kFailed };
  // The pinned machines by address (IPv4-mapped addresses as IPv4).
  struct pinnedSources {
    std::unordered_map<std::string, std::vector<std::string>> machines;
  };
  // The pins, read again when due; never null.
  std::shared_ptr<const pinnedSources> sources();
  // The checks before the body is read; true when they answered.
  bool refusedBeforeBody(const net::Request& req, net::Response& res, limiter& rate);
  void notSpooled(net::Response& res, int status, std::string_view error, std::string_view reason);
  Spooled spool(const std::string& id, std::string_view data);
  // Whether the request comes from an address pinned for machine.
  bool fromPinnedAddress(const net::Request& req, const std::string& machine);
  // Spools data as <name>.req and answers 202 {"id": id}, or the spool's
  // refusal (503 full, 409 duplicate, 500 a failed write).
  void spoolAndAnswer(net::Response& res, const std::string& name, std::string_view data, const std::string& id);
  Time now() const;

  ForwardConfig cfg_;
  limiter post_;
  limiter withdraw_;
  limiter get_;
  std::mutex spoolMu_;  // one spool write at a time: list, duplicate check, write

  std::mutex pinsMu_;
  std::shared_ptr<const pinnedSources> pins_;  // guarded by pinsMu_
  std::optional<Time> pinsRead_;               // guarded by pinsMu_; when pins_ was read
  std::string pinsError_;                      // guarded by pinsMu_; the last failure logged
  std::optional<Time> unknownLogged_;          // guarded by pinsMu_
};

// The request port's server limits: header read 5 s, whole request 10 s,
// write 10 s, 8192 header bytes, 4096 body bytes.
net::ServerOptions ServerLimits();

// What `kiv reqport` runs with.
struct ServiceConfig {
  std::string Self;      // this host's short name
  std::string Listen;    // the request listen address (":8444")
  std::string Spool;     // "ssh-in" of the runtime directory
  std::string StateDir;  // "ssh-state" of the runtime directory
  std::string KivUser = "kiv";  // the kiv service account
  // The effective uid; empty: geteuid().
  std::function<uid_t()> Euid;
  // The uid of an account, or none when there is no such account; empty:
  // the user database.
  std::function<std::optional<uid_t>(const std::string& name)> LookupUID;
  req::Clock Now;  // empty: the system clock
  LogFunc Logf;    // empty: the process log
  PinsFunc Pins;   // the pinned machines (ForwardConfig::Pins)
  // Called once the server listens, before it serves (tests, and the
  // service's signal handling, which may call Shutdown on it).
  std::function<void(net::Server&)> Started;
  // Called once the server stopped serving, while it still exists: whoever
  // Started handed it to lets go of it here.
  std::function<void()> Finished;
};

// The body of `kiv reqport`: refuses to run as root ("kiv reqport must not
// run as root") or as the kiv account ("kiv reqport must not run as the kiv
// user"), listens on the request port with ServerLimits(), logs "reqport:
// forwarding <listen address> to <spool>" and serves until the server
// stops; its error is the result.
Error Serve(const ServiceConfig& cfg);

}  // namespace kiv::reqport
