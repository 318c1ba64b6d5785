/*
 * Runs the pipe on one asio io_context driven by the thread that calls Serve. The setup calls fill
 * a PipeImpl with TLS contexts, the upstream and the acceptors. Serve then keeps one accept
 * pending per acceptor and runs the context. Each accepted socket becomes a Session, owned through
 * PipeImpl::sessions, which does the client handshake, the lookup, the connect and the upstream
 * handshake, then pumps both directions through one buffer each, under a single timer for the
 * setup, idle and write bounds. Finish reports kClosed and hands the session to Ended. Close from
 * any thread posts CloseAll onto the I/O thread, and a mutex-guarded state lets the destructor
 * wait for Serve to return.
 */
#include "net/pipe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// Asio's headers lean on <utility> without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "net/server.h"
#include "net/socket.h"
#include "net/tls_peer.h"

namespace kiv::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Size of each direction's buffer: a read takes at most this many bytes, and the next read waits
// until they are all written, so no more than 16 KiB per direction is ever held.
constexpr std::size_t kChunk = 16384;

std::string PeerText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return JoinHostPort(a.to_string(), std::to_string(ep.port()));
}

// System-category codes take their text from Error::Sys with no operation or target, less its
// first two characters; codes of any other category (TLS, resolver, asio) use their own message.
std::string Reason(const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category()) return Error::Sys("", "", ec.value()).message().substr(2);
  return ec.message();
}

// Both a clean TCP end and a TLS stream cut without close_notify count as the peer ending its
// sending, so both go to SideEnded rather than being reported as an error.
bool EndOfStream(const ErrorCode& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Converts a configured Duration to the steady clock's ticks so that it can be added to its time
// points.
Clock::duration Steady(Duration d) { return std::chrono::duration_cast<Clock::duration>(d); }

// One side of a session: a TCP socket, with TLS over it or not.
class Side {
 public:
  // Starts as a plain socket; after WrapTLS, plain_ is null and every call goes through tls_.
  explicit Side(asio::io_context& ioc) : plain_(std::make_unique<tcp::socket>(ioc)) {}

  // The TCP socket in either state, used for assigning, options, half closes and closing.
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : *plain_; }
  bool tls() const { return tls_ != nullptr; }
  // Valid only after WrapTLS, since it dereferences tls_.
  asio::ssl::stream<tcp::socket>& stream() { return *tls_; }

  // Puts TLS over the socket.
  void WrapTLS(asio::ssl::context& ctx) {
    // The socket moves into the TLS stream, so it must already be connected or assigned; plain_ is
    // left holding a moved-from socket and is dropped.
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(*plain_), ctx);
    plain_.reset();
  }

  // A read may return fewer than n bytes; the handler gets the count.
  template <class Handler>
  void ReadSome(char* data, std::size_t n, Handler&& h) {
    if (tls_)
      tls_->async_read_some(asio::buffer(data, n), std::forward<Handler>(h));
    else
      plain_->async_read_some(asio::buffer(data, n), std::forward<Handler>(h));
  }

  // async_write keeps writing until all n bytes are out or an error occurs, so the handler runs
  // once per chunk.
  template <class Handler>
  void Write(const char* data, std::size_t n, Handler&& h) {
    if (tls_)
      asio::async_write(*tls_, asio::buffer(data, n), std::forward<Handler>(h));
    else
      asio::async_write(*plain_, asio::buffer(data, n), std::forward<Handler>(h));
  }

  // Errors are ignored because the peer may already be gone; no TLS shutdown is sent. Closing
  // makes pending operations complete with errors, and their handlers return on the session's
  // closed_ flag.
  void Close() {
    ErrorCode ignored;
    lowest().shutdown(asio::socket_base::shutdown_both, ignored);
    lowest().close(ignored);
  }

 private:
  std::unique_ptr<tcp::socket> plain_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
};

// Turns on TCP keepalive and turns off Nagle so that small writes leave at once; failures are
// ignored.
void KeepAlive(tcp::socket& s) {
  ErrorCode ignored;
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  s.set_option(tcp::no_delay(true), ignored);
}

class Session;

}  // namespace

struct detail::PipeImpl {
  explicit PipeImpl(PipeOptions o) : opts(o) {}

  PipeOptions opts;
  asio::io_context ioc;
  std::optional<asio::ssl::context> server_tls;
  std::optional<asio::ssl::context> client_tls;
  std::optional<PipeUpstream> upstream;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::function<void(const PipeEvent&)> on_event;

  // The I/O thread's own.
  std::map<Session*, std::shared_ptr<Session>> sessions;
  // Incremented before use, so the first session's id is 1.
  std::uint64_t next_id = 0;
  // Set once, by a fatal accept error or by Close; from then on Accept and OnAccepted do nothing.
  bool closing = false;
  std::optional<asio::steady_timer> retry_timer;
  // The accept error Serve returns; left empty when the pipe ends by Close.
  Error fatal;

  // Mirrors sessions.size() so that Sessions() can read it from any thread.
  std::atomic<std::size_t> open{0};

  // Between threads.
  std::mutex mu;
  std::condition_variable cv;
  // Moves kNew to kServing to kDone, or straight from kNew to kDone when Close came before Serve.
  enum class State { kNew, kServing, kDone } state = State::kNew;
  bool closed_early = false;

  // Runs the caller's callback synchronously, inside whichever I/O-thread handler raised the
  // event.
  void Emit(const PipeEvent& e) {
    if (on_event) on_event(e);
  }
  void Accept(std::size_t i);
  void OnAccepted(std::size_t i, const ErrorCode& ec, tcp::socket sock);
  void Ended(Session* s);
  void CloseAll();
};

namespace {

// Kept alive by the map entry and by the self each pending handler captures; every handler checks
// closed_ first, because operations already queued still complete after Finish.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(detail::PipeImpl* srv, std::uint64_t id, tcp::socket client, std::string peer)
      : srv_(srv),
        id_(id),
        peer_(std::move(peer)),
        client_(srv->ioc),
        upstream_(srv->ioc),
        resolver_(srv->ioc),
        timer_(srv->ioc),
        start_(Clock::now()) {
    // The accepted socket is moved into the Side's own socket, which was created on the same
    // io_context.
    client_.lowest() = std::move(client);
    KeepAlive(client_.lowest());
    // Only wraps here; the handshake runs in Start, which needs shared_from_this and so cannot run
    // in the constructor.
    if (srv_->server_tls) client_.WrapTLS(*srv_->server_tls);
  }

  void Start() {
    last_ = start_;
    // Until Open, this single wait is the only one armed, so it bounds the handshake, the lookup,
    // the connect and the upstream handshake together.
    Arm(start_ + Steady(srv_->opts.setup_timeout));
    // Nothing is read from the client before Open, so a plain client's bytes wait in its socket
    // while the upstream is set up.
    if (!client_.tls()) return Dial();
    client_.stream().async_handshake(asio::ssl::stream_base::server,
                                     [self = shared_from_this()](const ErrorCode& ec) {
                                       if (self->closed_) return;
                                       if (ec) return self->Finish("the client's TLS handshake: " + Reason(ec));
                                       self->Dial();
                                     });
  }

  // Ends the session now, whatever it is doing.
  void Finish(const std::string& why) {
    // Runs only once: later calls, from handlers that finish afterwards or from CloseAll, return
    // here.
    if (closed_) return;
    closed_ = true;
    ErrorCode ignored;
    timer_.cancel();
    resolver_.cancel();
    client_.Close();
    upstream_.Close();
    PipeEvent e;
    e.kind = PipeEvent::Kind::kClosed;
    e.id = id_;
    e.peer = peer_;
    e.why = why;
    // False when the session ended during setup; the byte counts are then zero.
    e.opened = carrying_;
    e.from_client = up_.bytes;
    e.from_server = down_.bytes;
    e.length = std::chrono::duration_cast<Duration>(Clock::now() - start_);
    srv_->Emit(e);
    // Ended may drop the map's reference; the session lives on through the calling handler's self
    // or CloseAll's vector.
    srv_->Ended(this);
  }

 private:
  // One direction of the session.
  struct Direction {
    std::array<char, kChunk> buf;
    // True from a read's completion until its write completes; only then does the write deadline
    // apply.
    bool writing = false;
    bool ended = false;
    Clock::time_point write_start;
    // Counted when read, that is, when handed to the write.
    std::uint64_t bytes = 0;
  };

  void Dial() {
    const PipeUpstream& up = *srv_->upstream;
    // The port is passed as a service string; every resolved address is tried by Connect.
    resolver_.async_resolve(up.host, std::to_string(up.port),
                            [self = shared_from_this()](const ErrorCode& ec, tcp::resolver::results_type r) {
                              if (self->closed_) return;
                              const PipeUpstream& u = *self->srv_->upstream;
                              if (ec) return self->Finish("lookup " + u.host + ": " + Reason(ec));
                              self->Connect(std::move(r));
                            });
  }

  void Connect(tcp::resolver::results_type r) {
    // async_connect tries the resolved addresses in order until one connects; on failure the last
    // address's error is reported.
    asio::async_connect(upstream_.lowest(), r,
                        [self = shared_from_this()](const ErrorCode& ec, const tcp::endpoint&) {
                          if (self->closed_) return;
                          const PipeUpstream& u = *self->srv_->upstream;
                          if (ec)
                            return self->Finish("dial tcp " + JoinHostPort(u.host, std::to_string(u.port)) +
                                                ": " + Reason(ec));
                          KeepAlive(self->upstream_.lowest());
                          // A plain upstream is ready as soon as it is connected.
                          if (!u.tls) return self->Open();
                          self->Handshake();
                        });
  }

  void Handshake() {
    upstream_.WrapTLS(*srv_->client_tls);
    // Given the SSL handle and the upstream host before the handshake; an error from it ends the
    // session with its message.
    if (Error e = detail::ExpectPeerName(upstream_.stream().native_handle(), srv_->upstream->host))
      return Finish(e.message());
    upstream_.stream().async_handshake(
        asio::ssl::stream_base::client, [self = shared_from_this()](const ErrorCode& ec) {
          if (self->closed_) return;
          if (ec) {
            // The verify result tells a rejected certificate, reported with OpenSSL's text such as
            // "hostname mismatch", from other TLS failures. ERR_clear_error empties this thread's
            // OpenSSL error queue so that it does not affect later calls.
            long vr = SSL_get_verify_result(self->upstream_.stream().native_handle());
            ERR_clear_error();
            if (vr != X509_V_OK)
              return self->Finish(std::string("tls: the server's certificate: ") + X509_verify_cert_error_string(vr));
            return self->Finish("tls: " + Reason(ec));
          }
          self->Open();
        });
  }

  void Open() {
    // From here OnTimer no longer treats a firing as the setup deadline, and the idle time counts
    // from now.
    carrying_ = true;
    last_ = Clock::now();
    PipeEvent e;
    e.kind = PipeEvent::Kind::kOpened;
    e.id = id_;
    e.peer = peer_;
    srv_->Emit(e);
    // Two independent loops: up_ carries client to server and down_ server to client.
    Pump(client_, upstream_, up_, down_, "the client");
    Pump(upstream_, client_, down_, up_, "the server");
    // armed_for_ is still max, so this always arms; expires_at cancels the setup wait, whose
    // handler sees operation_aborted and returns.
    Rearm();
  }

  // Carries from one side to the other until either ends.
  void Pump(Side& from, Side& to, Direction& d, Direction& other, const char* who) {
    from.ReadSome(d.buf.data(), d.buf.size(),
                  [self = shared_from_this(), &from, &to, &d, &other, who](const ErrorCode& ec, std::size_t n) {
                    if (self->closed_) return;
                    if (ec) {
                      // At end of stream this direction's read is not reissued.
                      if (EndOfStream(ec)) return self->SideEnded(to, d, other, who);
                      return self->Finish(std::string("reading from ") + who + ": " + Reason(ec));
                    }
                    d.bytes += n;
                    self->last_ = Clock::now();
                    d.writing = true;
                    d.write_start = self->last_;
                    // Brings the timer forward when the new write deadline is earlier than the
                    // armed one.
                    self->Rearm();
                    to.Write(d.buf.data(), n,
                             [self, &from, &to, &d, &other, who](const ErrorCode& wec, std::size_t) {
                               if (self->closed_) return;
                               d.writing = false;
                               if (wec)
                                 return self->Finish(std::string("writing what ") + who + " sent: " + Reason(wec));
                               self->last_ = Clock::now();
                               // The next read starts only after the write has finished, so a peer
                               // that does not read stalls only its own direction.
                               self->Pump(from, to, d, other, who);
                             });
                  });
  }

  // The side behind d has ended its sending (who: which one); what it sent
  // has all been written to the other side, since a direction reads only
  // after its last write. A plain peer on the other end is told with a
  // half close, and the other direction goes on until it ends too, or
  // until it has been quiet for the write time (the linger). TLS offers no
  // half close that can be sent while its other direction is being read,
  // so toward a TLS peer the session ends here.
  void SideEnded(Side& to, Direction& d, Direction& other, const char* who) {
    d.ended = true;
    // The first side to end names the reason: if the client ends first and the server later, why
    // stays "closed by the client".
    if (linger_why_.empty()) linger_why_ = std::string("closed by ") + who;
    if (other.ended || to.tls()) return Finish(linger_why_);
    ErrorCode ignored;
    // Half closes only the TCP send side toward the other peer; the read from that peer goes on.
    to.lowest().shutdown(asio::socket_base::shutdown_send, ignored);
    last_ = Clock::now();
    // Forces Rearm to arm even when the new deadline is later. For example, with idle 30 min and
    // write 30 s, the session now ends after 30 s of quiet.
    armed_for_ = Clock::time_point::max();
    Rearm();
  }

  void Arm(Clock::time_point when) {
    timer_.expires_at(when);
    // expires_at has cancelled any earlier wait, so only the latest wait reaches OnTimer; the
    // others get an error and return.
    timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (ec || self->closed_) return;
      self->OnTimer();
    });
  }

  // The earliest moment a bound could pass, from what is known now.
  void Rearm() {
    // A pending wait that fires no later than needed is kept. For example, armed for t+30s when
    // activity moves the idle deadline to t+40s: it fires at t+30s, OnTimer finds nothing due and
    // arms for t+40s.
    if (armed_for_ != Clock::time_point::max() && armed_for_ <= Next()) return;
    armed_for_ = Next();
    // With every bound off, no wait is armed.
    if (armed_for_ != Clock::time_point::max()) Arm(armed_for_);
  }

  Clock::time_point Next() const {
    Clock::time_point next = Clock::time_point::max();
    const PipeOptions& o = srv_->opts;
    // A zero Quiet means no quiet bound.
    if (Duration quiet = Quiet(); quiet > Duration::zero()) next = std::min(next, last_ + Steady(quiet));
    if (o.write_timeout > Duration::zero()) {
      if (up_.writing) next = std::min(next, up_.write_start + Steady(o.write_timeout));
      if (down_.writing) next = std::min(next, down_.write_start + Steady(o.write_timeout));
    }
    return next;
  }

  // How long the session may be quiet: the idle time, or once one side
  // has ended, at most the write time.
  Duration Quiet() const {
    const PipeOptions& o = srv_->opts;
    if (linger_why_.empty()) return o.idle_timeout;
    if (o.idle_timeout <= Duration::zero()) return o.write_timeout;
    if (o.write_timeout <= Duration::zero()) return o.idle_timeout;
    return std::min(o.idle_timeout, o.write_timeout);
  }

  void OnTimer() {
    const Clock::time_point now = Clock::now();
    const PipeOptions& o = srv_->opts;
    // Before Open, the only wait armed is the setup deadline.
    if (!carrying_) return Finish("no upstream within the setup time");
    // A stalled write is checked before quiet, so a peer that does not read is named even when
    // idle is also due; a stuck up_ write means the server is not reading.
    if (o.write_timeout > Duration::zero())
      for (const Direction* d : {&up_, &down_})
        if (d->writing && now >= d->write_start + Steady(o.write_timeout))
          return Finish(std::string(d == &up_ ? "the server" : "the client") + " did not read in time");
    if (Duration quiet = Quiet(); quiet > Duration::zero() && now >= last_ + Steady(quiet))
      return Finish(linger_why_.empty() ? "idle" : linger_why_);
    // The wait fired early (nothing due yet), so arm for the current earliest bound.
    armed_for_ = Clock::time_point::max();
    Rearm();
  }

  detail::PipeImpl* srv_;
  const std::uint64_t id_;
  const std::string peer_;
  Side client_;
  Side upstream_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  const Clock::time_point start_;
  // The last completion of a read or a write, or the moment of a half close.
  Clock::time_point last_;
  // The deadline of the pending wait; max when none is armed.
  Clock::time_point armed_for_ = Clock::time_point::max();
  Direction up_;    // client to server
  Direction down_;  // server to client
  bool carrying_ = false;
  bool closed_ = false;
  std::string linger_why_;  // set once one side has ended
};

}  // namespace

// One accept is pending per acceptor at a time; OnAccepted issues the next.
void detail::PipeImpl::Accept(std::size_t i) {
  if (closing) return;
  acceptors[i]->async_accept([this, i](const ErrorCode& ec, tcp::socket sock) { OnAccepted(i, ec, std::move(sock)); });
}

void detail::PipeImpl::OnAccepted(std::size_t i, const ErrorCode& ec, tcp::socket sock) {
  if (closing) return;
  if (ec) {
    const int e = ec.value();
    // The acceptor was closed by CloseAll.
    if (ec == asio::error::operation_aborted) return;
    // Transient errors retry the same acceptor after 50 ms instead of failing the pipe or
    // spinning.
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EINTR ||
        e == EAGAIN) {
      // Out of descriptors or memory, or a client that left: try again shortly.
      retry_timer.emplace(ioc);
      retry_timer->expires_after(std::chrono::milliseconds(50));
      retry_timer->async_wait([this, i](const ErrorCode& tec) {
        if (!tec) Accept(i);
      });
      return;
    }
    // Any other error stops the pipe: CloseAll leaves the io_context without work, so Serve's run
    // returns and reports fatal.
    fatal = Error::Sys("accept", "", e);
    closing = true;
    return CloseAll();
  }
  ErrorCode pec;
  const tcp::endpoint ep = sock.remote_endpoint(pec);
  // remote_endpoint fails when the client has already gone; the peer is then shown as "?".
  const std::string peer = pec ? std::string("?") : PeerText(ep);
  // Sessions still in setup count too. With max_connections 2 and two open, a third is closed
  // unread, reported as kRefused with id 0, and accepting goes on.
  if (sessions.size() >= opts.max_connections) {
    ErrorCode ignored;
    sock.close(ignored);
    PipeEvent e;
    e.kind = PipeEvent::Kind::kRefused;
    e.peer = peer;
    e.why = "too many sessions";
    Emit(e);
    return Accept(i);
  }
  auto s = std::make_shared<Session>(this, ++next_id, std::move(sock), peer);
  sessions.emplace(s.get(), s);
  open = sessions.size();
  // Start only queues asynchronous work, so the next accept is issued at once.
  s->Start();
  Accept(i);
}

void detail::PipeImpl::Ended(Session* s) {
  auto it = sessions.find(s);
  // A session that is not found has already been removed.
  if (it == sessions.end()) return;
  // The session may be running its own handler: let it go once that returns.
  std::shared_ptr<Session> keep = std::move(it->second);
  sessions.erase(it);
  open = sessions.size();
  // The last reference is dropped in a posted handler, after the session's running handler has
  // returned, rather than beneath it.
  asio::post(ioc, [keep] {});
}

void detail::PipeImpl::CloseAll() {
  ErrorCode ignored;
  for (auto& a : acceptors) a->close(ignored);
  if (retry_timer) retry_timer->cancel();
  std::vector<std::shared_ptr<Session>> all;
  // Copied first, because each Finish calls Ended, which erases from the map.
  for (auto& [p, s] : sessions) all.push_back(s);
  for (auto& s : all) s->Finish("the pipe is closing");
}

PipeServer::PipeServer(PipeOptions opts) : impl_(std::make_unique<detail::PipeImpl>(opts)) {}

PipeServer::~PipeServer() {
  // Before Serve, Close only marks closed_early and the state stays kNew, so the wait returns at
  // once.
  Close();
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->state != detail::PipeImpl::State::kServing; });
}

Error PipeServer::SetTLS(std::string_view cert_chain_pem, const SecretBytes& key_pem) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  SSL_CTX* raw = ctx.native_handle();
  // TLS 1.2 is the lowest version accepted.
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) return Error::New("tls: cannot set the versions");
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // No session cache and no tickets: every client does a full handshake.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  ErrorCode ec;
  ctx.use_certificate_chain(asio::buffer(cert_chain_pem.data(), cert_chain_pem.size()), ec);
  if (ec) return Errorf("tls: certificate: {}", ec.message());
  ctx.use_private_key(asio::buffer(key_pem.data(), key_pem.size()), asio::ssl::context::pem, ec);
  // OpenSSL's key-mismatch reason is given the same message as the later check.
  if (ec && ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH)
    return Error::New("tls: the private key does not match the certificate");
  if (ec) return Errorf("tls: private key: {}", ec.message());
  // Checks that the key and the certificate belong together.
  if (SSL_CTX_check_private_key(raw) != 1) {
    ERR_clear_error();
    return Error::New("tls: the private key does not match the certificate");
  }
  // Only a fully successful call replaces the server context.
  impl_->server_tls.emplace(std::move(ctx));
  return {};
}

Error PipeServer::SetUpstream(PipeUpstream up) {
  if (up.host.empty()) return Error::New("pipe: no upstream host");
  if (up.port == 0) return Error::New("pipe: no upstream port");
  if (up.tls) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    SSL_CTX* raw = ctx.native_handle();
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) return Error::New("tls: cannot set the versions");
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    // The error from TrustAuthorities is returned as it is, such as "tls: no certificate authority
    // in the given PEM".
    if (Error e = detail::TrustAuthorities(raw, up.ca_pem)) return e;
    impl_->client_tls.emplace(std::move(ctx));
  }
  impl_->upstream = std::move(up);
  return {};
}

Error PipeServer::ListenTCP(std::string_view address) {
  const std::string what(address);
  auto fail = [&](int e) { return Error::Sys("listen tcp", what, e); };
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp.ok()) return Errorf("listen tcp {}: {}", what, hp.error().message());
  std::vector<tcp::endpoint> candidates;
  // An empty host means every address: a dual-stack IPv6 listener, with IPv4 as a fallback where
  // IPv6 cannot be used.
  if (hp->host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), hp->port);
    candidates.emplace_back(asio::ip::address_v4::any(), hp->port);
  } else if (hp->host == "localhost") {
    candidates.emplace_back(asio::ip::address_v4::loopback(), hp->port);
  } else {
    ErrorCode ec;
    asio::ip::address a = asio::ip::make_address(hp->host, ec);
    if (ec) return Errorf("listen tcp {}: not an IP address", what);
    candidates.emplace_back(a, hp->port);
  }
  // Reported when no candidate could even be tried.
  int last = EADDRNOTAVAIL;
  for (const tcp::endpoint& ep : candidates) {
    const tcp proto = ep.protocol();
    int fd = CloexecSocket(proto.family(), SOCK_STREAM, proto.protocol());
    if (fd < 0) {
      last = errno;
      continue;
    }
    auto acc = std::make_unique<tcp::acceptor>(impl_->ioc);
    ErrorCode ec;
    // The acceptor takes the descriptor only on success; on failure it is closed here.
    acc->assign(proto, fd, ec);
    if (ec) {
      ::close(fd);
      return fail(ec.value());
    }
    if (proto == tcp::v6() && hp->host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
    // Lets the port be bound again while earlier connections on it are still in TIME_WAIT.
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec.value();
      // These errors would hit the IPv4 fallback too, so they end the search; others move to the
      // next candidate.
      if (ec == asio::error::address_in_use || ec == asio::error::access_denied) return fail(last);
      continue;
    }
    // The first candidate that binds and listens is the only one kept; each successful call adds
    // one acceptor.
    impl_->acceptors.push_back(std::move(acc));
    return {};
  }
  return fail(last);
}

std::string PipeServer::Address() const {
  for (const auto& a : impl_->acceptors) {
    ErrorCode ec;
    tcp::endpoint ep = a->local_endpoint(ec);
    // With port 0 this is the port the kernel chose.
    if (!ec) return PeerText(ep);
  }
  return "";
}

// Read on the I/O thread without a lock, so it is set before Serve.
void PipeServer::OnEvent(std::function<void(const PipeEvent&)> f) { impl_->on_event = std::move(f); }

Error PipeServer::Serve() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->state != detail::PipeImpl::State::kNew) return Error::New("pipe: Serve called twice");
    if (impl_->acceptors.empty()) return Error::New("pipe: no listener");
    if (!impl_->upstream) return Error::New("pipe: no upstream");
    if (impl_->closed_early) {
      impl_->state = detail::PipeImpl::State::kDone;
      return ErrServerClosed();
    }
    impl_->state = detail::PipeImpl::State::kServing;
  }
  // One accept is pending per listener before the loop starts.
  for (std::size_t i = 0; i < impl_->acceptors.size(); ++i) impl_->Accept(i);
  // Returns once nothing is pending, after CloseAll has run through Close or a fatal accept error.
  impl_->ioc.run();
  Error result = impl_->fatal ? impl_->fatal : ErrServerClosed();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->state = detail::PipeImpl::State::kDone;
  }
  // Wakes a destructor that is waiting for Serve to return.
  impl_->cv.notify_all();
  return result;
}

void PipeServer::Close() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->state == detail::PipeImpl::State::kNew) {
      impl_->closed_early = true;
      return;
    }
    if (impl_->state == detail::PipeImpl::State::kDone) return;
  }
  detail::PipeImpl* impl = impl_.get();
  // Sessions and acceptors are touched only on the I/O thread, so the work is posted there; the
  // closing check makes a repeated Close, or one after a fatal accept error, do nothing.
  asio::post(impl->ioc, [impl] {
    if (impl->closing) return;
    impl->closing = true;
    impl->CloseAll();
  });
}

// Reads the count that OnAccepted and Ended publish.
std::size_t PipeServer::Sessions() const { return impl_->open.load(); }

}  // namespace kiv::net
