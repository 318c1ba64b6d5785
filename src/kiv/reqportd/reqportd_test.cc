// kiv reqport as a process: it refuses root, serves the request port as an
// unprivileged account, and a SIGTERM ends it cleanly.
#include "kiv/reqportd/reqportd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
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

  ChildProcess daemon([&args]() -> int {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 99;
    std::vector<char*> argv;
    std::string bin = KIV_BIN_PATH;
    argv.push_back(bin.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    ::execve(bin.c_str(), argv.data(), envp);
    return 98;
  });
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

}  // namespace
}  // namespace kiv::reqportd
