// Hosts of the tests' own for installing: code of the test run inside a
// NamespaceHost (the real account tools at their fixed paths, its own /etc
// and /home), or inside a root of its own (an overlay of the machine's
// whole root, for the FreeBSD and macOS paths, which reach /Users, /usr/lib
// and /var and whose tools are stand-ins at the fixed paths).
//
// The code runs in a grandchild of the test process that has joined the
// host's namespaces; what it returns comes back as the child's output.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/files.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace kiv::install::testing {

using kiv::testing::ChildEnd;
using kiv::testing::ChildProcess;

// Writes what body returns to standard output; the process's status.
inline int Report(const std::function<std::string()>& body) {
  const std::string out = body();
  return WriteAll(STDOUT_FILENO, out, "stdout") ? 3 : 0;
}

// Forks the process that runs body (already inside the namespaces, as the
// first process of its PID namespace or as one of them) and passes on its
// status.
inline int ForkAndWait(const std::function<int()> inside) {
  pid_t pid = ::fork();
  if (pid < 0) return 90;
  if (pid == 0) ::_exit(inside());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs body inside the mount and PID namespaces of the host whose first
// process is init (NamespaceHost::init()).
inline ChildEnd RunInHost(pid_t init, const std::function<std::string()>& body,
                          Duration timeout = std::chrono::seconds(120)) {
  const std::string pidNS = "/proc/" + std::to_string(init) + "/ns/pid";
  const std::string mntNS = "/proc/" + std::to_string(init) + "/ns/mnt";
  ChildProcess child([&]() -> int {
    int pidFd = ::open(pidNS.c_str(), O_RDONLY | O_CLOEXEC);
    int mntFd = ::open(mntNS.c_str(), O_RDONLY | O_CLOEXEC);
    if (pidFd < 0 || mntFd < 0) return 91;
    if (::setns(pidFd, CLONE_NEWPID) != 0) return 92;
    if (::setns(mntFd, CLONE_NEWNS) != 0) return 93;
    if (::chdir("/") != 0) return 94;
    return ForkAndWait([&] { return Report(body); });
  });
  return child.Wait(timeout);
}

// A root of the test's own: the machine's root as the lower layer of an
// overlay whose upper layer the test writes and reads. The layers live on
// /dev/shm, which is not part of the root's file system (an upper layer
// inside the lower one is refused).
class OverlayRoot {
 public:
  OverlayRoot() {
    char tmpl[] = "/dev/shm/kiv-install-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    dir_ = tmpl;
    for (const char* d : {"/upper", "/work", "/merged"}) ::mkdir((dir_ + d).c_str(), 0755);
  }
  ~OverlayRoot() {
    if (!dir_.empty()) {
      EXPECT_FALSE(removeTree(dir_));
    }
  }
  OverlayRoot(const OverlayRoot&) = delete;
  OverlayRoot& operator=(const OverlayRoot&) = delete;

  // A path inside, in the upper layer: what the code inside wrote, or what
  // the test puts there before.
  std::string Upper(std::string_view inside) const { return dir_ + "/upper" + std::string(inside); }

  // Writes a file inside (its directories made as needed).
  void Write(std::string_view inside, std::string_view data, mode_t mode = 0644) const {
    const std::string path = Upper(inside);
    for (std::size_t i = (dir_ + "/upper/").size(); (i = path.find('/', i)) != std::string::npos; ++i)
      ::mkdir(path.substr(0, i).c_str(), 0755);
    ::unlink(path.c_str());
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    ASSERT_TRUE(fd.valid()) << path << ": " << std::strerror(errno);
    ASSERT_FALSE(WriteAll(fd.get(), data, path));
    ASSERT_EQ(::fchmod(fd.get(), mode), 0);
  }

  // The file inside as it is now: the upper layer's, else the machine's.
  std::string Read(std::string_view inside) const {
    Result<std::string> upper = readSmall(Upper(inside), 16 << 20);
    if (upper.ok()) return *upper;
    Result<std::string> lower = readSmall(std::string(inside), 16 << 20);
    return lower.ok() ? *lower : std::string();
  }

  // Runs body as the first process of a PID namespace whose mount
  // namespace has the overlay as its root, with /proc of its own and the
  // machine's /dev. Everything it started ends with it.
  ChildEnd Run(const std::function<std::string()>& body, Duration timeout = std::chrono::seconds(120)) const {
    const std::string opts = "lowerdir=/,upperdir=" + dir_ + "/upper,workdir=" + dir_ + "/work";
    const std::string merged = dir_ + "/merged";
    const std::string proc = merged + "/proc", dev = merged + "/dev";
    ChildProcess child([&]() -> int {
      if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) return 91;
      return ForkAndWait([&]() -> int {
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 92;
        if (::mount("overlay", merged.c_str(), "overlay", 0, opts.c_str()) != 0) return 93;
        if (::mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return 94;
        if (::mount("/dev", dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return 95;
        if (::chroot(merged.c_str()) != 0 || ::chdir("/") != 0) return 96;
        return Report(body);
      });
    });
    return child.Wait(timeout);
  }

 private:
  std::string dir_;
};

}  // namespace kiv::install::testing
