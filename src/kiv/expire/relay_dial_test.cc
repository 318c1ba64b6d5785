// kiv expire's outgoing connections through `kiv net-dial` children: the
// real program, started as an unprivileged account, relaying to loopback
// servers and to the relay double over TLS.
#include "kiv/expire/relay_dial.h"

#include <dirent.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ed25519.h"
#include "base/text.h"
#include "push/push.h"
#include "support/loopback.h"
#include "support/program.h"
#include "support/relay_double.h"
#include "support/temp_dir.h"

namespace kiv::expire {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Renders an error for comparisons: an empty Error reads as "ok".
std::string Msg(const Error& e) { return e ? e.message() : "ok"; }

// The uid and gid the children run as in these tests. The Credentials test checks that the account
// "nobody" has this uid.
constexpr uid_t kNobody = 65534;

credential Nobody() { return credential{kNobody, kNobody, {}}; }

// The pids of net-dial children relaying to address.
std::vector<pid_t> NetDialChildren(const std::string& address) {
  std::vector<pid_t> out;
  const std::string needle = std::string("net-dial") + '\0' + address + '\0';
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    // Entries that are not numbers, such as "self" or ".", give atoi 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    FILE* f = std::fopen(("/proc/" + std::string(e->d_name) + "/cmdline").c_str(), "r");
    // A process that exits between readdir and fopen is skipped.
    if (f == nullptr) continue;
    char buf[4096];
    // Only the first 4096 bytes of a command line are searched.
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    if (std::string(buf, n).find(needle) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Polls every 10 ms. Returns true as soon as no child relays to address, and false once limit has
// passed with one still running.
bool NoChildrenWithin(const std::string& address, Duration limit) {
  const auto until = Clock::now() + limit;
  while (!NetDialChildren(address).empty()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reads until the peer closes or limit passes; timedOut tells which.
std::string ReadAll(int fd, Duration limit, bool* timedOut = nullptr) {
  std::string got;
  const auto until = Clock::now() + limit;
  for (;;) {
    // The remaining time is truncated to whole milliseconds: 499.6 ms left becomes 499, and less
    // than 1 ms left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      if (timedOut) *timedOut = true;
      return got;
    }
    pollfd p{fd, POLLIN, 0};
    // When poll times out, fails or is interrupted, the loop goes back and the time check decides.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Both zero (the peer closed) and a read error end the read with timedOut false.
    if (n <= 0) {
      if (timedOut) *timedOut = false;
      return got;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// A loopback server that runs one function per accepted connection.
class Server {
 public:
  explicit Server(std::function<void(int)> handle) : handle_(std::move(handle)) {
    // The socket is bound before the accept thread starts, so port() and Address() are set when
    // the constructor returns.
    sock_ = kiv::testing::BindLoopback(8);
    thread_ = std::thread([this] {
      for (;;) {
        // Connections are handled one at a time on this thread. Once the destructor shuts down and
        // closes the socket, accept returns an error and the thread ends.
        int fd = ::accept(sock_.fd, nullptr, nullptr);
        if (fd < 0) return;
        // The server closes fd after the handler returns, so handlers never close it themselves.
        handle_(fd);
        ::close(fd);
      }
    });
  }
  ~Server() {
    ::shutdown(sock_.fd, SHUT_RDWR);
    ::close(sock_.fd);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(sock_.port); }
  int port() const { return sock_.port; }

 private:
  std::function<void(int)> handle_;
  kiv::testing::BoundSocket sock_;
  std::thread thread_;
};

class RelayDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting a process as another uid needs root, so these tests are skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start net-dial as another account";
  }
};

TEST(RelayDialer, OnlyTCP) {
  // Nobody() is built directly, so no account look-up happens, and each network is refused before
  // any child could start.
  relayDialer d(KIV_BIN_PATH, Nobody());
  for (const char* network : {"udp", "udp4", "unix", "ip"}) {
    Result<net::Conn> c = d.dial(network, "127.0.0.1", 53, Clock::now() + 1s);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), std::string("net-dial: network ") + network);
  }
}

TEST(RelayDialer, WithoutTheAccountNothingLeaves) {
  // A stored look-up error: the dial fails with it, wrapped. The network check still comes first,
  // as the udp dial below shows.
  relayDialer d(KIV_BIN_PATH, Error::New("user: unknown user kiv-announce"));
  Result<net::Conn> c = d.dial("tcp", "127.0.0.1", 443, Clock::now() + 1s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "no outgoing connections from kiv expire: user: unknown user kiv-announce");
  EXPECT_EQ(d.dial("udp", "127.0.0.1", 443, Clock::now() + 1s).error().message(), "net-dial: network udp");
}

TEST(RelayDialer, Credentials) {
  EXPECT_EQ(credentialOf("root").error().message(), "root has uid 0, gid 0");
  EXPECT_EQ(credentialOf("no-such-account-kivtest").error().message(),
            "user: unknown user no-such-account-kivtest");
  Result<credential> nobody = credentialOf("nobody");
  ASSERT_TRUE(nobody.ok()) << nobody.error();
  EXPECT_EQ(nobody->uid, kNobody);
  EXPECT_TRUE(nobody->groups.empty());
}

TEST(RelayDialer, InstalledOnlyOverTheStandardDialer) {
  // The default transport is process-wide, so it is saved and restored for the tests that follow.
  net::Transport saved = net::DefaultTransport();
  // A transport that dials its own way is left alone.
  net::Transport own;
  own.dial = [](const std::string&, std::uint16_t, net::Deadline) -> Result<net::Conn> {
    return Error::New("own dialer");
  };
  own.ca_pem = "pem";
  net::SetDefaultTransport(own);
  relayThroughAnnouncer(KIV_BIN_PATH);
  // relayThroughAnnouncer left the transport's own dial function in place: calling it still gives
  // that function's error.
  EXPECT_EQ(net::DefaultTransport().dial("h", 1, Clock::now()).error().message(), "own dialer");
  // The standard one gets the relay dialer; what else it holds stays.
  net::Transport standard;
  standard.ca_pem = "pem";
  net::SetDefaultTransport(standard);
  relayThroughAnnouncer(KIV_BIN_PATH);
  net::Transport now = net::DefaultTransport();
  ASSERT_TRUE(now.dial);
  // ca_pem is unchanged, which shows that only dial was replaced.
  EXPECT_EQ(now.ca_pem, "pem");
  Result<credential> announcer = announcerCredential();
  Result<net::Conn> c = now.dial("127.0.0.1", 1, Clock::now() + 1s);
  // Whether kiv-announce exists depends on the machine. The error is checked only when the account
  // is missing; otherwise the dial's outcome is not examined.
  if (!announcer.ok()) {
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "no outgoing connections from kiv expire: " + announcer.error().message());
  }
  net::SetDefaultTransport(saved);
}

TEST_F(RelayDialTest, RelaysBothWaysAndEndsItsChildOnClose) {
  Server echo([](int fd) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      if (::write(fd, buf, static_cast<std::size_t>(n)) != n) return;
  });
  Result<net::Conn> c = dialAs(Clock::now() + 30s, KIV_BIN_PATH, Nobody(), echo.Address());
  ASSERT_TRUE(c.ok()) << c.error();
  const std::string data(100000, 'x');
  // The data is sent on another thread while this one reads. The echo writes back as it reads, so
  // sending everything before reading could fill the buffers in both directions and block.
  std::thread writer([&] { ASSERT_EQ(::send(c->fd(), data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size())); });
  std::string got;
  while (got.size() < data.size()) {
    char buf[65536];
    ssize_t n = ::read(c->fd(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  EXPECT_EQ(got, data);

  // The child runs as the account, in "/", with its exact environment.
  std::vector<pid_t> kids = NetDialChildren(echo.Address());
  // The child still runs while the connection is open, so exactly one process matches.
  ASSERT_EQ(kids.size(), 1u);
  const std::string proc = "/proc/" + std::to_string(kids[0]);
  struct stat st;
  ASSERT_EQ(::stat(proc.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  char cwd[256] = {};
  ASSERT_GT(::readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
  EXPECT_STREQ(cwd, "/");
  EXPECT_EQ(kiv::testing::ReadFile(proc + "/environ"), std::string("PATH=/usr/bin:/bin") + '\0');
  std::string status = kiv::testing::ReadFile(proc + "/status");
  // The Groups: line of /proc/<pid>/status lists the supplementary groups. "\nGroups:" is 8
  // characters long, so the rest of that line must be blank.
  const std::size_t groups = status.find("\nGroups:");
  ASSERT_NE(groups, std::string::npos) << status;
  const std::size_t end = status.find('\n', groups + 1);
  EXPECT_EQ(TrimSpace(status.substr(groups + 8, end - groups - 8)), "") << "supplementary groups: " << status;
  // The real, effective, saved and filesystem gids must all be 65534.
  EXPECT_NE(status.find("\nGid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;

  c->Close();
  // Close kills the child; its process must be gone within 5 s.
  EXPECT_TRUE(NoChildrenWithin(echo.Address(), 5s));
}

TEST_F(RelayDialTest, HalfCloseAndTheTargetClosingFirst) {
  // The target reads to the end (the child half-closes it when the parent
  // has nothing more), then answers and closes.
  Server counter([](int fd) {
    // Reads until the child half-closes the target, which follows the parent's shutdown below.
    // "hello" gives the answer "got 5".
    std::string in = ReadAll(fd, 10s);
    std::string out = "got " + std::to_string(in.size());
    ASSERT_EQ(::write(fd, out.data(), out.size()), ssize_t(out.size()));
  });
  Result<net::Conn> c = dialAs(Clock::now() + 30s, KIV_BIN_PATH, Nobody(), counter.Address());
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_EQ(::send(c->fd(), "hello", 5, MSG_NOSIGNAL), 5);
  // The parent's half-close reaches netDial as the end of descriptor 3. Its relay-to-target copy
  // then ends and shuts the target's write side.
  ASSERT_EQ(::shutdown(c->fd(), SHUT_WR), 0);
  EXPECT_EQ(ReadAll(c->fd(), 10s), "got 5");
  c->Close();
  EXPECT_TRUE(NoChildrenWithin(counter.Address(), 5s));

  // The target closes first: the child stays until the parent is done.
  Server bye([](int fd) { ASSERT_EQ(::write(fd, "bye", 3), 3); });
  c = dialAs(Clock::now() + 30s, KIV_BIN_PATH, Nobody(), bye.Address());
  ASSERT_TRUE(c.ok()) << c.error();
  bool timedOut = false;
  // "bye" may take a while on a busy machine; once it is in, the
  // connection stays open for as long as the parent keeps its end.
  std::string got;
  const auto until = Clock::now() + 10s;
  // Reads in 500 ms slices until 3 bytes have arrived, the stream ends, or 10 s pass.
  do {
    got += ReadAll(c->fd(), 500ms, &timedOut);
  } while (got.size() < 3 && timedOut && Clock::now() < until);
  EXPECT_EQ(got, "bye");
  // After "bye" nothing more arrives, yet the stream stays open. The read times out rather than
  // ending, because the child's relay-to-target copy is still running.
  EXPECT_EQ(ReadAll(c->fd(), 500ms, &timedOut), "");
  EXPECT_TRUE(timedOut) << "the child ended before the parent closed its end";
  EXPECT_EQ(NetDialChildren(bye.Address()).size(), 1u);
  // Half-closing the parent's side ends that copy. The child then closes descriptor 3 and exits,
  // so the read ends without timing out.
  ASSERT_EQ(::shutdown(c->fd(), SHUT_WR), 0);
  EXPECT_EQ(ReadAll(c->fd(), 10s, &timedOut), "");
  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(NoChildrenWithin(bye.Address(), 5s));
}

TEST_F(RelayDialTest, TheDeadlineKillsTheChild) {
  // The server only reads and never answers, so within the 5 s the test reads, only the 300 ms
  // deadline can end the stream.
  Server silent([](int fd) { ReadAll(fd, 10s); });
  const auto start = Clock::now();
  Result<net::Conn> c = dialAs(start + 300ms, KIV_BIN_PATH, Nobody(), silent.Address());
  ASSERT_TRUE(c.ok()) << c.error();
  bool timedOut = true;
  EXPECT_EQ(ReadAll(c->fd(), 5s, &timedOut), "");
  EXPECT_FALSE(timedOut);
  // The stream ended no earlier than the deadline.
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_TRUE(NoChildrenWithin(silent.Address(), 5s));
}

TEST_F(RelayDialTest, AnUnreachableTargetEndsTheStream) {
  // A port with nothing listening. dialAs still succeeds, because the connect happens in the
  // child. The child's failure shows up only as the end of the stream.
  const std::string address = "127.0.0.1:" + std::to_string(kiv::testing::FreeLoopbackPort());
  Result<net::Conn> c = dialAs(Clock::now() + 30s, KIV_BIN_PATH, Nobody(), address);
  ASSERT_TRUE(c.ok()) << c.error();
  bool timedOut = true;
  EXPECT_EQ(ReadAll(c->fd(), 10s, &timedOut), "");
  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(NoChildrenWithin(address, 5s));
}

TEST_F(RelayDialTest, AProgramThatCannotStart) {
  Result<net::Conn> c = dialAs(Clock::now() + 1s, "/nonexistent/kiv", Nobody(), "127.0.0.1:1");
  ASSERT_FALSE(c.ok());
  // The start error comes back wrapped with "net-dial".
  EXPECT_EQ(c.error().message(), "net-dial: fork/exec /nonexistent/kiv: no such file or directory");
}

TEST_F(RelayDialTest, TLSToTheRelayDouble) {
  Result<SecretBytes> key = crypto::Ed25519GenerateKey();
  ASSERT_TRUE(key.ok());
  // The public key is taken from the 32 bytes after the first 32 of the generated key.
  Result<sshsig::PublicKey> pub = sshsig::NewEd25519PublicKey(key->span().subspan(32, 32));
  ASSERT_TRUE(pub.ok());
  kiv::testing::RelayDouble relay({*pub});
  auto dialer = std::make_shared<relayDialer>(KIV_BIN_PATH, Nobody());
  push::PostOptions opts;
  opts.transport = relay.Trusting();
  // Only dial is replaced in the double's trusting transport, so TLS and HTTP run in this process
  // and the child relays only bytes.
  opts.transport->dial = [dialer](const std::string& host, std::uint16_t port, net::Deadline d) {
    return dialer->dial("tcp", host, port, d);
  };
  opts.deadline = Clock::now() + 20s;
  push::Message m;
  m.kind = "granted";
  m.host = "web1";
  m.id = push::RandomID();
  m.ts = Now();
  m.request = push::RandomID();
  m.principal = "agent-ci";
  m.machine = "builder";
  m.until = Now().Add(1h);
  std::optional<push::Result> answer;
  ASSERT_EQ(Msg(push::Post(relay.URL(), key->span(), m, &answer, opts)), "ok");
  ASSERT_TRUE(answer.has_value());
  std::vector<kiv::testing::RelayPost> posts = relay.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].verified) << posts[0].refusal;
  // The child's argument names the host localhost, so the check looks for that address.
  EXPECT_TRUE(NoChildrenWithin("localhost:" + std::to_string(relay.port()), 5s));
}

TEST(NetDialCommand, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::optional<uid_t> uid;
    std::string want;
  };
  // Usage errors are reached before the root check, so these cases run as any user. kiv prefixes
  // "kiv: " and exits with 1.
  std::vector<Case> cases = {
      {{"net-dial"}, std::nullopt, "kiv: usage: kiv net-dial <host:port>\n"},
      {{"net-dial", "a:1", "b:2"}, std::nullopt, "kiv: usage: kiv net-dial <host:port>\n"},
  };
  // The root refusal can only be reached when this test itself runs as root.
  if (::geteuid() == 0)
    cases.push_back({{"net-dial", "127.0.0.1:1"}, std::nullopt, "kiv: kiv net-dial must not run as root\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    kiv::testing::RunOptions opts;
    opts.uid = c.uid;
    kiv::testing::Outcome out = kiv::testing::RunKiv(c.args, opts);
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.output, c.want);
  }
}

TEST(NetDialCommand, DescriptorThreeMustBeAStreamSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs kiv as another account, which needs root";
  // What descriptor 3 is, set by a shell before kiv starts (whatever this
  // test inherited on it).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"exec 3>&-", "kiv: net-dial: relay socket: fstat descriptor 3: bad file descriptor\n"},
      {"exec 3</dev/null", "kiv: net-dial: relay socket: descriptor 3 is not a stream socket\n"},
  };
  for (const auto& [redirect, want] : cases) {
    SCOPED_TRACE(redirect);
    kiv::testing::RunOptions opts;
    opts.uid = kNobody;
    // "$0" is KIV_BIN_PATH. The shell sets up descriptor 3 and then replaces itself with kiv
    // net-dial, running as kNobody so that the root check passes.
    kiv::testing::Outcome out = kiv::testing::RunProgram(
        "/bin/sh", {"-c", redirect + "; exec \"$0\" net-dial 127.0.0.1:1", KIV_BIN_PATH}, opts);
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.output, want);
  }
}

}  // namespace
}  // namespace kiv::expire
