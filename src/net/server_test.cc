/*
 * Tests the HTTP server end to end, over real loopback and unix sockets and through ServeBytes.
 * Covered are routing and error statuses, the header, request, write and handler deadlines, the
 * body and header caps, keep-alive, HEAD and bodyless statuses, the bounds on connections across
 * one or two event loops, TLS 1.3 and shutdown. Most tests build a Running, register routes on its
 * server, call Start so Serve runs on a thread of its own, then speak raw HTTP and read with
 * ReadUntilClosed, ReadAnswer or ReadQuiet. Routes go in before Start, since Serve begins there.
 * Timing checks allow wide windows around each deadline to absorb scheduler slack.
 */
#include "net/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "net/client.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ConnectLoopback;
using testing::SendAll;

// A server running on its own thread for one test.
class Running {
 public:
  // The default argument gives the short deadlines of Quick; tests that probe one deadline copy
  // Quick and change only that field.
  explicit Running(ServerOptions opts = Quick()) : server(opts) {}
  // Stop returns at once when no thread was started (Start not called, or its listen assertion
  // failed first), so the destructor is always safe to reach.
  ~Running() { Stop(); }

  // Deadlines of a few seconds instead of the 10 s and 30 s defaults: a test that goes wrong fails
  // within seconds, while each of these still lies well beyond the tests' own short waits.
  static ServerOptions Quick() {
    ServerOptions o;
    o.header_timeout = 2s;
    o.read_timeout = 3s;
    o.write_timeout = 3s;
    return o;
  }

  // tcp false lets a test set up its own listener first: a unix socket, or a TCP port that clients
  // connect to before Serve runs. An ASSERT here only returns from Start, so on failure no thread
  // is started.
  void Start(bool tcp = true) {
    if (tcp) {
      Error err = server.ListenTCP("127.0.0.1:0");
      ASSERT_FALSE(err) << err;
    }
    // Serve blocks until Close or Shutdown; its error lands in served, which is only read after
    // the thread has been joined.
    thread = std::thread([this] { served = server.Serve(); });
  }
  void Stop() {
    if (!thread.joinable()) return;
    // Close must come before join, or join would wait forever on a Serve that never returns.
    server.Close();
    thread.join();
  }
  int Port() const {
    std::string a = server.Address();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }

  Server server;
  std::thread thread;
  Error served;
};

struct ReadResult {
  std::string data;
  bool closed = false;  // the server closed (end of stream or reset)
};

// Reads until the server closes the connection or timeout passes.
ReadResult ReadUntilClosed(int fd, std::chrono::milliseconds timeout) {
  // Ends in one of three ways: the deadline passes or poll sees nothing (closed stays false), recv
  // returns 0 for an orderly close, or it returns -1 for a reset; both of the last two set closed.
  ReadResult r;
  const auto end = Clock::now() + timeout;
  for (;;) {
    // The time left is recomputed each round, so many small arrivals never stretch the total wait
    // past timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return r;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.data.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads until the text holds one whole answer to a request without a
// Content-Length surprise: the header and as many body bytes as it says.
std::string ReadAnswer(int fd, std::chrono::milliseconds timeout = 2000ms) {
  // Returns as soon as the header and its declared body are in. Example: a header whose blank line
  // starts at offset 60 with "Content-Length: 5" returns once 69 bytes have arrived. With no
  // Content-Length, len is 0, so a "100 Continue" returns at its blank line.
  std::string data;
  const auto end = Clock::now() + timeout;
  for (;;) {
    std::size_t head = data.find("\r\n\r\n");
    if (head != std::string::npos) {
      std::size_t cl = data.find("Content-Length: ");
      // stoul stops at the carriage return after the digits; cl + 16 skips the "Content-Length: "
      // text itself.
      std::size_t len = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16));
      if (data.size() >= head + 4 + len) return data;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // On timeout or close, whatever has arrived is returned, possibly empty; tests compare with ""
    // to show that no answer came.
    if (left <= 0) return data;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return data;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// Everything after the first blank line; when the text holds pipelined answers, the later ones are
// part of this body too.
std::string Body(const std::string& answer) {
  std::size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos ? "" : answer.substr(head + 4);
}

// Puts every request field the routing fills into one line, so a single comparison checks method,
// path, query, the {id} parameter, body and the client's address.
void Echo(const Request& req, Response& res) {
  res = Response::Text(200, req.method + " " + req.path + " q=" + req.query + " id=" + req.Param("id") +
                                " body=" + req.body + " remote=" + req.remote);
}

TEST(Server, AnswersRoutes404And405) {
  Running s;
  s.server.Handle("GET", "/thing/{id}", Echo);
  s.server.Handle("POST", "/thing/{id}", Echo);
  s.Start();

  // Every case either asks for Connection: close or is fatal to the connection (the 400s), so the
  // server closes after one answer and ReadUntilClosed returns at once instead of at its timeout.
  struct Case {
    std::string request;
    std::string status_line;
    std::string body_prefix;
  };
  const std::vector<Case> cases = {
      {"GET /thing/abc?x=1 HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
       "GET /thing/abc q=x=1 id=abc body= remote=127.0.0.1:"},
      {"POST /thing/q HTTP/1.1\r\nHost: k\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       "HTTP/1.1 200 OK", "POST /thing/q q= id=q body=hello remote=127.0.0.1:"},
      {"POST /thing/q HTTP/1.1\r\nHost: k\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", "POST /thing/q q= id=q body=abc"},
      {"DELETE /thing/q HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "Method Not Allowed\n"},
      {"GET /other HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
      {"GET /thing/ HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
      {"BLAH\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET * HTTP/1.1\r\nHost: k\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
  };
  for (const Case& c : cases) {
    // A fresh connection per case, so one case's closing cannot affect the next.
    int fd = ConnectLoopback(s.Port());
    SendAll(fd, c.request);
    ReadResult r = ReadUntilClosed(fd, 2000ms);
    ::close(fd);
    EXPECT_TRUE(r.closed) << c.request;
    EXPECT_EQ(r.data.substr(0, r.data.find("\r\n")), c.status_line) << c.request;
    EXPECT_EQ(Body(r.data).substr(0, c.body_prefix.size()), c.body_prefix) << c.request;
  }
}

// Only GET is registered on /x, so the 405 must list exactly "GET" in Allow; the connection stays
// open, hence ReadAnswer, which stops at the end of the answer.
TEST(Server, WrongMethodNamesAllowedMethods) {
  Running s;
  s.server.Handle("GET", "/x", Echo);
  s.Start();
  int fd = ConnectLoopback(s.Port());
  SendAll(fd, "PUT /x HTTP/1.1\r\nHost: k\r\n\r\n");
  std::string a = ReadAnswer(fd);
  ::close(fd);
  EXPECT_NE(a.find("HTTP/1.1 405"), std::string::npos) << a;
  EXPECT_NE(a.find("\r\nAllow: GET\r\n"), std::string::npos) << a;
}

// The header deadline runs from the connection's start: sending more header bytes at 100 ms does
// not extend it. The upper bound lies far below read_timeout (5 s), so a cut by the request
// deadline, or none at all, fails the test.
TEST(Server, SlowHeaderIsCutAtTheHeaderDeadline) {
  ServerOptions o = Running::Quick();
  o.header_timeout = 300ms;
  o.read_timeout = 5s;
  Running s(o);
  s.server.Handle("GET", "/", Echo);
  s.Start();

  int fd = ConnectLoopback(s.Port());
  const auto start = Clock::now();
  SendAll(fd, "GET / HTTP/1.1\r\n");
  // More header, but slower than the deadline allows.
  std::this_thread::sleep_for(100ms);
  SendAll(fd, "Host: k\r\n");
  ReadResult r = ReadUntilClosed(fd, 3000ms);
  const auto took = Clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data, "");  // cut without an answer
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2500ms);
}

// The header arrives at once, but only 3 of the 10 declared body bytes; the 400 ms request
// deadline, counted from the connection's start, cuts it. The handler must never run on a partial
// body, so calls stays 0.
TEST(Server, SlowBodyIsCutAtTheRequestDeadline) {
  ServerOptions o = Running::Quick();
  o.header_timeout = 2s;
  o.read_timeout = 400ms;
  Running s(o);
  std::atomic<int> calls{0};
  s.server.Handle("POST", "/", [&](const Request&, Response& res) {
    ++calls;
    res = Response::Text(200, "ok");
  });
  s.Start();
  int fd = ConnectLoopback(s.Port());
  const auto start = Clock::now();
  SendAll(fd, "POST / HTTP/1.1\r\nHost: k\r\nContent-Length: 10\r\n\r\nabc");
  ReadResult r = ReadUntilClosed(fd, 3000ms);
  const auto took = Clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data, "");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(calls.load(), 0);
}

TEST(Server, BodyOverTheRouteCapIsRefusedUnread) {
  Running s;
  std::atomic<int> calls{0};
  auto count = [&](const Request&, Response& res) {
    ++calls;
    res = Response::Text(200, "ok");
  };
  // Two routes with caps of their own: /small answers the default 413, /custom replaces it with
  // its too_large handler.
  RouteOptions small;
  small.max_body = 16;
  s.server.Handle("POST", "/small", count, small);
  RouteOptions custom;
  custom.max_body = 8;
  custom.too_large = [](const Request& req, Response& res) {
    res = Response::JSON(400, "{\"error\":\"bad request\"}\n");
    res.headers.Set("X-Seen-Body", std::to_string(req.body.size()));
  };
  s.server.Handle("POST", "/custom", count, custom);
  s.Start();

  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  // The first case declares 100000000 bytes and sends none, so it can only be answered from the
  // declared length. The chunk size "20" is hexadecimal for 32 bytes, past the 16-byte cap.
  const std::vector<Case> cases = {
      // Declared far beyond the cap and never sent: answered at once.
      {"POST /small HTTP/1.1\r\nHost: k\r\nContent-Length: 100000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large", "request body too large\n"},
      {"POST /small HTTP/1.1\r\nHost: k\r\nContent-Length: 17\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large", "request body too large\n"},
      {"POST /custom HTTP/1.1\r\nHost: k\r\nContent-Length: 9\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "{\"error\":\"bad request\"}\n"},
      // Chunked: refused once the cap is passed.
      {"POST /small HTTP/1.1\r\nHost: k\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n"
       "0123456789abcdef0123456789abcdef\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large", "request body too large\n"},
  };
  for (const Case& c : cases) {
    int fd = ConnectLoopback(s.Port());
    SendAll(fd, c.request);
    ReadResult r = ReadUntilClosed(fd, 2000ms);
    ::close(fd);
    EXPECT_TRUE(r.closed) << c.request;
    EXPECT_EQ(r.data.substr(0, r.data.find("\r\n")), c.status_line) << c.request;
    EXPECT_EQ(Body(r.data), c.body) << c.request;
  }
  // None of the refused requests reached the handler.
  EXPECT_EQ(calls.load(), 0);

  // Exactly the cap passes.
  int fd = ConnectLoopback(s.Port());
  // 16 bytes against a cap of 16: the cap is inclusive.
  SendAll(fd, "POST /small HTTP/1.1\r\nHost: k\r\nContent-Length: 16\r\nConnection: close\r\n\r\n0123456789abcdef");
  ReadResult r = ReadUntilClosed(fd, 2000ms);
  ::close(fd);
  EXPECT_EQ(r.data.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(calls.load(), 1);
}

// A client that goes on sending a body the server refused from its
// declared length must still get to read the refusal: the server lets the
// body drain for a while instead of resetting the connection under the
// client's writes (a client that stops at a failed write never reads the
// answer waiting for it).
TEST(Server, ARefusedBodyStillSentByTheClientDoesNotCostItTheAnswer) {
  // The 1024-byte cap is far below the declared 65536, so 413 goes out right after the header; the
  // client then sends all 16 pieces of 4096 bytes (exactly 65536).
  Running s;
  RouteOptions small;
  small.max_body = 1024;
  s.server.Handle("POST", "/small", [](const Request&, Response& res) { res = Response::Text(200, "ok"); },
                  small);
  s.Start();
  const std::string piece(4096, 'x');
  int fd = ConnectLoopback(s.Port());
  SendAll(fd, "POST /small HTTP/1.1\r\nHost: k\r\nContent-Length: 65536\r\n\r\n");
  // The answer comes before the body: the body is sent after it, slowly.
  pollfd p{fd, POLLIN, 0};
  // poll reports readable data before any body byte is sent, showing the refusal came from the
  // declared length alone.
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  for (int i = 0; i < 16; ++i) {
    std::this_thread::sleep_for(5ms);
    // MSG_NOSIGNAL turns a write on a reset connection into an EPIPE error, which fails the
    // assertion, instead of SIGPIPE ending the test process.
    ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()))
        << "piece " << i << ": " << std::strerror(errno);
  }
  ReadResult r = ReadUntilClosed(fd, 3000ms);
  ::close(fd);
  EXPECT_EQ(r.data.substr(0, r.data.find("\r\n")), "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_TRUE(r.closed);
}

TEST(Server, AQuickAnswerSkipsTheHandler) {
  Running s;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::set<std::thread::id> quickThreads, handlerThreads;
  RouteOptions o;
  // Returning true answers here and skips the handler; false passes the request on. Thread ids are
  // recorded so the test can tell the loop thread from the handler threads.
  o.quick = [&](const Request& req, Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    quickThreads.insert(std::this_thread::get_id());
    if (req.body != "refuse") return false;
    res = Response::JSON(429, "{\"error\":\"rate limited\"}\n");
    return true;
  };
  s.server.Handle("POST", "/thing/{id}", [&](const Request& req, Response& res) {
    ++calls;
    {
      std::lock_guard<std::mutex> lock(mu);
      handlerThreads.insert(std::this_thread::get_id());
    }
    Echo(req, res);
  }, o);
  s.Start();

  // On one kept-alive connection: refused quickly, then handled, then
  // refused again.
  int fd = ConnectLoopback(s.Port());
  // Three exchanges on one connection exercise both outcomes of quick and show that a quick answer
  // keeps the connection alive.
  for (const std::string body : {"refuse", "pass", "refuse"}) {  // NOLINT: copies
    SendAll(fd, "POST /thing/x HTTP/1.1\r\nHost: k\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string answer = ReadAnswer(fd);
    if (body == "refuse") {
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 429") << answer;
      EXPECT_EQ(Body(answer), "{\"error\":\"rate limited\"}\n");
    } else {
      // The expected remote ends with the client port, taken from the answer's last colon.
      EXPECT_EQ(Body(answer), "POST /thing/x q= id=x body=pass remote=127.0.0.1:" +
                                  answer.substr(answer.rfind(':') + 1));
    }
  }
  ::close(fd);
  // Only the "pass" request reached the handler.
  EXPECT_EQ(calls.load(), 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    // The quick check runs on the socket thread, never on a handler's.
    EXPECT_EQ(quickThreads.size(), 1u);
    for (const std::thread::id& h : handlerThreads) EXPECT_EQ(quickThreads.count(h), 0u);
  }

  // ServeBytes takes the same path.
  Server bytes;
  bytes.Handle("POST", "/thing/{id}", Echo, o);
  std::string out = bytes.ServeBytes(
      "POST /thing/a HTTP/1.1\r\nContent-Length: 6\r\n\r\nrefusePOST /thing/b HTTP/1.1\r\n"
      "Content-Length: 2\r\n\r\nok");
  EXPECT_NE(out.find("HTTP/1.1 429"), std::string::npos) << out;
  EXPECT_NE(out.find("id=b body=ok"), std::string::npos) << out;
}

TEST(Server, HeaderOverTheCapIs431) {
  ServerOptions o = Running::Quick();
  o.max_header_bytes = 1024;
  Running s(o);
  s.server.Handle("GET", "/", Echo);
  s.Start();
  int fd = ConnectLoopback(s.Port());
  // The 2000-byte header field alone exceeds the 1024-byte cap.
  SendAll(fd, "GET / HTTP/1.1\r\nHost: k\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n");
  ReadResult r = ReadUntilClosed(fd, 2000ms);
  ::close(fd);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data.substr(0, r.data.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST(Server, BlockingHandlerDoesNotHoldUpAnotherClient) {
  Running s;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  // entered signals that the handler is blocked on a pool thread; if handlers ran on the loop, b
  // below would get no answer until release and its body would be empty.
  s.server.Handle("GET", "/block", [&](const Request&, Response& res) {
    entered.set_value();
    released.wait();
    res = Response::Text(200, "blocked");
  });
  s.server.Handle("GET", "/fast", [](const Request&, Response& res) { res = Response::Text(200, "fast"); });
  s.Start();

  int a = ConnectLoopback(s.Port());
  SendAll(a, "GET /block HTTP/1.1\r\nHost: k\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(2s), std::future_status::ready);

  int b = ConnectLoopback(s.Port());
  SendAll(b, "GET /fast HTTP/1.1\r\nHost: k\r\n\r\n");
  std::string fast = ReadAnswer(b);
  EXPECT_EQ(Body(fast), "fast");

  // Releasing only now also shows that a's answer waited for its handler and was then still
  // written.
  release.set_value();
  std::string slow = ReadAnswer(a);
  EXPECT_EQ(Body(slow), "blocked");
  ::close(a);
  ::close(b);
}

TEST(Server, KeepAliveServesSeveralRequests) {
  Running s;
  s.server.Handle("POST", "/thing/{id}", Echo);
  s.Start();
  int fd = ConnectLoopback(s.Port());
  // Each answer is read in full before the next request is sent, so ReadAnswer never sees two
  // answers at once.
  for (int i = 0; i < 3; ++i) {
    std::string id = std::to_string(i);
    SendAll(fd, "POST /thing/" + id + " HTTP/1.1\r\nHost: k\r\nContent-Length: 2\r\n\r\nhi");
    std::string a = ReadAnswer(fd);
    EXPECT_EQ(Body(a).find("POST /thing/" + id + " q= id=" + id + " body=hi "), 0u) << a;
  }
  ::close(fd);
}

// Timeline with a 400 ms header deadline: the first request comes at about 250 ms, the second at
// about 500 ms, already past 400 ms from the connection's start but only about 250 ms after the
// first answer; the silence that follows is cut about 400 ms after the second answer.
TEST(Server, KeptAliveConnectionsGetTheirDeadlineFromTheLastAnswer) {
  // The wait for the next header starts when the answer before it is
  // written: a next request that comes after the first exchange's own
  // deadline is still read, and a connection that then stays silent is cut
  // at its deadline from its last answer.
  ServerOptions o = Running::Quick();
  o.header_timeout = 400ms;
  o.read_timeout = 5s;
  Running s(o);
  s.server.Handle("GET", "/", [](const Request&, Response& res) { res = Response::Text(200, "ok"); });
  s.Start();
  int fd = ConnectLoopback(s.Port());
  std::this_thread::sleep_for(250ms);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: k\r\n\r\n");
  EXPECT_EQ(Body(ReadAnswer(fd)), "ok");
  // 500 ms after the connection began, past the first header's deadline.
  std::this_thread::sleep_for(250ms);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: k\r\n\r\n");
  EXPECT_EQ(Body(ReadAnswer(fd)), "ok");
  const auto answered = Clock::now();
  ReadResult r = ReadUntilClosed(fd, 3000ms);
  const auto idle = Clock::now() - answered;
  ::close(fd);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data, "");
  EXPECT_GE(idle, 350ms);
  EXPECT_LT(idle, 2500ms);
}

// The interim answer carries no Content-Length, so ReadAnswer returns right at its blank line;
// only then is the body sent.
TEST(Server, ExpectContinue) {
  Running s;
  s.server.Handle("POST", "/thing/{id}", Echo);
  s.Start();
  int fd = ConnectLoopback(s.Port());
  SendAll(fd, "POST /thing/c HTTP/1.1\r\nHost: k\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  std::string cont = ReadAnswer(fd);
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, "abc");
  std::string a = ReadAnswer(fd);
  EXPECT_NE(Body(a).find("body=abc"), std::string::npos) << a;
  ::close(fd);
}

// 16 MiB is far more than the socket buffers hold; with a small receive buffer and no reading for
// 800 ms, the server's writes stall past the 300 ms write deadline and it closes. A raw socket is
// used so SO_RCVBUF is set before connect.
TEST(Server, SlowReaderIsCutAtTheWriteDeadline) {
  ServerOptions o = Running::Quick();
  o.write_timeout = 300ms;
  Running s(o);
  const std::size_t size = 16 << 20;
  s.server.Handle("GET", "/big", [&](const Request&, Response& res) {
    res = Response::Text(200, std::string(size, 'x'));
  });
  s.Start();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(s.Port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  SendAll(fd, "GET /big HTTP/1.1\r\nHost: k\r\n\r\n");
  std::this_thread::sleep_for(800ms);  // not reading
  ReadResult r = ReadUntilClosed(fd, 5000ms);
  ::close(fd);
  EXPECT_TRUE(r.closed);
  // Reading afterwards collects what was already buffered, then the close, never the whole body.
  EXPECT_LT(r.data.size(), size);
}

TEST(Server, ConnectionBound) {
  // With two loops the one connection allowed is counted across both.
  for (std::size_t loops : {1, 2}) {
    ServerOptions o = Running::Quick();
    // One connection allowed: a stays open after its answer (kept alive), so b is not accepted and
    // waits in the listen queue, which the empty 300 ms read shows; closing a lets b through.
    o.max_connections = 1;
    o.loops = loops;
    Running s(o);
    s.server.Handle("GET", "/", [](const Request&, Response& res) { res = Response::Text(200, "ok"); });
    s.Start();
    int a = ConnectLoopback(s.Port());
    SendAll(a, "GET / HTTP/1.1\r\nHost: k\r\n\r\n");
    EXPECT_EQ(Body(ReadAnswer(a)), "ok") << loops;
    // The first connection is kept alive; the second waits in the queue.
    int b = ConnectLoopback(s.Port());
    SendAll(b, "GET / HTTP/1.1\r\nHost: k\r\n\r\n");
    EXPECT_EQ(ReadAnswer(b, 300ms), "") << loops;
    ::close(a);
    EXPECT_EQ(Body(ReadAnswer(b)), "ok") << loops;
    ::close(b);
  }
}

TEST(Server, ConnectionsWaitingAtOnceKeepTheBounds) {
  // Connections that queued before the server serves are taken together,
  // within the bound on connections and the one on each address.
  struct Case {
    std::string name;
    std::size_t max, per_address;
    int answered;  // of the 8 clients of 127.0.0.1, while none closes
    std::size_t loops = 1;
  };
  const std::vector<Case> cases = {
      {"connection bound", 3, 8, 3},
      {"address bound", 6, 2, 2},
      // Two loops take the waiting connections together: the bounds are
      // counted across them, never per loop.
      {"connection bound, two loops", 3, 8, 3, 2},
      {"address bound, two loops", 6, 2, 2, 2},
      {"one connection, two loops", 1, 8, 1, 2},
  };
  for (const Case& c : cases) {
    ServerOptions o = Running::Quick();
    o.max_connections = c.max;
    o.max_connections_per_address = c.per_address;
    o.loops = c.loops;
    Running s(o);
    s.server.Handle("GET", "/", [](const Request&, Response& res) { res = Response::Text(200, "ok"); });
    // Listening before Serve lets all eight clients connect and send while nothing accepts, so
    // Serve finds them queued together.
    ASSERT_FALSE(s.server.ListenTCP("127.0.0.1:0"));
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
      fds.push_back(ConnectLoopback(s.Port()));
      SendAll(fds.back(), "GET / HTTP/1.1\r\nHost: k\r\n\r\n");
    }
    s.Start(false);
    int answered = 0;
    for (int fd : fds)
      if (Body(ReadAnswer(fd, 300ms)) == "ok") ++answered;
    EXPECT_EQ(answered, c.answered) << c.name;
    for (int fd : fds) ::close(fd);
    // Another address is still served once the first ones are gone.
    int other = ConnectLoopback(s.Port(), "127.0.0.2");
    SendAll(other, "GET / HTTP/1.1\r\nHost: k\r\n\r\n");
    EXPECT_EQ(Body(ReadAnswer(other)), "ok") << c.name;
    ::close(other);
  }
}

TEST(Server, UnixSocket) {
  testing::TempDir dir;
  const std::string path = dir.Path("gate.sock");
  Running s;
  // The body shows what a unix-socket client looks like to a handler: an empty remote, no valid
  // peer, and any header it chose to send.
  s.server.Handle("GET", "/app/v1/ssh/{id}", [](const Request& req, Response& res) {
    res = Response::Text(200, "remote=[" + req.remote + "] peer=" + (req.peer.IsValid() ? "yes" : "no") +
                                  " client=" + req.headers.Get("X-Kiv-Client"));
  });
  // ListenUnix applies the 0660 mode; masking st_mode with 0777 keeps only the permission bits for
  // the comparison.
  ASSERT_FALSE(s.server.ListenUnix(path, 0660));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  s.Start(false);

  ClientOptions co;
  co.timeout = 2s;
  co.transport = Transport{DialUnix(path), "", nullptr};
  ClientRequest req;
  req.url = "http://kiv-gate/app/v1/ssh/abc";
  req.headers.Set("X-Kiv-Client", "100.64.0.7");
  Result<ClientResponse> res = Client(co).Do(req);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "remote=[] peer=no client=100.64.0.7");

  // The path is taken: a second listener fails.
  Server other;
  // The socket file already exists at path, and a listen path must not exist.
  Error err = other.ListenUnix(path);
  EXPECT_EQ(err.message(), "listen unix " + path + ": address already in use");
}

// A plain Server instead of Running, because this test listens on ":0" (every interface) rather
// than on 127.0.0.1.
TEST(Server, AllInterfacesGivesIPv4ClientsAsIPv4) {
  Server srv(Running::Quick());
  srv.Handle("GET", "/", [](const Request& req, Response& res) { res = Response::Text(200, req.remote); });
  ASSERT_FALSE(srv.ListenTCP(":0"));
  std::thread t([&] { (void)srv.Serve(); });
  // Address is read after ListenTCP has returned, so the port is already known even if Serve has
  // not begun.
  const std::string port = srv.Address().substr(srv.Address().rfind(':') + 1);
  ClientOptions co;
  co.timeout = 2s;
  co.transport = Transport{};
  ClientRequest req;
  req.url = "http://127.0.0.1:" + port + "/";
  Result<ClientResponse> res = Client(co).Do(req);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->body.substr(0, 10), "127.0.0.1:");
  req.url = "http://[::1]:" + port + "/";
  res = Client(co).Do(req);
  if (res.ok()) {  // hosts without IPv6 skip this
    EXPECT_EQ(res->body.substr(0, 6), "[::1]:");
  }
  srv.Close();
  t.join();
}

// other never listens, so its Serve returns at once and needs no thread of its own.
TEST(Server, ListenErrors) {
  Running s;
  s.Start();
  Server other;
  std::string addr = "127.0.0.1:" + std::to_string(s.Port());
  EXPECT_EQ(other.ListenTCP(addr).message(), "listen tcp " + addr + ": address already in use");
  EXPECT_EQ(other.ListenTCP("nonsense").message(), "listen tcp nonsense: missing port in address");
  EXPECT_EQ(other.ListenTCP("example.org:1").message(), "listen tcp example.org:1: not an IP address");
  EXPECT_EQ(other.Serve().message(), "net: no listener");
}

TEST(Server, ShutdownEndsServeWithServerClosed) {
  // Close before Serve is remembered: the later Serve returns ErrServerClosed at once instead of
  // serving.
  Server before;
  before.Close();
  ASSERT_FALSE(before.ListenTCP("127.0.0.1:0"));
  EXPECT_TRUE(before.Serve().Is(ErrServerClosed()));

  Running s;
  std::promise<void> entered;
  s.server.Handle("GET", "/slow", [&](const Request&, Response& res) {
    entered.set_value();
    std::this_thread::sleep_for(200ms);
    res = Response::Text(200, "done");
  });
  s.Start();
  int idle = ConnectLoopback(s.Port());
  int busy = ConnectLoopback(s.Port());
  SendAll(busy, "GET /slow HTTP/1.1\r\nHost: k\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(2s), std::future_status::ready);
  // A 2 s grace exceeds the handler's 200 ms sleep, so the exchange in progress finishes before
  // any connection is forced closed.
  s.server.Shutdown(2s);
  // The exchange in progress finishes; both connections then close.
  ReadResult r = ReadUntilClosed(busy, 3000ms);
  EXPECT_EQ(Body(r.data), "done");
  // The answer written during shutdown announces the close.
  EXPECT_NE(r.data.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(ReadUntilClosed(idle, 3000ms).closed);
  // Joining here, not through Stop, lets the test read served; the destructor's Stop then finds
  // nothing to join.
  s.thread.join();
  EXPECT_TRUE(s.served.Is(ErrServerClosed())) << s.served;
  EXPECT_EQ(s.served.message(), "http: Server closed");
  ::close(idle);
  ::close(busy);
}

TEST(Server, TwoLoopsServeAtOnceAndStopTogether) {
  ServerOptions o = Running::Quick();
  o.loops = 2;
  Running s(o);
  // A quick answer runs on the loop of its connection: while one waits
  // here, its loop does nothing else, and the other loop takes the next
  // connection.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::set<std::thread::id> loopThreads;
  RouteOptions ro;
  // Answering every request in quick means Echo never runs; "/{what}" matches both paths used
  // below.
  ro.quick = [&](const Request& req, Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      loopThreads.insert(std::this_thread::get_id());
    }
    if (req.path == "/wait") {
      entered.set_value();
      released.wait();
    }
    res = Response::Text(200, "quick " + req.path);
    return true;
  };
  s.server.Handle("GET", "/{what}", Echo, ro);
  s.Start();

  int waiting = ConnectLoopback(s.Port());
  SendAll(waiting, "GET /wait HTTP/1.1\r\nHost: k\r\n\r\n");
  // While the quick call for /wait blocks its loop, only the other loop can take the next
  // connection; a reply to /now therefore shows two loops running at once.
  ASSERT_EQ(entered.get_future().wait_for(2s), std::future_status::ready);
  int other = ConnectLoopback(s.Port());
  SendAll(other, "GET /now HTTP/1.1\r\nHost: k\r\n\r\n");
  EXPECT_EQ(Body(ReadAnswer(other)), "quick /now");
  release.set_value();
  EXPECT_EQ(Body(ReadAnswer(waiting)), "quick /wait");
  {
    std::lock_guard<std::mutex> lock(mu);
    // The two quick calls ran on two different loop threads.
    EXPECT_EQ(loopThreads.size(), 2u);
  }

  // Both connections are idle, one on each loop: a shutdown closes both
  // and Serve returns once every loop has ended.
  s.server.Shutdown(2s);
  EXPECT_TRUE(ReadUntilClosed(waiting, 3000ms).closed);
  EXPECT_TRUE(ReadUntilClosed(other, 3000ms).closed);
  s.thread.join();
  EXPECT_TRUE(s.served.Is(ErrServerClosed())) << s.served;
  ::close(waiting);
  ::close(other);
}

TEST(Server, TLS13Only) {
  testing::TestCA ca;
  testing::TestCert cert = ca.Issue({"localhost"}, {"127.0.0.1"});
  Running s;
  ASSERT_FALSE(s.server.SetTLS(cert.cert_pem, cert.key_pem));
  s.server.Handle("GET", "/hello", [](const Request& req, Response& res) {
    res = Response::Text(200, req.tls ? "tls" : "plain");
  });
  s.Start();
  const std::string base = "https://localhost:" + std::to_string(s.Port());

  ClientOptions co;
  co.timeout = 3s;
  co.transport = Transport{nullptr, ca.cert_pem(), nullptr};
  ClientRequest req;
  req.url = base + "/hello";
  Result<ClientResponse> res = Client(co).Do(req);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->body, "tls");

  // By IP address: the certificate names 127.0.0.1 too.
  req.url = "https://127.0.0.1:" + std::to_string(s.Port()) + "/hello";
  res = Client(co).Do(req);
  ASSERT_TRUE(res.ok()) << res.error();

  // A client that offers TLS 1.2 at most is refused.
  std::string out;
  {
    // A raw client capped at TLS 1.2: the server offers only 1.3, so the handshake must fail.
    int fd = ConnectLoopback(s.Port());
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    EXPECT_NE(SSL_connect(ssl), 1);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }

  // Plain HTTP on the TLS port gets nothing useful.
  req.url = "http://127.0.0.1:" + std::to_string(s.Port()) + "/hello";
  res = Client(co).Do(req);
  // Plain HTTP may fail outright or get something other than a 200; both are accepted.
  EXPECT_FALSE(res.ok() && res->status == 200);
}

TEST(Server, SetTLSErrors) {
  testing::TestCA ca;
  testing::TestCert a = ca.Issue({"localhost"}, {});
  testing::TestCert b = ca.Issue({"localhost"}, {});
  Server s;
  // Each call gives one fault: another certificate's key, then an unreadable certificate, then an
  // unreadable key; both prefixes are 18 characters long, and the reason after them is not
  // compared.
  EXPECT_EQ(s.SetTLS(a.cert_pem, b.key_pem).message(), "tls: the private key does not match the certificate");
  EXPECT_EQ(s.SetTLS("junk", a.key_pem).message().substr(0, 18), "tls: certificate: ");
  EXPECT_EQ(s.SetTLS(a.cert_pem, SecretBytes::CopyOf(std::string_view("junk"))).message().substr(0, 18),
            "tls: private key: ");
  // A matching pair succeeds, even on a server where earlier calls failed.
  EXPECT_FALSE(s.SetTLS(a.cert_pem, a.key_pem));
}

TEST(Server, ServeBytesRunsTheSamePath) {
  Server s;
  RouteOptions cap;
  cap.max_body = 4;
  s.Handle("POST", "/thing/{id}", Echo, cap);
  struct Case {
    std::string in;
    std::string want;  // the status lines of the answers, joined by "|"
  };
  // Expected lines: the second request has no Content-Length and no body, so both get 200; 5 bytes
  // exceed the cap of 4; a GET on a POST-only route gets 405, the HTTP/1.0 request is answered in
  // HTTP/1.0, and the request after it gets no answer; a body 1 byte short gets none; unparsable
  // bytes get 400.
  const std::vector<Case> cases = {
      {"POST /thing/a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiPOST /thing/b HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK|HTTP/1.1 200 OK"},
      {"POST /thing/a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 413 Request Entity Too Large"},
      {"GET /thing/a HTTP/1.1\r\n\r\nGET /x HTTP/1.0\r\n\r\nGET /thing/b HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed|HTTP/1.0 404 Not Found"},
      {"POST /thing/a HTTP/1.1\r\nContent-Length: 3\r\n\r\nhi", ""},
      {"\x01\x02", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    std::string out = s.ServeBytes(c.in);
    std::string lines;
    // Collects each status line, from every "HTTP/1." to the CRLF after it; no Echo body here
    // holds that text, so only status lines are found.
    for (std::size_t at = 0; (at = out.find("HTTP/1.", at)) != std::string::npos;) {
      std::size_t end = out.find("\r\n", at);
      if (!lines.empty()) lines += "|";
      lines += out.substr(at, end - at);
      at = end;
    }
    EXPECT_EQ(lines, c.want) << c.in;
  }
}

// Reads what arrives until nothing more comes for quiet (or the server
// closes).
std::string ReadQuiet(int fd, std::chrono::milliseconds quiet = 300ms) {
  std::string data;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return data;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(Server, HeadAnswersCarryNoBody) {
  Running s;
  s.server.Handle("GET", "/thing/{id}", [](const Request& req, Response& res) {
    res = Response::JSON(200, "{\"id\":\"" + req.Param("id") + "\",\"m\":\"" + req.method + "\"}\n");
    res.headers.Set("X-Thing", "y");
  });
  // A handler that passes on another server's answer to HEAD: no body, its
  // own Content-Length.
  s.server.Handle("HEAD", "/passed", [](const Request&, Response& res) {
    res = Response::Text(200, "");
    res.headers.Set("Content-Length", "12345");
  });
  s.server.Handle("GET", "/empty", [](const Request&, Response& res) { res.status = 204; });
  s.Start();

  struct Case {
    std::string path;
    std::string status_line;
    std::string content_length;  // empty: none
  };
  // "/nothing" gets the 404 text "404 page not found" plus a line break, 19 bytes; the 204 carries
  // no Content-Length at all.
  const std::vector<Case> cases = {
      {"/thing/abc", "HTTP/1.1 200 OK", "24"},  // {"id":"abc","m":"HEAD"} and a line break
      {"/passed", "HTTP/1.1 200 OK", "12345"},
      {"/nothing", "HTTP/1.1 404 Not Found", "19"},
      {"/empty", "HTTP/1.1 204 No Content", ""},
  };
  for (const Case& c : cases) {
    // HEAD on a kept-alive connection, then GET on the same one.
    int fd = ConnectLoopback(s.Port());
    SendAll(fd, "HEAD " + c.path + " HTTP/1.1\r\nHost: k\r\n\r\n");
    std::string head = ReadQuiet(fd);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status_line) << c.path;
    // The answer ends with its header: no byte of a body follows.
    ASSERT_GE(head.size(), 4u) << c.path;
    // The blank line ending the header is the last thing read, so no body byte followed.
    EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << c.path << ": " << head;
    const std::size_t cl = head.find("\r\nContent-Length: ");
    if (c.content_length.empty()) {
      EXPECT_EQ(cl, std::string::npos) << head;
    } else {
      // cl + 18 skips the CRLF and "Content-Length: " (2 + 16 characters); searching from cl + 2
      // finds the CRLF that ends the value, not the one before it.
      EXPECT_EQ(head.substr(cl + 18, head.find("\r\n", cl + 2) - cl - 18), c.content_length) << head;
    }
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;

    // A GET on the same connection after HEAD shows it stayed open and that no stray body bytes
    // shifted the framing.
    SendAll(fd, "GET /thing/next HTTP/1.1\r\nHost: k\r\n\r\n");
    std::string get = ReadAnswer(fd);
    EXPECT_EQ(get.substr(0, get.find("\r\n")), "HTTP/1.1 200 OK") << c.path << ": " << get;
    EXPECT_NE(get.find("\r\nX-Thing: y\r\n"), std::string::npos) << get;
    EXPECT_EQ(Body(get), "{\"id\":\"next\",\"m\":\"GET\"}\n") << c.path;
    ::close(fd);
  }

  // Pipelined: the answers follow each other exactly.
  int fd = ConnectLoopback(s.Port());
  // Pipelined, both answers arrive in one read; a body after the HEAD answer would push the GET's
  // status line away from the first blank line.
  SendAll(fd, "HEAD /thing/a HTTP/1.1\r\nHost: k\r\n\r\nGET /thing/b HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n");
  ReadResult r = ReadUntilClosed(fd, 2000ms);
  ::close(fd);
  const std::size_t first_end = r.data.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos);
  // 17 is the length of "HTTP/1.1 200 OK" with its CRLF.
  EXPECT_EQ(r.data.substr(first_end + 4, 17), "HTTP/1.1 200 OK\r\n") << r.data;
  EXPECT_EQ(Body(r.data.substr(first_end + 4)), "{\"id\":\"b\",\"m\":\"GET\"}\n");
}

TEST(Server, BodylessStatusesDropAHandlersBody) {
  Server s;
  s.Handle("GET", "/{code}", [](const Request& req, Response& res) {
    res = Response::Text(std::stoi(req.Param("code")), "not for the wire");
  });
  for (const std::string code : {"204", "304"}) {
    std::vector<std::string> methods;
    std::string out = s.ServeBytes("GET /" + code + " HTTP/1.1\r\n\r\nGET /200 HTTP/1.1\r\n\r\n", &methods);
    // The second request, to /200, sends the text once; find equal to rfind means it appears no
    // more than that, so the 204 or 304 wrote none of it.
    EXPECT_EQ(out.find("not for the wire"), out.rfind("not for the wire")) << out;
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 " + code) << out;
    EXPECT_EQ(methods, (std::vector<std::string>{"GET", "GET"}));
    const std::size_t second = out.find("HTTP/1.1 200 OK");
    ASSERT_NE(second, std::string::npos) << out;
    // The 200 starts right after the first answer's blank line, so no body bytes sit between the
    // two answers.
    EXPECT_EQ(out.substr(second - 4, 4), "\r\n\r\n") << out;
  }
}

TEST(Server, ServeBytesAnswersHeadWithoutBody) {
  Server s;
  s.Handle("GET", "/x", [](const Request&, Response& res) { res = Response::Text(200, "0123456789"); });
  std::vector<std::string> methods;
  std::string out = s.ServeBytes("HEAD /x HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\n\r\nHEAD /y HTTP/1.1\r\n\r\n", &methods);
  EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "GET", "HEAD"}));
  // Both HEAD answers end at their header, yet keep the Content-Length a GET would give: 10 for
  // /x, 19 for the unrouted /y's 404.
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n\r\n0123456789"
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n\r\n");
}

TEST(Server, OneAddressCannotTakeThePortFromAnother) {
  struct Case {
    std::string name;
    std::size_t per_address;
    bool other_answered;  // within the wait below
    std::size_t loops = 1;
  };
  const std::vector<Case> cases = {
      {"limited", 2, true},
      // Without the limit one address fills every connection.
      {"unlimited", 0, false},
      {"limited, two loops", 2, true, 2},
      {"unlimited, two loops", 0, false, 2},
  };
  for (const Case& c : cases) {
    ServerOptions o = Running::Quick();
    // Header and request deadlines of 10 s keep the slow connections open well past the test's 1 s
    // wait.
    o.header_timeout = 10s;
    o.read_timeout = 10s;
    o.max_connections = 6;
    o.max_connections_per_address = c.per_address;
    o.loops = c.loops;
    Running s(o);
    s.server.Handle("GET", "/", [](const Request& req, Response& res) {
      res = Response::Text(200, "ok " + req.peer.addr().String());
    });
    s.Start();

    // 127.0.0.1 holds many connections: half trickle a header that never
    // ends, half send nothing at all.
    std::vector<int> slow;
    for (int i = 0; i < 12; ++i) {
      int fd = ConnectLoopback(s.Port());
      if (i % 2 == 0) SendAll(fd, "GET / HTTP/1.1\r\nHost: k\r\nX-Slow: ");
      slow.push_back(fd);
    }
    // Gives the server time to accept the twelve before the other address connects.
    std::this_thread::sleep_for(100ms);

    const auto start = Clock::now();
    int other = ConnectLoopback(s.Port(), "127.0.0.2");
    SendAll(other, "GET / HTTP/1.1\r\nHost: k\r\n\r\n");
    std::string a = ReadAnswer(other, 1000ms);
    const auto took = Clock::now() - start;
    if (c.other_answered) {
      EXPECT_EQ(Body(a), "ok 127.0.0.2") << c.name << ": " << a;
      EXPECT_LT(took, 1000ms) << c.name;
      // The slow address keeps its two; the rest were closed at once.
      int closed = 0;
      for (int fd : slow)
        if (ReadUntilClosed(fd, 200ms).closed) ++closed;
      // Each of the two kept connections waits out its 200 ms without closing; the other ten read
      // as closed.
      EXPECT_EQ(closed, 10) << c.name;
    } else {
      EXPECT_EQ(a, "") << c.name;
    }
    ::close(other);
    for (int fd : slow) ::close(fd);
  }
}

TEST(Server, SlowHandlerGets503AndStillCounts) {
  ServerOptions o = Running::Quick();
  // A 300 ms handler bound and a single connection: the 503 comes at the bound, while the blocked
  // handler still holds that one connection.
  o.handler_timeout = 300ms;
  o.max_connections = 1;
  Running s(o);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  s.server.Handle("GET", "/slow", [&](const Request&, Response& res) {
    released.wait();
    res = Response::Text(200, "late");
    returned = true;
  });
  s.server.Handle("GET", "/fast", [](const Request&, Response& res) { res = Response::Text(200, "fast"); });
  s.Start();

  int a = ConnectLoopback(s.Port());
  const auto start = Clock::now();
  SendAll(a, "GET /slow HTTP/1.1\r\nHost: k\r\n\r\n");
  ReadResult r = ReadUntilClosed(a, 3000ms);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data.substr(0, r.data.find("\r\n")), "HTTP/1.1 503 Service Unavailable") << r.data;
  EXPECT_NE(r.data.find("Connection: close"), std::string::npos) << r.data;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2000ms);
  ::close(a);

  // The handler still holds its thread, so it still holds the one
  // connection the server allows: the next client waits for it.
  int b = ConnectLoopback(s.Port());
  SendAll(b, "GET /fast HTTP/1.1\r\nHost: k\r\n\r\n");
  // b is not accepted while the handler runs, though a has been closed and answered.
  EXPECT_EQ(ReadAnswer(b, 300ms), "");
  release.set_value();
  EXPECT_EQ(Body(ReadAnswer(b)), "fast");
  // returned is set before the handler returns and frees its slot, so it is true by the time b is
  // served.
  EXPECT_TRUE(returned.load());
  ::close(b);
}

TEST(Server, HandlerHeadersAreSanitised) {
  Server s;
  s.Handle("GET", "/", [](const Request&, Response& res) {
    res = Response::Text(200, "x");
    res.headers.Set("X-Ok", "fine");
    // A value with a line break must not smuggle a second header line; the test shows only that
    // "evil" never reaches the output.
    res.headers.Set("X-Bad", "a\r\nSet-Cookie: evil");
    res.headers.Set("Content-Length", "999");
  });
  std::string out = s.ServeBytes("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(out.find("X-Ok: fine\r\n"), std::string::npos);
  EXPECT_EQ(out.find("evil"), std::string::npos);
  // The handler's Content-Length of 999 is replaced by 1, the length of the body "x".
  EXPECT_NE(out.find("Content-Length: 1\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kiv::net
