/*
 * Tests Client::Do, DialTCP, DialUnix and LookupIP against real peers. The peers are a socket pair
 * whose far end the test answers by hand, a local Server in plain text or with a test certificate
 * authority, unix and TCP listeners whose queues are full, and a dialer that fails on purpose.
 * Client tests that talk to a peer run the client or the peer on a second thread, because Do
 * blocks until the peer answers or the deadline passes. Timing checks use loose bounds, such as
 * 250 ms against a 300 ms limit, so a slow machine does not fail them.
 */
#include "net/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::SendAll;

// Reads one request header (and a body of Content-Length bytes) from fd.
std::string ReadRequest(int fd) {
  std::string data;
  // Reads until the blank line that ends the header and then Content-Length more bytes. If the
  // header ends at index 100 and Content-Length is 7, it needs 111 bytes.
  for (;;) {
    std::size_t head = data.find("\r\n\r\n");
    if (head != std::string::npos) {
      // The search is case-sensitive and matches the header name exactly as the client writes it.
      std::size_t cl = data.find("Content-Length: ");
      // 16 is the length of "Content-Length: ".
      std::size_t len = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16));
      if (data.size() >= head + 4 + len) return data;
    }
    pollfd p{fd, POLLIN, 0};
    // After 3 s of silence, or on a poll error, it returns what it has so far.
    if (::poll(&p, 1, 3000) <= 0) return data;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// A dialer that hands the client one end of a socket pair, and a peer
// thread that answers on the other end.
struct PairDial {
  std::string host;
  std::uint16_t port = 0;
  std::atomic<bool> closed{false};
  // Stored after host and port, so a thread that sees peer >= 0 knows the dial has finished.
  std::atomic<int> peer{-1};  // set last, when the dial is done

  DialFunc Func() {
    return [this](const std::string& h, std::uint16_t p, Deadline) -> Result<Conn> {
      host = h;
      port = p;
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return Error::Sys("socketpair", "", errno);
      peer = sv[1];
      // on_close records that the client has let go of the connection; tests check it after Do.
      return Conn(sv[0], [this] { closed = true; });
    };
  }
};

TEST(Client, DialsThroughASocketPair) {
  PairDial d;
  ClientOptions o;
  o.timeout = 3s;
  o.transport = Transport{d.Func(), "", nullptr};
  std::string seen;
  // The peer starts once the dial has happened: run the client on a thread.
  ClientRequest req;
  req.method = "POST";
  req.url = "http://relay.example:8080/v1/publish?x=%2F";
  req.headers.Set("Content-Type", "application/json");
  req.body = "{\"a\":1}";
  Result<ClientResponse> res = Error::New("not run");
  // Do blocks until the peer answers, and the peer end exists only once the dial has run, so the
  // client runs on its own thread while this thread acts as the server.
  std::thread client([&] { res = Client(o).Do(req); });
  while (d.peer < 0) std::this_thread::sleep_for(1ms);
  // The request must be read fully before answering. The reply is then consumed by Do, and the
  // thread is joined before the peer end is closed.
  seen = ReadRequest(d.peer);
  SendAll(d.peer, "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Thing: y\r\n\r\nok");
  client.join();
  ::close(d.peer);

  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(res->headers.Get("x-thing"), "y");
  EXPECT_EQ(d.host, "relay.example");
  EXPECT_EQ(d.port, 8080);
  // Do has returned, so its Conn is gone and on_close has run.
  EXPECT_TRUE(d.closed.load());
  // The query's "%2F" is sent raw and not escaped again.
  EXPECT_EQ(seen.substr(0, seen.find("\r\n")), "POST /v1/publish?x=%2F HTTP/1.1");
  EXPECT_NE(seen.find("\r\nHost: relay.example:8080\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << seen;
  // 7 is the length of the body {"a":1}.
  EXPECT_NE(seen.find("\r\nContent-Length: 7\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.substr(seen.size() - 7), "{\"a\":1}");
}

TEST(Client, ADialerThatRefusesEndsTheExchange) {
  ClientOptions o;
  o.transport = Transport{[](const std::string&, std::uint16_t, Deadline) -> Result<Conn> {
                            // An https URL shows that a refusing dialer ends the call before any
                            // TLS setup.
                            return Error::New("no outgoing connections from kiv expire: no such user");
                          },
                          "", nullptr};
  ClientRequest req;
  req.url = "https://relay.example/v1/publish";
  Result<ClientResponse> res = Client(o).Do(req);
  ASSERT_FALSE(res.ok());
  // The dialer's error comes back unwrapped.
  EXPECT_EQ(res.error().message(), "no outgoing connections from kiv expire: no such user");
}

TEST(Client, TimeLimitWithAServerThatNeverAnswers) {
  struct Case {
    std::string name;
    std::string url;
  };
  // The peer never answers. For http, Do waits in the response read (the short request fits in the
  // socket buffer); for https, it waits in the TLS handshake.
  for (const Case& c : std::vector<Case>{{"http", "http://h/x"}, {"https", "https://h/x"}}) {
    PairDial d;
    ClientOptions o;
    o.timeout = 300ms;
    o.transport = Transport{d.Func(), "", nullptr};
    ClientRequest req;
    req.url = c.url;
    const auto start = Clock::now();
    Result<ClientResponse> res = Client(o).Do(req);
    const auto took = Clock::now() - start;
    ::close(d.peer);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_TRUE(res.error().Is(ErrTimeout())) << c.name << ": " << res.error();
    // 250 ms leaves room for timer slack against the 300 ms limit, and 2 s shows the limit did end
    // the call.
    EXPECT_GE(took, 250ms) << c.name;
    EXPECT_LT(took, 2s) << c.name;
    // The connection is closed on the timeout path too.
    EXPECT_TRUE(d.closed.load()) << c.name;
  }
}

TEST(Client, NoRedirectsAndTheAnswerCap) {
  Server s;
  s.Handle("GET", "/moved", [](const Request&, Response& res) {
    res = Response::JSON(302, "{\"error\":\"elsewhere\"}");
    res.headers.Set("Location", "/target");
  });
  std::atomic<int> target_calls{0};
  s.Handle("GET", "/target", [&](const Request&, Response& res) {
    ++target_calls;
    res = Response::Text(200, "target");
  });
  s.Handle("GET", "/big", [](const Request&, Response& res) { res = Response::Text(200, std::string(10000, 'b')); });
  // Port 0 makes the kernel choose a free port, which Address reports.
  ASSERT_FALSE(s.ListenTCP("127.0.0.1:0"));
  std::thread t([&] { (void)s.Serve(); });
  const std::string base = "http://" + s.Address();

  ClientOptions o;
  o.timeout = 3s;
  o.max_body = 4096;
  Client c(o);
  ClientRequest req;
  req.url = base + "/moved";
  Result<ClientResponse> res = c.Do(req);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->headers.Get("Location"), "/target");
  // The 302 comes back as the answer, and the Location target is never requested.
  EXPECT_EQ(target_calls.load(), 0);

  req.url = base + "/big";
  res = c.Do(req);
  ASSERT_TRUE(res.ok()) << res.error();
  // The body is 10000 bytes and max_body is 4096, so exactly 4096 come back and truncated is set.
  EXPECT_EQ(res->body, std::string(4096, 'b'));
  EXPECT_TRUE(res->truncated);

  s.Close();
  t.join();
}

TEST(Client, TLSChecksTheCertificate) {
  testing::TestCA ca;
  testing::TestCert cert = ca.Issue({"localhost"}, {"127.0.0.1"});
  Server s;
  ASSERT_FALSE(s.SetTLS(cert.cert_pem, cert.key_pem));
  s.Handle("GET", "/", [](const Request&, Response& res) { res = Response::Text(200, "hi"); });
  ASSERT_FALSE(s.ListenTCP("127.0.0.1:0"));
  std::thread t([&] { (void)s.Serve(); });
  // The port is the text after the last ':' of the address.
  const std::string port = s.Address().substr(s.Address().rfind(':') + 1);

  testing::TestCA other;
  struct Case {
    std::string name;
    std::string url;
    Transport transport;
    std::string error;  // empty: 200 expected
  };
  const Bytes pinned = cert.cert_der;
  auto pin = [pinned](std::span<const std::uint8_t> der) -> Error {
    // Accepts only byte-for-byte the DER of the server's certificate.
    if (Bytes(der.begin(), der.end()) != pinned) return Error::New("not the pinned certificate");
    return {};
  };
  auto pin_other = [](std::span<const std::uint8_t>) -> Error { return Error::New("not the pinned certificate"); };
  const std::vector<Case> cases = {
      {"trusted CA", "https://localhost:" + port + "/", Transport{nullptr, ca.cert_pem(), nullptr}, ""},
      {"other CA", "https://localhost:" + port + "/", Transport{nullptr, other.cert_pem(), nullptr},
       "tls: the server's certificate: unable to get local issuer certificate"},
      {"system CAs", "https://localhost:" + port + "/", Transport{}, "tls: the server's certificate: unable to get local issuer certificate"},
      {"wrong name", "https://127.0.0.2:" + port + "/", Transport{nullptr, ca.cert_pem(), nullptr},
       "tls: the server's certificate: IP address mismatch"},
      {"pinned", "https://127.0.0.2:" + port + "/", Transport{nullptr, "", pin}, ""},
      {"pin refuses", "https://localhost:" + port + "/", Transport{nullptr, "", pin_other},
       "tls: the server's certificate: not the pinned certificate"},
  };
  for (const Case& c : cases) {
    ClientOptions o;
    o.timeout = 3s;
    // Copied into the options so the dialer can be replaced without changing the case.
    o.transport = c.transport;
    // Whatever the URL names, the listener is on 127.0.0.1.
    o.transport->dial = [](const std::string&, std::uint16_t p, Deadline d) { return DialTCP("127.0.0.1", p, d); };
    ClientRequest req;
    req.url = c.url;
    Result<ClientResponse> res = Client(o).Do(req);
    if (c.error.empty()) {
      ASSERT_TRUE(res.ok()) << c.name << ": " << res.error();
      EXPECT_EQ(res->body, "hi") << c.name;
    } else {
      ASSERT_FALSE(res.ok()) << c.name;
      EXPECT_EQ(res.error().message(), c.error) << c.name;
    }
  }
  s.Close();
  t.join();
}

TEST(Client, DialAndURLErrors) {
  // A free loopback port has no listener, so the dial is refused.
  const int port = testing::FreeLoopbackPort();

  ClientOptions o;
  o.timeout = 2s;
  // An explicit transport keeps the process default, which other tests change, out of these cases.
  // Its empty dial means DialTCP.
  o.transport = Transport{};
  Client c(o);
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(port) + "/",
       "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused"},
      {"ftp://x/", "net: unsupported protocol scheme \"ftp\""},
      {"http:///x", "net: no host in URL"},
      {"http://x:99999/", "net: invalid port \"99999\""},
  };
  for (const Case& cs : cases) {
    ClientRequest req;
    req.url = cs.url;
    Result<ClientResponse> res = c.Do(req);
    ASSERT_FALSE(res.ok()) << cs.url;
    EXPECT_EQ(res.error().message(), cs.error) << cs.url;
  }
}

TEST(LookupIP, AddressesNamesAndErrors) {
  const Deadline soon = Clock::now() + 5s;
  // Addresses come back as they are, without a look-up.
  Result<std::vector<netaddr::Addr>> v4 = LookupIP("100.64.0.7", soon);
  ASSERT_TRUE(v4.ok()) << v4.error();
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ((*v4)[0].String(), "100.64.0.7");
  Result<std::vector<netaddr::Addr>> v6 = LookupIP("fd7a:115c::7", soon);
  ASSERT_TRUE(v6.ok()) << v6.error();
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ((*v6)[0].String(), "fd7a:115c::7");
  // A name from the hosts file.
  Result<std::vector<netaddr::Addr>> local = LookupIP("localhost", soon);
  ASSERT_TRUE(local.ok()) << local.error();
  ASSERT_FALSE(local->empty());
  for (const netaddr::Addr& a : *local)
    EXPECT_TRUE(a.Unmap().String() == "127.0.0.1" || a.String() == "::1") << a.String();
  // A name nobody can resolve (or no resolver answers in time).
  Result<std::vector<netaddr::Addr>> none = LookupIP("no-such-host.invalid", soon);
  ASSERT_FALSE(none.ok());
  // Only the prefix is checked, because the reason depends on the resolver. rfind at position 0 is
  // a starts-with test, and the .invalid name never resolves.
  EXPECT_EQ(none.error().message().rfind("lookup no-such-host.invalid: ", 0), 0u) << none.error();
}

// A unix-socket listener that never accepts, its queue filled up.
class FullUnixListener {
 public:
  explicit FullUnixListener(const std::string& path) : fd_(testing::BindUnix(path, 0)) {
    const sockaddr_un sa = testing::UnixAddress(path);
    // Non-blocking connects succeed while the queue has room. The first one that would block
    // (EAGAIN) shows the queue is full. After 64 successes full_ stays false.
    for (int i = 0; i < 64; ++i) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(c, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        queued_.push_back(c);
        continue;
      }
      EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
      ::close(c);
      full_ = true;
      break;
    }
  }
  ~FullUnixListener() {
    for (int c : queued_) ::close(c);
    ::close(fd_);
  }
  bool full() const { return full_; }
  // Takes one queued connection off, making room for one more.
  void AcceptOne() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The accepted descriptor is kept so the destructor closes it, and the freed slot lets one
    // pending connect through.
    if (c >= 0) queued_.push_back(c);
  }

 private:
  int fd_ = -1;
  bool full_ = false;
  std::vector<int> queued_;
};

TEST(Client, UnixDialEndsAtItsDeadlineWhenTheQueueIsFull) {
  testing::TempDir dir;
  const std::string path = dir.Path("gate.sock");
  FullUnixListener l(path);
  ASSERT_TRUE(l.full());

  // Nobody ever accepts: the dial ends at its deadline.
  auto start = Clock::now();
  // DialUnix ignores the host and port it is given.
  Result<Conn> c = DialUnix(path)("kiv-gate", 80, Clock::now() + 300ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrTimeout())) << c.error();
  EXPECT_EQ(c.error().message(), "dial unix " + path + ": i/o timeout");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);

  // The same through a client and its time limit.
  ClientOptions o;
  o.timeout = 300ms;
  o.transport = Transport{DialUnix(path), "", nullptr};
  ClientRequest req;
  req.url = "http://kiv-gate/app/v1/ssh/x";
  start = Clock::now();
  Result<ClientResponse> res = Client(o).Do(req);
  took = Clock::now() - start;
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrTimeout())) << res.error();
  // No lower bound here: the client's 300 ms covers only the dial, and only the upper bound is
  // checked.
  EXPECT_LT(took, 2s);

  // Room made while it waits: the dial gets through before its deadline.
  std::thread accept([&] {
    std::this_thread::sleep_for(100ms);
    l.AcceptOne();
  });
  // The dial starts while the queue is full. After 100 ms the other thread frees a slot, well
  // before the 3 s deadline.
  c = DialUnix(path)("", 0, Clock::now() + 3s);
  accept.join();
  EXPECT_TRUE(c.ok()) << c.error();
}

TEST(Client, UnixDialErrors) {
  testing::TempDir dir;
  const std::string gone = dir.Path("gone.sock");
  const std::string stale = dir.Path("stale.sock");
  // A socket file whose listener has gone.
  ::close(testing::BindUnix(stale));
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {gone, "dial unix " + gone + ": no such file or directory"},
      {stale, "dial unix " + stale + ": connection refused"},
      {"/" + std::string(200, 'x'), "dial unix /" + std::string(200, 'x') + ": file name too long"},
  };
  for (const Case& c : cases) {
    Result<Conn> conn = DialUnix(c.path)("", 0, Clock::now() + 1s);
    ASSERT_FALSE(conn.ok()) << c.path;
    EXPECT_EQ(conn.error().message(), c.error);
  }
}

TEST(Client, TheCallerStopsAnExchangeInFlight) {
  struct Case {
    std::string name;
    std::string url;
    bool stop;             // stopped from another thread (else the request's deadline)
    std::string error;
  };
  const std::vector<Case> cases = {
      {"stop http", "http://h/x", true, "read response: operation canceled"},
      {"stop https", "https://h/x", true, "tls: operation canceled"},
      {"deadline http", "http://h/x", false, "read response: i/o timeout"},
      {"deadline https", "https://h/x", false, "tls: i/o timeout"},
  };
  for (const Case& c : cases) {
    PairDial d;
    ClientOptions o;
    o.timeout = 30s;  // the client's own limit is far away
    o.transport = Transport{d.Func(), "", nullptr};
    ClientRequest req;
    req.url = c.url;
    std::stop_source stop;
    req.stop = stop.get_token();
    // Without a stop, a 200 ms request deadline ends the call, far ahead of the client's 30 s.
    if (!c.stop) req.deadline = Clock::now() + 200ms;
    std::thread stopper;
    if (c.stop) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
      });
    }
    const auto start = Clock::now();
    Result<ClientResponse> res = Client(o).Do(req);
    const auto took = Clock::now() - start;
    if (stopper.joinable()) stopper.join();
    ::close(d.peer);
    ASSERT_FALSE(res.ok()) << c.name;
    // As in the time-limit test, http stops in the response read and https in the handshake. The
    // prefix names the step, and the reason names the cause.
    EXPECT_EQ(res.error().message(), c.error) << c.name;
    EXPECT_EQ(res.error().Is(ErrCanceled()), c.stop) << c.name;
    // A stop wraps only ErrCanceled, and a deadline only ErrTimeout, never both.
    EXPECT_EQ(res.error().Is(ErrTimeout()), !c.stop) << c.name;
    // 150 ms shows that the call waited for the 200 ms stop or deadline rather than failing at
    // once.
    EXPECT_GE(took, 150ms) << c.name;
    EXPECT_LT(took, 10s) << c.name;  // far under the client's own 30 s, with room for a busy machine
    EXPECT_TRUE(d.closed.load()) << c.name;
  }

  // Stopped before it starts: nothing is dialled.
  std::atomic<int> dials{0};
  ClientOptions o;
  o.transport = Transport{[&](const std::string&, std::uint16_t, Deadline) -> Result<Conn> {
                            ++dials;
                            return Error::New("dialled");
                          },
                          "", nullptr};
  std::stop_source stop;
  stop.request_stop();
  ClientRequest req;
  req.url = "http://h/x";
  req.stop = stop.get_token();
  // The stop was requested before Do, so the dialer must not run at all.
  Result<ClientResponse> res = Client(o).Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrCanceled()));
  EXPECT_EQ(dials.load(), 0);
}

TEST(Client, TheCallerStopsATCPDial) {
  // A TCP listener whose accept queue is full and never drained: the
  // kernel drops further connection attempts, so a connect hangs.
  testing::BoundSocket l = testing::BindLoopback(0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(l.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> queued;
  // Eight non-blocking connects fill the listener's small accept queue. Nothing ever accepts, so a
  // further connect gets no answer.
  for (int i = 0; i < 8; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    queued.push_back(c);
  }
  // Gives the queued handshakes time to settle before the dial under test.
  std::this_thread::sleep_for(50ms);
  const std::string port = std::to_string(l.port);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto start = Clock::now();
  // The deadline is 10 s, so only the stop, 200 ms in, can end the dial within the 2 s bound
  // below.
  Result<Conn> c = DialTCP("127.0.0.1", static_cast<std::uint16_t>(l.port), Clock::now() + 10s, stop.get_token());
  const auto took = Clock::now() - start;
  stopper.join();
  for (int fd : queued) ::close(fd);
  ::close(l.fd);
  // Some kernels accept the connect anyway, and then there is no pending dial to stop.
  if (c.ok()) GTEST_SKIP() << "this kernel completed the connect despite the full queue";
  EXPECT_TRUE(c.error().Is(ErrCanceled())) << c.error();
  EXPECT_EQ(c.error().message(), "dial tcp 127.0.0.1:" + port + ": operation canceled");
  EXPECT_LT(took, 2s);
}

TEST(Client, APeerThatHasGoneIsAnErrorNotASignal) {
  // The peer closes before the request is written: the write fails with
  // EPIPE, which must come back as an error instead of SIGPIPE ending the
  // process.
  ClientOptions o;
  o.timeout = 3s;
  o.transport = Transport{[](const std::string&, std::uint16_t, Deadline) -> Result<Conn> {
                            int sv[2];
                            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
                              return Error::Sys("socketpair", "", errno);
                            ::close(sv[1]);
                            return Conn(sv[0]);
                          },
                          "", nullptr};
  ClientRequest req;
  req.method = "POST";
  req.url = "http://h/x";
  // 4 << 20 is 4,194,304 bytes, far more than one send takes.
  req.body = std::string(4 << 20, 'x');
  Result<ClientResponse> res = Client(o).Do(req);
  ASSERT_FALSE(res.ok());
  // The EPIPE comes back as an error, and the process goes on.
  EXPECT_EQ(res.error().message(), "write request: broken pipe");
}

TEST(Client, DefaultTransportIsUsedWhenNoneIsGiven) {
  // The process default is saved before it is replaced.
  Transport saved = DefaultTransport();
  std::atomic<int> dials{0};
  SetDefaultTransport(Transport{[&](const std::string&, std::uint16_t, Deadline) -> Result<Conn> {
                                  ++dials;
                                  return Error::New("refused by the default");
                                },
                                "", nullptr});
  ClientRequest req;
  req.url = "http://x/";
  Result<ClientResponse> res = Client().Do(req);
  // Restored before any assertion, so a failing assertion cannot leave the fake default for later
  // tests.
  SetDefaultTransport(saved);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "refused by the default");
  // A client with no transport reads the default during Do and dials exactly once.
  EXPECT_EQ(dials.load(), 1);
}

}  // namespace
}  // namespace kiv::net
