// A reverse proxy to an HTTP server on a unix socket: serve passes the
// gate's paths of the approval port on to kiv gate this way.
//
// Each request goes out as HTTP/1.1 with Host "kiv-gate" (scheme http),
// the same method, the request target exactly as the client sent it (path
// and query byte for byte: "%2F" stays "%2F"), the client's header fields
// and body. Left out: the hop-by-hop fields (Connection and every field it
// names, Keep-Alive, Proxy-Connection, Proxy-Authenticate,
// Proxy-Authorization, TE, Trailer, Transfer-Encoding, Upgrade), Expect
// (the server has answered it), Host and Content-Length (set anew), and
// the forwarding fields a client may forge (Forwarded, X-Forwarded-For,
// X-Forwarded-Host, X-Forwarded-Proto, X-Real-IP, X-Kiv-Client). In their
// place "X-Kiv-Client" carries the client address the caller gives.
//
// The answer comes back as it was given: status, header fields (without the
// hop-by-hop ones) and the whole body, never cut short; an answer that
// cannot be read whole is an error instead.
//
// Connections: a new or a kept idle one; at most max_idle idle connections
// are kept, none longer than idle_timeout, and one that the server has
// closed meanwhile is never used. When a kept connection turns out closed
// before any answer came, a GET, HEAD, OPTIONS or TRACE request is tried
// once more on a new connection (another method is not: the server may
// have acted on it).
//
// Use from a handler (serve's gate forwarder): check the client, then
//
//   Result<Response> r = proxy.Forward(req, ClientIP(req.peer.addr()));
//   if (!r.ok()) { log "forward <path> to kiv gate: <error>"; answer 502 }
//   else res = std::move(*r);
//
// and register the route with RouteOptions::max_body = max_body so that a
// longer body is refused before it is read. Forward is safe from many
// threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "net/http.h"

namespace kiv::net {

struct ProxyOptions {
  std::string host = "kiv-gate";  // the Host of every request
  std::size_t max_idle = 4;       // idle connections kept
  Duration idle_timeout = std::chrono::seconds(60);  // how long one is kept
  // From the start of the exchange until the answer's header has come
  // (dial and sending the request included).
  Duration header_timeout = std::chrono::seconds(30);
  // From the answer's header until its body has come whole; zero: none.
  Duration body_timeout = std::chrono::seconds(60);
  std::size_t max_body = 65536;  // request body bytes passed on at most
  // Answer body bytes taken at most; a longer answer is an error, never
  // passed on cut short.
  std::size_t max_answer = 64 << 20;
};

class ReverseProxy {
 public:
  explicit ReverseProxy(std::string socket_path, ProxyOptions opts = {});
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  // Passes req on with client_ip in X-Kiv-Client and returns the answer.
  // Errors, when the server cannot be reached or does not answer whole:
  //   "request body too large"            req.body over max_body
  //   "dial unix <path>: <reason>"        (ErrTimeout() after header_timeout)
  //   "write request: <reason>"
  //   "read response: <reason>"           also i/o timeout (ErrTimeout())
  //   "read response: answer body over <max_answer> bytes"
  Result<Response> Forward(const Request& req, std::string_view client_ip);

  // The idle connections kept now.
  std::size_t IdleConnections() const;

  const ProxyOptions& options() const { return opts_; }

 private:
  struct Pool;
  std::string path_;
  ProxyOptions opts_;
  std::unique_ptr<Pool> pool_;
};

// The client's address as X-Kiv-Client carries it: the IP address alone,
// an IPv4-mapped IPv6 address as IPv4 ("::ffff:100.64.0.7" gives
// "100.64.0.7"); empty for the invalid address (a unix-socket client).
std::string ClientIP(const netaddr::Addr& a);

}  // namespace kiv::net
