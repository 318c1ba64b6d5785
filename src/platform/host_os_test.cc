/*
 * Checks that the host-OS value defaults to the build's OS, that it can be switched, and that each
 * OS's table holds its own paths. TearDown puts the build's OS back so that no switch leaks into
 * later tests.
 */
#include "platform/host_os.h"

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

class HostOSTest : public ::testing::Test {
 protected:
  void TearDown() override { SetHostOS(BuildOS()); }
};

TEST_F(HostOSTest, DefaultsToTheBuildOS) {
  EXPECT_EQ(HostOS(), BuildOS());
#ifdef __linux__
  // On Linux builds this also shows that OSName maps kLinux to "linux".
  EXPECT_EQ(OSName(HostOS()), "linux");
#endif
}

TEST_F(HostOSTest, SettableForTests) {
  SetHostOS(OS::kFreeBSD);
  EXPECT_EQ(HostOS(), OS::kFreeBSD);
  // Host() follows the switched value at once; no table is cached from before the change.
  EXPECT_EQ(Host().visudo, "/usr/local/sbin/visudo");
  SetHostOS(OS::kDarwin);
  EXPECT_EQ(OSName(HostOS()), "darwin");
}

TEST_F(HostOSTest, LocationsPerOS) {
  struct Case {
    OS os;
    std::string sshKeygen, visudo, sudoersMain, sudoersDir, cronDeny, atDeny;
  } cases[] = {
      {OS::kLinux, "/usr/bin/ssh-keygen", "/usr/sbin/visudo", "/etc/sudoers", "/etc/sudoers.d",
       "/etc/cron.deny", "/etc/at.deny"},
      {OS::kFreeBSD, "/usr/local/bin/ssh-keygen", "/usr/local/sbin/visudo",
       "/usr/local/etc/sudoers", "/usr/local/etc/sudoers.d", "/var/cron/deny", "/var/at/at.deny"},
      {OS::kDarwin, "/usr/bin/ssh-keygen", "/usr/sbin/visudo", "/etc/sudoers", "/etc/sudoers.d",
       "/usr/lib/cron/cron.deny", "/usr/lib/cron/at.deny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(OSName(c.os)));
    const Locations& l = LocationsFor(c.os);
    EXPECT_EQ(l.sshKeygen, c.sshKeygen);
    EXPECT_EQ(l.visudo, c.visudo);
    EXPECT_EQ(l.sudoersMain, c.sudoersMain);
    EXPECT_EQ(l.sudoersDir, c.sudoersDir);
    EXPECT_EQ(l.cronDeny, c.cronDeny);
    EXPECT_EQ(l.atDeny, c.atDeny);
    // Every OS inherits pgrep and pkill unchanged from the Linux table, so one expectation holds
    // for all three.
    EXPECT_EQ(l.pgrep, "/usr/bin/pgrep");
    EXPECT_EQ(l.pkill, "/bin/pkill");
  }
}

}  // namespace
}  // namespace kiv::platform
