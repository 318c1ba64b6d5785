// Ending an account's processes: the programs run and how their outcomes
// count, with a runner that records them; and the real programs against a
// real process of an unprivileged account.
#include "kiv/core/end_account.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "kiv/core/host_rules.h"
#include "platform/cgroups.h"
#include "platform/host_os.h"
#include "support/child.h"
#include "support/logs.h"
#include "support/temp_dir.h"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;

// Turns an outcome into one string, with "ok" for no error, so the case tables can compare success
// and messages the same way.
std::string Msg(const Error& e) { return e ? e.message() : "ok"; }

// A normal exit with a code and, for systemctl show, the text that resetUserManager trims and
// compares.
ProcessResult Exited(int code, std::string out = "") {
  ProcessResult r;
  r.exited = true;
  r.exit_code = code;
  r.output = std::move(out);
  return r;
}

// Only signal is set and the other fields keep their defaults; the cases here rely on that meaning
// a non-exit without a timeout, so a SIGKILL reads as kill's self-kill.
ProcessResult Killed(int sig) {
  ProcessResult r;
  r.signal = sig;
  return r;
}

// Records every command and answers from a queue per program (exit 0 when
// the queue is empty).
struct FakeSystem {
  // Every command in call order, including uid and gid, for Lines and for direct field checks.
  std::vector<Command> ran;
  // Keyed by the command's path, so answers match the program rather than the call position; each
  // queue is consumed from the front.
  std::map<std::string, std::deque<Result<ProcessResult>>> answers;

  // The default root names a directory that does not exist. On Linux killCgroup therefore fails at
  // open and the slice step is skipped unless a test passes a real tree.
  AccountEnder Ender(std::string cgroupRoot = "/nonexistent-cgroup") {
    AccountEnder e;
    // The lambda captures this, so the FakeSystem must outlive the returned AccountEnder; each
    // test here keeps both in one scope.
    e.run = [this](const Command& c) -> Result<ProcessResult> {
      ran.push_back(c);
      auto& q = answers[c.path];
      // An empty or unlisted queue answers exit 0, so tests only queue the answers that differ.
      // For example, an unqueued pgrep exits 0 and lets kill run.
      if (q.empty()) return Exited(0);
      Result<ProcessResult> r = q.front();
      q.pop_front();
      return r;
    };
    // agent-ci has ids 1500, and agent-root has ids 0 to reach the uid-0 refusal. Any other name
    // is unknown, with the message lookupAccount gives.
    e.lookup = [](std::string_view name) -> Result<AccountIDs> {
      if (name == "agent-ci") return AccountIDs{1500, 1500};
      if (name == "agent-root") return AccountIDs{0, 0};
      return Errorf("user: unknown user {}", name);
    };
    e.cgroupRoot = std::move(cgroupRoot);
    // A 1ms poll keeps the multi-answer cases fast, while resetWait keeps its 5s default.
    e.resetPoll = 1ms;
    return e;
  }

  // One line per command: path, arguments and "(as uid:gid)" only when a uid was set, which marks
  // the kill that runs as the account.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const Command& c : ran) {
      std::string s = c.path;
      for (const std::string& a : c.args) s += " " + a;
      // Reads gid whenever uid is set, which holds for the only command that sets them, the kill.
      if (c.uid) s += fmt::format(" (as {}:{})", *c.uid, *c.gid);
      out.push_back(s);
    }
    return out;
  }
};

class EndAccountTest : public ::testing::Test {
 protected:
  // Tests change the global host OS and mount table, so each test ends by restoring the build's OS
  // and setting the table back to "".
  void TearDown() override {
    platform::SetHostOS(platform::BuildOS());
    platform::SetMountTable("");
  }
};

// Each case queues answers for pgrep and kill, then checks the returned message, the commands run
// in order and the log lines.
TEST_F(EndAccountTest, KillAccountOutcomes) {
  struct Case {
    std::string name;
    std::string account;
    std::vector<Result<ProcessResult>> pgrep, kill;
    std::string want;
    std::vector<std::string> ran;
    std::vector<std::string> logs;
  };
  const std::string pgrep = "/usr/bin/pgrep -u 1500", kill = "/bin/kill -KILL -1 (as 1500:1500)";
  const std::string ending = "expire: ending every process of agent-ci (kill -1 as agent-ci)";
  // The first three cases fail before any program runs, so both the command and log lists stay
  // empty.
  const std::vector<Case> cases = {
      {"not an agent account", "root", {}, {}, "killAccount: root is not an agent account", {}, {}},
      {"unknown", "agent-gone", {}, {}, "user: unknown user agent-gone", {}, {}},
      {"uid 0", "agent-root", {}, {}, "killAccount: agent-root has uid 0, gid 0", {}, {}},
      {"no process: nothing killed, no line", "agent-ci", {Exited(1)}, {}, "ok", {pgrep}, {}},
      {"pgrep fails", "agent-ci", {Exited(2)}, {}, "pgrep -u 1500: exit status 2", {pgrep}, {}},
      {"pgrep cannot start", "agent-ci", {Error::New("fork/exec /usr/bin/pgrep: no such file or directory")}, {},
       "pgrep -u 1500: fork/exec /usr/bin/pgrep: no such file or directory", {pgrep}, {}},
      {"kill killed itself", "agent-ci", {Exited(0)}, {Killed(SIGKILL)}, "ok", {pgrep, kill}, {ending}},
      {"kill signalled every other one", "agent-ci", {Exited(0)}, {Exited(0)}, "ok", {pgrep, kill}, {ending}},
      {"kill found none left", "agent-ci", {Exited(0)}, {Exited(1)}, "ok", {pgrep, kill}, {ending}},
      {"kill failed", "agent-ci", {Exited(0)}, {Exited(2)}, "kill -1 as agent-ci: exit status 2", {pgrep, kill},
       {ending}},
      {"kill ended otherwise", "agent-ci", {Exited(0)}, {Killed(SIGTERM)}, "kill -1 as agent-ci: signal: terminated",
       {pgrep, kill}, {ending}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    for (const auto& r : c.pgrep) sys.answers["/usr/bin/pgrep"].push_back(r);
    for (const auto& r : c.kill) sys.answers["/bin/kill"].push_back(r);
    testing::LogCapture logs;
    EXPECT_EQ(Msg(sys.Ender().killAccount(c.account)), c.want);
    EXPECT_EQ(sys.Lines(), c.ran);
    EXPECT_EQ(logs.messages(), c.logs);
  }
}

// With nothing queued, pgrep and kill both exit 0, so exactly two commands run and the second one
// is the kill.
TEST_F(EndAccountTest, KillRunsAsTheAccountWithAFixedEnvironment) {
  FakeSystem sys;
  ASSERT_EQ(Msg(sys.Ender().killAccount("agent-ci")), "ok");
  ASSERT_EQ(sys.ran.size(), 2u);
  const Command& kill = sys.ran[1];
  EXPECT_EQ(kill.env, std::vector<std::string>{"PATH=/bin"});
  EXPECT_EQ(kill.dir, "/");
  EXPECT_EQ(kill.timeout, 10s);
  EXPECT_EQ(sys.ran[0].timeout, 10s);
}

TEST_F(EndAccountTest, EndAccountSteps) {
  // On FreeBSD the cgroup step is skipped. agent-gone is unknown, so killAccount stops at the
  // look-up before pgrep.
  platform::SetHostOS(platform::OS::kFreeBSD);  // no control groups
  struct Case {
    std::string name;
    Result<ProcessResult> pkill;
    std::string want;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"nothing left", Exited(1), "ok", {}},
      {"some left", Exited(0), "ok", {"expire: ended the remaining processes of agent-gone"}},
      {"pkill fails", Exited(2), "pkill agent-gone: exit status 2", {}},
      {"pkill hangs", Killed(SIGKILL), "pkill agent-gone: signal: killed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.answers["/bin/pkill"].push_back(c.pkill);
    testing::LogCapture logs;
    EXPECT_EQ(Msg(sys.Ender().endAccount("agent-gone")), c.want);
    // pgrep never appears because the look-up failed, yet pkill still runs for the name.
    EXPECT_EQ(sys.Lines(), std::vector<std::string>{"/bin/pkill -KILL -u agent-gone"});
    // killAccount's error is logged and the steps go on.
    std::vector<std::string> want = {"expire: user: unknown user agent-gone"};
    // The look-up error is always logged first, followed by the case's own lines.
    want.insert(want.end(), c.logs.begin(), c.logs.end());
    EXPECT_EQ(logs.messages(), want);
  }
}

// A control-group tree of the test's: cgroup.kill is a plain file there.
struct FakeCgroups {
  testing::TempDir dir;
  // Builds user.slice/user-<uid>.slice with an empty cgroup.kill and returns that file's path, so
  // tests can read what was written.
  std::string Slice(long long uid) {
    // mkdir results are ignored, so a second Slice call for another uid reuses the existing
    // user.slice.
    std::string p = dir.path() + "/user.slice";
    ::mkdir(p.c_str(), 0755);
    p += fmt::format("/user-{}.slice", uid);
    ::mkdir(p.c_str(), 0755);
    dir.Write(fmt::format("user.slice/user-{}.slice/cgroup.kill", uid), "");
    return p + "/cgroup.kill";
  }
};

TEST_F(EndAccountTest, LinuxUserSliceAndTheUserManager) {
  platform::SetHostOS(platform::OS::kLinux);
  FakeCgroups cg;
  const std::string kill = cg.Slice(1500);
  FakeSystem sys;
  // The user manager is going down, then down.
  sys.answers["/usr/bin/systemctl"] = {Exited(0, "deactivating\n"), Exited(0, "inactive\n")};
  sys.answers["/usr/bin/pgrep"] = {Exited(1)};
  sys.answers["/bin/pkill"] = {Exited(1)};
  testing::LogCapture logs;
  // The write goes to a real file, so the reset runs. The first answer, deactivating, causes one
  // poll sleep and the second, inactive, ends the wait.
  EXPECT_EQ(Msg(sys.Ender(cg.dir.path()).endAccount("agent-ci")), "ok");
  // The file started empty, so reading exactly "1" shows a single write.
  EXPECT_EQ(testing::ReadFile(kill), "1");
  // pgrep and pkill both exit 1, so the slice line is the only log.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"expire: killed agent-ci's user slice"});
  EXPECT_EQ(sys.Lines(), (std::vector<std::string>{
                             "/usr/bin/systemctl show -p ActiveState --value user@1500.service",
                             "/usr/bin/systemctl show -p ActiveState --value user@1500.service",
                             "/usr/bin/pgrep -u 1500",
                             "/bin/pkill -KILL -u agent-ci",
                         }));
  // Without a slice, and on FreeBSD, the step does nothing.
  FakeSystem none;
  none.answers["/usr/bin/pgrep"] = {Exited(1)};
  none.answers["/bin/pkill"] = {Exited(1)};
  EXPECT_EQ(Msg(none.Ender().endAccount("agent-ci")), "ok");
  // The default nonexistent root makes the open fail, so only pgrep and pkill run.
  EXPECT_EQ(none.Lines().size(), 2u);
  platform::SetHostOS(platform::OS::kFreeBSD);
  FakeSystem bsd;
  bsd.answers["/usr/bin/pgrep"] = {Exited(1)};
  bsd.answers["/bin/pkill"] = {Exited(1)};
  // A real tree is given, but on FreeBSD endAccount does not try the slice at all.
  EXPECT_EQ(Msg(bsd.Ender(cg.dir.path()).endAccount("agent-ci")), "ok");
  EXPECT_EQ(bsd.Lines().size(), 2u);
}

TEST_F(EndAccountTest, UserManagerReset) {
  const std::string show = "/usr/bin/systemctl show -p ActiveState --value user@1500.service";
  const std::string reset = "/usr/bin/systemctl reset-failed user@1500.service";
  struct Case {
    std::string name;
    std::vector<Result<ProcessResult>> answers;
    std::vector<std::string> ran;
    std::vector<std::string> logs;
  };
  // Fifty "active" answers outlast the short wait below, so the queue never falls back to exit 0.
  std::vector<Result<ProcessResult>> forever(50, Exited(0, "active\n"));
  // "unknown state stops" shows that an empty answer counts as down.
  const std::vector<Case> cases = {
      {"down already", {Exited(0, "inactive\n")}, {show}, {}},
      {"unknown state stops", {Exited(0, "\n")}, {show}, {}},
      {"failed is reset", {Exited(0, "failed\n"), Exited(0)}, {show, reset}, {}},
      {"reset fails", {Exited(0, "failed\n"), Exited(1)}, {show, reset},
       {"expire: could not reset the failed state of user@1500.service: exit status 1"}},
      {"query fails", {Exited(1)}, {show},
       {"expire: could not read the state of user@1500.service: exit status 1"}},
      {"waits while it goes down",
       {Exited(0, "active\n"), Exited(0, "reloading\n"), Exited(0, "activating\n"), Exited(0, "refreshing\n"),
        Exited(0, "deactivating\n"), Exited(0, "inactive\n")},
       {show, show, show, show, show, show}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    for (const auto& r : c.answers) sys.answers["/usr/bin/systemctl"].push_back(r);
    testing::LogCapture logs;
    sys.Ender().resetUserManager(1500);
    EXPECT_EQ(sys.Lines(), c.ran);
    EXPECT_EQ(logs.messages(), c.logs);
  }
  // Never down within the wait: left as it is.
  FakeSystem sys;
  for (const auto& r : forever) sys.answers["/usr/bin/systemctl"].push_back(r);
  AccountEnder e = sys.Ender();
  // With a 50ms wait and 10ms poll the loop stops once now plus 10ms reaches the deadline, about
  // five queries. The bounds 2 to 6 allow for scheduling delays.
  e.resetWait = 50ms;
  e.resetPoll = 10ms;
  testing::LogCapture logs;
  e.resetUserManager(1500);
  EXPECT_GE(sys.ran.size(), 2u);
  EXPECT_LE(sys.ran.size(), 6u);
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"expire: user@1500.service is still not down; leaving its state as is"});
}

TEST_F(EndAccountTest, KillCgroupWritesOneAndFollowsNoLink) {
  FakeCgroups cg;
  const std::string kill = cg.Slice(7);
  AccountEnder e;
  e.cgroupRoot = cg.dir.path();
  EXPECT_EQ(Msg(e.killCgroup("/user.slice/user-7.slice")), "ok");
  EXPECT_EQ(testing::ReadFile(kill), "1");
  // No slice exists for uid 8, so open fails with ENOENT and the message names the full file path.
  EXPECT_EQ(Msg(e.killCgroup("/user.slice/user-8.slice")),
            "open " + cg.dir.path() + "/user.slice/user-8.slice/cgroup.kill: no such file or directory");
  ASSERT_EQ(::mkdir((cg.dir.path() + "/user.slice/user-9.slice").c_str(), 0755), 0);
  // user-9's cgroup.kill is a symbolic link to user-7's file, so O_NOFOLLOW makes open fail with
  // ELOOP.
  ASSERT_EQ(::symlink(kill.c_str(), (cg.dir.path() + "/user.slice/user-9.slice/cgroup.kill").c_str()), 0);
  EXPECT_EQ(Msg(e.killCgroup("/user.slice/user-9.slice")),
            "open " + cg.dir.path() + "/user.slice/user-9.slice/cgroup.kill: too many levels of symbolic links");
}

TEST_F(EndAccountTest, TheTreeIsWhereTheMountTableHasIt) {
  // A hybrid host: the v1 controllers at /sys/fs/cgroup, the v2 tree (here
  // the test's) mounted elsewhere. The user slice is found there.
  platform::SetHostOS(platform::OS::kLinux);
  FakeCgroups cg;
  const std::string kill = cg.Slice(1500);
  testing::TempDir tables;
  // Only the cgroup2 line may set cgroupRoot; the tmpfs and v1 lines must be passed over.
  platform::SetMountTable(tables.Write("hybrid", "tmpfs /sys/fs/cgroup tmpfs ro,mode=755 0 0\n"
                                                 "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n"
                                                 "cgroup2 " + cg.dir.path() + " cgroup2 rw,nsdelegate 0 0\n"));
  // cgroupRoot is read from the mount table when AccountEnder is constructed, so it must be built
  // after SetMountTable.
  AccountEnder ender;
  EXPECT_EQ(ender.cgroupRoot, cg.dir.path());
  EXPECT_EQ(Msg(ender.killCgroup("/user.slice/user-1500.slice")), "ok");
  EXPECT_EQ(testing::ReadFile(kill), "1");

  // No v2 tree at all: nothing is written anywhere, and the error says why.
  platform::SetMountTable(tables.Write("legacy", "tmpfs /sys/fs/cgroup tmpfs ro,mode=755 0 0\n"
                                                 "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n"));
  // The file is emptied first, so any write would show as "1" below.
  ASSERT_EQ(::truncate(kill.c_str(), 0), 0);
  AccountEnder none;
  EXPECT_EQ(none.cgroupRoot, "");
  // With an empty root, ErrNoCgroupTree is returned before any path is built or opened.
  EXPECT_TRUE(none.killCgroup("/user.slice/user-1500.slice").Is(ErrNoCgroupTree()));
  EXPECT_EQ(testing::ReadFile(kill), "");
}

TEST_F(EndAccountTest, UidOf) {
  FakeSystem sys;
  AccountEnder e = sys.Ender();
  EXPECT_EQ(e.uidOf("agent-ci"), 1500);
  EXPECT_EQ(e.uidOf("agent-gone"), -1);
  // The real lookupAccount: root resolves to uid 0, and a name not in the database gives -1.
  EXPECT_EQ(AccountEnder{}.uidOf("root"), 0);
  EXPECT_EQ(AccountEnder{}.uidOf("no-such-account-kivtest"), -1);
  EXPECT_EQ(Msg(lookupAccount("no-such-account-kivtest").error()), "user: unknown user no-such-account-kivtest");
}

}  // namespace
}  // namespace kiv::core
