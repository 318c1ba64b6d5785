#include "net/proxy.h"

#include <poll.h>

#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.h"
#include "net/client.h"
#include "net/exchange.h"

namespace kiv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using detail::Exchange;
using detail::Socket;

namespace {

// Fields that belong to one connection, never passed on.
constexpr std::string_view kHopByHop[] = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "TE",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

// Forwarding fields a client may have made up.
constexpr std::string_view kForwarding[] = {
    "Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "X-Real-IP", "X-Kiv-Client",
};

template <std::size_t N>
bool Among(std::string_view name, const std::string_view (&names)[N]) {
  for (std::string_view n : names)
    if (SameName(name, n)) return true;
  return false;
}

// The field names listed in the Connection fields (they are hop-by-hop too).
std::vector<std::string> ConnectionTokens(const Headers& h) {
  std::vector<std::string> out;
  for (const std::string& v : h.Values("Connection")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view token = TrimSpace(rest.substr(0, comma));
      if (!token.empty()) out.emplace_back(token);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return out;
}

bool HopByHop(std::string_view name, const std::vector<std::string>& tokens) {
  if (Among(name, kHopByHop)) return true;
  for (const std::string& t : tokens)
    if (SameName(name, t)) return true;
  return false;
}

// Methods that may be sent again when a kept connection turned out closed.
bool Replayable(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

Deadline After(Duration d) {
  if (d <= Duration::zero()) return Deadline::max();
  return Deadline::clock::now() + std::chrono::duration_cast<Deadline::duration>(d);
}

// An idle connection is still usable when nothing can be read from it: a
// server that closed it (or sent something unasked) makes it readable.
bool StillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

// The read error that a server closing a kept connection gives before any
// answer: nothing came back, so the request was not taken.
bool ClosedBeforeAnswer(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

using Outgoing = http::request<http::string_body>;

// What one try on one connection came to.
struct Try {
  Error err;
  Response res;
  bool nothing_back = false;  // failed before any byte of an answer came
  int keep = -1;              // the connection, to keep for the next request
};

}  // namespace

struct ReverseProxy::Pool {
  DialFunc dial;
  mutable std::mutex mu;
  struct Idle {
    Conn conn;
    Clock::time_point since;
  };
  std::vector<Idle> idle;  // the most recently used last
};

namespace {

Try Once(Conn& conn, const Outgoing& out, bool head, Deadline header_deadline, const ProxyOptions& opts) {
  Try t;
  asio::io_context ioc(1);
  Socket s(ioc);
  if (Error e = detail::Adopt(s, conn.Release())) {
    t.err = e;
    return t;
  }
  Exchange ex(ioc, header_deadline);
  ex.OnAbort([&s] {
    beast::error_code ignored;
    s.close(ignored);
  });
  beast::error_code ec = ex.Run([&](auto h) { http::async_write(s, out, std::move(h)); });
  if (ec) {
    t.nothing_back = !ex.timed_out() && ClosedBeforeAnswer(ec);
    t.err = ex.Fail("write request", ec);
    return t;
  }

  beast::flat_buffer buf;
  std::optional<http::response_parser<http::buffer_body>> p;
  // Interim answers (1xx) are read past; the final one is passed on.
  for (bool first = true;; first = false) {
    p.emplace();
    p->header_limit(64 * 1024);
    p->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head) p->skip(true);
    ec = ex.Run([&](auto h) { http::async_read_header(s, buf, *p, std::move(h)); });
    if (ec) {
      t.nothing_back = first && buf.size() == 0 && !ex.timed_out() && ClosedBeforeAnswer(ec);
      t.err = ex.Fail("read response", ec);
      return t;
    }
    unsigned status = p->get().result_int();
    if (status >= 200 || status == 101) break;
    // An interim answer has no body; the parser is done with it.
  }
  const unsigned status = p->get().result_int();
  if (status < 200) {
    // 101: a change of protocol is not passed through.
    t.err = Errorf("read response: unexpected status {}", status);
    return t;
  }
  ex.SetDeadline(After(opts.body_timeout));

  Response res;
  res.status = static_cast<int>(status);
  const std::vector<std::string> tokens = ConnectionTokens(detail::HeadersOf(p->get()));
  for (const auto& f : p->get()) {
    std::string_view name = detail::SV(f.name_string());
    if (HopByHop(name, tokens)) continue;
    res.headers.Add(name, detail::SV(f.value()));
  }
  bool more = false;
  if (Error e = detail::ReadBody(ex, s, buf, *p, opts.max_answer, &res.body, &more)) {
    t.err = e;
    return t;
  }
  if (more) {
    t.err = Errorf("read response: answer body over {} bytes", opts.max_answer);
    return t;
  }
  if (p->get().keep_alive() && buf.size() == 0) {
    beast::error_code rec;
    int fd = s.release(rec);
    if (!rec) t.keep = fd;
  }
  t.res = std::move(res);
  return t;
}

}  // namespace

ReverseProxy::ReverseProxy(std::string socket_path, ProxyOptions opts)
    : path_(std::move(socket_path)), opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {
  pool_->dial = DialUnix(path_);
}

ReverseProxy::~ReverseProxy() = default;

std::size_t ReverseProxy::IdleConnections() const {
  std::lock_guard<std::mutex> lock(pool_->mu);
  return pool_->idle.size();
}

Result<Response> ReverseProxy::Forward(const Request& req, std::string_view client_ip) {
  if (req.body.size() > opts_.max_body) return Error::New("request body too large");

  Outgoing out;
  out.method_string(req.method);
  // The target exactly as the client sent it: nothing decoded or escaped.
  out.target(req.target);
  out.version(11);
  const std::vector<std::string> tokens = ConnectionTokens(req.headers);
  for (const Headers::Field& f : req.headers.fields()) {
    if (HopByHop(f.name, tokens) || Among(f.name, kForwarding) || SameName(f.name, "Host") ||
        SameName(f.name, "Content-Length") || SameName(f.name, "Expect"))
      continue;
    out.insert(f.name, f.value);
  }
  out.set(http::field::host, opts_.host);
  out.set("X-Kiv-Client", beast::string_view(client_ip.data(), client_ip.size()));
  out.body() = req.body;
  out.keep_alive(true);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
    out.content_length(req.body.size());
  const bool head = req.method == "HEAD";

  // The idle connections that may be taken now, the most recent first.
  auto take = [this]() -> Conn {
    std::vector<Pool::Idle> stale;
    Conn c;
    {
      std::lock_guard<std::mutex> lock(pool_->mu);
      while (!pool_->idle.empty()) {
        Pool::Idle x = std::move(pool_->idle.back());
        pool_->idle.pop_back();
        if (Clock::now() - x.since < opts_.idle_timeout && StillOpen(x.conn.fd())) {
          c = std::move(x.conn);
          break;
        }
        stale.push_back(std::move(x));
      }
    }
    return c;  // stale ones close here, outside the lock
  };
  auto put = [this](int fd) {
    std::vector<Pool::Idle> dropped;
    Conn c(fd);
    std::lock_guard<std::mutex> lock(pool_->mu);
    const Clock::time_point now = Clock::now();
    for (auto it = pool_->idle.begin(); it != pool_->idle.end();) {
      if (now - it->since >= opts_.idle_timeout) {
        dropped.push_back(std::move(*it));
        it = pool_->idle.erase(it);
      } else {
        ++it;
      }
    }
    if (pool_->idle.size() < opts_.max_idle) pool_->idle.push_back({std::move(c), now});
  };

  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Conn c = take();
    const bool reused = c.valid();
    const Deadline header_deadline = After(opts_.header_timeout);
    if (!reused) {
      Result<Conn> d = pool_->dial("", 0, header_deadline);
      if (!d.ok()) return d.error();
      c = std::move(*d);
    }
    Try t = Once(c, out, head, header_deadline, opts_);
    if (!t.err) {
      if (t.keep >= 0) put(t.keep);
      return std::move(t.res);
    }
    last = t.err;
    if (!(reused && t.nothing_back && Replayable(req.method))) break;
  }
  return last;
}

std::string ClientIP(const netaddr::Addr& a) {
  if (!a.IsValid()) return "";
  return a.Unmap().String();
}

}  // namespace kiv::net
