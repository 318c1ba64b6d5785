#include "net/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "net/socket.h"

namespace kiv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<http::string_body>;
using Parser = http::request_parser<http::string_body>;

const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

namespace {

// Threads for handlers, started when needed and kept for reuse. Every job
// finds a thread at once as long as no more than max jobs are queued or
// running, which the connection bound guarantees.
class HandlerPool {
 public:
  explicit HandlerPool(std::size_t max) : max_(max == 0 ? 1 : max) {}
  ~HandlerPool() { Join(); }

  void Submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;  // the server is gone; so is the connection
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && workers_.size() < max_)
      workers_.emplace_back([this] { Work(); });
    else
      cv_.notify_one();
  }

  // Runs what is queued, then ends every thread.
  void Join() {
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      workers.swap(workers_);
    }
    cv_.notify_all();
    for (std::thread& t : workers) t.join();
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The plan for a request whose header has been read.
struct Plan {
  std::optional<Response> early;  // answer at once, without the body
  bool close = false;             // close the connection after the answer
  const Handler* handler = nullptr;
  const RouteOptions* options = nullptr;
  std::size_t cap = 0;            // body cap of the route
};

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

bool IsBeastHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// The fields of a request header as a handler sees them.
template <class Fields>
Request FromHeader(const http::request_header<Fields>& h) {
  Request req;
  req.method = std::string(SV(h.method_string()));
  req.target = std::string(SV(h.target()));
  std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& f : h) req.headers.Add(SV(f.name_string()), SV(f.value()));
  return req;
}

bool HasBody(const Parser& p) {
  if (p.chunked()) return true;
  return p.content_length().value_or(0) > 0;
}

bool ExpectsContinue(const Parser& p) {
  auto it = p.get().find(http::field::expect);
  if (it == p.get().end()) return false;
  return SameName(TrimSpace(SV(it->value())), "100-continue");
}

Response TooLarge(const RouteOptions& ro, const Request& req) {
  Response res = Response::Text(413, "request body too large\n");
  if (ro.too_large) {
    res = Response();
    try {
      ro.too_large(req, res);
    } catch (...) {
      res = Response::Text(500, "500 Internal Server Error\n");
    }
  }
  return res;
}

// Routing and the header-time checks, shared by connections and
// ServeBytes. req holds the header; the params of a found route are set.
Plan Decide(const Router& router, const ServerOptions& opts, Request& req, const Parser& p) {
  Plan plan;
  if (req.target.empty() || req.target.front() != '/') {
    plan.early = Response::Text(400, "400 Bad Request");
    plan.close = true;
    return plan;
  }
  Router::Match m = router.Find(req.method, req.path);
  if (m.kind != Router::Match::kFound) {
    Response res;
    router.Serve(req, res);
    plan.early = std::move(res);
    // An unread body would be taken for the next request.
    plan.close = HasBody(p);
    return plan;
  }
  req.params = std::move(m.params);
  plan.handler = m.handler;
  plan.options = m.options;
  plan.cap = m.options->max_body.value_or(opts.max_body_bytes);
  if (auto n = p.content_length(); n && *n > plan.cap) {
    plan.early = TooLarge(*m.options, req);
    plan.close = true;
    return plan;
  }
  return plan;
}

// The route's quick answer, when it gives one.
std::optional<Response> RunQuick(const RouteOptions& o, const Request& req) {
  if (!o.quick) return std::nullopt;
  Response res;
  try {
    if (o.quick(req, res)) return res;
  } catch (...) {
    return Response::Text(500, "500 Internal Server Error\n");
  }
  return std::nullopt;
}

Response RunHandler(const Handler& h, const Request& req) {
  Response res;
  try {
    h(req, res);
  } catch (...) {
    res = Response::Text(500, "500 Internal Server Error\n");
  }
  return res;
}

bool SafeHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A Content-Length value: decimal digits only.
std::optional<std::uint64_t> ParseLength(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The answer as written. To HEAD (head set) no body is sent; the
// Content-Length is the body's length, as GET would give it, or, when the
// handler gave no body, its own Content-Length (a proxy passing on another
// server's answer to HEAD).
BeastResponse ToWire(Response&& r, unsigned version, bool keep_alive, bool head = false) {
  BeastResponse res;
  res.version(version == 10 ? 10 : 11);
  // 1xx answers are the server's own (100 Continue), never a handler's.
  int status = (r.status >= 200 && r.status <= 999) ? r.status : 500;
  res.result(static_cast<unsigned>(status));
  std::string_view reason = StatusText(status);
  if (!reason.empty()) res.reason(beast::string_view(reason.data(), reason.size()));
  std::optional<std::uint64_t> given_length;
  for (const Headers::Field& f : r.headers.fields()) {
    if (f.name.empty() || !SafeHeaderText(f.name) || !SafeHeaderText(f.value)) continue;
    if (SameName(f.name, "Content-Length")) {
      given_length = ParseLength(TrimSpace(f.value));
      continue;
    }
    if (SameName(f.name, "Transfer-Encoding") || SameName(f.name, "Connection")) continue;
    res.insert(f.name, f.value);
  }
  // These statuses never carry a body.
  const bool bodiless = status == 204 || status == 304;
  if (!bodiless) res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  // Nor a Content-Length (no 0 for 204, no made-up length for 304).
  if (bodiless) res.erase(http::field::content_length);
  if (head && !bodiless) {
    std::uint64_t n = res.body().size();
    if (n == 0 && given_length) n = *given_length;
    res.body().clear();
    res.content_length(n);
  }
  return res;
}

std::string Serialize(BeastResponse& res) {
  std::ostringstream os;
  os << res;
  return os.str();
}

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void Start() = 0;
  virtual void Close() = 0;
  // Waiting for a request that has not begun.
  virtual bool Idle() const = 0;
  bool close_after_answer = false;
  // The client's address for the per-address count; invalid for unix
  // sockets, which are not counted.
  netaddr::Addr counted;
};

}  // namespace

struct detail::ServerImpl {
  explicit ServerImpl(ServerOptions o) : opts(o), pool(o.max_connections) {
    loops.push_back(std::make_unique<Loop>(this));
  }

  ServerOptions opts;
  Router router;
  std::optional<asio::ssl::context> tls;

  struct Listener {
    std::unique_ptr<tcp::acceptor> stream;
    std::optional<tcp> protocol;  // of stream
    std::unique_ptr<local::acceptor> path;
    bool waiting = false;
  };

  // One event loop: its own thread, its own waits on the listening
  // sockets (shared by every loop), and the connections it accepted, which
  // stay on it until they close. What bounds connections is counted across
  // the loops (below).
  struct Loop {
    explicit Loop(ServerImpl* s) : srv(s) {}
    ServerImpl* const srv;
    // Run by one thread: its own handlers skip the shared queue.
    asio::io_context ioc{1};
    std::vector<Listener> listeners;
    // Touched on this loop's thread only.
    std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
    bool closing = false;
    std::optional<asio::steady_timer> grace_timer;
    std::optional<asio::steady_timer> retry_timer;
    // Keeps the loop running while handlers run elsewhere and nothing waits
    // on a socket.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    // Guarded by the server's count_mu: the loop stopped waiting on its
    // listeners because the connections reached their bound.
    bool paused = false;

    void MaybeAccept();
    void OnAccept(std::size_t i, const beast::error_code& ec);
    // Accepts one connection from listener l.
    enum class Accept {
      kNext,     // taken, or lost on the way: the next may follow
      kNone,     // none waiting
      kStopped,  // failed: the server is closing, or a retry is set
    };
    Accept AcceptOne(Listener& l);
    void Accepted(std::shared_ptr<SessionBase> s);
    // A connection closed; orphaned: its handler is still running.
    void SessionEnded(SessionBase* s, bool orphaned);
    // The handler of a closed connection returned.
    void OrphanEnded(const netaddr::Addr& counted);
    void BeginClose(Duration grace);
    void CloseAll();
    void FinishClose();
  };
  // loops[0] holds the listeners as made and runs on Serve's thread; the
  // others are made by Serve.
  std::vector<std::unique_ptr<Loop>> loops;

  // What bounds the connections, across the loops: connections open (and
  // slots taken for an accept under way), handlers still running for
  // connections that are closed already (the handler took too long, or the
  // server closed: they hold their thread, so they count against
  // max_connections and their address's limit until they return), waits
  // on a listener (each holds a slot for the connection it will take), and
  // the open connections and orphaned handlers by client address.
  std::mutex count_mu;
  std::size_t open = 0;
  std::size_t orphans = 0;
  std::size_t waiting_accepts = 0;
  std::map<netaddr::Addr, std::size_t> per_address;
  Error fatal;  // guarded by count_mu

  // Under count_mu: whether the bound leaves room for one more.
  bool RoomLocked() const { return open + orphans + waiting_accepts < opts.max_connections; }
  // Takes a slot for a connection about to be accepted; false at the bound.
  bool TakeSlot();
  // Whether another connection from a may be taken (and counts it if so).
  bool TakeAddress(const netaddr::Addr& a);
  // Gives back a slot (and its address's count, when given), and wakes the
  // loops that stopped accepting at the bound. from: the loop that calls,
  // which looks for itself.
  void Release(const netaddr::Addr* a, bool orphan, Loop* from);
  void WakeOthers(Loop* from);
  // Accepting failed for good on a loop: every loop closes.
  void Fail(Error e);

  // Between threads.
  std::mutex mu;
  std::condition_variable cv;
  enum class State { kNew, kServing, kDone } state = State::kNew;
  bool shutdown_early = false;

  HandlerPool pool;
};

namespace {

template <class Stream>
constexpr bool kIsTLS = !std::is_same_v<Stream, tcp::socket> && !std::is_same_v<Stream, local::socket>;

template <class Stream>
class Session : public SessionBase {
 public:
  Session(detail::ServerImpl::Loop* loop, Stream stream, netaddr::AddrPort peer)
      : loop_(loop), srv_(loop->srv), stream_(std::move(stream)), timer_(loop->ioc), peer_(std::move(peer)) {}

  void Start() override {
    const Clock::time_point now = Clock::now();
    SetDeadlines(now);
    if constexpr (kIsTLS<Stream>) {
      phase_ = Phase::kHandshake;
      Arm(header_deadline_);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = Self()](const beast::error_code& ec) {
                                if (self->closed_) return;
                                if (ec) return self->Close();
                                self->ReadHeader();
                              });
    } else {
      ReadHeader();
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    ++gen_;
    beast::error_code ignored;
    if (timer_pending_) timer_.cancel();
    auto& sock = beast::get_lowest_layer(stream_);
    sock.shutdown(asio::socket_base::shutdown_both, ignored);
    sock.close(ignored);
    loop_->SessionEnded(this, handler_running_);
  }

  bool Idle() const override { return phase_ == Phase::kWaiting && buffer_.size() == 0; }

 private:
  enum class Phase { kHandshake, kWaiting, kBody, kHandler, kWriting, kLingering };

  // After an answer that refuses a request before its body is read, the
  // client may still be sending that body. A close with unread data resets
  // the connection, and the reset can reach the client before it has read
  // the answer: it would see a broken pipe instead of the refusal. So such
  // a connection shuts its sending side (the client reads the answer, then
  // the end) and reads and drops what still comes, for a short time and a
  // bounded amount, before it closes.
  static constexpr Duration kLingerTime = std::chrono::seconds(1);
  static constexpr std::size_t kLingerBytes = 1 << 20;

  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  void SetDeadlines(Clock::time_point start) {
    header_deadline_ = srv_->opts.header_timeout > Duration::zero()
                           ? start + srv_->opts.header_timeout
                           : Clock::time_point::max();
    request_deadline_ = srv_->opts.read_timeout > Duration::zero()
                            ? start + srv_->opts.read_timeout
                            : Clock::time_point::max();
  }

  // The deadline of the phase that begins: the connection closes when it
  // passes (in the handler phase the client gets 503). A phase's deadline
  // is exact, but the timer only ever moves earlier: a pending wait for an
  // earlier deadline stays, and when it ends before the current deadline
  // it waits again for the rest. Each phase of an exchange thus costs no
  // timer update of its own, which a flood of short exchanges would
  // otherwise pay several times over.
  void Arm(Clock::time_point when) {
    deadline_ = when;
    if (when == Clock::time_point::max()) return;
    if (timer_pending_ && timer_at_ <= when) return;
    Wait(when);
  }

  void Wait(Clock::time_point when) {
    ++gen_;
    timer_pending_ = true;
    timer_at_ = when;
    timer_.expires_at(when);  // a wait still pending ends as aborted, and is ignored
    timer_.async_wait([self = Self(), g = gen_](const beast::error_code& ec) {
      if (g != self->gen_) return;
      self->timer_pending_ = false;
      if (ec || self->closed_) return;
      self->OnTimer();
    });
  }

  void OnTimer() {
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return Wait(deadline_);
    if (phase_ == Phase::kHandler) return HandlerLate();
    Close();
  }

  // The handler ran past handler_timeout: the client is told so and the
  // connection closes; the handler's answer, when it comes, is dropped.
  void HandlerLate() {
    Answer(Response::Text(503, "503 Service Unavailable: the server took too long to answer\n"), false);
  }

  // No deadline until the next phase sets one; a pending wait finds none.
  void Disarm() { deadline_ = Clock::time_point::max(); }

  void ReadHeader() {
    phase_ = Phase::kWaiting;
    if (loop_->closing || close_after_answer) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(srv_->opts.max_header_bytes, UINT32_MAX)));
    // The cap is the route's, known once the header is read; until then the
    // declared length is not judged (Decide does that).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    Arm(std::min(header_deadline_, request_deadline_));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = Self()](const beast::error_code& ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(const beast::error_code& ec) {
    if (closed_) return;
    if (ec) {
      if (ec == http::error::header_limit)
        return Answer(Response::Text(431, "431 Request Header Fields Too Large"), false);
      if (IsBeastHttpError(ec) && ec != http::error::end_of_stream &&
          ec != http::error::partial_message)
        return Answer(Response::Text(400, "400 Bad Request"), false);
      return Close();
    }
    req_ = FromHeader(parser_->get().base());
    req_.peer = peer_;
    req_.remote = peer_.IsValid() ? peer_.String() : "";
    req_.tls = kIsTLS<Stream>;
    version_ = parser_->get().version();
    keep_alive_ = parser_->get().keep_alive();
    head_ = req_.method == "HEAD";
    Plan plan = Decide(srv_->router, srv_->opts, req_, *parser_);
    if (plan.early) return Answer(std::move(*plan.early), !plan.close);
    handler_ = plan.handler;
    options_ = plan.options;
    parser_->body_limit(plan.cap);
    phase_ = Phase::kBody;
    Arm(request_deadline_);
    if (parser_->is_done()) return OnBody({});
    if (ExpectsContinue(*parser_)) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = Self()](const beast::error_code& ec, std::size_t) {
                          if (self->closed_) return;
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = Self()](const beast::error_code& ec, std::size_t) {
                       self->OnBody(ec);
                     });
  }

  void OnBody(const beast::error_code& ec) {
    if (closed_) return;
    if (ec) {
      if (ec == http::error::body_limit) {
        Router::Match m = srv_->router.Find(req_.method, req_.path);
        return Answer(TooLarge(*m.options, req_), false);
      }
      if (IsBeastHttpError(ec) && ec != http::error::end_of_stream &&
          ec != http::error::partial_message)
        return Answer(Response::Text(400, "400 Bad Request"), false);
      return Close();
    }
    req_.body = std::move(parser_->get().body());
    if (std::optional<Response> quick = RunQuick(*options_, req_)) {
      Disarm();
      return Answer(std::move(*quick), true);
    }
    phase_ = Phase::kHandler;
    handler_running_ = true;
    Arm(srv_->opts.handler_timeout > Duration::zero() ? Clock::now() + srv_->opts.handler_timeout
                                                      : Clock::time_point::max());
    srv_->pool.Submit([self = Self(), h = handler_, req = std::move(req_)]() mutable {
      Response res = RunHandler(*h, req);
      req = Request();
      asio::post(self->loop_->ioc, [self, res = std::move(res)]() mutable {
        self->HandlerDone(std::move(res));
      });
    });
  }

  void HandlerDone(Response&& res) {
    handler_running_ = false;
    if (closed_) return loop_->OrphanEnded(counted);
    // Late: the client has had its 503 already.
    if (phase_ != Phase::kHandler) return;
    Disarm();
    Answer(std::move(res), true);
  }

  void Answer(Response&& r, bool may_keep) {
    if (closed_) return;
    bool keep = may_keep && keep_alive_ && !loop_->closing && !close_after_answer;
    unread_ = !may_keep && !(parser_ && parser_->is_done());
    res_ = ToWire(std::move(r), version_, keep, head_);
    phase_ = Phase::kWriting;
    Arm(srv_->opts.write_timeout > Duration::zero() ? Clock::now() + srv_->opts.write_timeout
                                                    : Clock::time_point::max());
    http::async_write(stream_, res_, [self = Self()](const beast::error_code& ec, std::size_t) {
      self->OnWritten(ec);
    });
  }

  void OnWritten(const beast::error_code& ec) {
    if (closed_) return;
    Disarm();
    if (ec) return Close();
    if (!res_.keep_alive()) return unread_ ? Linger() : Close();
    res_ = {};
    req_ = Request();
    keep_alive_ = false;
    head_ = false;
    version_ = 11;
    SetDeadlines(Clock::now());
    ReadHeader();
  }

  void Linger() {
    phase_ = Phase::kLingering;
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).shutdown(asio::socket_base::shutdown_send, ignored);
    drain_ = std::make_unique<char[]>(kDrainChunk);
    Arm(Clock::now() + kLingerTime);
    Drain();
  }

  // Reads and drops what the client still sends, below any TLS layer,
  // until it closes, the bound is reached, or the linger time passes.
  void Drain() {
    beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(drain_.get(), kDrainChunk), [self = Self()](const beast::error_code& ec, std::size_t n) {
          if (self->closed_) return;
          self->drained_ += n;
          if (ec || self->drained_ >= kLingerBytes) return self->Close();
          self->Drain();
        });
  }

  static constexpr std::size_t kDrainChunk = 16384;

  detail::ServerImpl::Loop* loop_;
  detail::ServerImpl* srv_;
  Stream stream_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // of the current phase
  Clock::time_point timer_at_;  // what the pending wait is for
  bool timer_pending_ = false;
  netaddr::AddrPort peer_;
  unsigned gen_ = 0;
  bool closed_ = false;
  Phase phase_ = Phase::kWaiting;
  Clock::time_point header_deadline_;
  Clock::time_point request_deadline_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Request req_;
  const Handler* handler_ = nullptr;
  const RouteOptions* options_ = nullptr;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;  // the request is HEAD: the answer goes without its body
  bool handler_running_ = false;
  bool unread_ = false;  // the answer refused the request before its body was read
  std::unique_ptr<char[]> drain_;
  std::size_t drained_ = 0;
  BeastResponse res_;
};

netaddr::AddrPort PeerOf(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  netaddr::Addr addr;
  if (a.is_v4()) {
    addr = netaddr::Addr::From4(a.to_v4().to_bytes());
  } else {
    addr = netaddr::Addr::From16(a.to_v6().to_bytes()).Unmap();
  }
  return netaddr::AddrPort(addr, ep.port());
}

// A new descriptor of an accepted connection, close-on-exec from the start,
// with the peer's address in from (when given).
int AcceptCloexec(int listen_fd, sockaddr_storage* from, socklen_t* from_len) {
  sockaddr* sa = reinterpret_cast<sockaddr*>(from);
  if (from != nullptr) *from_len = sizeof *from;
#if defined(__APPLE__)
  int fd = ::accept(listen_fd, sa, from != nullptr ? from_len : nullptr);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  return ::accept4(listen_fd, sa, from != nullptr ? from_len : nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#endif
}

bool Temporary(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
         e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == EPROTO || e == ETIMEDOUT;
}

}  // namespace

using Loop = detail::ServerImpl::Loop;

void Loop::MaybeAccept() {
  if (closing) return;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    Listener& l = listeners[i];
    if (l.waiting) continue;
    {
      std::lock_guard<std::mutex> lock(srv->count_mu);
      if (!srv->RoomLocked()) {
        paused = true;
        return;
      }
      ++srv->waiting_accepts;
    }
    l.waiting = true;
    auto done = [this, i](const beast::error_code& ec) { OnAccept(i, ec); };
    if (l.stream)
      l.stream->async_wait(asio::socket_base::wait_read, done);
    else
      l.path->async_wait(asio::socket_base::wait_read, done);
  }
}

void Loop::OnAccept(std::size_t i, const beast::error_code& ec) {
  Listener& l = listeners[i];
  l.waiting = false;
  {
    std::lock_guard<std::mutex> lock(srv->count_mu);
    --srv->waiting_accepts;
  }
  if (closing) return;
  if (ec) return srv->Fail(Error::Sys("accept", "", ec.value()));
  // Every connection that is waiting, up to the bound and a batch at a
  // time, before the listener is waited on again: under a flood of
  // connections each wait costs the event loop a round of its own.
  constexpr int kBatch = 32;
  for (int n = 0; n < kBatch && !closing; ++n) {
    if (!srv->TakeSlot()) break;
    Accept a = AcceptOne(l);
    if (a == Accept::kStopped) return;
    if (a == Accept::kNone) break;
  }
  MaybeAccept();
}

// Called with a slot taken; every way out that does not start a session
// gives it back.
Loop::Accept Loop::AcceptOne(Listener& l) {
  int lfd = l.stream ? l.stream->native_handle() : l.path->native_handle();
  sockaddr_storage from{};
  socklen_t from_len = 0;
  int fd = AcceptCloexec(lfd, l.stream ? &from : nullptr, &from_len);
  if (fd < 0) {
    int e = errno;
    srv->Release(nullptr, false, this);
    if (e == EAGAIN || e == EWOULDBLOCK) return Accept::kNone;
    if (e == EINTR || e == ECONNABORTED) return Accept::kNext;
    if (Temporary(e)) {
      // Out of descriptors or memory: try again shortly.
      retry_timer.emplace(ioc);
      retry_timer->expires_after(std::chrono::milliseconds(50));
      retry_timer->async_wait([this](const beast::error_code& tec) {
        if (!tec) MaybeAccept();
      });
      return Accept::kStopped;
    }
    srv->Fail(Error::Sys("accept", "", e));
    return Accept::kStopped;
  }
  beast::error_code aec;
  if (l.stream) {
    tcp::socket sock(ioc);
    sock.assign(*l.protocol, fd, aec);
    if (aec) {
      ::close(fd);
      srv->Release(nullptr, false, this);
      return Accept::kNext;
    }
    tcp::endpoint ep;
    if (from_len > ep.capacity()) {
      srv->Release(nullptr, false, this);
      return Accept::kNext;  // sock closes fd
    }
    std::memcpy(ep.data(), &from, from_len);
    ep.resize(from_len);
    netaddr::AddrPort peer = PeerOf(ep);
    // Over its address's limit: closed at once, unread and unanswered.
    if (!srv->TakeAddress(peer.addr())) {
      srv->Release(nullptr, false, this);
      return Accept::kNext;
    }
#if !defined(__linux__)
    // Linux hands the listener's no-delay to each accepted connection.
    sock.set_option(tcp::no_delay(true), aec);
#endif
    std::shared_ptr<SessionBase> session;
    if (srv->tls) {
      asio::ssl::stream<tcp::socket> s(std::move(sock), *srv->tls);
      session = std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(this, std::move(s), peer);
    } else {
      session = std::make_shared<Session<tcp::socket>>(this, std::move(sock), peer);
    }
    session->counted = peer.addr();
    Accepted(std::move(session));
  } else {
    local::socket sock(ioc);
    sock.assign(local(), fd, aec);
    if (aec) {
      ::close(fd);
      srv->Release(nullptr, false, this);
      return Accept::kNext;
    }
    Accepted(std::make_shared<Session<local::socket>>(this, std::move(sock), netaddr::AddrPort()));
  }
  return Accept::kNext;
}

void Loop::Accepted(std::shared_ptr<SessionBase> s) {
  sessions.emplace(s.get(), s);
  s->Start();
}

bool detail::ServerImpl::TakeSlot() {
  std::lock_guard<std::mutex> lock(count_mu);
  if (!RoomLocked()) return false;
  ++open;
  return true;
}

bool detail::ServerImpl::TakeAddress(const netaddr::Addr& a) {
  if (!a.IsValid()) return true;
  std::lock_guard<std::mutex> lock(count_mu);
  auto it = per_address.find(a);
  const std::size_t n = it == per_address.end() ? 0 : it->second;
  if (opts.max_connections_per_address > 0 && n >= opts.max_connections_per_address) return false;
  ++per_address[a];
  return true;
}

void detail::ServerImpl::Release(const netaddr::Addr* a, bool orphan, Loop* from) {
  {
    std::lock_guard<std::mutex> lock(count_mu);
    if (orphan)
      --orphans;
    else
      --open;
    if (a != nullptr && a->IsValid()) {
      auto it = per_address.find(*a);
      if (it != per_address.end() && --it->second == 0) per_address.erase(it);
    }
  }
  WakeOthers(from);
}

void detail::ServerImpl::WakeOthers(Loop* from) {
  if (loops.size() < 2) return;
  std::lock_guard<std::mutex> lock(count_mu);
  for (const std::unique_ptr<Loop>& l : loops) {
    if (l.get() == from || !l->paused) continue;
    l->paused = false;
    Loop* loop = l.get();
    asio::post(loop->ioc, [loop] { loop->MaybeAccept(); });
  }
}

void detail::ServerImpl::Fail(Error e) {
  {
    std::lock_guard<std::mutex> lock(count_mu);
    if (!fatal) fatal = std::move(e);
  }
  for (const std::unique_ptr<Loop>& l : loops) {
    Loop* loop = l.get();
    asio::post(loop->ioc, [loop] { loop->BeginClose(Duration(0)); });
  }
}

void Loop::OrphanEnded(const netaddr::Addr& counted) {
  srv->Release(&counted, true, this);
  if (!closing) MaybeAccept();
}

void Loop::SessionEnded(SessionBase* s, bool orphaned) {
  sessions.erase(s);
  if (orphaned) {
    // The slot stays taken, now by the handler; its address too.
    std::lock_guard<std::mutex> lock(srv->count_mu);
    --srv->open;
    ++srv->orphans;
  } else {
    srv->Release(&s->counted, false, this);
  }
  if (closing) {
    if (sessions.empty()) FinishClose();
    return;
  }
  MaybeAccept();
}

void Loop::BeginClose(Duration grace) {
  if (!closing) {
    closing = true;
    for (Listener& l : listeners) {
      beast::error_code ignored;
      if (l.stream) l.stream->close(ignored);
      if (l.path) l.path->close(ignored);
    }
    if (retry_timer) retry_timer->cancel();
    std::vector<std::shared_ptr<SessionBase>> all;
    for (auto& [p, w] : sessions)
      if (auto s = w.lock()) all.push_back(std::move(s));
    for (auto& s : all) {
      if (s->Idle())
        s->Close();
      else
        s->close_after_answer = true;
    }
  }
  if (sessions.empty()) return FinishClose();
  if (grace <= Duration::zero()) return CloseAll();
  grace_timer.emplace(ioc);
  grace_timer->expires_after(grace);
  grace_timer->async_wait([this](const beast::error_code& ec) {
    if (!ec) CloseAll();
  });
}

void Loop::CloseAll() {
  std::vector<std::shared_ptr<SessionBase>> all;
  for (auto& [p, w] : sessions)
    if (auto s = w.lock()) all.push_back(std::move(s));
  for (auto& s : all) s->Close();
  if (sessions.empty()) FinishClose();
}

void Loop::FinishClose() {
  work.reset();
  if (grace_timer) grace_timer->cancel();
  if (retry_timer) retry_timer->cancel();
  ioc.stop();
}

Server::Server(ServerOptions opts) : impl_(std::make_unique<detail::ServerImpl>(opts)) {}

Server::~Server() {
  Close();
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->cv.wait(lock, [this] { return impl_->state != detail::ServerImpl::State::kServing; });
  }
  impl_->pool.Join();
}

Router& Server::router() { return impl_->router; }

Error Server::SetTLS(std::string_view cert_chain_pem, const SecretBytes& key_pem) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  SSL_CTX* raw = ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
    return Error::New("tls: cannot restrict the server to TLS 1.3");
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  beast::error_code ec;
  ctx.use_certificate_chain(asio::buffer(cert_chain_pem.data(), cert_chain_pem.size()), ec);
  if (ec) return Errorf("tls: certificate: {}", ec.message());
  ctx.use_private_key(asio::buffer(key_pem.data(), key_pem.size()), asio::ssl::context::pem, ec);
  if (ec && ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH)
    return Error::New("tls: the private key does not match the certificate");
  if (ec) return Errorf("tls: private key: {}", ec.message());
  if (SSL_CTX_check_private_key(raw) != 1) {
    ERR_clear_error();
    return Error::New("tls: the private key does not match the certificate");
  }
  impl_->tls.emplace(std::move(ctx));
  return {};
}

Error Server::ListenTCP(std::string_view address) {
  const std::string what(address);
  auto fail = [&](int e) { return Error::Sys("listen tcp", what, e); };
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp.ok()) return Errorf("listen tcp {}: {}", what, hp.error().message());
  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), hp->port);
    candidates.emplace_back(asio::ip::address_v4::any(), hp->port);
  } else if (hp->host == "localhost") {
    candidates.emplace_back(asio::ip::address_v4::loopback(), hp->port);
  } else {
    beast::error_code ec;
    asio::ip::address a = asio::ip::make_address(hp->host, ec);
    if (ec) return Errorf("listen tcp {}: not an IP address", what);
    candidates.emplace_back(a, hp->port);
  }
  int last = EADDRNOTAVAIL;
  for (const tcp::endpoint& ep : candidates) {
    const tcp proto = ep.protocol();
    int fd = CloexecSocket(proto.family(), SOCK_STREAM, proto.protocol());
    if (fd < 0) {
      last = errno;
      continue;
    }
    auto acc = std::make_unique<tcp::acceptor>(impl_->loops[0]->ioc);
    beast::error_code ec;
    acc->assign(proto, fd, ec);
    if (ec) {
      ::close(fd);
      return fail(ec.value());
    }
    if (proto == tcp::v6() && hp->host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acc->non_blocking(true, ec);
#if defined(__linux__)
    // Answers go out as soon as they are written; accepted connections
    // take the option from here (elsewhere each is set on its own).
    if (!ec) acc->set_option(tcp::no_delay(true), ec);
#endif
    if (ec) {
      last = ec.value();
      if (ec == asio::error::address_in_use) return fail(last);
      continue;
    }
    detail::ServerImpl::Listener l;
    l.stream = std::move(acc);
    l.protocol = proto;
    impl_->loops[0]->listeners.push_back(std::move(l));
    return {};
  }
  return fail(last);
}

Error Server::ListenUnix(const std::string& path, mode_t mode) {
  auto fail = [&](int e) { return Error::Sys("listen unix", path, e); };
  int fd = CloexecSocket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return fail(errno);
  auto acc = std::make_unique<local::acceptor>(impl_->loops[0]->ioc);
  beast::error_code ec;
  acc->assign(local(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(ec.value());
  }
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return fail(ENAMETOOLONG);
  acc->bind(local::endpoint(path), ec);
  if (ec) return fail(ec.value());
  // Nobody can connect before listen, so the mode is in place first.
  if (mode != 0 && ::chmod(path.c_str(), mode) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return fail(e);
  }
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acc->non_blocking(true, ec);
  if (ec) {
    ::unlink(path.c_str());
    return fail(ec.value());
  }
  detail::ServerImpl::Listener l;
  l.path = std::move(acc);
  impl_->loops[0]->listeners.push_back(std::move(l));
  return {};
}

std::string Server::Address() const {
  for (const detail::ServerImpl::Listener& l : impl_->loops[0]->listeners) {
    if (!l.stream) continue;
    beast::error_code ec;
    tcp::endpoint ep = l.stream->local_endpoint(ec);
    if (ec) return "";
    return PeerOf(ep).String();
  }
  return "";
}

namespace {

// The listeners of first again on loop: the same listening sockets,
// through descriptors of their own.
Error ShareListeners(const Loop& first, Loop& loop) {
  for (const detail::ServerImpl::Listener& l : first.listeners) {
    int lfd = l.stream ? l.stream->native_handle() : l.path->native_handle();
    int fd = ::fcntl(lfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Error::Sys("net: listener", "", errno);
    beast::error_code ec;
    detail::ServerImpl::Listener copy;
    if (l.stream) {
      copy.stream = std::make_unique<tcp::acceptor>(loop.ioc);
      copy.protocol = l.protocol;
      copy.stream->assign(*l.protocol, fd, ec);
      if (!ec) copy.stream->non_blocking(true, ec);
    } else {
      copy.path = std::make_unique<local::acceptor>(loop.ioc);
      copy.path->assign(local(), fd, ec);
      if (!ec) copy.path->non_blocking(true, ec);
    }
    if (ec) return Error::Sys("net: listener", "", ec.value());
    loop.listeners.push_back(std::move(copy));
  }
  return {};
}

}  // namespace

Error Server::Serve() {
  detail::ServerImpl& im = *impl_;
  {
    std::lock_guard<std::mutex> lock(im.mu);
    if (im.state != detail::ServerImpl::State::kNew) return Error::New("net: Serve called twice");
    if (im.shutdown_early) {
      im.state = detail::ServerImpl::State::kDone;
      return ErrServerClosed();
    }
    if (im.loops[0]->listeners.empty()) {
      im.state = detail::ServerImpl::State::kDone;
      return Error::New("net: no listener");
    }
    // The other loops exist before anyone can ask for a shutdown.
    for (std::size_t i = 1; i < std::max<std::size_t>(im.opts.loops, 1); ++i) {
      im.loops.push_back(std::make_unique<Loop>(&im));
      if (Error e = ShareListeners(*im.loops[0], *im.loops.back())) {
        im.loops.resize(1);
        im.state = detail::ServerImpl::State::kDone;
        return e;
      }
    }
    im.state = detail::ServerImpl::State::kServing;
  }
  for (const std::unique_ptr<Loop>& l : im.loops) {
    Loop* loop = l.get();
    loop->work.emplace(loop->ioc.get_executor());
    asio::post(loop->ioc, [loop] { loop->MaybeAccept(); });
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < im.loops.size(); ++i)
    threads.emplace_back([loop = im.loops[i].get()] { loop->ioc.run(); });
  im.loops[0]->ioc.run();
  for (std::thread& t : threads) t.join();
  Error result;
  {
    std::lock_guard<std::mutex> lock(im.count_mu);
    result = im.fatal ? im.fatal : ErrServerClosed();
  }
  {
    std::lock_guard<std::mutex> lock(im.mu);
    im.state = detail::ServerImpl::State::kDone;
  }
  im.cv.notify_all();
  return result;
}

void Server::Shutdown(Duration grace) {
  detail::ServerImpl& im = *impl_;
  std::lock_guard<std::mutex> lock(im.mu);
  switch (im.state) {
    case detail::ServerImpl::State::kNew:
      im.shutdown_early = true;
      return;
    case detail::ServerImpl::State::kServing:
      for (const std::unique_ptr<Loop>& l : im.loops) {
        Loop* loop = l.get();
        asio::post(loop->ioc, [loop, grace] { loop->BeginClose(grace); });
      }
      return;
    case detail::ServerImpl::State::kDone:
      return;
  }
}

std::string Server::ServeBytes(std::string_view in, std::vector<std::string>* methods) {
  const detail::ServerImpl& im = *impl_;
  std::string out;
  std::size_t used = 0;
  // Feeds the parser until done() says so; false when the bytes ran out or
  // the parser failed (ec set).
  auto feed = [&](Parser& p, auto done, beast::error_code& ec) {
    int stalled = 0;
    while (!done()) {
      if (used >= in.size()) return false;
      std::size_t n = p.put(asio::buffer(in.data() + used, in.size() - used), ec);
      used += n;
      if (ec == http::error::need_more) {
        ec = {};
        if (n == 0) return false;
        continue;
      }
      if (ec) return false;
      // A step of the parser may take no bytes; two in a row mean it is
      // waiting for more than there is.
      stalled = n == 0 ? stalled + 1 : 0;
      if (stalled > 1) return false;
    }
    return true;
  };
  if (methods) methods->clear();
  // The method of the request being answered; empty before its header.
  std::string method;
  auto answer = [&](Response&& r, unsigned version, bool keep) {
    BeastResponse res = ToWire(std::move(r), version, keep, method == "HEAD");
    out += Serialize(res);
    if (methods) methods->push_back(method);
  };
  while (used < in.size()) {
    Parser p;
    p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(im.opts.max_header_bytes, UINT32_MAX)));
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    method.clear();
    if (!feed(p, [&] { return p.is_header_done(); }, ec)) {
      if (ec == http::error::header_limit)
        answer(Response::Text(431, "431 Request Header Fields Too Large"), 11, false);
      else if (ec)
        answer(Response::Text(400, "400 Bad Request"), 11, false);
      return out;
    }
    Request req = FromHeader(p.get().base());
    method = req.method;
    const unsigned version = p.get().version();
    const bool keep = p.get().keep_alive();
    Plan plan = Decide(im.router, im.opts, req, p);
    if (plan.early) {
      answer(std::move(*plan.early), version, keep && !plan.close);
      if (plan.close || !keep) return out;
      continue;
    }
    p.body_limit(plan.cap);
    if (ExpectsContinue(p) && !p.is_done()) out += "HTTP/1.1 100 Continue\r\n\r\n";
    if (!feed(p, [&] { return p.is_done(); }, ec)) {
      if (ec == http::error::body_limit) {
        Router::Match m = im.router.Find(req.method, req.path);
        answer(TooLarge(*m.options, req), version, false);
      } else if (ec) {
        answer(Response::Text(400, "400 Bad Request"), version, false);
      }
      return out;
    }
    req.body = std::move(p.get().body());
    std::optional<Response> quick = RunQuick(*plan.options, req);
    answer(quick ? std::move(*quick) : RunHandler(*plan.handler, req), version, keep);
    if (!keep) return out;
  }
  return out;
}

}  // namespace kiv::net
