#include "net/pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"
#include "support/loopback.h"
#include "support/test_ca.h"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;
using testing::ConnectLoopback;
using testing::SendAll;
using testing::TestCA;
using testing::TestCert;

// A plain TCP server of the test on 127.0.0.1: each connection gets a
// thread of its own running the behaviour.
class Upstream {
 public:
  using Behaviour = std::function<void(int fd)>;

  explicit Upstream(Behaviour b) : behaviour_(std::move(b)) {
    testing::BoundSocket s = testing::BindLoopback(64);
    fd_ = s.fd;
    port = s.port;
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          if (stop_) return;
          continue;
        }
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        ++accepted;
        workers_.emplace_back([this, c] {
          behaviour_(c);
          ::close(c);
        });
      }
    });
  }
  ~Upstream() {
    stop_ = true;
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (std::thread& t : workers_) t.join();
    ::close(fd_);
  }

  int port = 0;
  std::atomic<int> accepted{0};

 private:
  Behaviour behaviour_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// Echoes until the client ends its side, then says "bye" and closes.
void Echo(int fd) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    SendAll(fd, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  SendAll(fd, "bye");
}

// Echoes n bytes, then says "bye" and closes (a server that ends the
// session, as a log server does after the last message).
Upstream::Behaviour EchoThenBye(std::size_t n) {
  return [n](int fd) {
    char buf[8192];
    std::size_t seen = 0;
    while (seen < n) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return;
      seen += static_cast<std::size_t>(got);
      SendAll(fd, std::string_view(buf, static_cast<std::size_t>(got)));
    }
    SendAll(fd, "bye");
  };
}

// Reads until the end of the stream or the time limit; *ended tells which.
std::string ReadAll(int fd, std::chrono::milliseconds limit, bool* ended = nullptr) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  if (ended) *ended = false;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (ended) *ended = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A pipe on its own thread, with the events it reported.
class Running {
 public:
  explicit Running(PipeOptions o = {}) : pipe(o) {
    pipe.OnEvent([this](const PipeEvent& e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    });
  }
  ~Running() { Stop(); }

  void Start() {
    ASSERT_FALSE(pipe.ListenTCP("127.0.0.1:0"));
    port = std::stoi(pipe.Address().substr(pipe.Address().rfind(':') + 1));
    thread_ = std::thread([this] { served = pipe.Serve(); });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    pipe.Close();
    thread_.join();
  }

  // Waits for n events of the kind; returns them all.
  std::vector<PipeEvent> Wait(PipeEvent::Kind kind, std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return Count(kind) >= n; });
    std::vector<PipeEvent> out;
    for (const PipeEvent& e : events_)
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  PipeServer pipe;
  int port = 0;
  Error served;

 private:
  std::size_t Count(PipeEvent::Kind kind) const {
    std::size_t n = 0;
    for (const PipeEvent& e : events_) n += e.kind == kind;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PipeEvent> events_;
  std::thread thread_;
};

std::string RandomBytes(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The deployment in small: a plain client, a pipe that begins TLS (the
// host's relay), a pipe that ends it (the owner's front) and a plain
// server behind it.
TEST(Pipe, CarriesEveryByteBothWaysOverTLS) {
  TestCA ca;
  const TestCert cert = ca.Issue({"localhost"}, {});
  const std::string data = RandomBytes(3 << 20);
  Upstream echo(EchoThenBye(data.size()));

  PipeOptions quick;
  quick.idle_timeout = 5s;
  Running front(quick);
  ASSERT_FALSE(front.pipe.SetTLS(cert.cert_pem, cert.key_pem));
  ASSERT_FALSE(front.pipe.SetUpstream({"127.0.0.1", static_cast<std::uint16_t>(echo.port), false, ""}));
  front.Start();
  Running relay(quick);
  ASSERT_FALSE(relay.pipe.SetUpstream({"localhost", static_cast<std::uint16_t>(front.port), true, ca.cert_pem()}));
  relay.Start();

  int fd = ConnectLoopback(relay.port);
  std::string got;
  std::thread writer([&] { SendAll(fd, data); });
  bool ended = false;
  got = ReadAll(fd, 20s, &ended);
  writer.join();
  ::close(fd);
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), data.size() + 3);
  EXPECT_TRUE(got == data + "bye") << "the bytes came back changed";

  std::vector<PipeEvent> closed = relay.Wait(PipeEvent::Kind::kClosed, 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(closed[0].opened) << closed[0].why;
  EXPECT_EQ(closed[0].id, 1u);
  EXPECT_EQ(closed[0].from_client, data.size());
  EXPECT_EQ(closed[0].from_server, data.size() + 3);
  EXPECT_EQ(closed[0].peer.rfind("127.0.0.1:", 0), 0u) << closed[0].peer;
  EXPECT_EQ(relay.Wait(PipeEvent::Kind::kOpened, 1).size(), 1u);
  EXPECT_EQ(closed[0].why, "closed by the server");
  EXPECT_EQ(relay.pipe.Sessions(), 0u);
}

// A plain client that ends its side: the plain server behind is told (a
// half close), and what it still sends reaches the client.
TEST(Pipe, PassesAHalfCloseOn) {
  Upstream echo(Echo);
  Running relay;
  ASSERT_FALSE(relay.pipe.SetUpstream({"127.0.0.1", static_cast<std::uint16_t>(echo.port), false, ""}));
  relay.Start();
  int fd = ConnectLoopback(relay.port);
  SendAll(fd, "last words");
  ::shutdown(fd, SHUT_WR);
  bool ended = false;
  EXPECT_EQ(ReadAll(fd, 5s, &ended), "last wordsbye");
  EXPECT_TRUE(ended);
  ::close(fd);
  std::vector<PipeEvent> closed = relay.Wait(PipeEvent::Kind::kClosed, 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].why, "closed by the client");
}

// Every upstream that cannot be trusted, or reached, closes the client's
// connection without a byte carried.
TEST(Pipe, RefusesWhatItCannotCheck) {
  TestCA ca, other;
  struct Case {
    std::string name;
    const TestCA* issuer;   // who made what the log server presents ...
    std::string certName;   // ... and for which name
    std::string trusted;    // what the relay trusts
    bool listening = true;  // whether anything listens
    std::string why;        // the start of the session's end
  };
  const std::vector<Case> cases = {
      {"another authority", &other, "localhost", ca.cert_pem(), true, "tls: the server's certificate: "},
      {"another name", &ca, "logs.elsewhere.test", ca.cert_pem(), true,
       "tls: the server's certificate: hostname mismatch"},
      {"nothing listening", &ca, "localhost", ca.cert_pem(), false, "dial tcp localhost:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream echo(Echo);
    Running front;
    const TestCert cert = c.issuer->Issue({c.certName}, {});
    ASSERT_FALSE(front.pipe.SetTLS(cert.cert_pem, cert.key_pem));
    ASSERT_FALSE(front.pipe.SetUpstream({"127.0.0.1", static_cast<std::uint16_t>(echo.port), false, ""}));
    int frontPort = testing::FreeLoopbackPort();
    if (c.listening) {
      front.Start();
      frontPort = front.port;
    }
    Running relay;
    ASSERT_FALSE(relay.pipe.SetUpstream({"localhost", static_cast<std::uint16_t>(frontPort), true, c.trusted}));
    relay.Start();

    int fd = ConnectLoopback(relay.port);
    SendAll(fd, "secret session bytes");
    bool ended = false;
    EXPECT_EQ(ReadAll(fd, 5s, &ended), "");
    EXPECT_TRUE(ended) << "the client's connection stays open";
    ::close(fd);
    std::vector<PipeEvent> closed = relay.Wait(PipeEvent::Kind::kClosed, 1);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_FALSE(closed[0].opened);
    EXPECT_EQ(closed[0].why.rfind(c.why, 0), 0u) << closed[0].why;
    EXPECT_EQ(closed[0].from_client, 0u);
    EXPECT_EQ(relay.Wait(PipeEvent::Kind::kOpened, 0).size(), 0u);
    EXPECT_EQ(echo.accepted.load(), 0) << "nothing reached the server behind";
  }
}

TEST(Pipe, SessionsBeyondTheBoundAreClosedAtOnce) {
  Upstream echo(Echo);
  PipeOptions o;
  o.max_connections = 2;
  Running relay(o);
  ASSERT_FALSE(relay.pipe.SetUpstream({"127.0.0.1", static_cast<std::uint16_t>(echo.port), false, ""}));
  relay.Start();
  int a = ConnectLoopback(relay.port), b = ConnectLoopback(relay.port);
  ASSERT_EQ(relay.Wait(PipeEvent::Kind::kOpened, 2).size(), 2u);
  int c = ConnectLoopback(relay.port);
  bool ended = false;
  EXPECT_EQ(ReadAll(c, 3s, &ended), "");
  EXPECT_TRUE(ended);
  std::vector<PipeEvent> refused = relay.Wait(PipeEvent::Kind::kRefused, 1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].why, "too many sessions");
  // The two open ones still work; once one ends, a new one is taken.
  SendAll(a, "ping");
  EXPECT_EQ(ReadAll(a, 300ms), "ping");
  ::close(b);
  ASSERT_EQ(relay.Wait(PipeEvent::Kind::kClosed, 1).size(), 1u);
  int d = ConnectLoopback(relay.port);
  SendAll(d, "pong");
  EXPECT_EQ(ReadAll(d, 300ms), "pong");
  for (int fd : {a, c, d}) ::close(fd);
}

// The bounds of a session: no byte for the idle time, a peer that does
// not read for the write time, a stop of the whole pipe.
TEST(Pipe, SessionsEndAtTheirBounds) {
  // Sends without end, never reading.
  Upstream flood([](int fd) {
    const std::string chunk(65536, 'x');
    for (int i = 0; i < 4096; ++i)
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
  });
  Upstream echo(Echo);

  PipeOptions o;
  o.idle_timeout = 400ms;
  o.write_timeout = 600ms;
  Running idle(o);
  ASSERT_FALSE(idle.pipe.SetUpstream({"127.0.0.1", static_cast<std::uint16_t>(echo.port), false, ""}));
  idle.Start();
  int fd = ConnectLoopback(idle.port);
  SendAll(fd, "one");
  EXPECT_EQ(ReadAll(fd, 200ms), "one");
  const auto t0 = std::chrono::steady_clock::now();
  bool ended = false;
  ReadAll(fd, 5s, &ended);
  EXPECT_TRUE(ended);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  ::close(fd);
  std::vector<PipeEvent> closed = idle.Wait(PipeEvent::Kind::kClosed, 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].why, "idle");

  // The client never reads what the server sends: cut off at the write
  // deadline, with what it holds bounded by the socket buffers.
  PipeOptions w;
  w.idle_timeout = 0s;
  w.write_timeout = 600ms;
  Running stuck(w);
  ASSERT_FALSE(stuck.pipe.SetUpstream({"127.0.0.1", static_cast<std::uint16_t>(flood.port), false, ""}));
  stuck.Start();
  int never = ConnectLoopback(stuck.port);
  int rcv = 4096;
  ::setsockopt(never, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  closed = stuck.Wait(PipeEvent::Kind::kClosed, 1, 10s);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].why, "the client did not read in time");
  EXPECT_LT(closed[0].from_server, std::uint64_t{64} << 20);
  ::close(never);

  // Closing the pipe ends what is open and Serve returns.
  Running stop;
  ASSERT_FALSE(stop.pipe.SetUpstream({"127.0.0.1", static_cast<std::uint16_t>(echo.port), false, ""}));
  stop.Start();
  int open = ConnectLoopback(stop.port);
  ASSERT_EQ(stop.Wait(PipeEvent::Kind::kOpened, 1).size(), 1u);
  stop.Stop();
  EXPECT_TRUE(stop.served.Is(ErrServerClosed())) << stop.served;
  ended = false;
  ReadAll(open, 2s, &ended);
  EXPECT_TRUE(ended);
  ::close(open);
  closed = stop.Wait(PipeEvent::Kind::kClosed, 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].why, "the pipe is closing");
}

TEST(Pipe, RefusesToServeUnset) {
  PipeServer p;
  EXPECT_EQ(p.SetUpstream({"", 1, false, ""}).message(), "pipe: no upstream host");
  EXPECT_EQ(p.SetUpstream({"localhost", 0, false, ""}).message(), "pipe: no upstream port");
  EXPECT_EQ(p.SetUpstream({"localhost", 1, true, "not a certificate"}).message(),
            "tls: no certificate authority in the given PEM");
  EXPECT_EQ(p.Serve().message(), "pipe: no listener");
  ASSERT_FALSE(p.ListenTCP("127.0.0.1:0"));
  EXPECT_EQ(p.Serve().message(), "pipe: no upstream");
  EXPECT_EQ(p.ListenTCP("logs.test:1").message(), "listen tcp logs.test:1: not an IP address");
}

}  // namespace
}  // namespace kiv::net
