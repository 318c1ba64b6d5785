// The relay in this process: what it refuses to start with, what it
// carries and what it logs, the account it becomes, and the port that an
// account without the right to bind low ports cannot take first.
#include "kiv/sudorelay/relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <thread>

#include "base/files.h"
#include "kiv/core/sudo_transport.h"
#include "net/pipe.h"
#include "net/server.h"
#include "support/child.h"
#include "support/logs.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kiv::sudorelay {
namespace {

using namespace std::chrono_literals;
using kiv::testing::TestCA;
using kiv::testing::TestCert;

// A port below 1024 on 127.0.0.1 that nothing holds now (root only).
int FreeLowPort() {
  std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr)));
  for (int tries = 0; tries < 200; ++tries) {
    const int port = 600 + static_cast<int>(rng() % 400);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// Binds 127.0.0.1:port; errno when it cannot, else 0.
int TryBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

core::config Config(const std::string& relay, const std::string& server, const std::string& ca) {
  core::config c = core::config::Defaults();
  c.sudoRelay = relay;
  c.sudoLogServer = server;
  c.sudoLogCA = ca;
  c.ownerUID = ::geteuid();
  return c;
}

TEST(Relay, RefusesToStartWithoutASafePlaceOrAServer) {
  kiv::testing::TempDir dir;
  const std::string ca = dir.Write("ca.pem", TestCA().cert_pem(), 0644);
  const std::string open = dir.Write("open.pem", TestCA().cert_pem(), 0666);
  struct Case {
    std::string relay, server, ca, want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:30344", "logs.example:30344", ca,
       "sudo-relay: invalid -sudo-relay \"127.0.0.1:30344\": give a loopback address and a port below 1024"},
      {"0.0.0.0:344", "logs.example:30344", ca,
       "sudo-relay: invalid -sudo-relay \"0.0.0.0:344\": give a loopback address and a port below 1024"},
      {"10.0.0.1:344", "logs.example:30344", ca,
       "sudo-relay: invalid -sudo-relay \"10.0.0.1:344\": give a loopback address and a port below 1024"},
      {"127.0.0.1:0", "logs.example:30344", ca,
       "sudo-relay: invalid -sudo-relay \"127.0.0.1:0\": give a loopback address and a port below 1024"},
      {"localhost:344", "logs.example:30344", ca,
       "sudo-relay: invalid -sudo-relay \"localhost:344\": give a loopback address and a port below 1024"},
      {"127.0.0.1:344", "", ca, "sudo-relay: no valid -sudo-log-server (host:port): nothing to relay to"},
      {"127.0.0.1:344", "Logs.example:30344", ca,
       "sudo-relay: no valid -sudo-log-server (host:port): nothing to relay to"},
      {"127.0.0.1:344", "logs.example:0", ca, "sudo-relay: no valid -sudo-log-server (host:port): nothing to relay to"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<Relay>> r = Relay::Open(Config(c.relay, c.server, c.ca));
    ASSERT_FALSE(r.ok()) << c.relay << " " << c.server;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A CA bundle that others may change would let them choose the server.
  Result<std::unique_ptr<Relay>> r = Relay::Open(Config("127.0.0.1:344", "logs.example:30344", open));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find(open), std::string::npos) << r.error();
  EXPECT_EQ(r.error().message().rfind("sudo-relay: ", 0), 0u) << r.error();
  r = Relay::Open(Config("127.0.0.1:344", "logs.example:30344", dir.Path("none.pem")));
  ASSERT_FALSE(r.ok());
}

TEST(Relay, EventLinesNameTheSessionNeverItsContent) {
  net::PipeEvent e;
  e.id = 7;
  e.peer = "127.0.0.1:40000";
  EXPECT_EQ(eventLine(e), "sudo relay: session 7 from 127.0.0.1:40000 opened");
  e.kind = net::PipeEvent::Kind::kClosed;
  e.opened = true;
  e.from_client = 1200;
  e.from_server = 300;
  e.length = 65s;
  e.why = "closed by the server";
  EXPECT_EQ(eventLine(e),
            "sudo relay: session 7 from 127.0.0.1:40000 ended after 65s (1200 bytes from sudo, 300 to it): closed "
            "by the server");
  e.opened = false;
  e.why = "tls: the server's certificate: unable to get local issuer certificate";
  EXPECT_EQ(eventLine(e),
            "sudo relay: session 7 from 127.0.0.1:40000 not opened: tls: the server's certificate: unable to get "
            "local issuer certificate");
  e.kind = net::PipeEvent::Kind::kRefused;
  e.why = "too many sessions";
  EXPECT_EQ(eventLine(e), "sudo relay: a session from 127.0.0.1:40000 refused: too many sessions");
}

// The relay as it runs, with a log server of the test behind the TLS pipe
// that the owner's console uses: it carries the session and logs its start
// and end, and nothing of what it carried.
TEST(Relay, CarriesSessionsAndLogsNoContent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a port below 1024";
  TestCA ca;
  const TestCert cert = ca.Issue({"localhost"}, {});
  kiv::testing::TempDir dir;
  const std::string caFile = dir.Write("ca.pem", ca.cert_pem(), 0644);
  // The "log server": answers every byte with its own.
  testing::BoundSocket logs = testing::BindLoopback(16);
  std::thread server([fd = logs.fd] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      testing::SendAll(c, std::string_view(buf, static_cast<std::size_t>(n)));
    }
    ::close(c);
  });
  net::PipeServer front;
  ASSERT_FALSE(front.SetTLS(cert.cert_pem, cert.key_pem));
  ASSERT_FALSE(front.SetUpstream({"127.0.0.1", static_cast<std::uint16_t>(logs.port), false, ""}));
  ASSERT_FALSE(front.ListenTCP("127.0.0.1:0"));
  std::thread frontThread([&] { front.Serve(); });
  const std::string frontPort = front.Address().substr(front.Address().rfind(':') + 1);

  kiv::testing::LogCapture captured;
  const int port = FreeLowPort();
  ASSERT_NE(port, 0);
  Result<std::unique_ptr<Relay>> relay =
      Relay::Open(Config("127.0.0.1:" + std::to_string(port), "localhost:" + frontPort, caFile));
  ASSERT_TRUE(relay.ok()) << relay.error();
  std::thread relayThread([&] { (*relay)->Serve(); });

  const std::string secret = "PASSWORD=hunter2-kivtest";
  int fd = testing::ConnectLoopback(port);
  testing::SendAll(fd, secret);
  std::string got;
  char buf[256];
  while (got.size() < secret.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, secret);
  ::close(fd);
  for (int i = 0; i < 200 && captured.messages().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  (*relay)->Close();
  relayThread.join();
  front.Close();
  frontThread.join();
  server.join();
  ::close(logs.fd);

  const std::vector<std::string> lines = captured.messages();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("sudo relay: session 1 from 127.0.0.1:", 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find(" (24 bytes from sudo, 24 to it): closed by the client"), std::string::npos) << lines[1];
  for (const std::string& l : lines) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

// The account the relay becomes keeps nothing of root: not its uid, not
// the right to bind the relay's port. On Linux every port below
// net.ipv4.ip_unprivileged_port_start needs that right; the relay's must
// be one of them.
TEST(Relay, ItsAccountCannotBindLowPortsNorGoBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: changing accounts";
  const int port = FreeLowPort();
  ASSERT_NE(port, 0);
  Result<std::uint32_t> unprivilegedStart = 1024;
  if (Result<std::string> s = readSmall("/proc/sys/net/ipv4/ip_unprivileged_port_start", 64); s.ok())
    unprivilegedStart = static_cast<std::uint32_t>(std::stoul(*s));
  ASSERT_LT(static_cast<std::uint32_t>(port), *unprivilegedStart) << "this machine lets any account bind it";
  EXPECT_FALSE(core::checkRelayAddress("127.0.0.1:344"));
  // The first process of another account (nobody) cannot bind it; the
  // relay, once it has become its account, cannot either, nor become
  // root again.
  kiv::testing::ChildProcess child([port] {
    if (Error e = becomeAccount("nobody")) {
      std::printf("%s\n", e.message().c_str());
      return 2;
    }
    std::printf("uid %d euid %d\n", static_cast<int>(::getuid()), static_cast<int>(::geteuid()));
    std::printf("bind %s\n", TryBind(port) == EACCES ? "refused" : "allowed");
    std::printf("setuid %s\n", ::setuid(0) == 0 ? "allowed" : "refused");
    std::fflush(stdout);
    return 0;
  });
  kiv::testing::ChildEnd end = child.Wait(10s);
  EXPECT_EQ(end.code, 0) << end.output;
  EXPECT_EQ(end.output, "uid 65534 euid 65534\nbind refused\nsetuid refused\n");
  EXPECT_EQ(TryBind(port), 0) << "root can";
  EXPECT_EQ(becomeAccount("kivtest-no-such-account").message().rfind("sudo-relay: no account kivtest-no-such-account: ", 0),
            0u);
}

// A host whose site names no sudo log server still starts the relay: it
// binds nothing, becomes its account and waits for its stop, so that the
// restart after a policy naming a server brings it up.
TEST(Relay, WithoutALogServerItWaitsAsItsAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: changing accounts";
  kiv::testing::ChildProcess child([] {
    core::config c = Config("127.0.0.1:344", "", "");
    c.sudoRelayUser = "nobody";
    core::Shutdown stop;
    std::thread stopper([&stop] {
      std::this_thread::sleep_for(200ms);
      stop.Stop();
    });
    Error e = runUntil(c, stop);
    stopper.join();
    std::printf("%s uid %d\n", e ? e.message().c_str() : "stopped", static_cast<int>(::getuid()));
    std::fflush(stdout);
    return 0;
  });
  kiv::testing::ChildEnd end = child.Wait(10s);
  EXPECT_EQ(end.code, 0) << end.output;
  EXPECT_NE(end.output.find("sudo relay: the site names no sudo log server: nothing to relay until a policy names one"),
            std::string::npos)
      << end.output;
  EXPECT_TRUE(end.output.ends_with("stopped uid 65534\n")) << end.output;
}

}  // namespace
}  // namespace kiv::sudorelay
