/*
 * Tests ReverseProxy against two kinds of gate on a unix socket: EchoGate, a real Server that
 * writes back what it saw, and RawGate, built on raw sockets, which answers with bytes each test
 * supplies and counts the connections it accepts. Front stands in for serve's approval port: it
 * forwards through the proxy, and on failure it answers 502 and records a log line. RawExchange
 * speaks raw bytes to Front over loopback TCP, and Lines picks lines out of the echo. Each test
 * declares the gate, then the proxy, then the front, so they are destroyed in reverse: the front,
 * which holds a reference to the proxy, stops first.
 */
#include "net/proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/client.h"
#include "net/server.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::SendAll;

// A gate made of raw sockets, for what a real server would not do: it
// accepts on a unix socket, reads each request (header and a
// Content-Length body) and answers with the bytes the test gives. It counts
// the connections it accepted.
class RawGate {
 public:
  // A reply with neither close nor hang leaves the connection open. The next request on it is read
  // from the same buffer, so bytes already pipelined behind the first request are not lost.
  struct Reply {
    std::string bytes;   // written as they are
    bool close = false;  // close the connection afterwards
    bool hang = false;   // write bytes, then neither answer more nor close
  };
  // conn: the connection's number (0, 1, ...); n: the request's number on
  // it; request: the request's bytes.
  using Answer = std::function<Reply(int conn, int n, const std::string& request)>;

  RawGate(const std::string& path, Answer answer) : answer_(std::move(answer)), listen_(testing::BindUnix(path, 64)) {
    acceptor_ = std::thread([this] { Accept(); });
  }

  // The listen socket is shut down so that Accept's poll wakes and returns. The acceptor is joined
  // before threads_ is swapped, so no Serve thread can be added after the swap. Shutting down each
  // open fd ends any recv a Serve thread is blocked in, including a hanging one. The joins run
  // outside the lock, because each Serve takes mu_ as it finishes and would deadlock otherwise.
  ~RawGate() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
    ::close(listen_);
  }

  int connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Accept() {
    for (;;) {
      pollfd p{listen_, POLLIN, 0};
      // The 50 ms poll timeout makes the loop check stopping_ at least that often, even if the
      // shutdown does not wake the poll. A poll error also ends the loop.
      if (::poll(&p, 1, 50) < 0 || stopping_) return;
      if (p.revents == 0) continue;
      // A failed accept ends the loop only while stopping; otherwise it is tried again on the next
      // poll.
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      // The counter, open_ and threads_ change together under mu_, so the destructor's swap and
      // shutdown always see a consistent set.
      std::lock_guard<std::mutex> lock(mu_);
      int conn = accepted_++;
      open_.push_back(fd);
      threads_.emplace_back([this, fd, conn] { Serve(fd, conn); });
    }
  }

  // Reads one request into *req; false at the end of the connection.
  static bool ReadRequest(int fd, std::string& buf, std::string* req) {
    // buf may hold bytes past one request, and those stay in buf for the next call. The body
    // length is taken only from an exact, case-sensitive "\r\nContent-Length: " found before the
    // blank line; 18 is the length of that text. So for a header ending at index h with
    // Content-Length 2, the request is h+4+2 bytes. Chunked bodies are not read.
    for (;;) {
      std::size_t head = buf.find("\r\n\r\n");
      if (head != std::string::npos) {
        std::size_t len = 0;
        std::size_t cl = buf.find("\r\nContent-Length: ");
        if (cl != std::string::npos && cl < head) len = std::stoul(buf.substr(cl + 18));
        if (buf.size() >= head + 4 + len) {
          *req = buf.substr(0, head + 4 + len);
          buf.erase(0, head + 4 + len);
          return true;
        }
      }
      char chunk[65536];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // A return of zero (the peer closed) or below zero (an error) ends the connection, and any
      // partial request left in buf is dropped.
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void Serve(int fd, int conn) {
    std::string buf;
    std::string req;
    // n counts requests on this connection from 0, and the answer callback sees it to tell the
    // first request from later ones.
    for (int n = 0; ReadRequest(fd, buf, &req); ++n) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The request is recorded before answering, so requests() also lists a request that the
        // gate then closed on without an answer.
        requests_.push_back(req);
      }
      Reply r = answer_(conn, n, req);
      SendAll(fd, r.bytes);
      // A hanging connection stays open without another answer, so the proxy's deadline is what
      // ends the exchange. The recv loop returns once the destructor shuts the fd down or the peer
      // closes.
      if (r.hang) {
        // Wait until the gate stops (shutdown ends the read).
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
        break;
      }
      if (r.close) break;
    }
    // The fd leaves open_ under the lock before it is closed, so the destructor never shuts down a
    // descriptor number that was already closed.
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  }

  Answer answer_;
  int listen_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  int accepted_ = 0;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
};

// extra goes between the Content-Length line and the blank line, so each field in it must end in
// its own "\r\n". For example, OK("ok") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok".
std::string OK(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

// A request as the approval port's server hands it to a handler.
Request Incoming(std::string method, std::string target, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  // Without '?', q is npos: substr then takes the whole target as the path and the query stays
  // empty.
  std::size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  // The client's Host is set so that the proxy's replacement of it with "kiv-gate" can be seen.
  // Content-Length is added only for a non-empty body, as a server would hand it on.
  r.headers.Add("Host", "approval.example:8443");
  r.body = std::move(body);
  if (!r.body.empty()) r.headers.Add("Content-Length", std::to_string(r.body.size()));
  return r;
}

// The real gate side: a server on a unix socket that tells what it saw.
class EchoGate {
 public:
  explicit EchoGate(std::string path) {
    ServerOptions o;
    o.header_timeout = 5s;
    o.read_timeout = 5s;
    o.write_timeout = 5s;
    server_ = std::make_unique<Server>(o);
    // The body line comes last, so tests take everything after "body=" as the body, even when it
    // contains newlines. The two Set-Cookie fields check that repeated answer fields come back in
    // order.
    server_->Handle("", "/app/v1/{rest...}", [](const Request& req, Response& res) {
      std::string seen = "method=" + req.method + "\ntarget=" + req.target + "\n";
      for (const Headers::Field& f : req.headers.fields()) seen += f.name + ": " + f.value + "\n";
      seen += "body=" + req.body;
      res = Response::Text(200, seen);
      res.headers.Set("X-Gate", "yes");
      res.headers.Add("Set-Cookie", "a=1");
      res.headers.Add("Set-Cookie", "b=2");
    });
    server_->Handle("GET", "/big", [](const Request&, Response& res) {
      // 2 << 20 is 2097152 bytes, cycling through a to z, so any lost or reordered byte shows up
      // in the pattern check.
      std::string body(2 << 20, '\0');
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
      res = Response::Text(200, std::move(body));
    });
    server_->Handle("GET", "/status/{code}", [](const Request& req, Response& res) {
      res = Response::JSON(std::stoi(req.Param("code")), "{\"error\":\"from the gate\"}\n");
      res.headers.Set("Retry-After", "7");
    });
    // ListenUnix returns an error value, so EXPECT_FALSE passes when listening succeeded.
    EXPECT_FALSE(server_->ListenUnix(path, 0660));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~EchoGate() {
    server_->Close();
    thread_.join();
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// The approval port's front as serve builds it: the client's address
// checked by serve (not here), the request passed on, 502 when the gate
// does not answer.
class Front {
 public:
  explicit Front(ReverseProxy& proxy) {
    ServerOptions o;
    o.header_timeout = 5s;
    o.read_timeout = 5s;
    o.write_timeout = 5s;
    server_ = std::make_unique<Server>(o);
    RouteOptions ro;
    // The route's body limit equals the proxy's, so the server refuses a longer body with 413
    // before reading it, and Forward's own check is never reached through the front.
    ro.max_body = proxy.options().max_body;
    // The handler can run on several server threads at once, so logged_ is only touched under mu_.
    server_->Handle("", "/app/v1/{rest...}", [this, &proxy](const Request& req, Response& res) {
      Result<Response> r = proxy.Forward(req, ClientIP(req.peer.addr()));
      if (!r.ok()) {
        std::lock_guard<std::mutex> lock(mu_);
        logged_.push_back("forward " + req.path + " to kiv gate: " + r.error().message());
        res = Response::JSON(502, "{\"error\":\"kiv gate is not answering on this host\"}\n");
        return;
      }
      res = std::move(*r);
    }, ro);
    // /big sits outside /app/v1 and needs its own route. Its failure answer carries the proxy's
    // error text as it is.
    server_->Handle("GET", "/big", [&proxy](const Request& req, Response& res) {
      Result<Response> r = proxy.Forward(req, ClientIP(req.peer.addr()));
      res = r.ok() ? std::move(*r) : Response::Text(502, r.error().message());
    });
    EXPECT_FALSE(server_->ListenTCP("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Front() {
    server_->Close();
    thread_.join();
  }
  std::string URL() const { return "http://" + server_->Address(); }
  int Port() const {
    std::string a = server_->Address();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }
  std::vector<std::string> logged() const {
    std::lock_guard<std::mutex> lock(mu_);
    return logged_;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> logged_;
};

// The lines of the echo gate's answer that start with prefix.
std::vector<std::string> Lines(const std::string& seen, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < seen.size()) {
    std::size_t end = seen.find('\n', at);
    if (end == std::string::npos) end = seen.size();
    std::string line = seen.substr(at, end - at);
    if (line.size() >= prefix.size()) {
      bool same = true;
      // The prefix is compared case-insensitively, byte by byte, so "Host:" also matches a line
      // "host: x". The whole line is returned, and a text after the last '\n' counts as a line
      // too.
      for (std::size_t i = 0; i < prefix.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(prefix[i]));
      if (same) out.push_back(line);
    }
    at = end + 1;
  }
  return out;
}

// Sends raw bytes to a TCP port from the address given and reads until the
// server closes.
std::string RawExchange(const char* from, int port, std::string_view request) {
  int fd = testing::ConnectLoopback(port, from);
  SendAll(fd, request);
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Reading stops when the server closes, or after 3 s with nothing to read, so an answer that
    // never ends still returns what came. Requests end with "Connection: close" so the server
    // closes promptly.
    if (::poll(&p, 1, 3000) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(ClientIP, MappedAddressesAsIPv4) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A mapped address comes back as plain IPv4. Other IPv6 addresses, including one with a zone,
  // come back unchanged.
  const std::vector<Case> cases = {
      {"100.64.0.7", "100.64.0.7"},
      {"::ffff:100.64.0.7", "100.64.0.7"},
      {"fd7a:115c:a1e0::1", "fd7a:115c:a1e0::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
  };
  for (const Case& c : cases) {
    Result<netaddr::Addr> a = netaddr::ParseAddr(c.in);
    ASSERT_TRUE(a.ok()) << c.in;
    EXPECT_EQ(ClientIP(*a), c.want) << c.in;
  }
  EXPECT_EQ(ClientIP(netaddr::Addr()), "");
}

TEST(ReverseProxy, PassesMethodTargetAndBodyByteForByte) {
  testing::TempDir dir;
  const std::string path = dir.Path("gate.sock");
  EchoGate gate(path);
  ReverseProxy proxy(path);

  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // Forward is called directly, without the front. The targets carry escapes, dot segments, an
  // invalid escape, an empty query and a double escape, and all must reach the echo unchanged.
  // Host must appear exactly once, as "kiv-gate".
  const std::vector<Case> cases = {
      {"GET", "/app/v1/ssh/a%2Fb?x=%2F&y=1+2%20", ""},
      {"POST", "/app/v1/ssh-batch/abc?%zz", "{\"statement\":\"x\"}"},
      {"DELETE", "/app/v1/sudo/%7e/./../x", ""},
      {"PUT", "/app/v1/ssh-end/x?", "a\r\nb"},
      {"OPTIONS", "/app/v1/ssh/%252F", ""},
  };
  for (const Case& c : cases) {
    Result<Response> r = proxy.Forward(Incoming(c.method, c.target, c.body), "100.64.0.7");
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(Lines(r->body, "method=")[0], "method=" + c.method);
    EXPECT_EQ(Lines(r->body, "target=")[0], "target=" + c.target);
    EXPECT_EQ(Lines(r->body, "Host:"), std::vector<std::string>{"Host: kiv-gate"});
    EXPECT_EQ(r->body.substr(r->body.find("body=") + 5), c.body) << c.target;
  }
}

TEST(ReverseProxy, ForwardingHeadersAreTheProxysOwn) {
  testing::TempDir dir;
  const std::string path = dir.Path("gate.sock");
  EchoGate gate(path);
  ReverseProxy proxy(path);
  Front front(proxy);

  // A client on 127.0.0.2 forges every forwarding field and sends
  // hop-by-hop fields; only its own address reaches the gate.
  const std::string request =
      "POST /app/v1/ssh-batch/x HTTP/1.1\r\n"
      "Host: approval.example\r\n"
      "X-Kiv-Client: 100.64.0.1\r\n"
      "x-kiv-client: 100.64.0.2\r\n"
      "X-Forwarded-For: 100.64.0.3\r\n"
      "X-Forwarded-Host: evil\r\n"
      "X-Forwarded-Proto: https\r\n"
      "X-Real-IP: 100.64.0.4\r\n"
      "Forwarded: for=100.64.0.5\r\n"
      "Connection: keep-alive, X-Hop\r\n"
      "X-Hop: named by Connection\r\n"
      "Keep-Alive: timeout=5\r\n"
      "Proxy-Authorization: Basic eA==\r\n"
      "TE: trailers\r\n"
      "Upgrade: websocket\r\n"
      "Authorization: Bearer app\r\n"
      "X-App: kept\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: 2\r\n"
      "\r\n"
      "{}"
      "GET /app/v1/ssh/y HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n";
  const std::string out = RawExchange("127.0.0.2", front.Port(), request);
  // The search starts at 1 to skip the first status line at 0, so first holds only the first
  // answer.
  const std::size_t second = out.find("HTTP/1.1 200 OK", 1);
  ASSERT_NE(second, std::string::npos) << out;
  const std::string first = out.substr(0, second);
  ASSERT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK") << out;

  // Both forged copies, in either case, are dropped; the value is the peer address that the front
  // saw.
  EXPECT_EQ(Lines(first, "X-Kiv-Client:"), std::vector<std::string>{"X-Kiv-Client: 127.0.0.2"});
  for (const char* gone : {"X-Forwarded-For:", "X-Forwarded-Host:", "X-Forwarded-Proto:", "X-Real-IP:",
                           "Forwarded:", "Connection:", "X-Hop:", "Keep-Alive:", "Proxy-Authorization:", "TE:",
                           "Upgrade:", "Expect:"})
    EXPECT_EQ(Lines(first, gone), std::vector<std::string>{}) << gone;
  EXPECT_EQ(Lines(first, "Authorization:"), std::vector<std::string>{"Authorization: Bearer app"});
  EXPECT_EQ(Lines(first, "X-App:"), std::vector<std::string>{"X-App: kept"});
  EXPECT_EQ(Lines(first, "Content-Type: application/json"), std::vector<std::string>{"Content-Type: application/json"});
  EXPECT_EQ(Lines(first, "body="), std::vector<std::string>{"body={}"});
  // The gate's own answer fields come back.
  EXPECT_NE(first.find("\r\nX-Gate: yes\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"), std::string::npos) << first;
  // The second request on the same connection went through too.
  EXPECT_NE(out.find("target=/app/v1/ssh/y"), std::string::npos);
}

TEST(ReverseProxy, AnswersComeBackUnchangedAndWhole) {
  testing::TempDir dir;
  const std::string path = dir.Path("gate.sock");
  EchoGate gate(path);
  ReverseProxy proxy(path);
  Front front(proxy);

  ClientOptions co;
  co.timeout = 10s;
  // The client's body limit is raised to 4 MiB so the 2 MiB answer fits whole.
  co.max_body = 4 << 20;
  Client client(co);

  // 2 MiB: more than a client takes by default.
  ClientRequest req;
  req.url = front.URL() + "/big";
  Result<ClientResponse> r = client.Do(req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(r->body.size(), std::size_t{2} << 20);
  EXPECT_FALSE(r->truncated);
  bool pattern = true;
  for (std::size_t i = 0; i < r->body.size() && pattern; ++i) pattern = r->body[i] == static_cast<char>('a' + i % 26);
  EXPECT_TRUE(pattern);

  // Status, fields and body of a refusal as the gate gave them.
  for (int code : {403, 404, 409, 503}) {
    // /status lies outside /app/v1, so Forward is called directly against the echo gate's /status
    // route.
    Result<Response> a = proxy.Forward(Incoming("GET", "/status/" + std::to_string(code)), "100.64.0.7");
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->status, code);
    EXPECT_EQ(a->body, "{\"error\":\"from the gate\"}\n");
    EXPECT_EQ(a->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(a->headers.Get("Retry-After"), "7");
  }
}

TEST(ReverseProxy, RawAnswers) {
  struct Case {
    std::string name;
    std::string reply;
    std::string error;  // empty: passed on
    int status;
    std::string body;
    std::vector<std::string> kept;     // answer fields passed on
    std::vector<std::string> dropped;  // answer fields left out
  };
  const std::vector<Case> cases = {
      {"hop-by-hop fields",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
       "X-Stay: 2\r\nContent-Length: 2\r\n\r\nok",
       "", 200, "ok", {"X-Stay"}, {"Connection", "X-Hop", "Keep-Alive"}},
      {"chunked", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "",
       201, "abcde", {}, {"Transfer-Encoding"}},
      {"until the end of the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", "", 200,
       "all of it", {}, {"Connection"}},
      {"interim answer first", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       "", 200, "x", {}, {"Link"}},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
       "read response: unexpected status 101", 0, "", {}, {}},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "read response: partial message", 0, "", {},
       {}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.Path("gate.sock");
    // Each case gets a fresh gate and proxy. The reply closes the connection after the answer, so
    // a body without a length runs to the end of the stream.
    RawGate gate(path, [&](int, int, const std::string&) { return RawGate::Reply{c.reply, true}; });
    ReverseProxy proxy(path);
    Result<Response> r = proxy.Forward(Incoming("GET", "/app/v1/ssh/x"), "100.64.0.7");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    for (const std::string& f : c.kept) EXPECT_TRUE(r->headers.Has(f)) << c.name << ": " << f;
    for (const std::string& f : c.dropped) EXPECT_FALSE(r->headers.Has(f)) << c.name << ": " << f;
  }
}

TEST(ReverseProxy, HeadOnAKeptConnection) {
  testing::TempDir dir;
  const std::string path = dir.Path("gate.sock");
  EchoGate gate(path);
  ReverseProxy proxy(path);
  Front front(proxy);

  // HEAD through the front and the gate (GET routes both), then GET on the
  // same connections: the HEAD answer carries the GET's length, no body.
  const std::string out = RawExchange(
      "127.0.0.1", front.Port(),
      "HEAD /big HTTP/1.1\r\nHost: k\r\n\r\nGET /app/v1/ssh/after HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n");
  const std::size_t end = out.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << out;
  const std::string head = out.substr(0, end + 4);
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("\r\nContent-Length: 2097152\r\n"), std::string::npos) << head;
  // The second status line starts right after the blank line, which shows no body bytes followed
  // the HEAD answer.
  EXPECT_EQ(out.substr(end + 4, 15), "HTTP/1.1 200 OK") << out.substr(0, 400);
  EXPECT_NE(out.find("target=/app/v1/ssh/after"), std::string::npos);
}

TEST(ReverseProxy, KeepsAtMostFourIdleConnections) {
  testing::TempDir dir;
  const std::string path = dir.Path("gate.sock");
  // Holds every answer until six requests are waiting, so six connections
  // are open at once.
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool hold = true;
  // Every answer is held until six requests are waiting, which forces six connections at once.
  // wait_for caps the wait at 5 s so a shortfall fails the test instead of hanging it.
  RawGate gate(path, [&](int, int, const std::string&) {
    std::unique_lock<std::mutex> lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return !hold || waiting >= 6; });
    return RawGate::Reply{OK("ok")};
  });
  ProxyOptions po;
  po.idle_timeout = 500ms;
  ReverseProxy proxy(path, po);

  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      Result<Response> r = proxy.Forward(Incoming("GET", "/app/v1/ssh/x"), "100.64.0.7");
      if (r.ok() && r->body == "ok") ++good;
    });
  for (std::thread& t : threads) t.join();
  {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
  }
  EXPECT_EQ(good.load(), 6);
  EXPECT_EQ(gate.connections(), 6);
  // When the six answers are put back, the pool keeps only max_idle, 4, and closes the other two.
  EXPECT_EQ(proxy.IdleConnections(), 4u);

  // One after another: the kept connections serve, none is opened.
  for (int i = 0; i < 5; ++i) {
    Result<Response> r = proxy.Forward(Incoming("POST", "/app/v1/ssh-batch/x", "{}"), "100.64.0.7");
    ASSERT_TRUE(r.ok()) << r.error();
  }
  EXPECT_EQ(gate.connections(), 6);
  EXPECT_EQ(proxy.IdleConnections(), 4u);

  // Idle longer than idle_timeout: none is used again.
  std::this_thread::sleep_for(600ms);
  Result<Response> r = proxy.Forward(Incoming("GET", "/app/v1/ssh/x"), "100.64.0.7");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(gate.connections(), 7);
  EXPECT_EQ(proxy.IdleConnections(), 1u);
}

TEST(ReverseProxy, AConnectionTheGateClosedIsNotUsed) {
  struct Case {
    std::string name;
    // The gate's second request on a connection: close it at once after
    // the first answer (seen before reuse), or read the request and close
    // without an answer (seen only after sending).
    bool close_after_first;
    std::string method;
    bool ok;
    int connections;
  };
  const std::vector<Case> cases = {
      {"closed while idle, GET", true, "GET", true, 2},
      {"closed while idle, POST", true, "POST", true, 2},
      {"closed on the request, GET is tried again", false, "GET", true, 2},
      {"closed on the request, POST is not", false, "POST", false, 1},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.Path("gate.sock");
    // Every new connection answers its first request with "first", which is why a retried GET
    // still returns that body.
    RawGate gate(path, [&](int, int n, const std::string&) {
      if (n == 0) return RawGate::Reply{OK("first"), c.close_after_first};
      return RawGate::Reply{"", true};
    });
    ReverseProxy proxy(path);
    Result<Response> r = proxy.Forward(Incoming(c.method, "/app/v1/ssh/x"), "100.64.0.7");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->body, "first");
    // The pause lets the gate's close reach the idle socket, so StillOpen finds it readable and
    // take discards it before use.
    std::this_thread::sleep_for(50ms);
    r = proxy.Forward(Incoming(c.method, "/app/v1/ssh/x"), "100.64.0.7");
    // With the close seen only after sending, GET is tried again on a new connection, giving two
    // connections. POST returns the read error, leaving one.
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "ok" : r.error().message());
    if (r.ok()) {
      EXPECT_EQ(r->body, "first") << c.name;
    } else {
      EXPECT_EQ(r.error().message().substr(0, 15), "read response: ") << c.name;
    }
    EXPECT_EQ(gate.connections(), c.connections) << c.name;
  }
}

TEST(ReverseProxy, TimeLimits) {
  struct Case {
    std::string name;
    RawGate::Reply reply;
  };
  // Each reply hangs: bytes are sent and the connection stays open, so only the proxy's deadlines
  // can end the exchange.
  const std::vector<Case> cases = {
      // No header within header_timeout.
      {"header", {"", false, true}},
      {"half a header", {"HTTP/1.1 200 OK\r\nContent-Le", false, true}},
      // The header in time, the body not within body_timeout.
      {"body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, true}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.Path("gate.sock");
    RawGate gate(path, [&](int, int, const std::string&) { return c.reply; });
    ProxyOptions po;
    po.header_timeout = 300ms;
    po.body_timeout = 300ms;
    ReverseProxy proxy(path, po);
    const auto start = Clock::now();
    Result<Response> r = proxy.Forward(Incoming("GET", "/app/v1/ssh/x"), "100.64.0.7");
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrTimeout())) << c.name << ": " << r.error();
    // All three cases report the same read error, whether the header or the body ran out of time.
    EXPECT_EQ(r.error().message(), "read response: i/o timeout") << c.name;
    EXPECT_GE(took, 250ms) << c.name;
    EXPECT_LT(took, 2s) << c.name;
    // A connection that failed is never put back into the pool.
    EXPECT_EQ(proxy.IdleConnections(), 0u);
  }
}

TEST(ReverseProxy, GateNotAnswering) {
  testing::TempDir dir;
  const std::string missing = dir.Path("missing.sock");
  const std::string closes = dir.Path("closes.sock");
  const std::string junk = dir.Path("junk.sock");
  const std::string big = dir.Path("big.sock");
  // The closing gate reads the request and closes without answering. The connection was new, not
  // reused, so no second try is made.
  RawGate closing(closes, [](int, int, const std::string&) { return RawGate::Reply{"", true}; });
  RawGate junking(junk, [](int, int, const std::string&) { return RawGate::Reply{"SMTP ready\r\n\r\n", true}; });
  RawGate large(big, [](int, int, const std::string&) { return RawGate::Reply{OK(std::string(2000, 'x')), true}; });

  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {missing, "dial unix " + missing + ": no such file or directory"},
      {closes, "read response: end of stream"},
      {junk, "read response: bad version"},
      {big, "read response: answer body over 1000 bytes"},
  };
  for (const Case& c : cases) {
    ProxyOptions po;
    // A max_answer of 1000 makes the 2000-byte answer from the large gate an error rather than a
    // shortened body.
    po.max_answer = 1000;
    ReverseProxy proxy(c.path, po);
    Result<Response> r = proxy.Forward(Incoming("GET", "/app/v1/ssh/x"), "100.64.0.7");
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }

  // Through the front: 502 and the log line that serve writes.
  ReverseProxy proxy(missing);
  Front front(proxy);
  ClientRequest req;
  req.url = front.URL() + "/app/v1/ssh/abc?x=1";
  Result<ClientResponse> r = Client().Do(req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "{\"error\":\"kiv gate is not answering on this host\"}\n");
  // The log line uses the path without its query, as the front builds it from req.path.
  EXPECT_EQ(front.logged(), std::vector<std::string>{"forward /app/v1/ssh/abc to kiv gate: dial unix " + missing +
                                                     ": no such file or directory"});
}

TEST(ReverseProxy, RequestBodyCap) {
  testing::TempDir dir;
  const std::string path = dir.Path("gate.sock");
  EchoGate gate(path);
  ReverseProxy proxy(path);
  struct Case {
    std::size_t size;
    bool ok;
  };
  // The default max_body is 65536: a body of exactly that size passes, and one more byte is
  // refused before any dial.
  for (const Case& c : std::vector<Case>{{65536, true}, {65537, false}}) {
    Result<Response> r = proxy.Forward(Incoming("POST", "/app/v1/ssh-batch/x", std::string(c.size, 'b')), "100.64.0.7");
    EXPECT_EQ(r.ok(), c.ok) << c.size;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "request body too large");
    }
  }

  // The front refuses a longer body before reading it.
  Front front(proxy);
  // Only the header is sent, announcing 65537 bytes. The front answers 413 without waiting for the
  // body.
  const std::string out = RawExchange("127.0.0.1", front.Port(),
                                      "POST /app/v1/ssh-batch/x HTTP/1.1\r\nHost: k\r\nContent-Length: 65537\r\n\r\n");
  EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 413 Request Entity Too Large");
}

}  // namespace
}  // namespace kiv::net
