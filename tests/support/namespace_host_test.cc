// The host of the test's own: what the machine has of kiv (its accounts,
// its files) stays outside it, so tests make kiv's accounts and files with
// the ids and contents they choose also on a machine that is a kiv host.
#include "support/namespace_host.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

TEST(WriteOwnAccountsTest, SystemAccountsLessKivs) {
  TempDir etc, upper;
  etc.Write("passwd",
            "root:x:0:0:root:/root:/bin/bash\n"
            "sshd:x:105:65534::/run/sshd:/usr/sbin/nologin\n"
            "kiv:x:996:995::/nonexistent:/usr/sbin/nologin\n"
            "kiv-gate:x:995:994::/nonexistent:/usr/sbin/nologin\n"
            "agent-deploy:x:997:997::/home/agent-deploy:/bin/sh\n"
            "robot:x:1002:1002::/home/robot:/bin/bash\n"
            "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
  etc.Write("group",
            "root:x:0:\n"
            "tty:x:5:robot,sshd\n"
            "kiv:x:995:\n"
            "kiv-agents:x:990:robot\n"
            "ssl-cert:x:109:kiv,root,agent-deploy\n"
            "robot:x:1002:\n"
            "nogroup:x:65534:\n");
  etc.Write("shadow", "root:*:19000:0:99999:7:::\nkiv:!:19000::::::\nrobot:*:19000:0:99999:7:::\n", 0640);
  etc.Write("gshadow", "root:*::\ntty:*:robot:robot,sshd\nkiv-agents:!::robot\nssl-cert:!:kiv:kiv,root\n", 0640);
  etc.Write("subuid", "robot:100000:65536\n");
  std::string why;
  ASSERT_TRUE(WriteOwnAccounts(etc.path(), upper.path(), &why)) << why;
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"passwd",
       "root:x:0:0:root:/root:/bin/bash\n"
       "sshd:x:105:65534::/run/sshd:/usr/sbin/nologin\n"
       "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"},
      {"group", "root:x:0:\ntty:x:5:sshd\nssl-cert:x:109:root\nnogroup:x:65534:\n"},
      {"shadow", "root:*:19000:0:99999:7:::\n"},
      {"gshadow", "root:*::\ntty:*::sshd\nssl-cert:!::root\n"},
      {"subuid", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadFile(upper.Path(c.file)), c.want) << c.file;
    struct stat from, to;
    ASSERT_EQ(::stat(etc.Path(c.file).c_str(), &from), 0);
    ASSERT_EQ(::stat(upper.Path(c.file).c_str(), &to), 0);
    EXPECT_EQ(to.st_mode & 07777, from.st_mode & 07777) << c.file;
  }
  // A file the machine lacks is not made.
  EXPECT_NE(::access(upper.Path("subgid").c_str(), F_OK), 0);
}

// Runs a program in the current namespaces; its exit status, or -1.
int Tool(const std::vector<std::string>& argv) {
  Outcome o = RunProgram(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (o.code != 0) std::cout << "failed: " << argv[0] << " " << argv.back() << ": " << o.output;
  return o.code;
}

// In a child with the machine of a kiv host planted: the child's own mount
// namespace with overlays over /etc, /usr/local and /var, in which kiv's
// accounts exist with ids of their own and /usr/local/etc/kiv holds
// another host's files. The host made there must not see any of it.
int PlantedMachine(const std::string& layers) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::cout << "planting: unshare: " << std::strerror(errno);
    return 2;
  }
  int n = 0;
  for (const char* dir : {"/etc", "/usr/local", "/var"}) {
    const std::string base = layers + "/" + std::to_string(n++);
    const std::string opts = std::string("lowerdir=") + dir + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
    if (::mount("overlay", dir, "overlay", 0, opts.c_str()) != 0) {
      std::cout << "planting: overlay over " << dir << ": " << std::strerror(errno);
      return 2;
    }
  }
  // The machine's kiv: its accounts as kiv's installer makes them, and
  // files of a host named h1. A machine that has them already (a kiv host)
  // keeps its own.
  auto has = [](const char* db, const char* name) { return RunProgram("/usr/bin/getent", {db, name}).code == 0; };
  if (!has("group", "kiv-agents") && Tool({"/usr/sbin/groupadd", "--system", "kiv-agents"}) != 0) return 2;
  for (const char* a : {"kiv", "kiv-gate", "kiv-reqport", "kiv-announce"})
    if (!has("passwd", a) &&
        Tool({"/usr/sbin/useradd", "--system", "--user-group", "-M", "-s", "/usr/sbin/nologin", a}) != 0)
      return 2;
  ::mkdir("/usr/local/etc", 0755);
  ::mkdir("/usr/local/etc/kiv", 0755);
  ::mkdir("/var/db", 0755);
  ::mkdir("/var/db/kiv-gate", 0700);
  const int fd = ::open("/usr/local/etc/kiv/approvers.json", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string planted = R"({"v":1,"host":"h1","keys":[]})";
  if (fd < 0 || ::write(fd, planted.data(), planted.size()) != static_cast<ssize_t>(planted.size())) return 2;
  ::close(fd);
  const std::string machineKiv = RunProgram("/usr/bin/getent", {"passwd", "kiv"}).output;

  int failures = 0;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::cout << "FAILED: " << what << "\n";
      ++failures;
    }
  };
  {
    NamespaceHost ns;
    if (!ns.ok()) {
      std::cout << "no host: " << ns.why();
      return 3;
    }
    // kiv's accounts with the ids the test chooses, as on a fresh host.
    Outcome g = ns.Run({"/usr/sbin/groupadd", "-g", "47100", "kiv-agents"});
    expect(g.code == 0, "groupadd kiv-agents: " + g.output);
    Outcome k = ns.Run({"/usr/sbin/groupadd", "-g", "47101", "kiv"});
    expect(k.code == 0, "groupadd kiv: " + k.output);
    Outcome u = ns.Run({"/usr/sbin/useradd", "-u", "47101", "-g", "47101", "-G", "kiv-agents", "-M", "-s",
                        "/usr/sbin/nologin", "kiv"});
    expect(u.code == 0, "useradd kiv: " + u.output);
    Outcome pw = ns.Run({"/usr/bin/getent", "passwd", "kiv"});
    expect(pw.output.rfind("kiv:x:47101:47101:", 0) == 0, "kiv inside: " + pw.output);
    Outcome gr = ns.Run({"/usr/bin/getent", "group", "kiv-agents"});
    expect(gr.output == "kiv-agents:x:47100:kiv\n", "kiv-agents inside: " + gr.output);
    for (const char* a : {"kiv-gate", "kiv-reqport", "kiv-announce"})
      expect(ns.Run({"/usr/bin/getent", "passwd", a}).code == 2, std::string(a) + " is the machine's only");
    // kiv's directories start absent, and what is made there is the host's.
    for (const char* p : {"/usr/local/etc/kiv", "/var/db/kiv-gate"}) {
      struct stat st;
      expect(::lstat(ns.Path(p).c_str(), &st) != 0 && errno == ENOENT, std::string(p) + " is absent inside");
    }
    expect(::mkdir(ns.Path("/usr/local/etc/kiv").c_str(), 0755) == 0, "mkdir /usr/local/etc/kiv inside");
    expect(ListDir(ns.Path("/usr/local/etc/kiv")).empty(), "/usr/local/etc/kiv starts empty inside");
    // The machine's other accounts are there.
    expect(ns.Run({"/usr/bin/getent", "passwd", "root"}).code == 0, "root inside");
  }
  // The machine kept what it had.
  expect(RunProgram("/usr/bin/getent", {"passwd", "kiv"}).output == machineKiv, "the machine's kiv account");
  expect(ReadFile("/usr/local/etc/kiv/approvers.json") == planted, "the machine's approvers.json");
  return failures == 0 ? 0 : 1;
}

TEST(NamespaceHostTest, TheMachinesKivAccountsAndFilesStayOutside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: namespaces, overlays, accounts";
  for (const char* p : {"/usr/sbin/useradd", "/usr/sbin/groupadd", "/usr/bin/getent", "/usr/bin/nsenter"})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << "no " << p << " here";
  TempDir layers;
  for (int i = 0; i < 3; ++i)
    for (const char* sub : {"", "/upper", "/work"})
      ASSERT_EQ(::mkdir(layers.Path(std::to_string(i) + sub).c_str(), 0755), 0);
  const std::string dir = layers.path();
  ChildProcess child([dir] { return PlantedMachine(dir); });
  ChildEnd end = child.Wait(120s);
  ASSERT_TRUE(end.exited) << end.output;
  if (end.code == 3) GTEST_SKIP() << end.output;
  EXPECT_EQ(end.code, 0) << end.output;
}

}  // namespace
}  // namespace kiv::testing
