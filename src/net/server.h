// The HTTP/1.1 server of kiv's daemons: TCP and unix-socket listeners,
// optional TLS 1.3, per-phase deadlines, header and body caps, routing, a
// bound on connections, and handlers that may block.
//
// Phases of every exchange on a connection, each with its own deadline:
//   header   from the start of the connection (or the end of the previous
//            answer on a kept-alive one) until the request header is read;
//            the TLS handshake counts here. A client that is too slow is
//            cut off without an answer.
//   request  from the same start until the whole body is read.
//   handler  from the end of the body until the handler returns. A handler
//            that takes longer is not stopped (it runs on to its end), but
//            its client gets 503 at once and the connection closes; until
//            the handler returns it still counts as a connection, of its
//            address too, so a slow handler never lets more clients in
//            than the bounds allow.
//   write    from the handler's return until the answer is written.
// A zero deadline means none.
//
// HEAD: a GET route answers HEAD as well (see router.h); no answer to HEAD
// carries a body, whoever made it, while its Content-Length stays what GET
// would give.
//
// Slow or stuck clients: besides the deadlines, at most
// max_connections_per_address connections from one client address are open
// at once (IPv4-mapped IPv6 counted as IPv4; unix-socket clients are not
// counted); a client's further connections are closed as soon as they are
// accepted, so one address cannot fill the max_connections that all
// clients share.
//
// Limits: a header over max_header_bytes is answered 431 and a malformed
// request 400, and the connection is closed. A body longer than its
// route's cap (RouteOptions::max_body, else max_body_bytes) is refused from
// the declared Content-Length before a byte of it is read (a chunked body
// as soon as it passes the cap): the route's too_large handler answers, or
// 413, and the connection is closed.
//
// Threads: ServerOptions::loops event loops do all socket work, the first
// on the caller of Serve, each on a thread of its own; they wait on the
// same listening sockets, and a connection stays on the loop that accepted
// it. Quick answers (RouteOptions::quick) run on that loop, so they may run
// on several loops at once. Handlers run on a pool of threads that grows
// on demand up to max_connections, so a blocking handler never holds up
// another connection. At most max_connections connections (a handler that
// outlived its connection counting as one) are open at once, and at most
// max_connections_per_address from one address, counted across the loops;
// further clients wait in the listen queue until one ends.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/secret.h"
#include "net/http.h"
#include "net/router.h"

namespace kiv::net {

namespace detail {
struct ServerImpl;
}

struct ServerOptions {
  Duration header_timeout = std::chrono::seconds(10);
  Duration read_timeout = std::chrono::seconds(30);
  Duration write_timeout = std::chrono::seconds(30);
  std::size_t max_header_bytes = 8192;
  std::size_t max_body_bytes = 65536;  // for routes that set no cap of their own
  std::size_t max_connections = 64;
  // How long a handler may take before its client gets 503 (see above);
  // zero: no bound.
  Duration handler_timeout = std::chrono::seconds(60);
  // Connections open at once from one TCP client address; zero: no limit.
  std::size_t max_connections_per_address = 8;
  // Event loops (threads doing socket work); 0 counts as 1.
  std::size_t loops = 1;
};

// "http: Server closed": what Serve returns after Shutdown or Close.
const Error& ErrServerClosed();

class Server {
 public:
  explicit Server(ServerOptions opts = {});
  // Closes the server, waits until Serve has returned on its thread and
  // until every running handler has returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The routes; set them up before Serve.
  Router& router();
  void Handle(std::string method, std::string_view pattern, Handler h, RouteOptions opts = {}) {
    router().Handle(std::move(method), pattern, std::move(h), std::move(opts));
  }

  // Serves every TCP listener with TLS 1.3 only (no earlier version is
  // offered or accepted), presenting the certificate chain (PEM, leaf
  // first) with its private key (PEM, PKCS #8 or traditional). Call before
  // Serve. Errors: "tls: certificate: ...", "tls: private key: ...",
  // "tls: the private key does not match the certificate".
  Error SetTLS(std::string_view cert_chain_pem, const SecretBytes& key_pem);

  // Listens on TCP. address is "host:port", ":port" (every interface, IPv6
  // and IPv4 alike where the host allows), "[::1]:port"; port 0 picks a
  // free one (see Address). The host must be an IP address or "localhost".
  // Error: "listen tcp <address>: <reason>".
  Error ListenTCP(std::string_view address);

  // Listens on a unix socket at path, which must not exist. mode, unless
  // 0, is set on the socket file before anyone can connect.
  // Error: "listen unix <path>: <reason>".
  Error ListenUnix(const std::string& path, mode_t mode = 0);

  // The address of the first TCP listener as "ip:port" (the real port when
  // 0 was asked for); empty when there is none.
  std::string Address() const;

  // Serves until Shutdown or Close, or until accepting fails for a reason
  // other than a shortage of descriptors or memory. Returns
  // ErrServerClosed() after Shutdown/Close, else "accept: <reason>"; "net:
  // no listener" when nothing listens and "net: Serve called twice". Runs
  // on the calling thread.
  Error Serve();

  // Stops accepting and closes idle connections; exchanges in progress
  // finish (their connections close afterwards) until grace has passed,
  // then every connection is closed. Returns at once; Serve returns when the
  // last connection is gone. Safe from any thread, also before Serve.
  void Shutdown(Duration grace = std::chrono::seconds(5));
  // Shutdown without grace.
  void Close() { Shutdown(Duration(0)); }

  // For fuzzing and tests: serves the bytes as one connection would, with
  // the same parsing, caps, routing and answers, handlers run in line, and
  // returns everything that would have been written. Requests that are
  // incomplete at the end of the bytes get no answer. No deadlines apply.
  // methods, when given, receives the request method that each answer is
  // for, in order (empty when the request's header could not be read).
  std::string ServeBytes(std::string_view in, std::vector<std::string>* methods = nullptr);

 private:
  std::unique_ptr<detail::ServerImpl> impl_;
};

}  // namespace kiv::net
