// Who may use the approval port: (as root) the real local-address test
// deciding for clients in another network namespace joined by a veth pair,
// the host's own address and loopback.
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <thread>

#include "base/encoding.h"
#include "base/process.h"
#include "kiv/serve/app.h"
#include "kiv/serve/test_fixture.h"
#include "net/server.h"
#include "support/other_machine.h"

namespace kiv::serve::testing {
namespace {

using kiv::testing::OtherMachine;

// A TCP connection to ip:port made from this host's own namespace; -1 on
// failure.
int ConnectHere(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class NamespaceTest : public ServeTest {};

TEST_F(NamespaceTest, OnlyOtherMachinesAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: makes a network namespace and a veth pair";
  OtherMachine other;
  if (HasFailure()) return;

  // The gate double behind the forwarder.
  std::vector<std::string> clients;
  std::mutex mu;
  net::Server gate;
  gate.Handle("", "/{rest...}", [&](const net::Request& req, net::Response& res) {
    std::lock_guard lock(mu);
    clients.push_back(req.headers.Get("X-Kiv-Client"));
    res = net::Response::JSON(200, "{}\n");
  });
  ASSERT_FALSE(gate.ListenUnix(c.gateSocket()));
  std::thread gateThread([&] { gate.Serve(); });

  InstallBundle(DefaultCreds());
  c.listen = ":0";
  opts.local = nullptr;  // the real test of the host's interfaces
  Start();
  const std::string id = RandomID();
  d->intake("x.req", uid, RenderBody(id, "{{ secret \"DB_PASS\" }}"));
  ASSERT_TRUE(d->queue().Pending(id, clock.Now()));
  const std::string address = d->address();
  const int port = std::stoi(address.substr(address.rfind(':') + 1));

  // One exchange over a connection that dial makes.
  auto exchange = [&](std::function<int()> dial, const std::string& method, const std::string& path) {
    net::Transport t;
    t.dial = [dial](const std::string&, std::uint16_t, net::Deadline) -> Result<net::Conn> {
      int fd = dial();
      if (fd < 0) return Error::New("connect failed");
      return net::Conn(fd);
    };
    t.verify_peer = [](std::span<const std::uint8_t>) { return Error(); };
    net::ClientOptions co;
    co.transport = t;
    net::ClientRequest r;
    r.method = method;
    r.url = "https://hosta.example.test/" + path.substr(1);
    if (method == "POST") r.body = "{}";
    Result<net::ClientResponse> res = net::Client(co).Do(r);
    EXPECT_TRUE(res.ok()) << res.error();
    return res.ok() ? *res : net::ClientResponse{};
  };
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/app/v1/request/" + id}, {"GET", "/app/v1/tls"}, {"POST", "/app/v1/ssh/" + RandomID()},
      {"POST", "/app/v1/sudo/x"}};

  struct From {
    const char* name;
    std::function<int()> dial;
    bool served;
  } froms[] = {
      {"the other machine", [&] { return other.Connect(other.hostIP, port); }, true},
      {"the host's own address", [&] { return ConnectHere(other.hostIP, port); }, false},
      {"loopback", [&] { return ConnectHere("127.0.0.1", port); }, false},
  };
  for (const From& f : froms) {
    for (const auto& [method, path] : routes) {
      SCOPED_TRACE(std::string(f.name) + ": " + method + " " + path);
      net::ClientResponse res = exchange(f.dial, method, path);
      if (f.served) {
        EXPECT_EQ(res.status, 200) << res.body;
      } else {
        EXPECT_EQ(res.status, 403);
        EXPECT_EQ(res.body, "{\"error\":\"not reachable from this host\"}\n");
      }
    }
  }
  {
    std::lock_guard lock(mu);
    // Only the other machine's requests reached the gate, with its address.
    EXPECT_EQ(clients, (std::vector<std::string>{other.otherIP, other.otherIP}));
  }
  Stop();
  gate.Close();
  gateThread.join();
}

}  // namespace
}  // namespace kiv::serve::testing
