// The production values of the seams, and that a test's copy is its own.
#include "kiv/core/seams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/logs.h"
#include "support/temp_dir.h"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;

std::string Msg(const Error& e) { return e ? e.message() : "ok"; }

TEST(SeamsTest, DefaultSudoSeamsAreTheRealOnes) {
  Seams s = Seams::Defaults();
  // Debian's /bin is a link to usr/bin: a rule may not name a program
  // through it.
  struct stat st;
  if (::lstat("/bin", &st) == 0 && S_ISLNK(st.st_mode)) {
    EXPECT_EQ(Msg(s.checkProgram("/bin/ls")),
              "/bin is not root's alone (owner, group or others may change it, or it is a link)");
  }
  if (::geteuid() == 0) {
    EXPECT_EQ(Msg(s.checkProgram("/usr/bin/env")), "ok");
  }
  EXPECT_EQ(Msg(s.checkProgram("/usr/bin")), "/usr/bin is not a program file");
  // visudo runs: a file it cannot open is an error with its words.
  EXPECT_EQ(Msg(s.validateSudoers("/nonexistent/kivtest")).rfind("visudo: exit status 1: ", 0), 0u);
  // No control-group tree of sudo windows here: nothing to close.
  EXPECT_EQ(Msg(s.closeSudoWindows({})), "ok");
  EXPECT_EQ(Msg(s.closeSudoSlice("kivsudo-x.slice")).rfind("systemctl stop kivsudo-x.slice: ", 0), 0u);
}

TEST(SeamsTest, DefaultEndAccountIsTheRealOne) {
  // An account the system does not know: the look-up fails (logged) and
  // pkill refuses the name.
  Seams s = Seams::Defaults();
  testing::LogCapture logs;
  EXPECT_EQ(Msg(s.endAccount("agent-nosuch-kivtest")), "pkill agent-nosuch-kivtest: exit status 2");
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"expire: user: unknown user agent-nosuch-kivtest"});
}

TEST(SeamsTest, DefaultKeyScanReadsRootsFiles) {
  // Whatever root's files hold here, the default scan only ever names files
  // under /root/.ssh and /home.
  for (const keyFile& f : Seams::Defaults().scanKeyFiles())
    EXPECT_TRUE(f.path.rfind("/root/.ssh/", 0) == 0 || f.path.rfind("/home/", 0) == 0) << f.path;
}

TEST(SeamsTest, DefaultClockAndAnnouncer) {
  Seams s = Seams::Defaults();
  Time before = Now();
  Time t = s.clock();
  EXPECT_FALSE(t.Before(before));
  EXPECT_LT(t.Sub(before), 5s);
  // The real announcer: without a relay nothing can be announced.
  config c = config::Defaults();
  c.pushURL.clear();
  AnnouncedGrant g;
  const net::Deadline end = net::Deadline::max();
  EXPECT_TRUE(s.announce.grant(c, g, end).Is(ErrNoPushURL()));
  EXPECT_TRUE(s.announce.ended(c, t, g, end).Is(ErrNoPushURL()));
  EXPECT_TRUE(s.announce.extended(c, g, end).Is(ErrNoPushURL()));
  EXPECT_TRUE(s.announce.sudo(c, "kiv-granted v1", t, AnnouncedSudo{}, end).Is(ErrNoPushURL()));
}

TEST(SeamsTest, RunToolRunsOnlyTheAccountTools) {
  Seams s = Seams::Defaults();
  std::string out = "untouched";
  EXPECT_EQ(Msg(s.runTool("sh", {"-c", "true"}, &out)), "sh is not a tool kiv runs");
  EXPECT_EQ(out, "untouched");
  if (::access("/usr/bin/sudo", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/sudo here";
  // sudo -V needs no privilege and prints its version.
  ASSERT_EQ(Msg(s.runTool("sudo", {"-V"}, &out)), "ok");
  EXPECT_EQ(out.rfind("Sudo version ", 0), 0u) << out;
  EXPECT_EQ(Msg(s.runTool("sudo", {"--no-such-option"}, &out)), "exit status 1");
}

TEST(SeamsTest, ProbeOwnerLooksAtTheLinkItself) {
  Seams s = Seams::Defaults();
  testing::TempDir dir;
  std::string file = dir.Write("f", "x");
  EXPECT_EQ(s.probeOwner(file), ::geteuid());
  EXPECT_EQ(s.probeOwner(dir.Path("missing")), std::nullopt);
  std::string link = dir.Path("link");
  ASSERT_EQ(::symlink("/nonexistent", link.c_str()), 0);
  EXPECT_EQ(s.probeOwner(link), ::geteuid());
}

TEST(SeamsTest, ACopyIsReplacedAlone) {
  Seams real = Seams::Defaults();
  Seams test = real;
  test.clock = [] { return Time::Unix(1); };
  test.endAccount = [](std::string_view account) { return Errorf("ended {}", account); };
  EXPECT_EQ(test.clock(), Time::Unix(1));
  EXPECT_EQ(Msg(test.endAccount("agent-ci")), "ended agent-ci");
  EXPECT_NE(real.clock(), Time::Unix(1));
  EXPECT_EQ(Msg(real.endAccount("agent-ci")), "pkill agent-ci: exit status 2");
}

}  // namespace
}  // namespace kiv::core
