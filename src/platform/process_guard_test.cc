/*
 * Tests the guards against the build's own kernel and against replaced kernel calls. Tests that
 * really change dumpability run in a forked child, so the test process keeps its state. The other
 * tests switch the host-OS value and the FreeBSD table, and TearDown restores both.
 */
#include "platform/process_guard.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/host_os.h"

namespace kiv::platform {
namespace {

class ProcessGuardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetHostOS(BuildOS());
    ResetFreeBSDKernel();
  }
};

// Runs f in a child process (so the guard does not change the test
// process) and returns its exit status.
int InChild(const std::function<int()>& f) {
  pid_t pid = ::fork();
  // The child leaves through _exit with f's result, which skips atexit handlers and gtest teardown
  // in the copy. The parent reaps it and returns the exit code.
  if (pid == 0) ::_exit(f());
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status);
}

TEST_F(ProcessGuardTest, LinuxProcessBecomesNonDumpable) {
  if (BuildOS() != OS::kLinux) GTEST_SKIP() << "prctl exists on Linux only";
  int code = InChild([] {
    // Exit codes 2 to 4 show which step failed; 0 means every step passed.
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1) return 2;  // dumpable before
    if (NotDumpable()) return 3;
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(ProcessGuardTest, FreeBSDDisablesTracingOfItsOwnPid) {
  SetHostOS(OS::kFreeBSD);
  pid_t seen = 0;
  FreeBSDKernel().traceDisable = [&seen](pid_t pid) {
    seen = pid;
    return 0;
  };
  EXPECT_TRUE(NotDumpable().ok());
  // NotDumpable must hand traceDisable the process's own pid.
  EXPECT_EQ(seen, ::getpid());

  FreeBSDKernel().traceDisable = [](pid_t) { return EPERM; };
  Error err = NotDumpable();
  ASSERT_TRUE(err);
  // NotDumpable passes an empty path, so the message holds only the call name and the errno's
  // text.
  EXPECT_EQ(err.message(), "procctl: operation not permitted");
  EXPECT_EQ(err.errnum(), EPERM);
}

TEST_F(ProcessGuardTest, StandInsOutsideFreeBSD) {
  if (BuildOS() != OS::kLinux) GTEST_SKIP() << "the stand-ins below are Linux's";
  // Trace control of the own process is the same switch as prctl.
  int code = InChild([] {
    if (FreeBSDKernel().traceDisable(::getpid()) != 0) return 2;
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
  // A pid other than the caller's own is refused with ESRCH before prctl is reached, whether or
  // not that process exists.
  EXPECT_EQ(FreeBSDKernel().traceDisable(::getpid() + 100000), ESRCH);

  Result<std::int64_t> boot = FreeBSDKernel().bootTime();
  ASSERT_TRUE(boot.ok()) << boot.error();
  EXPECT_GT(*boot, 0);
  // The boot time must be positive and not later than now.
  EXPECT_LE(*boot, static_cast<std::int64_t>(::time(nullptr)));

  Result<std::int64_t> mac = FreeBSDKernel().sysctlInt("security.mac.bsdextended.enabled");
  ASSERT_FALSE(mac.ok());
  EXPECT_EQ(mac.error().message(),
            "sysctl security.mac.bsdextended.enabled: no such file or directory");
}

TEST_F(ProcessGuardTest, DarwinHasNothingToSwitch) {
  SetHostOS(OS::kDarwin);
  // A failing traceDisable does not affect the result on Darwin, which shows the table is not
  // consulted there.
  FreeBSDKernel().traceDisable = [](pid_t) { return EPERM; };
  EXPECT_TRUE(NotDumpable().ok());
}

}  // namespace
}  // namespace kiv::platform
