// kiv reqport as a process: it refuses root, serves the request port as an
// unprivileged account, and a SIGTERM ends it cleanly.
#include "kiv/reqportd/reqportd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <string>

#include "base/encoding.h"
#include "net/client.h"
#include "support/child.h"
#include "support/loopback.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kiv::reqportd {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ChildProcess;
using kiv::testing::TempDir;

constexpr uid_t kNobody = 65534;

// The runtime directory of the test, with the spool and the state
// directory the account can use.
struct Runtime {
  TempDir dir;
  Runtime() {
    ::chmod(dir.path().c_str(), 0755);
    for (const char* d : {"/ssh-in", "/ssh-state"}) {
      std::string p = dir.path() + d;
      EXPECT_EQ(::mkdir(p.c_str(), 0777), 0);
      ::chmod(p.c_str(), 0777);
    }
  }
};

std::vector<std::string> Args(const Runtime& rt, int port) {
  return {"reqport", "-run", rt.dir.path(), "-host", "hosta", "-reqport",
          "127.0.0.1:" + std::to_string(port), "-kiv-user", "kiv-no-such-account"};
}

// The body of a child that runs kiv with args as nobody; with a log file,
// its output goes there instead of to the test.
std::function<int()> AsNobody(std::vector<std::string> args, std::string log = "") {
  return [args, log]() mutable -> int {
    if (!log.empty()) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) return 97;
    }
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 99;
    std::vector<char*> argv;
    std::string bin = KIV_BIN_PATH;
    argv.push_back(bin.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    ::execve(bin.c_str(), argv.data(), envp);
    return 98;
  };
}

TEST(ReqportDaemon, RefusesRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs the daemon as root";
  Runtime rt;
  kiv::testing::Outcome out = kiv::testing::RunKiv(Args(rt, 1));
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.output, "kiv: kiv reqport must not run as root\n");
}

TEST(ReqportDaemon, ServesAsAnAccountAndStopsOnSigterm) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs the daemon as another account";
  Runtime rt;
  const std::string id = RandomID();
  rt.dir.Write("ssh-state/" + id, "pending\n", 0644);
  const int port = kiv::testing::FreeLoopbackPort();
  std::vector<std::string> args = Args(rt, port);

  ChildProcess daemon(AsNobody(args));
  ASSERT_TRUE(daemon.WaitForOutput("kiv: reqport: forwarding 127.0.0.1:" + std::to_string(port), 10s));

  net::Client client;
  net::ClientRequest get;
  get.url = "http://127.0.0.1:" + std::to_string(port) + "/request/" + id;
  auto answer = client.Do(get);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer.value().status, 200);
  EXPECT_EQ(answer.value().body, "{\"state\":\"pending\"}\n");

  daemon.Signal(SIGTERM);
  kiv::testing::ChildEnd end = daemon.Wait(10s);
  EXPECT_TRUE(end.exited) << end.output;
  EXPECT_EQ(end.code, 0) << end.output;
}

// Everything the raw peer reads until the daemon closes the connection or
// the time runs out; *closedAfter is how long that took.
std::string ReadUntilClosed(int fd, Duration limit, Duration* closedAfter = nullptr) {
  auto start = std::chrono::steady_clock::now();
  timeval tv{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (closedAfter != nullptr) *closedAfter = std::chrono::steady_clock::now() - start;
  return got;
}

// The daemon's peak resident memory in kB (VmHWM).
long PeakResidentKB(pid_t pid) {
  std::string status = kiv::testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

class ReqportLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs the daemon as another account";
    port = kiv::testing::FreeLoopbackPort();
    // A refusal is a log line: the log goes to a file, so that a flood
    // never waits for the test to read it.
    log = rt.dir.Path("reqport.log");
    daemon = std::make_unique<ChildProcess>(AsNobody(Args(rt, port), log));
    const std::string ready = "kiv: reqport: forwarding 127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 500 && Log().find(ready) == std::string::npos; ++i)
      std::this_thread::sleep_for(20ms);
    ASSERT_NE(Log().find(ready), std::string::npos) << Log();
  }
  std::string Log() const {
    struct stat st;
    return ::stat(log.c_str(), &st) == 0 ? kiv::testing::ReadFile(log) : "";
  }
  void TearDown() override {
    if (!daemon) return;
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(10s).code, 0);
  }

  Runtime rt;
  int port = 0;
  std::string log;
  std::unique_ptr<ChildProcess> daemon;
};

TEST_F(ReqportLimits, HeadersOver8192BytesAreRefused) {
  for (std::size_t size : {7000u, 9000u}) {
    int fd = kiv::testing::ConnectLoopback(port, "127.0.0.2");
    kiv::testing::SendAll(fd, "GET /request/" + RandomID() + " HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                                  std::string(size, 'a') + "\r\nConnection: close\r\n\r\n");
    std::string answer = ReadUntilClosed(fd, 10s);
    ::close(fd);
    EXPECT_EQ(answer.substr(0, 12), size < 8192 ? "HTTP/1.1 404" : "HTTP/1.1 431") << size;
  }
}

TEST_F(ReqportLimits, ASlowClientIsCutAfterFiveSecondsWithoutHoldingUpOthers) {
  int slow = kiv::testing::ConnectLoopback(port, "127.0.0.3");
  kiv::testing::SendAll(slow, "POST /request HTTP/1.1\r\nHost: x\r\n");
  auto closed = std::async(std::launch::async, [slow] {
    Duration after{};
    std::string got = ReadUntilClosed(slow, 20s, &after);
    return std::make_pair(got, after);
  });

  // Meanwhile others are answered at once.
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    net::ClientRequest get;
    get.url = "http://127.0.0.1:" + std::to_string(port) + "/request/" + RandomID();
    Result<net::ClientResponse> res = net::Client().Do(get);
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res->status, 404);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    std::this_thread::sleep_for(300ms);
  }
  auto [got, after] = closed.get();
  ::close(slow);
  EXPECT_EQ(got, "") << "cut off without an answer";
  EXPECT_GE(after, 4s);
  EXPECT_LT(after, 8s);
}

// A flood from 10,000 addresses of 127.0.0.0/8: the limiter's table holds
// no more than 10,000 keys (a new address is then refused until old ones
// may be forgotten), and the daemon's memory stays small.
TEST_F(ReqportLimits, TenThousandAddressesKeepTheLimiterBounded) {
  // A request that passes the limiter, is refused right after it (content
  // type), and leaves nothing in the spool.
  auto post = [this](const std::string& from) {
    int fd = kiv::testing::ConnectLoopback(port, from.c_str());
    kiv::testing::SendAll(fd,
                          "POST /request HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                          "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
    std::string answer = ReadUntilClosed(fd, 10s);
    ::close(fd);
    return answer.substr(0, 12);
  };
  auto address = [](int i) {
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
  };
  constexpr int kAddresses = 10000;
  constexpr int kThreads = 8;
  std::atomic<int> refused{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < kAddresses; i += kThreads)
        if (post(address(i)) != "HTTP/1.1 400") ++refused;
    });
  for (std::thread& th : threads) th.join();
  const Duration took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(refused.load(), 0);

  // Every address again at once: each is still in the table.
  EXPECT_EQ(post(address(0)), "HTTP/1.1 429");
  // A new address finds the table full, as long as none of the first ones
  // is ten seconds old yet.
  std::string fresh = post("127.2.0.1");
  if (took < 8s) {
    EXPECT_EQ(fresh, "HTTP/1.1 429") << "flood took " << DurationString(took);
  }
  const long peak = PeakResidentKB(daemon->pid());
  EXPECT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory would be counted too.
  EXPECT_LT(peak, 32 * 1024) << "kB";
#endif
  std::printf("kiv reqport after %d addresses in %s: peak resident %ld kB\n", kAddresses,
              DurationString(took).c_str(), peak);
}

}  // namespace
}  // namespace kiv::reqportd
