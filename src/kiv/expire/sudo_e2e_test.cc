// Sudo windows against the real sudo, visudo and sudo_logsrvd, in a host
// of the test's own (namespaces: its own /etc, /var, /home, /root,
// /usr/local and processes). The pass announces the windows and writes
// the generated sudoers file into the host's /etc/sudoers.d, which the
// host's /etc/sudoers includes; an agent account and a local sudo user
// then run `sudo -n` as they would, and the built `kiv sudo-run` (bound at
// /usr/local/bin/kiv) runs the window's commands.
//
// What this machine cannot do for real:
//   - Its process 1 is not systemd: /usr/bin/systemd-run inside is a small
//     stand-in that checks the arguments kiv sudo-run must pass, records
//     them and runs the command. kiv keeps the real path.
//   - Debian builds sudo and sudo_logsrvd without TLS ("TLS not
//     supported", "Protocol not supported"): the test shows that real sudo
//     refuses to run anything under the rules as Linux hosts get them
//     (log_servers="host:port(tls)", log_server_verify, the CA bundle,
//     !ignore_iolog_errors), and records sessions through the plain form
//     that the same code writes for macOS hosts (log_servers=host:port).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "kiv/core/sudo_checks.h"
#include "kiv/expire/e2e_util.h"
#include "kiv/expire/pass_util.h"
#include "kiv/expire/root.h"
#include "kiv/expire/sudo.h"
#include "kiv/expire/test_fixture.h"
#include "platform/host_os.h"
#include "render/render.h"
#include "support/logs.h"
#include "support/loopback.h"
#include "support/namespace_host.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kiv::expire {
namespace {

using namespace std::chrono_literals;
using kiv::testing::NamespaceHost;
using kiv::testing::Outcome;
using testing::GrantShape;
using testing::Host;
using testing::Lines;
using testing::MkDir;
using testing::SudoShape;
using testing::WriteFile;

constexpr uid_t kAgent = 47201, kKiv = 47220;
// The local sudo user exists on the machine as well, so that the pass,
// which runs in this process, finds it in the user database.
constexpr uid_t kUser = 65534;
constexpr char kUserName[] = "nobody";
constexpr char kAgentName[] = "agent-kivsudo1";

constexpr char kSystemdRun[] =
    "#!/bin/sh\n"
    "# Stand-in for systemd-run: this machine's process 1 is not systemd. It\n"
    "# checks the arguments kiv sudo-run passes, records them and the\n"
    "# environment it was given (in order), and runs the command in place of\n"
    "# a transient scope (the shell adds PWD to what the command sees).\n"
    "echo \"$*\" >> /var/log/kivtest-systemd-run\n"
    "/usr/bin/tr '\\000' '\\n' < /proc/$$/environ > /var/log/kivtest-systemd-run.env\n"
    "[ \"$1\" = --scope ] && [ \"$2\" = --quiet ] && [ \"$3\" = --collect ] || exit 97\n"
    "case \"$4\" in --slice=kivsudo-*.slice) ;; *) exit 97 ;; esac\n"
    "case \"$5\" in --unit=kivsudo-*-[a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7]) ;; *) exit 97 ;; esac\n"
    "case \"$6\" in --property=RuntimeMaxSec=[1-9]*) ;; *) exit 97 ;; esac\n"
    "[ \"$7\" = -- ] || exit 97\n"
    "shift 7\n"
    "exec \"$@\"\n";

std::string Msg(const Error& e) { return e ? e.message() : "ok"; }

// Every file under dir, recursively, with its content.
void Collect(const std::string& dir, std::vector<std::pair<std::string, std::string>>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      Collect(path, out);
    else if (S_ISREG(st.st_mode))
      out.emplace_back(path, kiv::testing::ReadFile(path));
  }
  ::closedir(d);
}

class SudoHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: namespaces, accounts, sudo";
    for (const char* p : {"/usr/bin/sudo", "/usr/sbin/visudo", "/usr/sbin/sudo_logsrvd", "/usr/sbin/useradd",
                          "/usr/sbin/groupadd", "/usr/bin/nsenter", "/usr/bin/setpriv", "/usr/bin/pkill"})
      if (::access(p, X_OK) != 0) GTEST_SKIP() << "no " << p << " here";
    struct stat st;
    if (::stat("/etc/sudoers.d", &st) != 0) GTEST_SKIP() << "no /etc/sudoers.d here";
    tmp.Write("systemd-run", kSystemdRun, 0755);
    kiv::testing::NamespaceHostOptions o;
    o.binds = {{KIV_BIN_PATH, "/usr/local/bin/kiv"}, {tmp.Path("systemd-run"), "/usr/bin/systemd-run"}};
    ns = std::make_unique<NamespaceHost>(o);
    if (!ns->ok()) GTEST_SKIP() << ns->why();

    for (const char* d : {"/usr/local/etc/kiv", "/var/db", "/var/db/kiv-gate", "/var/db/kiv-expire", "/run/kiv",
                          "/run/kiv/sudo-in", "/etc/kivtest", "/var/log/kivtest-io"})
      MkDir(ns->Path(d));
    AddAccount(kAgentName, kAgent, "/bin/sh");
    AddAccount("kiv", kKiv, "/usr/sbin/nologin");
    MkDir(ns->Path("/run/kiv/sudo-secrets"), 0700, kKiv);

    // The host's own main sudoers file: the machine's defaults, and the
    // drop-in directory where the generated file goes.
    WriteFile(ns->Path("/etc/sudoers"),
              "Defaults env_reset\n"
              "Defaults secure_path=\"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\"\n"
              "root ALL=(ALL:ALL) ALL\n"
              "@includedir /etc/sudoers.d\n",
              0440);

    logPort = kiv::testing::FreeLoopbackPort();
    host = std::make_unique<Host>(ns->Path("/usr/local/etc/kiv"), ns->Path("/var/db/kiv-gate"),
                                  ns->Path("/var/db/kiv-expire"));
    // kiv sudo-run takes the built-in configuration: this machine's name
    // (the host has no name of its own).
    host->c.host = core::shortHost();
    host->WriteApprovers({&host->owner});
    host->c.run = ns->Path("/run/kiv");
    host->c.sudoers = ns->Path("/etc/sudoers.d/zz-kiv-root");
    host->c.sudoLogServer = "localhost:" + std::to_string(logPort);
    host->c.sudoLogCA = "/etc/kivtest/ca.pem";
    host->c.kivBin = "/usr/local/bin/kiv";
    host->WritePolicy(std::string(testing::kPolicy) +
                      "sudo:\n"
                      "  - user: " + kUserName + "\n"
                      "    max_duration: 4h\n"
                      "    root: true\n"
                      "    secrets: [\"*\"]\n");
    seams = host->FakeSeams();
    // kiv is bound at its installed path only inside; the programs of the
    // commands are the machine's own and are checked for real.
    seams.checkProgram = [](const std::string& p) {
      return p == "/usr/local/bin/kiv" ? Error() : core::checkProgramFile(p);
    };
    // Ending an agent account: every process of it inside the host.
    seams.endAccount = [this](std::string_view account) {
      ended.emplace_back(account);
      Outcome o = ns->Run({"/usr/bin/pkill", "-KILL", "-u", std::string(account)});
      return o.code <= 1 ? Error() : Errorf("pkill: {}", o.output);
    };
  }

  void AddAccount(const std::string& name, uid_t id, const std::string& shell) {
    Outcome g = ns->Run({"/usr/sbin/groupadd", "-g", std::to_string(id), name});
    ASSERT_EQ(g.code, 0) << g.output;
    Outcome u = ns->Run({"/usr/sbin/useradd", "-u", std::to_string(id), "-g", std::to_string(id), "-s", shell, "-p",
                         "*", shell == "/bin/sh" ? "-m" : "-M", name});
    ASSERT_EQ(u.code, 0) << u.output;
  }

  // sudo_logsrvd over plain TCP on logPort, recording into
  // /var/log/kivtest-io.
  void StartLogServer() {
    WriteFile(ns->Path("/etc/kivtest/logsrvd.conf"),
              "[server]\n"
              "listen_address = 127.0.0.1:" + std::to_string(logPort) +
                  "\n"
                  "pid_file = /run/kivtest-logsrvd.pid\n"
                  "server_log = stderr\n"
                  "[iolog]\n"
                  "iolog_dir = /var/log/kivtest-io\n"
                  "iolog_file = %{seq}\n"
                  "[eventlog]\n"
                  "log_type = logfile\n"
                  "[logfile]\n"
                  "path = /var/log/kivtest-sudo.log\n",
              0644);
    logServer = ns->Start({"/usr/sbin/sudo_logsrvd", "-n", "-f", "/etc/kivtest/logsrvd.conf"});
    for (int i = 0; i < 400; ++i) {
      if (kiv::testing::ReadFile("/proc/net/tcp").find(PortHex()) != std::string::npos) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "sudo_logsrvd did not start: " << logServer->output();
  }
  std::string PortHex() const { return fmt::format(":{:04X} 00000000:0000 0A", logPort); }

  void StopLogServer() {
    for (const kiv::testing::NamespaceProcess& p : ns->Processes())
      if (p.cmdline.rfind("/usr/sbin/sudo_logsrvd", 0) == 0) ::kill(p.pid, SIGKILL);
    for (int i = 0; i < 200 && kiv::testing::ReadFile("/proc/net/tcp").find(PortHex()) != std::string::npos;
         ++i)
      std::this_thread::sleep_for(25ms);
  }

  // sudo -n as an account of the host, with TERM set as a terminal would,
  // and input on its standard input.
  Outcome Sudo(uid_t uid, std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv = {"-t", std::to_string(ns->init()), "-m", "-p", "--wd=/", "--",
                                     "/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--clear-groups", "/usr/bin/env",
                                     "TERM=xterm-kivtest", "/usr/bin/sudo", "-n"};
    argv.insert(argv.end(), args.begin(), args.end());
    kiv::testing::RunOptions opts;
    opts.input = input;
    return kiv::testing::RunProgram("/usr/bin/nsenter", argv, opts);
  }
  Outcome SudoRun(uid_t uid, const std::string& id, std::vector<std::string> rest, const std::string& input = "") {
    std::vector<std::string> args = {"/usr/local/bin/kiv", "sudo-run", id};
    args.insert(args.end(), rest.begin(), rest.end());
    return Sudo(uid, args, input);
  }

  // The pass's two halves as kiv expire runs them for sudo windows: the
  // windows examined and announced, root brought in line.
  Error Pass(const std::vector<grant::Grant>& grants, const std::vector<grant::SudoGrant>& offered, Time now) {
    SudoPass r = announceSudoPass(host->c, seams, offered, true, now);
    EXPECT_EQ(Msg(r.err), "ok");
    return syncRootWith(host->c, seams, grants, r.live, now);
  }
  // The same with the rules as a macOS host gets them: the log server
  // over plain TCP.
  Error PlainPass(const std::vector<grant::Grant>& grants, const std::vector<grant::SudoGrant>& offered, Time now) {
    const platform::OS old = platform::HostOS();
    platform::SetHostOS(platform::OS::kDarwin);
    Error err = Pass(grants, offered, now);
    platform::SetHostOS(old);
    return err;
  }

  std::string Generated() const { return kiv::testing::ReadFile(host->c.sudoers); }

  // Released secrets, as serve writes them (owned by the serve account).
  void Release(const std::string& id, const std::map<std::string, std::string>& values, Time expiry) {
    render::Values v;
    for (const auto& [name, value] : values) v[name] = SecretBytes::CopyOf(value);
    ASSERT_FALSE(render::WriteSudoSecrets(host->c.run, id, kUser, v, expiry));
    const std::string dir = host->c.sudoSecretsDir() + "/" + id;
    ASSERT_EQ(::chown(dir.c_str(), kKiv, kKiv), 0);
    std::vector<std::pair<std::string, std::string>> files;
    Collect(dir, files);
    for (const auto& f : files) ASSERT_EQ(::chown(f.first.c_str(), kKiv, kKiv), 0);
  }

  kiv::testing::TempDir tmp;
  std::unique_ptr<NamespaceHost> ns;
  std::unique_ptr<Host> host;
  core::Seams seams;
  std::unique_ptr<kiv::testing::ChildProcess> logServer;
  std::vector<std::string> ended;
  int logPort = 0;
  kiv::testing::LogCapture logs;  // the pass's lines
};

TEST_F(SudoHostTest, WindowsThroughRealSudo) {
  const Time now = Now().Truncate(1s);
  StartLogServer();

  // An SSH grant of one command for the agent account, a command window
  // with a secret and a full-root window for the local user.
  GrantShape idCmd;
  idCmd.principal = kAgentName;
  idCmd.command = {"/usr/bin/id", "-un"};
  const grant::Grant agent = host->Grant(now, 1h, idCmd);
  SudoShape cmds;
  cmds.user = kUserName;
  cmds.uid = kUser;
  cmds.root = false;
  cmds.commands = {{"/usr/bin/env"}, {"/usr/bin/id", "-u"}};
  cmds.secrets = {"DB_PASS"};
  const grant::SudoGrant window = host->Sudo(now, 1h, cmds);
  SudoShape full;
  full.user = kUserName;
  full.uid = kUser;
  const grant::SudoGrant root = host->Sudo(now, 2h, full);
  Release(window.requestID, {{"DB_PASS", "hunter2 with spaces"}}, now.Add(1h));

  // The rules as Linux hosts get them: TLS to the log server. Debian's
  // sudo cannot speak it, and so runs nothing at all.
  ASSERT_EQ(Msg(Pass({agent}, {window, root}, now)), "ok");
  EXPECT_NE(Generated().find("(tls)\", log_server_verify, log_server_cabundle=\"/etc/kivtest/ca.pem\""),
            std::string::npos);
  Outcome tls = Sudo(kAgent, {"/usr/bin/id", "-un"});
  EXPECT_NE(tls.code, 0);
  EXPECT_NE(tls.output.find("unable to connect to log server"), std::string::npos) << tls.output;
  EXPECT_EQ(tls.output.find(kAgentName + std::string("\n")), std::string::npos) << tls.output;

  // The plain form: every session goes to sudo_logsrvd.
  ASSERT_EQ(Msg(PlainPass({agent}, {window, root}, now)), "ok");
  const std::string file = Generated();
  EXPECT_NE(file.find("Defaults:agent-kivsudo1 log_servers=localhost:" + std::to_string(logPort) +
                      ", log_input, log_output, !ignore_iolog_errors\n"),
            std::string::npos)
      << file;
  Outcome check = ns->Run({"/usr/sbin/visudo", "-cq"});
  EXPECT_EQ(check.code, 0) << check.output;

  // The agent account: its one command runs as root; another does not.
  Outcome o = Sudo(kAgent, {"/usr/bin/id", "-un"});
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(o.output, "root\n");
  o = Sudo(kAgent, {"/usr/bin/id"});
  EXPECT_NE(o.code, 0);
  EXPECT_NE(o.output.find("a password is required"), std::string::npos) << o.output;

  // The local user: command 1 of its window sees exactly the fixed
  // environment, its terminal type and the released secret; command 2
  // runs as root; a third number and other commands are refused by sudo.
  o = SudoRun(kUser, window.requestID, {"1"});
  EXPECT_EQ(o.code, 0) << o.output;
  const std::vector<std::string> fixed = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                          "LANG=C.UTF-8",
                                          "HOME=/root",
                                          "PAGER=cat",
                                          "SYSTEMD_PAGER=cat",
                                          "EDITOR=/bin/false",
                                          "VISUAL=/bin/false",
                                          "SYSTEMD_EDITOR=/bin/false",
                                          "TERM=xterm-kivtest",
                                          "DB_PASS=hunter2 with spaces"};
  EXPECT_EQ(Lines(kiv::testing::ReadFile(ns->Path("/var/log/kivtest-systemd-run.env"))), fixed);
  std::vector<std::string> seen = Lines(o.output), want = fixed;
  want.push_back("PWD=/");
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  o = SudoRun(kUser, window.requestID, {"2"});
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(o.output, "0\n");
  for (const std::vector<std::string>& refused :
       std::vector<std::vector<std::string>>{{"/usr/local/bin/kiv", "sudo-run", window.requestID, "3"},
                                             {"/usr/local/bin/kiv", "sudo-run", window.requestID, "/usr/bin/id"},
                                             {"/usr/bin/id"}}) {
    o = Sudo(kUser, refused);
    EXPECT_NE(o.code, 0) << ::testing::PrintToString(refused);
    EXPECT_NE(o.output.find("a password is required"), std::string::npos) << o.output;
  }
  // The stand-in saw the window's slice and a scope of its own per run.
  const std::vector<std::string> launched = Lines(kiv::testing::ReadFile(ns->Path("/var/log/kivtest-systemd-run")));
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[0].rfind("--scope --quiet --collect --slice=kivsudo-" + window.requestID +
                                  ".slice --unit=kivsudo-" + window.requestID + "-",
                              0),
            0u)
      << launched[0];
  EXPECT_NE(launched[0], launched[1]);

  // The full-root window runs anything, looked up in the fixed path; what
  // goes in and out is recorded by the log server.
  o = SudoRun(kUser, root.requestID, {"id", "-un"});
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(o.output, "root\n");
  o = SudoRun(kUser, root.requestID, {"/usr/bin/tee"}, "kivtest-recorded-input\n");
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(o.output, "kivtest-recorded-input\n");
  std::vector<std::pair<std::string, std::string>> io;
  Collect(ns->Path("/var/log/kivtest-io"), io);
  bool input = false, output = false, secret = false;
  for (const auto& [path, content] : io) {
    const std::string name = path.substr(path.rfind('/') + 1);
    input = input || (name == "stdin" && content.find("kivtest-recorded-input") != std::string::npos);
    output = output || (name == "stdout" && content.find("kivtest-recorded-input") != std::string::npos);
    secret = secret || (name == "stdout" && content.find("DB_PASS=hunter2") != std::string::npos);
  }
  EXPECT_TRUE(input) << io.size() << " files recorded";
  EXPECT_TRUE(output);
  EXPECT_TRUE(secret) << "the session of command 1 is recorded too";

  // The log server down: sudo refuses to run what it cannot record.
  StopLogServer();
  o = SudoRun(kUser, window.requestID, {"2"});
  EXPECT_NE(o.code, 0);
  EXPECT_EQ(o.output.find("0\n"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("unable to connect to log server"), std::string::npos) << o.output;
  o = Sudo(kAgent, {"/usr/bin/id", "-un"});
  EXPECT_NE(o.code, 0);
  EXPECT_EQ(o.output.find("root"), std::string::npos) << o.output;
}

TEST_F(SudoHostTest, RulesEndWithTheirWindows) {
  StartLogServer();
  const Time now = Now().Truncate(1s);
  SudoShape full;
  full.user = kUserName;
  full.uid = kUser;
  const grant::SudoGrant root = host->Sudo(now, 1h, full);
  GrantShape agentRoot;
  agentRoot.principal = kAgentName;
  agentRoot.root = true;
  const grant::Grant agent = host->Grant(now, 1h, agentRoot);

  // A window that ends in a few seconds: sudo allows it until NOTAFTER,
  // then refuses, with the file still in place.
  const Time soon = Now().Truncate(1s).Add(4s);
  grant::Grant shortGrant = agent;
  shortGrant.expiry = soon;
  ASSERT_EQ(Msg(PlainPass({shortGrant}, {root}, now)), "ok");
  Outcome o = Sudo(kAgent, {"/usr/bin/id", "-un"});
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(o.output, "root\n");
  while (!Now().After(soon.Add(1s))) std::this_thread::sleep_for(100ms);
  o = Sudo(kAgent, {"/usr/bin/id", "-un"});
  EXPECT_NE(o.code, 0);
  EXPECT_EQ(o.output.find("root\n"), std::string::npos) << o.output;

  // The agent's full-root window again, with a process of the account
  // running; the local window open beside it.
  ASSERT_EQ(Msg(PlainPass({agent}, {}, now)), "ok");
  o = SudoRun(kUser, root.requestID, {"/usr/bin/true"});
  EXPECT_EQ(o.code, 0) << o.output;
  std::unique_ptr<kiv::testing::ChildProcess> sleeper =
      ns->Start({"/usr/bin/setpriv", "--reuid=" + std::to_string(kAgent), "--regid=" + std::to_string(kAgent),
                 "--clear-groups", "/bin/sleep", "1000"});
  auto agentProcesses = [this] {
    int n = 0;
    for (const kiv::testing::NamespaceProcess& p : ns->Processes()) n += p.uid == kAgent;
    return n;
  };
  for (int i = 0; i < 100 && agentProcesses() == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(agentProcesses(), 1);

  // The agent's window closes: its rules go, its processes end; the local
  // window keeps its rule.
  ASSERT_EQ(Msg(PlainPass({}, {}, now.Add(1s))), "ok");
  EXPECT_EQ(ended, std::vector<std::string>{kAgentName});
  EXPECT_EQ(agentProcesses(), 0);
  EXPECT_EQ(Generated().find(kAgentName), std::string::npos);
  o = Sudo(kAgent, {"/usr/bin/id", "-un"});
  EXPECT_NE(o.code, 0);
  o = SudoRun(kUser, root.requestID, {"/usr/bin/true"});
  EXPECT_EQ(o.code, 0) << o.output;

  // The owner ends the local window: the file goes with its last rule,
  // and sudo (and kiv sudo-run) refuse.
  host->End(now.Add(1s), {root.requestID});
  ASSERT_EQ(Msg(PlainPass({}, {}, now.Add(2s))), "ok");
  EXPECT_TRUE(Missing(host->c.sudoers));
  o = SudoRun(kUser, root.requestID, {"/usr/bin/true"});
  EXPECT_NE(o.code, 0);
  EXPECT_NE(o.output.find("a password is required"), std::string::npos) << o.output;
  // Even as root, without a window kiv sudo-run runs nothing.
  o = ns->Run({"/usr/bin/env", "SUDO_UID=" + std::to_string(kUser), "/usr/local/bin/kiv", "sudo-run",
               root.requestID, "/usr/bin/true"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.output, "kiv: no open sudo window with that ID for you\n");
}

}  // namespace
}  // namespace kiv::expire
