// Root access brought in line: the windows taken from the live grants, the
// generated sudoers file (checked by the real visudo through the default
// seam) and what closing a window ends.
#include "kiv/expire/root.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "base/files.h"
#include "kiv/expire/pass_util.h"
#include "kiv/expire/test_fixture.h"
#include "support/logs.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kiv::expire {
namespace {

using namespace std::chrono_literals;
using testing::GrantShape;
using testing::Host;
using testing::T0;

constexpr char kServer[] = "logs.example:30344";
constexpr char kID[] = "abcdefghijklmnopqrstuvwxyz";
constexpr char kID2[] = "zyxwvutsrqponmlkjihgfedcba";

std::string Msg(const Error& e) { return e ? e.message() : "ok"; }

// Every program is root's but /opt/bad/tool.
Error CheckProgram(const std::string& path) {
  return path == "/opt/bad/tool" ? Errorf("{} is not root's alone", path) : Error();
}

core::liveSudo Window(std::string user, std::string id, bool root, std::vector<std::vector<std::string>> cmds,
                      Time expiry) {
  core::liveSudo w;
  w.G.user = std::move(user);
  w.G.requestID = std::move(id);
  w.G.expiry = expiry;
  w.St.root = root;
  w.St.commands = std::move(cmds);
  return w;
}

std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

TEST(RootWindows, FromLiveGrants) {
  Host h;
  GrantShape root;
  root.root = true;
  GrantShape rootB = root;
  rootB.principal = "agent-b";
  GrantShape notAgent = root;
  notAgent.principal = "alice";
  const std::vector<grant::Grant> gs = {
      h.Grant(T0(), 1h, root), h.Grant(T0(), 3h, root), h.Grant(T0(), 2h, root),  // the latest wins
      h.Grant(T0().Add(-2h), 1h, rootB),                                        // over
      h.Grant(T0(), 1h, notAgent),                                              // not an agent account
      h.Grant(T0(), 5h),                                                        // no root
  };
  EXPECT_EQ(rootWindows(gs, T0()), (sudoers::RootWindows{{"agent-ci", T0().Add(3h)}}));
}

TEST(CommandWindows, OneRulePerCommandAndAccount) {
  Host h;
  auto cmd = [](std::string principal, std::vector<std::string> argv) {
    GrantShape s;
    s.principal = std::move(principal);
    s.command = std::move(argv);
    return s;
  };
  const std::vector<std::string> restart = {"/usr/bin/systemctl", "restart", "a:b"};
  const std::vector<grant::Grant> gs = {
      h.Grant(T0(), 1h, cmd("agent-ci", restart)),
      h.Grant(T0().Add(-10min), 30min, cmd("agent-ci", restart)),  // earlier start, earlier end
      h.Grant(T0(), 2h, cmd("agent-ci", restart)),                 // later end
      h.Grant(T0(), 1h, cmd("agent-ci", {"/usr/bin/true"})),
      h.Grant(T0(), 1h, cmd("agent-b", {"/opt/bad/tool"})),         // its program is refused
      h.Grant(T0(), 1h, cmd("agent-b", {"relative", "x"})),         // not a valid command
      h.Grant(T0().Add(-3h), 1h, cmd("agent-b", {"/usr/bin/id"})),  // over
  };
  kiv::testing::LogCapture logs;
  sudoers::CommandWindows got = commandWindows(gs, T0(), CheckProgram);
  EXPECT_EQ(got, (sudoers::CommandWindows{
                     {"agent-ci",
                      {{restart, T0().Add(-10min), T0().Add(2h)}, {{"/usr/bin/true"}, T0(), T0().Add(1h)}}}}));
  ASSERT_EQ(logs.messages().size(), 2u);
  EXPECT_EQ(logs.messages()[0], "expire: no sudo for agent-b: /opt/bad/tool is not root's alone");
  EXPECT_EQ(logs.messages()[1].rfind("expire: no sudo for agent-b: ", 0), 0u) << logs.messages()[1];
}

TEST(WriteSudoers, ChecksBeforeTheNameAppears) {
  kiv::testing::TempDir dir;
  const std::string path = dir.Path("zz-kiv-root");
  std::string checked;
  auto accept = [&](const std::string& tmp) {
    checked = tmp;
    // The file is complete, with its mode, before the check.
    EXPECT_EQ(kiv::testing::ReadFile(tmp), "one\n");
    struct stat st;
    EXPECT_EQ(::stat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0440u);
    return Error();
  };
  ASSERT_EQ(Msg(writeSudoers(path, "one\n", accept)), "ok");
  EXPECT_EQ(checked.rfind(dir.Path(".zz-kiv-root."), 0), 0u) << checked;
  EXPECT_EQ(kiv::testing::ReadFile(path), "one\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0440u);

  // Refused: the old file stays, the temporary goes.
  auto refuse = [](const std::string&) { return Error::New("visudo: exit status 1: syntax error"); };
  EXPECT_EQ(Msg(writeSudoers(path, "two\n", refuse)), "visudo: exit status 1: syntax error");
  EXPECT_EQ(kiv::testing::ReadFile(path), "one\n");
  EXPECT_EQ(DirNames(dir.path()), std::vector<std::string>{"zz-kiv-root"});

  // A directory that is not there.
  EXPECT_EQ(Msg(writeSudoers(dir.Path("none/zz"), "x\n", accept)).rfind("sudoers: open ", 0), 0u);
}

class SyncRootTest : public ::testing::Test {
 public:
  void SetUp() override {
    host.c.sudoLogServer = kServer;
    host.c.sudoLogCA = "/usr/local/etc/kiv/sudo-log-server.pem";
    host.c.kivBin = "/usr/local/bin/kiv";
    seams = host.FakeSeams();
    seams.checkProgram = CheckProgram;
    // validateSudoers stays the real visudo.
  }

  Error Sync(const std::vector<grant::Grant>& gs, const std::vector<core::liveSudo>& ws, Time now = T0()) {
    return syncRootWith(host.c, seams, gs, ws, now);
  }
  std::string File() const { return kiv::testing::ReadFile(host.c.sudoers); }
  bool Exists() const { return !Missing(host.c.sudoers); }

  Host host;
  core::Seams seams;
  kiv::testing::LogCapture logs;
};

TEST_F(SyncRootTest, WritesTheRulesOfEveryKindAndRemovesThemAgain) {
  GrantShape root;
  root.root = true;
  GrantShape cmd;
  cmd.principal = "agent-b";
  cmd.command = {"/usr/bin/systemctl", "restart", "a:b"};
  const grant::Grant r = host.Grant(T0(), 1h, root), c = host.Grant(T0(), 2h, cmd);
  const std::vector<core::liveSudo> ws = {Window("zed", kID, true, {}, T0().Add(1h)),
                                          Window("alice", kID2, false, {{"/usr/bin/true"}, {"/usr/bin/id"}},
                                                 T0().Add(30min))};
  ASSERT_EQ(Msg(Sync({r, c}, ws)), "ok");
  const std::string ca = ", log_server_cabundle=\"/usr/local/etc/kiv/sudo-log-server.pem\"";
  auto defaults = [&](const std::string& who) {
    return "Defaults:" + who + " log_servers=\"logs.example:30344(tls)\", log_server_verify" + ca +
           ", log_input, log_output, !ignore_iolog_errors\n";
  };
  EXPECT_EQ(File(), std::string(sudoers::kHeader) + defaults("agent-b") +
                        "agent-b ALL=(root) NOTAFTER=20260102170000Z NOPASSWD: LOG_INPUT: LOG_OUTPUT: "
                        "/usr/bin/systemctl restart a\\:b\n" +
                        defaults("agent-ci") +
                        "agent-ci ALL=(ALL:ALL) NOTAFTER=20260102160000Z NOPASSWD: LOG_INPUT: LOG_OUTPUT: ALL, "
                        "!sudoedit\n" +
                        defaults("alice") +
                        "alice ALL=(root) NOTAFTER=20260102153000Z NOPASSWD: LOG_INPUT: LOG_OUTPUT: "
                        "/usr/local/bin/kiv sudo-run " +
                        kID2 + " 1\n" +
                        "alice ALL=(root) NOTAFTER=20260102153000Z NOPASSWD: LOG_INPUT: LOG_OUTPUT: "
                        "/usr/local/bin/kiv sudo-run " +
                        kID2 + " 2\n" + defaults("zed") +
                        "zed ALL=(root) NOTAFTER=20260102160000Z NOPASSWD: LOG_INPUT: LOG_OUTPUT: "
                        "/usr/local/bin/kiv sudo-run " +
                        kID + " *\n");
  EXPECT_EQ(kiv::testing::RunProgram("/usr/sbin/visudo", {"-cqf", host.c.sudoers}).code, 0);
  struct stat st;
  ASSERT_EQ(::stat(host.c.sudoers.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0440u);
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "expire: root through sudo for agent-ci until 2026-01-02T17:00:00+01:00",
                "expire: sudo for agent-b of \"/usr/bin/systemctl restart a:b\" until 2026-01-02T18:00:00+01:00",
                std::string("expire: local sudo window ") + kID2 + " for alice until 2026-01-02T16:30:00+01:00",
                std::string("expire: local sudo window ") + kID + " for zed until 2026-01-02T17:00:00+01:00"}));
  EXPECT_EQ(host.openWindows, (std::vector<std::set<std::string>>{{kID, kID2}}));
  EXPECT_TRUE(host.endedAccounts.empty());

  // The same again: not rewritten, nothing logged.
  ASSERT_EQ(::stat(host.c.sudoers.c_str(), &st), 0);
  const ino_t before = st.st_ino;
  const std::size_t logged = logs.messages().size();
  ASSERT_EQ(Msg(Sync({r, c}, ws)), "ok");
  ASSERT_EQ(::stat(host.c.sudoers.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before);
  EXPECT_EQ(logs.messages().size(), logged);

  // An extension of the root window changes only its end: no session ends.
  grant::Grant longer = host.Grant(T0(), 3h, root);
  ASSERT_EQ(Msg(Sync({r, longer, c}, ws)), "ok");
  EXPECT_NE(File().find("agent-ci ALL=(ALL:ALL) NOTAFTER=20260102180000Z"), std::string::npos);
  EXPECT_TRUE(host.endedAccounts.empty());

  // agent-b's window and alice's close: agent-b's sessions end, alice's
  // slice is left to the window-closing function.
  ASSERT_EQ(Msg(Sync({r, longer}, {ws[0]}, T0().Add(31min))), "ok");
  EXPECT_EQ(File().find("agent-b"), std::string::npos);
  EXPECT_EQ(File().find("alice"), std::string::npos);
  EXPECT_EQ(host.endedAccounts, std::vector<std::string>{"agent-b"});
  EXPECT_EQ(host.openWindows.back(), std::set<std::string>{kID});

  // The last one closes: the file goes, and so do agent-ci's sessions.
  ASSERT_EQ(Msg(Sync({}, {}, T0().Add(31min))), "ok");
  EXPECT_FALSE(Exists());
  EXPECT_EQ(host.endedAccounts, (std::vector<std::string>{"agent-b", "agent-ci"}));
  EXPECT_EQ(host.openWindows.back(), std::set<std::string>{});
  // Nothing open and no file: nothing to do, nothing reported.
  ASSERT_EQ(Msg(Sync({}, {}, T0().Add(32min))), "ok");
  EXPECT_EQ(host.endedAccounts.size(), 2u);
}

// The transport in force decides only the defaults lines: sudo that speaks
// TLS names the log server, sudo without it (or a host set to the relay)
// names the relay on loopback; switching between them ends no session.
TEST_F(SyncRootTest, TheRulesNameTheTransportInForce) {
  GrantShape root;
  root.root = true;
  const grant::Grant r = host.Grant(T0(), 1h, root);
  const std::vector<core::liveSudo> ws = {Window("zed", kID, true, {}, T0().Add(1h))};
  const std::string relayed = "log_servers=127.0.0.1:344, log_input, log_output, !ignore_iolog_errors\n";
  int asked = 0;
  std::string version;
  seams.sudoVersion = [&] {
    ++asked;
    return version.empty() ? Result<std::string>(Error::New("fork/exec /usr/bin/sudo: no such file or directory"))
                           : Result<std::string>(version);
  };
  struct Case {
    std::string name;
    std::string setting;  // -sudo-transport
    std::string version;  // what sudo -V says; empty: it cannot be asked
    bool relay;
  };
  const std::vector<Case> cases = {
      {"Debian's sudo", "", "Sudo version 1.9.13p3\nConfigure options: --build=x86_64-linux-gnu --with-pam\n", true},
      {"a sudo with OpenSSL", "", "Sudo version 1.9.15\nConfigure options: --enable-openssl --with-pam\n", false},
      {"a sudo with wolfSSL", "", "Sudo version 1.9.15\nConfigure options: --enable-wolfssl=/opt/w\n", false},
      {"OpenSSL switched off", "", "Sudo version 1.9.15\nConfigure options: --enable-openssl=no\n", true},
      {"no sudo to ask", "", "", true},
      {"set to the relay", "relay", "Sudo version 1.9.15\nConfigure options: --enable-openssl\n", true},
      {"set to TLS", "tls", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.c.sudoTransport = c.setting;
    version = c.version;
    ASSERT_EQ(Msg(Sync({r}, ws)), "ok");
    const std::string file = File();
    EXPECT_EQ(file.find("Defaults:agent-ci " + relayed) != std::string::npos, c.relay) << file;
    EXPECT_EQ(file.find("Defaults:zed " + relayed) != std::string::npos, c.relay) << file;
    EXPECT_EQ(file.find("(tls)") == std::string::npos, c.relay) << file;
    EXPECT_NE(file.find("agent-ci ALL=(ALL:ALL) NOTAFTER=20260102160000Z NOPASSWD: LOG_INPUT: LOG_OUTPUT: ALL, "
                        "!sudoedit\n"),
              std::string::npos);
    EXPECT_EQ(kiv::testing::RunProgram("/usr/sbin/visudo", {"-cqf", host.c.sudoers}).code, 0);
  }
  EXPECT_TRUE(host.endedAccounts.empty());

  // Nothing open: sudo is not asked.
  ASSERT_EQ(Msg(Sync({}, {}, T0().Add(2h))), "ok");
  host.endedAccounts.clear();
  host.c.sudoTransport = "";
  asked = 0;
  ASSERT_EQ(Msg(Sync({}, {}, T0().Add(2h))), "ok");
  EXPECT_EQ(asked, 0);

  // A setting that is neither, or a relay address that another account
  // could take first: no rule at all.
  for (const auto& [setting, relay, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"TLS", "127.0.0.1:344", "no sudo rules: invalid -sudo-transport \"TLS\": tls, relay or empty"},
           {"relay", "127.0.0.1:30344",
            "no sudo rules: invalid -sudo-relay \"127.0.0.1:30344\": give a loopback address and a port below 1024"},
       }) {
    host.c.sudoTransport = setting;
    host.c.sudoRelay = relay;
    EXPECT_EQ(Msg(Sync({r}, ws)), want);
    EXPECT_FALSE(Exists());
  }
  // On the relay, a missing site log server still means no root.
  host.c.sudoRelay = "127.0.0.1:344";
  host.c.sudoLogServer = "";
  EXPECT_EQ(Msg(Sync({r}, ws)),
            "no valid -sudo-log-server (host:port): root is not granted without a log server\n"
            "no valid -sudo-log-server (host:port): root is not granted without a log server");
  EXPECT_FALSE(Exists());
}

// Many command rules make a file far larger than 64 KiB: a rule at its
// end that closes still ends its account's sessions.
TEST_F(SyncRootTest, ALargeFileIsReadWhole) {
  std::vector<grant::Grant> gs;
  for (int i = 0; i < 40; ++i) {
    GrantShape cmd;
    cmd.principal = "agent-c" + std::to_string(100 + i);
    cmd.command = {"/usr/bin/systemctl"};
    for (int k = 0; k < 15; ++k) cmd.command.push_back(std::string(150, static_cast<char>('a' + k)));
    gs.push_back(host.Grant(T0(), 1h, cmd));
  }
  GrantShape root;
  root.principal = "agent-z";
  root.root = true;
  gs.push_back(host.Grant(T0(), 1h, root));
  ASSERT_EQ(Msg(Sync(gs, {})), "ok");
  ASSERT_GT(File().size(), 64u * 1024);
  ASSERT_NE(File().find("agent-z ALL="), std::string::npos);

  gs.pop_back();
  ASSERT_EQ(Msg(Sync(gs, {})), "ok");
  EXPECT_EQ(File().find("agent-z"), std::string::npos);
  EXPECT_EQ(host.endedAccounts, std::vector<std::string>{"agent-z"});
}

TEST_F(SyncRootTest, FailuresLeaveNoStaleRule) {
  GrantShape root;
  root.root = true;
  const grant::Grant r = host.Grant(T0(), 1h, root);
  const std::vector<core::liveSudo> ws = {Window("alice", kID, true, {}, T0().Add(1h))};
  ASSERT_EQ(Msg(Sync({r}, ws)), "ok");
  ASSERT_TRUE(Exists());

  struct Case {
    std::string name;
    std::function<void(SyncRootTest&)> setup;
    std::string want;
    bool file;  // whether a file is left
  };
  const std::vector<Case> cases = {
      {"no log server", [](SyncRootTest& t) { t.host.c.sudoLogServer = ""; },
       "no valid -sudo-log-server (host:port): root is not granted without a log server\n"
       "no valid -sudo-log-server (host:port): root is not granted without a log server",
       false},
      {"a CA path with ..", [](SyncRootTest& t) { t.host.c.sudoLogCA = "/etc/../ca.pem"; },
       "invalid -sudo-log-ca path\ninvalid -sudo-log-ca path", false},
      {"visudo refuses",
       [](SyncRootTest& t) {
         t.seams.validateSudoers = [](const std::string&) { return Error::New("visudo: exit status 1: bad"); };
       },
       "visudo: exit status 1: bad", false},
      {"kiv itself is not root's alone",
       [](SyncRootTest& t) { t.host.c.kivBin = "/opt/bad/tool"; },
       "no local sudo: /opt/bad/tool is not root's alone", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string keep = host.c.sudoLogServer, ca = host.c.sudoLogCA, bin = host.c.kivBin;
    const core::Seams s = seams;
    // A rule that changes, so that the file would be rewritten.
    const grant::Grant longer = host.Grant(T0(), 2h, root);
    k.setup(*this);
    EXPECT_EQ(Msg(Sync({r, longer}, ws)), k.want);
    EXPECT_EQ(Exists(), k.file);
    if (k.file) {
      EXPECT_EQ(File().find("alice"), std::string::npos);
      EXPECT_NE(File().find("agent-ci ALL=(ALL:ALL) NOTAFTER=20260102170000Z"), std::string::npos);
      EXPECT_EQ(kiv::testing::RunProgram("/usr/sbin/visudo", {"-cqf", host.c.sudoers}).code, 0);
    }
    // What could not be written ends: agent-ci's sessions when its rule
    // went, alice's slice in every case.
    EXPECT_EQ(host.openWindows.back(), std::set<std::string>{});
    host.c.sudoLogServer = keep;
    host.c.sudoLogCA = ca;
    host.c.kivBin = bin;
    seams = s;
    host.endedAccounts.clear();
    ASSERT_EQ(Msg(Sync({r}, ws)), "ok");
  }
}

TEST_F(SyncRootTest, AnUnreadableFileIsReplaced) {
  ASSERT_EQ(::mkdir(host.c.sudoers.c_str(), 0755), 0);  // a directory where the file belongs
  const std::vector<core::liveSudo> ws = {Window("alice", kID, true, {}, T0().Add(1h))};
  Error err = Sync({}, ws);
  // The directory cannot be replaced by a file: the error says so, and the
  // unreadable name was logged.
  EXPECT_NE(Msg(err).find("sudoers: rename"), std::string::npos) << Msg(err);
  ASSERT_FALSE(logs.messages().empty());
  EXPECT_EQ(logs.messages()[0].rfind("expire: " + host.c.sudoers + " unreadable (", 0), 0u);
  ASSERT_EQ(::rmdir(host.c.sudoers.c_str()), 0);

  // A symbolic link is not followed: it is replaced by the file.
  kiv::testing::TempDir other;
  const std::string target = other.Write("target", "old\n", 0644);
  ASSERT_EQ(::symlink(target.c_str(), host.c.sudoers.c_str()), 0);
  ASSERT_EQ(Msg(Sync({}, ws)), "ok");
  struct stat st;
  ASSERT_EQ(::lstat(host.c.sudoers.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(kiv::testing::ReadFile(target), "old\n");
}

}  // namespace
}  // namespace kiv::expire
