// Finding and ending the SSH sessions of agent accounts: titles, control
// groups, which processes go, how each is ended, and the log lines.
#include "kiv/expire/sessions.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kiv/core/loaders.h"
#include "kiv/expire/test_fixture.h"
#include "platform/host_os.h"
#include "support/logs.h"

namespace kiv::expire {
namespace {

using namespace std::chrono_literals;
using testing::Host;
using testing::T0;

// Dereferences the parse result unchecked, so every literal handed to A must be a valid address.
netaddr::Addr A(std::string_view s) { return *netaddr::ParseAddr(s); }

class SessionsTest : public ::testing::Test {
 protected:
  // Each test that forces an OS with SetHostOS gets the build's own OS back here, so the forced
  // value never reaches a later test.
  void TearDown() override { platform::SetHostOS(platform::BuildOS()); }
};

// The cases show that sessionUser takes the word after "sshd: " or "sshd-session: " and stops at
// "@", a space or a bracket. Trailing NULs and spaces are ignored. Without a space after the
// colon, or with anything before "sshd", the result is empty. The listener title shows that the
// first word is returned whatever it is.
TEST(SessionUser, Titles) {
  // The fourth case is built with an explicit length of 21: the 19 visible characters plus two
  // NULs, which a plain literal would cut off.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sshd-session: agent-a@notty", "agent-a"},
      {"sshd: agent-a [priv]", "agent-a"},
      {"sshd: agent-a@pts/0", "agent-a"},
      {std::string("sshd: agent-a@notty\0\0", 21), "agent-a"},
      {"sshd: agent-a@notty   ", "agent-a"},
      {"sshd-session: alice [net]", "alice"},
      {"sshd: /usr/sbin/sshd -D [listener] 0 of 10-100 startups", "/usr/sbin/sshd"},
      {"bash", ""},
      {"sshd:agent-a", ""},
      {"-sshd: agent-a", ""},
      {"", ""},
  };
  // The title is streamed into the failure message so a failing case names itself.
  for (const auto& [title, want] : cases) EXPECT_EQ(sessionUser(title), want) << title;
}

// The cases show that only "0::" lines count, trimmed of surrounding spaces. The path must be
// /user.slice/user-<uid>.slice/session-<id>.scope with the given uid. An id such as "4_x" is
// refused. A uid of -1, a v1 line, the user manager's scope and a system service all give no
// session.
TEST(SessionCgroup, Lines) {
  const std::string v2 = "0::/user.slice/user-1001.slice/session-4.scope\n";
  const std::string hybrid =
      "12:pids:/user.slice/user-1001.slice/session-c7.scope\n"
      "1:name=systemd:/user.slice/user-1001.slice/session-c7.scope\n"
      "  0::/user.slice/user-1001.slice/session-c7.scope  \n";
  struct Case {
    std::string name, content;
    long long uid;
    std::optional<sessionGroup> want;
  };
  const std::vector<Case> cases = {
      {"unified", v2, 1001, sessionGroup{"/user.slice/user-1001.slice/session-4.scope", "4"}},
      {"hybrid, trimmed", hybrid, 1001, sessionGroup{"/user.slice/user-1001.slice/session-c7.scope", "c7"}},
      {"another uid's session", v2, 1002, std::nullopt},
      {"unknown uid", v2, -1, std::nullopt},
      {"the user manager, not a session", "0::/user.slice/user-1001.slice/user@1001.service/init.scope\n", 1001,
       std::nullopt},
      {"no session", "0::/\n", 1001, std::nullopt},
      {"a system service", "0::/system.slice/ssh.service\n", 1001, std::nullopt},
      {"v1 line only", "1:name=systemd:/user.slice/user-1001.slice/session-4.scope\n", 1001, std::nullopt},
      {"odd session id", "0::/user.slice/user-1001.slice/session-4_x.scope\n", 1001, std::nullopt},
      {"empty", "", 1001, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<sessionGroup> got = sessionCgroup(c.content, c.uid);
    // An ASSERT inside the loop returns from the whole test, so a presence mismatch never reaches
    // the dereferences of got and want below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->path, c.want->path);
    EXPECT_EQ(got->session, c.want->session);
  }
  // A session of another uid ends the search, even with a later match.
  EXPECT_FALSE(sessionCgroup("0::/user.slice/user-5.slice/session-1.scope\n"
                             "0::/user.slice/user-6.slice/session-2.scope\n",
                             6));
}

// Trace of the first call: pid 10 (agent-ci from builder) and pid 30 (agent-b) stay because their
// grants verify. Pids 11, 40 and 50 are not agent accounts, and pid 60 is from an unpinned
// address. Pid 20 goes because agent-ci's grant is from builder, not from other. Pid 70 goes
// because its only grant fails verification. The result follows the order of conns.
TEST(GatedToEnd, WhichProcessesGo) {
  Host h;
  Result<std::vector<grant::Pin>> pins = core::loadPins(h.c);
  ASSERT_TRUE(pins.ok()) << pins.error();
  Result<approval::Approvers> ap = core::loadApprovers(h.c);
  ASSERT_TRUE(ap.ok()) << ap.error();
  // One minute past T0, the grants issued at T0 for an hour are live. The one issued at T0-2h ran
  // out at T0-1h.
  const Time now = T0().Add(1min);
  grant::Grant fromBuilder = h.Grant(T0(), 1h);  // agent-ci from builder
  testing::GrantShape otherShape;
  otherShape.principal = "agent-b";
  grant::Grant agentB = h.Grant(T0(), 1h, otherShape);  // agent-b from builder
  grant::Grant expired = h.Grant(T0().Add(-2h), 1h);
  grant::Grant tampered = h.Grant(T0(), 1h);
  // The principal is changed after the grant was built, so per the conns below it no longer
  // verifies for agent-x.
  tampered.principal = "agent-x";

  // pid -> account
  std::map<pid_t, std::string> users = {{10, "agent-ci"}, {11, "root"},     {20, "agent-ci"},
                                        {30, "agent-b"},  {40, "alice"},    {50, ""},
                                        {60, "agent-ci"}, {70, "agent-x"}};
  // operator[] inserts an empty name for an unknown pid, so such a pid reads as no account.
  UserOf userOf = [&](pid_t p) { return users[p]; };
  // Only these names are agent accounts; root and alice are not.
  const std::set<std::string> agents = {"agent-ci", "agent-b", "agent-x"};
  const std::vector<platform::SSHConn> conns = {
      {A("100.64.0.7"), {10, 11}},    // builder: agent-ci has a grant; root is no agent
      {A("fd7a:115c::8"), {20}},      // other: agent-ci has no grant from other
      {A("100.64.0.7"), {30}},        // builder: agent-b has one
      {A("100.64.0.7"), {40, 50}},    // not agent accounts, unknown
      {A("100.64.0.99"), {60}},       // not a pinned machine
      {A("100.64.0.7"), {70}},        // agent-x: only a grant that does not verify
  };
  EXPECT_EQ(gatedToEnd(conns, userOf, agents, *pins, &*ap, {fromBuilder, agentB, expired, tampered}, now),
            (std::vector<pid_t>{20, 70}));
  // Without the grants, every agent process from a pinned machine goes.
  EXPECT_EQ(gatedToEnd(conns, userOf, agents, *pins, &*ap, {}, now), (std::vector<pid_t>{10, 20, 30, 70}));
  // Without approvers nothing verifies.
  EXPECT_EQ(gatedToEnd(conns, userOf, agents, *pins, nullptr, {fromBuilder, agentB}, now),
            (std::vector<pid_t>{10, 20, 30, 70}));
  // An expired grant does not count.
  EXPECT_EQ(gatedToEnd({{A("100.64.0.7"), {10}}}, userOf, agents, *pins, &*ap, {fromBuilder}, fromBuilder.expiry),
            std::vector<pid_t>{10});
}

// What endSession tried, with every way replaceable.
struct FakeWays {
  testing::Host* host = nullptr;
  // proc is the directory given as procRoot, holding <pid>/cgroup files. cgroups is the cgroupRoot
  // where Scope builds session scopes.
  kiv::testing::TempDir proc, cgroups;
  // Each command run, recorded as its path followed by its arguments, separated by spaces.
  std::vector<std::string> ran;
  // The exit code every run reports; nonzero makes loginctl count as failed.
  int loginctlExit = 0;
  // The errno value every signal call returns; 0 means it was delivered.
  int signalErr = 0;
  std::vector<std::pair<pid_t, int>> signals;
  std::vector<std::string> ended;
  // A default Error means ending the account succeeded.
  Error endErr;

  // Lookup knows only agent-ci (uid 1001) and alice (uid 1002); every other name is an unknown
  // user.
  SessionOps Ops() {
    SessionOps ops;
    ops.procRoot = proc.path();
    ops.system.cgroupRoot = cgroups.path();
    ops.system.lookup = [](std::string_view name) -> Result<core::AccountIDs> {
      if (name == "agent-ci") return core::AccountIDs{1001, 1001};
      if (name == "alice") return core::AccountIDs{1002, 1002};
      return Errorf("user: unknown user {}", name);
    };
    ops.system.run = [this](const Command& c) -> Result<ProcessResult> {
      std::string s = c.path;
      for (const std::string& a : c.args) s += " " + a;
      ran.push_back(s);
      ProcessResult r;
      r.exited = true;
      r.exit_code = loginctlExit;
      return r;
    };
    ops.signal = [this](pid_t pid, int sig) {
      signals.push_back({pid, sig});
      return signalErr;
    };
    return ops;
  }
  std::function<Error(std::string_view)> EndAccount() {
    return [this](std::string_view a) {
      ended.emplace_back(a);
      return endErr;
    };
  }
  // The mkdir result is ignored, so the directory may already exist; the file is then written
  // inside it.
  void Cgroup(pid_t pid, const std::string& content) {
    ::mkdir(proc.Path(std::to_string(pid)).c_str(), 0755);
    proc.Write(std::to_string(pid) + "/cgroup", content);
  }
  // Example: uid 1001, id "4" gives "/user.slice/user-1001.slice/session-4.scope". Each level is
  // created in turn, then an empty cgroup.kill is placed in it. substr(1) drops the leading slash
  // because Write takes a path relative to the TempDir.
  std::string Scope(long long uid, const std::string& id) {
    const std::string path = fmt::format("/user.slice/user-{}.slice/session-{}.scope", uid, id);
    std::string dir = cgroups.path();
    for (const std::string& part : {std::string("/user.slice"), fmt::format("/user-{}.slice", uid),
                                    fmt::format("/session-{}.scope", id)}) {
      dir += part;
      ::mkdir(dir.c_str(), 0755);
    }
    cgroups.Write(path.substr(1) + "/cgroup.kill", "");
    return path;
  }
};

// The cases show the order endSession tries on Linux. First it writes "1" to the pid's own scope's
// cgroup.kill. Then it runs loginctl terminate-session <id>. Then it ends every process of the
// account. Last it sends SIGTERM to the pid. It returns a text describing the way that worked, or
// "" when none did.
TEST_F(SessionsTest, EndSessionTakesTheFirstWayThatWorks) {
  platform::SetHostOS(platform::OS::kLinux);
  {
    SCOPED_TRACE("its session scope");
    FakeWays w;
    const std::string scope = w.Scope(1001, "4");
    w.Cgroup(77, "0::" + scope + "\n");
    EXPECT_EQ(endSession(w.Ops(), w.EndAccount(), 77, "agent-ci"), "cgroup.kill " + scope);
    EXPECT_EQ(kiv::testing::ReadFile(w.cgroups.path() + scope + "/cgroup.kill"), "1");
    EXPECT_TRUE(w.ran.empty());
    EXPECT_TRUE(w.ended.empty());
    EXPECT_TRUE(w.signals.empty());
  }
  {
    SCOPED_TRACE("the scope cannot be killed: loginctl");
    FakeWays w;
    // No Scope call here, so the scope directory and its cgroup.kill are absent and the first way
    // fails.
    w.Cgroup(77, "0::/user.slice/user-1001.slice/session-c9.scope\n");
    EXPECT_EQ(endSession(w.Ops(), w.EndAccount(), 77, "agent-ci"), "loginctl terminate-session c9");
    EXPECT_EQ(w.ran, std::vector<std::string>{"/usr/bin/loginctl terminate-session c9"});
    EXPECT_TRUE(w.ended.empty());
  }
  {
    SCOPED_TRACE("loginctl fails: the account");
    FakeWays w;
    w.loginctlExit = 1;
    w.Cgroup(77, "0::/user.slice/user-1001.slice/session-c9.scope\n");
    EXPECT_EQ(endSession(w.Ops(), w.EndAccount(), 77, "agent-ci"), "every process of agent-ci");
    EXPECT_EQ(w.ended, std::vector<std::string>{"agent-ci"});
  }
  {
    SCOPED_TRACE("no session scope: the account");
    FakeWays w;
    w.Cgroup(77, "0::/\n");
    EXPECT_EQ(endSession(w.Ops(), w.EndAccount(), 77, "agent-ci"), "every process of agent-ci");
    EXPECT_TRUE(w.ran.empty());
  }
  {
    // The scope exists and is writable, but it is uid 1002's while agent-ci is 1001, so the cgroup
    // path is refused and loginctl is never tried.
    SCOPED_TRACE("another uid's scope is not this session's");
    FakeWays w;
    w.Scope(1002, "4");
    w.Cgroup(77, "0::/user.slice/user-1002.slice/session-4.scope\n");
    EXPECT_EQ(endSession(w.Ops(), w.EndAccount(), 77, "agent-ci"), "every process of agent-ci");
  }
  {
    // Pid 77 has no cgroup file in this case, so there is no scope, and the failed account end
    // leads to SIGTERM.
    SCOPED_TRACE("the account cannot be ended: SIGTERM");
    FakeWays w;
    w.endErr = Error::New("pkill agent-ci: exit status 2");
    EXPECT_EQ(endSession(w.Ops(), w.EndAccount(), 77, "agent-ci"),
              "SIGTERM to sshd-session only; processes it detached may still run");
    EXPECT_EQ(w.signals, (std::vector<std::pair<pid_t, int>>{{77, SIGTERM}}));
  }
  {
    // With no account name the account step is skipped. ESRCH from the signal is reported as the
    // process having gone with its session.
    SCOPED_TRACE("not an agent account: SIGTERM, already gone");
    FakeWays w;
    w.signalErr = ESRCH;
    EXPECT_EQ(endSession(w.Ops(), w.EndAccount(), 77, ""), "already gone (ended with its session)");
    EXPECT_TRUE(w.ended.empty());
  }
  {
    SCOPED_TRACE("nothing works");
    FakeWays w;
    w.signalErr = EPERM;
    EXPECT_EQ(endSession(w.Ops(), w.EndAccount(), 77, "alice"), "");
  }
}

// The scope matches as in the first Linux case, yet on FreeBSD cgroup.kill stays empty and the
// account is ended directly.
TEST_F(SessionsTest, FreeBSDGoesStraightToTheAccount) {
  platform::SetHostOS(platform::OS::kFreeBSD);
  FakeWays w;
  const std::string scope = w.Scope(1001, "4");
  w.Cgroup(77, "0::" + scope + "\n");
  EXPECT_EQ(endSession(w.Ops(), w.EndAccount(), 77, "agent-ci"), "every process of agent-ci");
  EXPECT_EQ(kiv::testing::ReadFile(w.cgroups.path() + scope + "/cgroup.kill"), "");
}

// No grants are given, so every agent process from an agent machine goes. Alice's pid 200 is left
// alone. The error line counts only 2 of the 3 process-less addresses, so one of them is not
// counted as an agent machine.
TEST_F(SessionsTest, EndGatedSessionsLogs) {
  platform::SetHostOS(platform::OS::kFreeBSD);
  Host h;
  FakeWays w;
  SessionOps ops = w.Ops();
  std::map<pid_t, std::string> titles = {
      {100, "sshd-session: agent-ci@notty"}, {101, "sshd: agent-ci [priv]"}, {200, "sshd: alice@pts/0"}};
  ops.processArgs = [&](pid_t pid) -> Result<std::string> {
    if (!titles.count(pid)) return Error::New("sysctl kern.proc.args.x: no such process");
    // The title comes back with a trailing NUL, as a raw argument area would hold it.
    return titles[pid] + std::string(1, '\0');
  };
  int port = 0;
  ops.listSSH = [&](net::Deadline deadline, int p) -> Result<platform::SSHConns> {
    port = p;
    // The deadline handed to listSSH must be no more than ten seconds ahead.
    EXPECT_LE(deadline, std::chrono::steady_clock::now() + 10s);
    platform::SSHConns c;
    c.conns = {{A("100.64.0.8"), {100, 101}}, {A("100.64.0.7"), {200}}};
    c.noProcess = {A("100.64.0.7"), A("fd7a:115c::8"), A("100.64.0.50")};
    return c;
  };
  core::Seams seams = h.FakeSeams();
  seams.endAccount = w.EndAccount();
  h.c.sshPort = 2222;
  kiv::testing::LogCapture logs;
  Error err = endGatedSessions(h.c, seams, ops, {"agent-ci"}, {}, T0());
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(port, 2222);
  // Pids 100 and 101 are each ended on their own, so the account is ended once per process.
  EXPECT_EQ(w.ended, (std::vector<std::string>{"agent-ci", "agent-ci"}));
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "expire: ERROR: 2 SSH connections from agent machines without process information; cannot "
                "end their sessions",
                "expire: ended the login session of agent-ci from an agent machine (pid 100, no live approved "
                "grant; every process of agent-ci)",
                "expire: ended the login session of agent-ci from an agent machine (pid 101, no live approved "
                "grant; every process of agent-ci)",
            }));

  // When the account cannot be ended, sshd's process gets SIGTERM.
  w.ended.clear();
  w.endErr = Error::New("pkill agent-ci: exit status 2");
  // Without a title, pid 101 has no account, so only pid 100 goes. The list then holds the
  // process-less ERROR line plus this one.
  titles.erase(101);
  kiv::testing::LogCapture again;
  EXPECT_FALSE(endGatedSessions(h.c, seams, ops, {"agent-ci"}, {}, T0()));
  std::vector<std::string> lines = again.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "expire: ended the login session of agent-ci from an agent machine (pid 100, no live "
                      "approved grant; SIGTERM to sshd-session only; processes it detached may still run)");

  // A session that resists every way is an ERROR, and the pass goes on.
  w.signalErr = EPERM;
  // endErr is still set and the signal now fails with EPERM, so every way fails for pid 100. The
  // pass still returns no error.
  titles[100] = "sshd: agent-ci@notty";
  // No noProcess addresses this time, so the only log line is the one for pid 100.
  ops.listSSH = [&](net::Deadline, int) -> Result<platform::SSHConns> {
    platform::SSHConns c;
    c.conns = {{A("100.64.0.8"), {100}}};
    return c;
  };
  kiv::testing::LogCapture third;
  EXPECT_FALSE(endGatedSessions(h.c, seams, ops, {"agent-ci"}, {}, T0()));
  EXPECT_EQ(third.messages(), std::vector<std::string>{"expire: ERROR: could not end the session of agent-ci (pid 100)"});
}

// With no agent accounts the pass returns before listing anything. A listing failure is returned
// as it is.
TEST_F(SessionsTest, EndGatedSessionsErrors) {
  Host h;
  FakeWays w;
  SessionOps ops = w.Ops();
  bool listed = false;
  ops.listSSH = [&](net::Deadline, int) -> Result<platform::SSHConns> {
    listed = true;
    return Error::New("sockstat: exit status 1");
  };
  core::Seams seams = h.FakeSeams();
  // No agent accounts: nothing is looked at.
  EXPECT_FALSE(endGatedSessions(h.c, seams, ops, {}, {}, T0()));
  EXPECT_FALSE(listed);
  EXPECT_EQ(endGatedSessions(h.c, seams, ops, {"agent-ci"}, {}, T0()).message(), "sockstat: exit status 1");
  EXPECT_TRUE(listed);
  ASSERT_EQ(::unlink(h.c.pins().c_str()), 0);
  // Once the pins file is gone, its error replaces the listing error, so the pins are read before
  // listSSH is called.
  EXPECT_EQ(endGatedSessions(h.c, seams, ops, {"agent-ci"}, {}, T0()).message(),
            "pinned_keys: policy: stat: lstat " + h.c.pins() + ": no such file or directory");
}

// Pid 2 holds NUL-separated arguments. The NUL after "sshd:" is read as the separating space, so
// it still gives agent-ci. A failed read gives "".
TEST_F(SessionsTest, UserOfReadsTheTitle) {
  SessionOps ops;
  ops.processArgs = [](pid_t pid) -> Result<std::string> {
    if (pid == 1) return std::string("sshd: agent-ci@notty\0\0\0", 23);
    if (pid == 2) return std::string("sshd:\0agent-ci@notty\0", 21);  // arguments, not a title
    return Error::New("gone");
  };
  EXPECT_EQ(ops.userOf(1), "agent-ci");
  EXPECT_EQ(ops.userOf(2), "agent-ci");
  EXPECT_EQ(ops.userOf(3), "");
}

}  // namespace
}  // namespace kiv::expire
