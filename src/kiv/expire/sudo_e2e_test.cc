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
//     On such a host kiv chooses the relay: the rules name kiv sudo-relay
//     on a loopback port below 1024, which carries each session over TLS
//     to the owner's log server (kiv-owner logs: TLS in front of a
//     sudo_logsrvd on loopback); the tests below run that whole road.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "kiv/core/sudo_checks.h"
#include "kiv/core/sudo_transport.h"
#include "net/pipe.h"
#include "support/spawn.h"
#include "support/test_ca.h"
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

constexpr uid_t kAgent = 47201, kKiv = 47220, kRelayUID = 47230;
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

  // --- The relay's road. ---

  // A port below 1024 on 127.0.0.1 that nothing holds now.
  static int FreeLowPort() {
    for (int port = 600 + static_cast<int>(::getpid() % 300), tries = 0; tries < 400; ++tries, ++port) {
      if (port >= 1000) port = 600;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(fd);
      if (free) return port;
    }
    return 0;
  }

  // The relay's account, its CA bundle and where it listens; the rules of
  // the pass name the relay (the transport as the machine's real sudo
  // decides it).
  void PrepareRelay(const std::string& caPEM, int logServerPort) {
    AddAccount("kiv-sudorelay", kRelayUID, "/usr/sbin/nologin");
    WriteFile(ns->Path("/etc/kivtest/ca.pem"), caPEM, 0644);
    relayPort = FreeLowPort();
    ASSERT_NE(relayPort, 0);
    relayAddr = "127.0.0.1:" + std::to_string(relayPort);
    host->c.sudoRelay = relayAddr;
    host->c.sudoTransport = "";
    host->c.sudoLogServer = "localhost:" + std::to_string(logServerPort);
    host->c.sudoLogCA = "/etc/kivtest/ca.pem";
    seams.sudoVersion = core::Seams::Defaults().sudoVersion;
  }
  std::vector<std::string> RelayArgs() const {
    return {"/usr/local/bin/kiv", "sudo-relay", "-sudo-relay", relayAddr, "-sudo-log-server", host->c.sudoLogServer,
            "-sudo-log-ca", "/etc/kivtest/ca.pem"};
  }
  // kiv sudo-relay inside the host, started as root as its unit would.
  void StartRelay() {
    relay = ns->Start(RelayArgs());
    ASSERT_TRUE(relay->WaitForOutput("sudo relay: listening on " + relayAddr, 20s)) << relay->output();
  }
  void StopRelay() {
    for (const kiv::testing::NamespaceProcess& p : ns->Processes())
      if (p.cmdline.find(std::string("sudo-relay") + '\0') != std::string::npos) ::kill(p.pid, SIGTERM);
    if (relay) relay->Wait(10s);
  }
  // The TLS pipe in front of the plain sudo_logsrvd, as the owner's
  // console runs it, presenting cert.
  void StartFront(const kiv::testing::TestCert& cert) {
    front = std::make_unique<net::PipeServer>();
    ASSERT_FALSE(front->SetTLS(cert.cert_pem, cert.key_pem));
    ASSERT_FALSE(front->SetUpstream({"127.0.0.1", static_cast<std::uint16_t>(logPort), false, ""}));
    ASSERT_FALSE(front->ListenTCP("127.0.0.1:" + std::to_string(frontPort)));
    frontThread = std::thread([this] { front->Serve(); });
  }
  void StopFront() {
    if (!front) return;
    front->Close();
    frontThread.join();
    front.reset();
  }
  void TearDown() override {
    StopFront();
    if (ownerLogs) {
      ownerLogs->Signal(SIGTERM);
      ownerLogs->Wait(10s);
    }
  }

  int relayPort = 0, frontPort = kiv::testing::FreeLoopbackPort();
  std::string relayAddr;
  std::unique_ptr<kiv::testing::ChildProcess> relay;
  std::unique_ptr<net::PipeServer> front;
  std::thread frontThread;
  std::unique_ptr<kiv::testing::Spawned> ownerLogs;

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
  // The pass sends the kill; the process is gone once the kernel has
  // carried it out, which a busy machine may take a moment to do.
  for (int i = 0; i < 250 && agentProcesses() != 0; ++i) std::this_thread::sleep_for(20ms);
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

namespace kiv::expire {
namespace {

// The sessions recorded under dir: the directories sudo_logsrvd made, one
// per session, each with its "timing" file.
int RecordedSessions(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  Collect(dir, files);
  int n = 0;
  for (const auto& f : files) n += f.first.size() >= 7 && f.first.substr(f.first.size() - 7) == "/timing";
  return n;
}

// Whether any recorded file named name holds text.
bool Recorded(const std::string& dir, const std::string& name, const std::string& text) {
  std::vector<std::pair<std::string, std::string>> files;
  Collect(dir, files);
  for (const auto& [path, content] : files)
    if (path.substr(path.rfind('/') + 1) == name && content.find(text) != std::string::npos) return true;
  return false;
}

// The whole road on a host whose sudo has no TLS: kiv chooses the relay,
// the rules name it, sudo runs a command window's and a full-root
// window's commands, and the owner's console (kiv-owner logs: TLS in
// front of its own sudo_logsrvd) records them, where kiv-owner sessions
// lists and replays them. Neither kiv's logs nor the owner's hold a byte
// of what the sessions carried.
TEST_F(SudoHostTest, WindowsRecordedThroughTheRelay) {
  kiv::testing::TestCA ca;
  const kiv::testing::TestCert cert = ca.Issue({"localhost"}, {});
  const std::string console = tmp.Path("console");
  tmp.Write("logs.crt", cert.cert_pem);
  tmp.Write("logs.key", std::string(cert.key_pem.view()), 0600);
  Outcome init = kiv::testing::RunProgram(KIV_OWNER_BIN_PATH, {"-dir", console, "init"});
  ASSERT_EQ(init.code, 0) << init.output;
  ownerLogs = std::make_unique<kiv::testing::Spawned>(
      KIV_OWNER_BIN_PATH,
      std::vector<std::string>{"-dir", console, "logs", "-listen", "127.0.0.1:" + std::to_string(frontPort), "-cert",
                               tmp.Path("logs.crt"), "-key", tmp.Path("logs.key"), "-backend",
                               "127.0.0.1:" + std::to_string(logPort)});
  ASSERT_TRUE(ownerLogs->WaitForErr("logs: listening on 127.0.0.1:" + std::to_string(frontPort), 20s))
      << ownerLogs->err();
  PrepareRelay(ca.cert_pem(), frontPort);
  StartRelay();
  // The relay runs as its own account.
  bool asAccount = false;
  for (const kiv::testing::NamespaceProcess& p : ns->Processes())
    if (p.cmdline.find(std::string("sudo-relay") + '\0') != std::string::npos) asAccount = p.uid == kRelayUID;
  EXPECT_TRUE(asAccount);

  const Time now = Now().Truncate(1s);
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
  Release(window.requestID, {{"DB_PASS", "hunter2-kivtest"}}, now.Add(1h));

  // This machine's sudo says it has no TLS: the rules name the relay.
  Result<core::TransportChoice> choice = core::sudoTransport(host->c, seams);
  ASSERT_TRUE(choice.ok()) << choice.error();
  EXPECT_EQ(choice->transport, core::SudoTransport::kRelay) << choice->why;
  ASSERT_EQ(Msg(Pass({agent}, {window, root}, now)), "ok");
  const std::string file = Generated();
  EXPECT_NE(file.find("Defaults:agent-kivsudo1 log_servers=" + relayAddr +
                      ", log_input, log_output, !ignore_iolog_errors\n"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("(tls)"), std::string::npos) << file;
  Outcome check = ns->Run({"/usr/sbin/visudo", "-cq"});
  EXPECT_EQ(check.code, 0) << check.output;
  // kiv check's lines: the relay in force, and answering.
  std::vector<core::namedCheck> lines = core::checkSudoTransport(host->c, seams);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].pass && lines[1].pass) << lines[0].detail << " / " << lines[1].detail;

  Outcome o = Sudo(kAgent, {"/usr/bin/id", "-un"});
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(o.output, "root\n");
  o = SudoRun(kUser, window.requestID, {"1"});
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_NE(o.output.find("DB_PASS=hunter2-kivtest"), std::string::npos) << o.output;
  o = SudoRun(kUser, root.requestID, {"/usr/bin/tee"}, "kivtest-recorded-input\n");
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(o.output, "kivtest-recorded-input\n");

  // Recorded by the owner's sudo_logsrvd, input and output.
  const std::string io = console + "/sudo-io";
  EXPECT_EQ(RecordedSessions(io), 3);
  EXPECT_TRUE(Recorded(io, "stdin", "kivtest-recorded-input"));
  EXPECT_TRUE(Recorded(io, "stdout", "kivtest-recorded-input"));
  EXPECT_TRUE(Recorded(io, "stdout", "DB_PASS=hunter2-kivtest")) << "the command window's session";
  Outcome list = kiv::testing::RunProgram(KIV_OWNER_BIN_PATH, {"-dir", console, "sessions"});
  ASSERT_EQ(list.code, 0) << list.output;
  EXPECT_NE(list.output.find("COMMAND=/usr/bin/id -un"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("COMMAND=/usr/local/bin/kiv sudo-run " + root.requestID + " /usr/bin/tee"),
            std::string::npos)
      << list.output;
  EXPECT_NE(list.output.find("COMMAND=/usr/local/bin/kiv sudo-run " + window.requestID + " 1"), std::string::npos)
      << list.output;
  const std::size_t tee = list.output.find(" /usr/bin/tee\n");
  const std::size_t tsid = list.output.rfind("TSID=", tee);
  ASSERT_NE(tsid, std::string::npos);
  const std::string id = list.output.substr(tsid + 5, list.output.find(' ', tsid) - tsid - 5);
  Outcome replay = kiv::testing::RunProgram(KIV_OWNER_BIN_PATH, {"-dir", console, "sessions", id});
  EXPECT_EQ(replay.code, 0) << replay.output;
  EXPECT_NE(replay.output.find("kivtest-recorded-input"), std::string::npos) << replay.output;

  // The logs name sessions, never their content.
  StopRelay();
  const std::string relayLog = relay->output();
  EXPECT_NE(relayLog.find("sudo relay: session 1 from 127.0.0.1:"), std::string::npos) << relayLog;
  EXPECT_NE(relayLog.find("ended after"), std::string::npos) << relayLog;
  for (const std::string& text : {std::string("kivtest-recorded-input"), std::string("hunter2")}) {
    EXPECT_EQ(relayLog.find(text), std::string::npos) << relayLog;
    EXPECT_EQ(ownerLogs->err().find(text), std::string::npos) << ownerLogs->err();
    for (const std::string& line : logs.messages()) EXPECT_EQ(line.find(text), std::string::npos) << line;
  }
}

// Whatever the relay cannot check or reach, sudo refuses and nothing runs:
// the relay stopped, a log server whose certificate comes from another
// authority, one whose certificate is for another name. The same road
// with the right certificate runs. And the relay's own account cannot take
// the port the rules name.
TEST_F(SudoHostTest, TheRelayFailsClosed) {
  StartLogServer();
  kiv::testing::TestCA ca, other;
  PrepareRelay(ca.cert_pem(), frontPort);
  const Time now = Now().Truncate(1s);
  SudoShape full;
  full.user = kUserName;
  full.uid = kUser;
  const grant::SudoGrant root = host->Sudo(now, 1h, full);
  ASSERT_EQ(Msg(Pass({}, {root}, now)), "ok");
  ASSERT_NE(Generated().find("log_servers=" + relayAddr + ","), std::string::npos) << Generated();

  const std::string marker = "/var/log/kivtest-ran";
  auto runs = [&](const std::string& what) {
    ::unlink(ns->Path(marker).c_str());
    Outcome o = SudoRun(kUser, root.requestID, {"/usr/bin/touch", marker});
    const bool ran = ::access(ns->Path(marker).c_str(), F_OK) == 0;
    EXPECT_EQ(o.code == 0, ran) << what << ": " << o.output;
    if (!ran) {
      EXPECT_NE(o.output.find("log server"), std::string::npos) << what << ": " << o.output;
    }
    return ran;
  };

  StartRelay();
  struct Case {
    std::string name;
    const kiv::testing::TestCA* issuer;
    std::string certName;
    bool runs;
  };
  for (const Case& c : std::vector<Case>{{"the log server's own certificate", &ca, "localhost", true},
                                         {"a certificate from another authority", &other, "localhost", false},
                                         {"a certificate for another name", &ca, "logs.elsewhere.test", false}}) {
    StartFront(c.issuer->Issue({c.certName}, {}));
    EXPECT_EQ(runs(c.name), c.runs) << c.name;
    StopFront();
  }

  // The relay stopped: nothing answers on its port, kiv check says so.
  StartFront(ca.Issue({"localhost"}, {}));
  EXPECT_TRUE(runs("with the relay"));
  StopRelay();
  const std::string relayLog = relay->output();
  EXPECT_NE(relayLog.find("not opened: tls: the server's certificate: unable to get local issuer certificate"),
            std::string::npos)
      << relayLog;
  EXPECT_NE(relayLog.find("not opened: tls: the server's certificate: hostname mismatch"), std::string::npos)
      << relayLog;
  EXPECT_FALSE(runs("the relay stopped"));
  std::vector<core::namedCheck> lines = core::checkSudoTransport(host->c, seams);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].pass);
  EXPECT_EQ(lines[0].detail.rfind("relay (sudo ", 0), 0u) << lines[0].detail;
  EXPECT_FALSE(lines[1].pass);
  EXPECT_EQ(lines[1].detail.rfind("does not answer: dial tcp " + relayAddr, 0), 0u) << lines[1].detail;

  // Started as its own account (no right to bind low ports), the relay
  // cannot take its port: nor can any other account, the agents' included.
  std::vector<std::string> asAccount = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kRelayUID),
                                        "--regid=" + std::to_string(kRelayUID), "--clear-groups"};
  std::vector<std::string> args = RelayArgs();
  asAccount.insert(asAccount.end(), args.begin(), args.end());
  Outcome o = ns->Run(asAccount, 20s);
  EXPECT_EQ(o.code, 1) << o.output;
  EXPECT_NE(o.output.find("sudo-relay: listen tcp " + relayAddr + ": permission denied"), std::string::npos)
      << o.output;
  EXPECT_FALSE(runs("after the account's try"));
}

// 200 sudo sessions through the relay, 8 at a time: every one runs and is
// recorded, and the relay's memory stays bounded.
TEST_F(SudoHostTest, TheRelayUnderLoad) {
  StartLogServer();
  kiv::testing::TestCA ca;
  PrepareRelay(ca.cert_pem(), frontPort);
  StartFront(ca.Issue({"localhost"}, {}));
  StartRelay();
  GrantShape idCmd;
  idCmd.principal = kAgentName;
  idCmd.command = {"/usr/bin/id", "-un"};
  const Time now = Now().Truncate(1s);
  ASSERT_EQ(Msg(Pass({host->Grant(now, 1h, idCmd)}, {}, now)), "ok");

  pid_t relayPid = 0;
  for (const kiv::testing::NamespaceProcess& p : ns->Processes())
    if (p.cmdline.find(std::string("sudo-relay") + '\0') != std::string::npos) relayPid = p.pid;
  ASSERT_NE(relayPid, 0);
  auto memory = [relayPid](const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(relayPid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1L;
  };
  const int before = RecordedSessions(ns->Path("/var/log/kivtest-io"));
  const long rssBefore = memory("VmRSS");
  std::atomic<int> ok{0}, next{0};
  std::vector<std::string> failures;
  std::mutex mu;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      while (next.fetch_add(1) < 200) {
        Outcome o = Sudo(kAgent, {"/usr/bin/id", "-un"});
        if (o.code == 0 && o.output == "root\n") {
          ++ok;
        } else {
          std::lock_guard<std::mutex> lock(mu);
          failures.push_back(o.output);
        }
      }
    });
  for (std::thread& t : workers) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(ok.load(), 200) << (failures.empty() ? "" : failures[0]);
  EXPECT_EQ(RecordedSessions(ns->Path("/var/log/kivtest-io")) - before, 200);
  const long peak = memory("VmHWM"), rssAfter = memory("VmRSS");
  // Each session holds two 16 KiB buffers and its TLS state, and goes when
  // it ends: the relay ends near where it began. (Under AddressSanitizer
  // freed memory stays in its quarantine, so the bound holds only in the
  // other builds.)
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak, 64 * 1024) << "kB";
  EXPECT_LT(rssAfter - rssBefore, 16 * 1024) << "kB";
#endif
  RecordProperty("sessions_per_second", std::to_string(200 / seconds));
  RecordProperty("relay_peak_kib", std::to_string(peak));
  std::printf("relay: 200 sessions, 8 at a time, in %.1fs; RSS %ld kB before, %ld kB after, peak %ld kB\n", seconds,
              rssBefore, rssAfter, peak);
}

}  // namespace
}  // namespace kiv::expire
