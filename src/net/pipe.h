// The TLS pipe: a TCP listener that carries every connection, byte for
// byte and both ways, to one upstream server, ending or beginning TLS on
// the way. The client's side can be TLS ended here (the pipe presents its
// own certificate), the upstream side TLS begun here (the server's chain is
// checked against the given authorities, or the system's, and its name
// against the upstream host), or both, or neither.
//
// kiv uses it where a peer cannot speak TLS itself: a host's sudo relay
// takes sudo's plain connection on loopback and carries it over TLS to the
// site's sudo log server; the owner's console ends that TLS in front of a
// sudo_logsrvd that listens on loopback only.
//
// A session, from its accept:
//   setup      the client's TLS handshake (when the pipe ends TLS), the
//              upstream look-up and connect, the upstream TLS handshake
//              (when the pipe begins TLS), all within setup_timeout. Until
//              the upstream is ready nothing is read from the client, and a
//              failure (refused, unreachable, a certificate from another
//              authority, another name) closes the client's connection:
//              nothing is carried unchecked.
//   carrying   bytes go both ways as they come, 16 KiB at a time per
//              direction. The session ends when no byte moved either way
//              for idle_timeout, when a write to either peer has not
//              finished after write_timeout (a peer that does not read),
//              on a read or write error, or when a peer ends its side
//              (after everything it sent has been written on). A plain
//              peer on the other end is told with a half close, and the
//              other direction is carried on until it ends too or is quiet
//              for write_timeout; toward a TLS peer, which offers no half
//              close here, the session ends at once.
// At most max_connections sessions are open at once; a client beyond them
// is closed as soon as it is accepted, so that it fails at once instead of
// waiting.
//
// Nothing carried is ever looked at or kept beyond the write in progress:
// the events a caller gets name the session, the client's address, the
// byte counts and the reason it ended, never content.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/secret.h"

namespace kiv::net {

namespace detail {
struct PipeImpl;
}

struct PipeOptions {
  std::size_t max_connections = 64;
  Duration setup_timeout = std::chrono::seconds(10);
  Duration idle_timeout = std::chrono::minutes(30);  // zero: none
  Duration write_timeout = std::chrono::seconds(30);
};

// Where every session goes.
struct PipeUpstream {
  std::string host;  // a DNS name or an IP address (without brackets)
  std::uint16_t port = 0;
  bool tls = false;
  // With tls: the authorities (PEM) the server's chain must lead to; empty:
  // the system's.
  std::string ca_pem;
};

struct PipeEvent {
  enum class Kind {
    kOpened,   // both sides ready; bytes are carried from now on
    kClosed,   // the session ended (also one that never opened)
    kRefused,  // a client beyond max_connections, closed unread
  };
  Kind kind = Kind::kOpened;
  std::uint64_t id = 0;  // sessions are numbered from 1; 0 for kRefused
  std::string peer;      // the client's address, "ip:port"
  std::string why;       // kClosed, kRefused: why it ended
  bool opened = false;   // kClosed: whether it had opened
  std::uint64_t from_client = 0;  // kClosed: bytes carried each way
  std::uint64_t from_server = 0;
  Duration length{0};  // kClosed: from accept to end
};

class PipeServer {
 public:
  explicit PipeServer(PipeOptions opts = {});
  // Closes the pipe and waits until Serve has returned.
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // The pipe ends TLS (1.2 or 1.3) for its clients, presenting the chain
  // (PEM, leaf first) with its key. Errors: "tls: certificate: ...", "tls:
  // private key: ...", "tls: the private key does not match the
  // certificate".
  Error SetTLS(std::string_view cert_chain_pem, const SecretBytes& key_pem);

  // Where sessions go; required before Serve. Errors: "pipe: no upstream
  // host", "pipe: no upstream port", the authorities' ("tls: no certificate
  // authority in the given PEM", "tls: the system's certificate
  // authorities: ...").
  Error SetUpstream(PipeUpstream up);

  // Listens as Server::ListenTCP does ("host:port" with an IP address or
  // "localhost", ":port", port 0 for a free one). Binding needs whatever
  // right the port needs, so a program that drops privileges calls this
  // first. Error: "listen tcp <address>: <reason>".
  Error ListenTCP(std::string_view address);

  // The first listener's address as "ip:port"; empty when none.
  std::string Address() const;

  // Called on the pipe's thread for every event; set before Serve.
  void OnEvent(std::function<void(const PipeEvent&)> f);

  // Serves on the calling thread until Close. Returns ErrServerClosed()
  // after Close, "pipe: no listener", "pipe: no upstream", "pipe: Serve
  // called twice", or "accept: <reason>" when accepting fails for good.
  Error Serve();

  // Stops accepting and ends every session at once. Safe from any thread,
  // also before Serve.
  void Close();

  // Sessions open now (setting up or carrying).
  std::size_t Sessions() const;

 private:
  std::unique_ptr<detail::PipeImpl> impl_;
};

}  // namespace kiv::net
