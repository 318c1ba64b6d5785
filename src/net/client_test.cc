#include "net/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "net/server.h"
#include "support/test_ca.h"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads one request header (and a body of Content-Length bytes) from fd.
std::string ReadRequest(int fd) {
  std::string data;
  for (;;) {
    std::size_t head = data.find("\r\n\r\n");
    if (head != std::string::npos) {
      std::size_t cl = data.find("Content-Length: ");
      std::size_t len = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16));
      if (data.size() >= head + 4 + len) return data;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) return data;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A dialer that hands the client one end of a socket pair, and a peer
// thread that answers on the other end.
struct PairDial {
  std::string host;
  std::uint16_t port = 0;
  std::atomic<bool> closed{false};
  std::atomic<int> peer{-1};  // set last, when the dial is done

  DialFunc Func() {
    return [this](const std::string& h, std::uint16_t p, Deadline) -> Result<Conn> {
      host = h;
      port = p;
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return Error::Sys("socketpair", "", errno);
      peer = sv[1];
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
  std::thread client([&] { res = Client(o).Do(req); });
  while (d.peer < 0) std::this_thread::sleep_for(1ms);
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
  EXPECT_TRUE(d.closed.load());
  EXPECT_EQ(seen.substr(0, seen.find("\r\n")), "POST /v1/publish?x=%2F HTTP/1.1");
  EXPECT_NE(seen.find("\r\nHost: relay.example:8080\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nContent-Length: 7\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.substr(seen.size() - 7), "{\"a\":1}");
}

TEST(Client, ADialerThatRefusesEndsTheExchange) {
  ClientOptions o;
  o.transport = Transport{[](const std::string&, std::uint16_t, Deadline) -> Result<Conn> {
                            return Error::New("no outgoing connections from kiv expire: no such user");
                          },
                          "", nullptr};
  ClientRequest req;
  req.url = "https://relay.example/v1/publish";
  Result<ClientResponse> res = Client(o).Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "no outgoing connections from kiv expire: no such user");
}

TEST(Client, TimeLimitWithAServerThatNeverAnswers) {
  struct Case {
    std::string name;
    std::string url;
  };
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
    EXPECT_GE(took, 250ms) << c.name;
    EXPECT_LT(took, 2s) << c.name;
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
  EXPECT_EQ(target_calls.load(), 0);

  req.url = base + "/big";
  res = c.Do(req);
  ASSERT_TRUE(res.ok()) << res.error();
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
  // A port nobody listens on: take one and close it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  ::close(fd);

  ClientOptions o;
  o.timeout = 2s;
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

TEST(Client, DefaultTransportIsUsedWhenNoneIsGiven) {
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
  SetDefaultTransport(saved);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "refused by the default");
  EXPECT_EQ(dials.load(), 1);
}

}  // namespace
}  // namespace kiv::net
