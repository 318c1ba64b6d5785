// kiv sweep and the sudo-live window test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/admin/secrets_cmd.h"
#include "kiv/core/outputs.h"
#include "support/logs.h"
#include "support/temp_dir.h"

namespace kiv::admin {
namespace {

using namespace std::chrono_literals;
using core::config;
using core::sudoWindowOver;
using core::sweepOutputs;
using Logs = testing::LogCapture;

// Sets both the access and modification times of path to t, in whole seconds, without following a
// symlink.
void SetMTime(const std::string& path, Time t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t.UnixSec());
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Two ids of equal length that differ only in their first letter. kOpen is the id most cases below
// list in sudo-live.
const std::string kOpen = "abcdefghijklmnopqrstuvwxyz";
const std::string kGone = "bbcdefghijklmnopqrstuvwxyz";

// Points the run and expire-state directories into a temporary directory, makes the test's uid the
// owner, and fixes now.
class SweepCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = config::Defaults();
    c.run = tmp.Path("run");
    c.expireState = tmp.Path("expire");
    c.ownerUID = static_cast<std::uint32_t>(::geteuid());
    ASSERT_EQ(::mkdir(c.run.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(c.expireState.c_str(), 0755), 0);
  }
  testing::TempDir tmp;
  config c;
  Time now = Time::Unix(1793979000);
};

TEST_F(SweepCmdTest, WindowOverFromSudoLive) {
  // sudoWindowOver yields no predicate when sudo-live is missing or is group-writable at 0664. A
  // predicate is returned only after the chmod to 0644.
  EXPECT_FALSE(sudoWindowOver(c, now)) << "no sudo-live: no test";
  tmp.Write("expire/sudo-live", kOpen + "\n", 0664);
  EXPECT_FALSE(sudoWindowOver(c, now)) << "an untrusted sudo-live: no test";
  ::chmod(c.sudoLive().c_str(), 0644);

  render::WindowOver over = sudoWindowOver(c, now);
  ASSERT_TRUE(over);
  // A listed id is never over. An unlisted one is over only once its time is more than ten minutes
  // back, so -10min-1s is over and exactly -10min is not.
  EXPECT_FALSE(over(kOpen, now.Add(-5h)));
  EXPECT_TRUE(over(kGone, now.Add(-10min - 1s)));
  EXPECT_FALSE(over(kGone, now.Add(-10min)));
  EXPECT_FALSE(over(kGone, now));

  // An empty sudo-live lists nothing, so even kOpen is over after an hour.
  tmp.Write("expire/sudo-live", "", 0644);
  over = sudoWindowOver(c, now);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over(kOpen, now.Add(-1h)));

  // Ids may be separated by blanks, tabs, CR/LF and blank lines; both listed ids stay open.
  tmp.Write("expire/sudo-live", " \t" + kGone + "  " + kOpen + "\r\n\n", 0644);
  over = sudoWindowOver(c, now);
  ASSERT_TRUE(over);
  EXPECT_FALSE(over(kOpen, now.Add(-1h)));
  EXPECT_FALSE(over(kGone, now.Add(-1h)));
}

TEST_F(SweepCmdTest, SweepsOutputsAndSudoSecrets) {
  ASSERT_EQ(::mkdir((c.run + "/out").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((c.run + "/out/alice").c_str(), 02750), 0);
  // Output files expire at their modification time: old (now-1s) is removed and fresh (now+1h) is
  // kept.
  std::string old = tmp.Write("run/out/alice/" + kOpen, "x");
  SetMTime(old, now.Add(-1s));
  std::string fresh = tmp.Write("run/out/alice/" + kGone, "x");
  SetMTime(fresh, now.Add(1h));

  ASSERT_EQ(::mkdir(c.sudoSecretsDir().c_str(), 0700), 0);
  render::Values values;
  values["A"] = SecretBytes::CopyOf(std::string_view("1"));
  ASSERT_FALSE(render::WriteSudoSecrets(c.run, kOpen, 1, values, now.Add(1h)));
  ASSERT_FALSE(render::WriteSudoSecrets(c.run, kGone, 1, values, now.Add(1h)));
  // Both secret directories are an hour old. Only kGone is missing from sudo-live, so only its
  // directory is removed.
  SetMTime(c.sudoSecretsDir() + "/" + kOpen, now.Add(-1h));
  SetMTime(c.sudoSecretsDir() + "/" + kGone, now.Add(-1h));
  tmp.Write("expire/sudo-live", kOpen + "\n", 0644);

  Logs logs;
  // sweepCmd returns an empty error, and an empty sudo error is logged as <nil>.
  ASSERT_FALSE(sweepCmd(c, now));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "kiv: sweep: removed 1 expired output files\n",
                              "kiv: sweep: removed 2 expired sudo secrets (<nil>)\n",
                          }));
  EXPECT_NE(::access(old.c_str(), F_OK), 0);
  EXPECT_EQ(::access(fresh.c_str(), F_OK), 0);
  EXPECT_EQ(::access((c.sudoSecretsDir() + "/" + kOpen + "/A").c_str(), F_OK), 0);
  EXPECT_NE(::access((c.sudoSecretsDir() + "/" + kGone).c_str(), F_OK), 0);

  // Nothing more to do: nothing logged.
  Logs quiet;
  // A second sweep finds nothing and logs nothing.
  ASSERT_FALSE(sweepCmd(c, now));
  EXPECT_TRUE(quiet.lines().empty());

  // serve's wording of the same sweep.
  SetMTime(fresh, now.Add(-1s));
  Logs serve;
  // serve's sweepOutputs always logs, error included, in its own wording.
  sweepOutputs(c, now);
  EXPECT_EQ(serve.lines(), std::vector<std::string>{"kiv: sweep: removed 1 expired outputs (<nil>)\n"});
}

TEST_F(SweepCmdTest, OutputSweepErrorIsFatal) {
  // With out as a regular file the output sweep fails. sweepCmd returns that error and logs
  // nothing, since the sudo sweep has nothing to report.
  tmp.Write("run/out", "not a directory");
  Logs logs;
  Error e = sweepCmd(c, now);
  EXPECT_EQ(e.message(), "render: read out dir: open " + c.run + "/out: not a directory");
  EXPECT_TRUE(logs.lines().empty());

  Logs serve;
  // sweepOutputs logs the same error rather than returning it.
  sweepOutputs(c, now);
  EXPECT_EQ(serve.lines(),
            std::vector<std::string>{"kiv: sweep: removed 0 expired outputs (render: read out dir: open " +
                                     c.run + "/out: not a directory)\n"});
}

}  // namespace
}  // namespace kiv::admin
