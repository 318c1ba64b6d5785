// The HTTP/1.1 client: one exchange per connection, a total time limit, no
// redirects, a cap on the answer read, TLS with host-name checking, a
// replaceable dial function, and a way for the caller to stop an exchange
// in flight (a deadline of its own and a std::stop_token).
//
// Dialling is separate from HTTP: a DialFunc returns a connected stream
// socket for a host and port, so an exchange can go over TCP, a unix
// socket, or one end of a socket pair whose other end a child process
// relays. The transport that a client uses when none is given is a process
// default that a program sets once (kiv expire dials through kiv net-dial;
// tests trust their own certificate authority).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "net/http.h"

namespace kiv::net {

using Deadline = std::chrono::steady_clock::time_point;

// A connected stream socket owned by the client. The descriptor is closed
// when the Conn goes away, then on_close (if set) runs: a dialer that
// started a helper process ends it there.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd, std::function<void()> on_close = nullptr)
      : fd_(fd), on_close_(std::move(on_close)) {}
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up the descriptor (on_close stays with this Conn and still runs
  // when it is closed or destroyed).
  int Release();
  void Close();

 private:
  int fd_ = -1;
  std::function<void()> on_close_;
};

// Opens a connection to host (a name or an IP address, without brackets)
// and port, finishing before deadline. The error should name the network
// error itself ("dial tcp 10.0.0.1:443: connection refused").
using DialFunc =
    std::function<Result<Conn>(const std::string& host, std::uint16_t port, Deadline deadline)>;

// The standard dialer: the addresses of host (a DNS look-up bounded by the
// deadline, skipped for IP addresses) tried in order until one connects.
// Errors: "dial tcp <host:port>: <reason>", "lookup <host>: <reason>",
// "dial tcp <host:port>: i/o timeout" (ErrTimeout()). Stopping stop ends
// the look-up or the connect at once: "dial tcp <host:port>: operation
// canceled" (ErrCanceled()).
Result<Conn> DialTCP(const std::string& host, std::uint16_t port, Deadline deadline,
                     std::stop_token stop = {});

// The IP addresses of host in the resolver's order: a DNS look-up bounded
// by the deadline (an IP address is returned as it is, without a look-up).
// Errors as the standard dialer's look-up: "lookup <host>: <reason>",
// "lookup <host>: i/o timeout" (ErrTimeout()), "lookup <host>: operation
// canceled" (ErrCanceled()).
Result<std::vector<netaddr::Addr>> LookupIP(const std::string& host, Deadline deadline,
                                            std::stop_token stop = {});

// A dialer that connects to the unix socket at path whatever host and port
// are asked for, finishing before the deadline also when the listener's
// queue is full. Errors: "dial unix <path>: <reason>", "dial unix <path>:
// i/o timeout" (ErrTimeout()).
DialFunc DialUnix(std::string path);

// "i/o timeout": the exchange's time limit passed; recognisable in every
// error that a deadline caused.
const Error& ErrTimeout();

// "operation canceled": the caller stopped the exchange; recognisable in
// every error that a stop caused.
const Error& ErrCanceled();

// How connections are made and checked.
struct Transport {
  DialFunc dial;  // empty: DialTCP
  // Certificate authorities (PEM) trusted for https in place of the
  // system's; empty: the system's.
  std::string ca_pem;
  // When set, replaces the certificate-chain and host-name checks for
  // https: it gets the server's leaf certificate (DER) and accepts the
  // connection by returning no error (for pinned self-signed certificates).
  std::function<Error(std::span<const std::uint8_t> leaf_der)> verify_peer;
};

// The transport of clients that are given none. Thread-safe.
Transport DefaultTransport();
void SetDefaultTransport(Transport t);

struct ClientOptions {
  Duration timeout = std::chrono::seconds(30);  // the whole exchange, dial included
  std::size_t max_body = 1 << 20;               // answer body bytes read at most
  std::optional<Transport> transport;           // none: DefaultTransport() at each exchange
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  Headers headers;  // Host, Content-Length and Connection are set by the client
  std::string body;

  // The caller's own end for this exchange; the earlier of it and the
  // client's timeout applies (ErrTimeout() either way).
  Deadline deadline = Deadline::max();
  // Stopping it ends the exchange at once, in whatever step it is, with an
  // error that wraps ErrCanceled(); the connection is closed. The standard
  // TCP dialer stops too; a dialer of the transport sees only the deadline,
  // and the exchange stops as soon as it returns.
  std::stop_token stop;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;        // at most max_body bytes
  bool truncated = false;  // the body went on beyond max_body (the rest is not read)
};

class Client {
 public:
  explicit Client(ClientOptions opts = {}) : opts_(std::move(opts)) {}

  // One exchange. Any status is an answer, 3xx included: no redirect is
  // followed. Errors are the transport's, without the URL (callers add
  // their own context):
  //   "net: unsupported protocol scheme %q", "net: no host in URL", the
  //   URL parser's, the dialer's, "tls: <reason>", "tls: the server's
  //   certificate: <reason>", "write request: <reason>", "read response:
  //   <reason>"; a passed time limit wraps ErrTimeout(), a stop
  //   ErrCanceled() ("read response: operation canceled").
  Result<ClientResponse> Do(const ClientRequest& req) const;

 private:
  ClientOptions opts_;
};

}  // namespace kiv::net
