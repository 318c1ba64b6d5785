// kiv reqport as a process: it refuses root, serves the request port as an
// unprivileged account, and a SIGTERM ends it cleanly.
#include "kiv/reqportd/reqportd.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "net/client.h"
#include "reqport/client/protocol.h"
#include "support/child.h"
#include "support/loopback.h"
#include "support/program.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::reqportd {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ChildProcess;
using kiv::testing::TempDir;

constexpr uid_t kNobody = 65534;

// The runtime directory of the test, with the spool and the state
// directory the account can use, and a configuration directory ("etc") of
// root's that it can read.
struct Runtime {
  TempDir dir;
  Runtime() {
    ::chmod(dir.path().c_str(), 0755);
    for (const char* d : {"/ssh-in", "/ssh-state"}) {
      std::string p = dir.path() + d;
      EXPECT_EQ(::mkdir(p.c_str(), 0777), 0);
      ::chmod(p.c_str(), 0777);
    }
    EXPECT_EQ(::mkdir(dir.Path("etc").c_str(), 0755), 0);
  }
};

std::vector<std::string> Args(const Runtime& rt, int port) {
  return {"reqport", "-run", rt.dir.path(), "-etc", rt.dir.Path("etc"), "-host", "hosta",
          "-reqport", "127.0.0.1:" + std::to_string(port), "-kiv-user", "kiv-no-such-account"};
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

// The floods that once closed the request port for everyone, rerun against
// the daemon: each runs on its own threads while the test acts as the
// pinned machines, whose requests must go through during it. Every flood is
// bounded in count and time.
class ReqportFloods : public ReqportLimits {
 protected:
  // The machines pinned on the host, each at a loopback address of its
  // own; "mallory" is a pinned machine one of whose accounts is hostile.
  static constexpr const char* kMachines[][2] = {
      {"builder1", "127.9.0.1"}, {"builder2", "127.9.0.2"}, {"builder3", "127.9.0.3"},
      {"mallory", "127.9.0.4"}};

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs the daemon as another account";
    std::string pins = "# the agent machines of the test\n";
    for (std::size_t i = 0; i < std::size(kMachines); ++i) {
      keys.push_back(kiv::testing::MakeEd25519Key(rt.dir, std::string(kMachines[i][0]) + "_key"));
      pins += fmt::format("{} {} fd00::{} {}\n", kMachines[i][0], kMachines[i][1], i + 1,
                          keys.back().public_key);
    }
    rt.dir.Write("etc/pinned_keys", pins, 0644);
    ReqportLimits::SetUp();
  }

  // A request of machine i, signed with its key by ssh-keygen.
  std::string Signed(std::size_t i) {
    reqport::signedBody b;
    b.v = 1;
    b.kind = "ssh";
    b.target = "hosta";
    b.machine = kMachines[i][0];
    b.principal = "agent-ci";
    b.duration = "1h0m0s";
    b.reason = "deploy the new release";
    b.ts = reqport::formatUTC(kiv::Now());
    b.nonce = RandomID();
    b.id = RandomID();
    b.code = "ABCDE";
    const std::string body = reqport::encodeBody(b);
    reqport::envelope e;
    e.body = Base64Encode(body);
    e.sig = kiv::testing::SshSign(rt.dir, keys[i], reqport::kNamespace, body);
    return reqport::encodeEnvelope(e);
  }

  // An unsigned envelope of the right shape for this host: its target, an
  // id of the right form, an armor that holds no signature.
  static std::string Junk(std::string_view machine = "builder1") {
    const std::string body =
        R"({"v":1,"kind":"ssh","target":"hosta","machine":")" + std::string(machine) +
        R"(","principal":"agent-ci","duration":"1h0m0s","reason":"junk","ts":"2026-01-02T15:00:00Z","nonce":")" +
        RandomID() + R"(","id":")" + RandomID() + R"(","code":"ABCDE"})";
    return R"({"body":")" + Base64Encode(body) +
           R"(","sig":"-----BEGIN SSH SIGNATURE-----\nAAAA\n-----END SSH SIGNATURE-----\n"})";
  }

  // One exchange from the loopback address from, on a connection of its
  // own; the answer's status (0 when the connection failed or was closed
  // unanswered) and, with body, its body.
  int Exchange(const std::string& from, const std::string& request, std::string* body = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return 0;
    }
    kiv::testing::SendAll(fd, request);
    const std::string answer = ReadUntilClosed(fd, 10s);
    ::close(fd);
    if (answer.size() < 12 || answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    if (body != nullptr) {
      const std::size_t at = answer.find("\r\n\r\n");
      *body = at == std::string::npos ? "" : answer.substr(at + 4);
    }
    return std::atoi(answer.c_str() + 9);
  }
  int Post(const std::string& from, const std::string& envelope, std::string* body = nullptr) {
    return Exchange(from,
                    "POST /request HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Content-Length: " + std::to_string(envelope.size()) +
                        "\r\nConnection: close\r\n\r\n" + envelope,
                    body);
  }
  int Poll(const std::string& from, const std::string& id, std::string* body = nullptr) {
    return Exchange(from, "GET /request/" + id + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                    body);
  }

  // Runs flood(n) for n = 0, 1, ... on `threads` threads until `limit`
  // calls or 2 minutes (a sanitizer build on a busy machine), counting the
  // statuses it returns; the test acts once `before` calls are done (while
  // the flood goes on), then the flood stops.
  std::map<int, long> During(long before, long limit, const std::function<int(long)>& flood,
                             const std::function<void()>& act, int threadCount = 8) {
    std::atomic<long> next{0}, done{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::map<int, long> statuses;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
      threads.emplace_back([&] {
        std::map<int, long> mine;
        for (long n; !stop && std::chrono::steady_clock::now() < deadline &&
                     (n = next.fetch_add(1)) < limit;) {
          ++mine[flood(n)];
          ++done;
        }
        std::lock_guard<std::mutex> lock(mu);
        for (auto [s, c] : mine) statuses[s] += c;
      });
    while (done < before && std::chrono::steady_clock::now() < deadline && !stop)
      std::this_thread::sleep_for(5ms);
    EXPECT_GE(done.load(), before) << "the flood did not get that far in time";
    act();
    stop = true;
    for (std::thread& th : threads) th.join();
    return statuses;
  }

  // The n-th flooding address of 127.0.0.0/8: none is pinned.
  static std::string FloodAddress(long n) {
    return "127.1." + std::to_string(n / 250 % 250) + "." + std::to_string(1 + n % 250);
  }

  int SpoolEntries() {
    int n = 0;
    if (DIR* d = ::opendir(rt.dir.Path("ssh-in").c_str())) {
      while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
      ::closedir(d);
    }
    return n;
  }

  std::vector<kiv::testing::SshKey> keys;
};

// 10,000 posts from as many addresses of 127.0.0.0/8 (any local account can
// bind them) once filled the rate limit's table, so that a pinned machine's
// signed request was refused as rate limited for the next 10 seconds.
TEST_F(ReqportFloods, PostsFromTenThousandAddressesLeaveThePinnedMachinesIn) {
  std::string answer;
  int status = 0;
  std::map<int, long> flood =
      During(10000, 12000, [&](long n) { return Post(FloodAddress(n), Junk()); },
             [&] { status = Post(kMachines[0][1], Signed(0), &answer); });
  EXPECT_EQ(status, 202) << answer;
  EXPECT_EQ(flood, (std::map<int, long>{{403, flood[403]}})) << "every flooding post refused";
  EXPECT_EQ(SpoolEntries(), 1);
  // The pinned machine's own rate limit still holds.
  EXPECT_EQ(Post(kMachines[0][1], Signed(0)), 429);
  EXPECT_EQ(Post(kMachines[1][1], Signed(1)), 202);
  // A flood is logged once in ten seconds at most, not once a post.
  const std::string log = Log();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("not spooled (unknown address", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 10u) << log;
}

// One address polling 10,000 ids and more, pipelined on a few connections,
// once filled the poll limiter's table: the requesters' real polls were
// refused as rate limited.
TEST_F(ReqportFloods, PollsOfTenThousandIdsLeaveOtherPollsIn) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(RandomID());
    rt.dir.Write("ssh-state/" + ids.back(), "pending\n", 0644);
  }
  // Each flooding exchange is a connection from 127.0.0.2 with 200 polls of
  // new ids in one write.
  auto pipelined = [&](long) {
    const int fd = kiv::testing::ConnectLoopback(port, "127.0.0.2");
    std::string batch;
    for (int i = 0; i < 200; ++i)
      batch += "GET /request/" + RandomID() + " HTTP/1.1\r\nHost: x\r\n" +
               (i == 199 ? "Connection: close\r\n" : "") + "\r\n";
    kiv::testing::SendAll(fd, batch);
    const std::string answers = ReadUntilClosed(fd, 10s);
    ::close(fd);
    int answered = 0;
    for (std::size_t at = 0; (at = answers.find("HTTP/1.1 404", at)) != std::string::npos; ++at)
      ++answered;
    return answered == 200 ? 404 : 0;
  };
  std::vector<int> polled;
  int posted = 0;
  // Four connections at a time: one address may hold eight.
  std::map<int, long> flood = During(
      50, 400, pipelined,
      [&] {
        for (const std::string& id : ids) {
          std::string body;
          polled.push_back(Poll(kMachines[1][1], id, &body));
          EXPECT_EQ(body, "{\"state\":\"pending\"}\n");
          std::this_thread::sleep_for(100ms);
        }
        posted = Post(kMachines[1][1], Signed(1));
      },
      4);
  EXPECT_EQ(polled, std::vector<int>(6, 200));
  EXPECT_EQ(posted, 202);
  EXPECT_GE(flood[404], 50) << "batches of 200 polls, every one answered";

  const long peak = PeakResidentKB(daemon->pid());
  EXPECT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory would be counted too.
  EXPECT_LT(peak, 32 * 1024) << "kB";
#endif
  std::printf("kiv reqport after %ld polls of new ids: peak resident %ld kB\n", flood[404] * 200,
              peak);
}

// Unsigned envelopes of the right shape, one from each of many addresses,
// once filled the spool to its 256 entries, so that real requests were
// refused as busy. From an address nobody is pinned at they are refused;
// a pinned machine's hostile account gets one in every 10 seconds, which
// the gate drops.
TEST_F(ReqportFloods, JunkEnvelopesDoNotFillTheSpool) {
  std::string answer;
  int status = 0;
  std::map<int, long> mallory;
  std::mutex mu;
  const auto start = std::chrono::steady_clock::now();
  std::map<int, long> flood = During(
      1000, 3000,
      [&](long n) {
        if (n % 10 == 0) {
          int s = Post(kMachines[3][1], Junk("mallory"));
          std::lock_guard<std::mutex> lock(mu);
          ++mallory[s];
        }
        return Post(FloodAddress(n), Junk());
      },
      [&] { status = Post(kMachines[2][1], Signed(2), &answer); });
  const long tens = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now() - start).count() / 10;
  EXPECT_EQ(status, 202) << answer;
  EXPECT_EQ(flood, (std::map<int, long>{{403, flood[403]}}));
  // One of mallory's in every ten seconds; the rest are rate limited.
  EXPECT_GE(mallory[202], 1);
  EXPECT_LE(mallory[202], 1 + tens);
  EXPECT_EQ(mallory, (std::map<int, long>{{202, mallory[202]}, {429, mallory[429]}}));
  EXPECT_EQ(SpoolEntries(), 1 + mallory[202]);
}

}  // namespace
}  // namespace kiv::reqportd
