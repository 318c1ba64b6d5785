// kiv expire against the real programs it works beside, in a host of the
// test's own (namespaces: its own /etc, /var, /home, /root, /usr/local and
// processes): Debian's sshd with `kiv authorized-keys` as its
// authorized-keys command, logins with the real ssh client, accounts made
// with useradd, announcements over TLS to the relay double through real
// `kiv net-dial` children running as kiv-announce, and the built `kiv
// expire` as the timer runs it.
//
// This machine's process 1 is not systemd and there is no login manager:
// the test builds systemd's control-group layout itself in a control-group
// namespace (user.slice/user-<uid>.slice/session-<id>.scope, with each
// login's processes moved into its session scope, as logind does), and
// /usr/bin/systemctl and /usr/bin/loginctl inside the namespace are small
// stand-ins that record their arguments. kiv keeps the real paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "grant/grant.h"
#include "kiv/core/push_relay.h"
#include "kiv/expire/e2e_util.h"
#include "kiv/expire/grants.h"
#include "kiv/expire/test_fixture.h"
#include "support/loopback.h"
#include "support/namespace_host.h"
#include "support/relay_double.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::expire {
namespace {

using namespace std::chrono_literals;
using kiv::testing::NamespaceHost;
using kiv::testing::NamespaceProcess;
using kiv::testing::Outcome;
using testing::GrantShape;
using testing::Has;
using testing::Host;
using testing::Lines;
using testing::MkDir;
using testing::WriteFile;

constexpr uid_t kAgent1 = 47001, kAgent2 = 47002, kAgent3 = 47003, kUser = 47010, kAnnouncer = 47050;

constexpr char kSystemctl[] =
    "#!/bin/sh\n"
    "# Stand-in for systemctl: this machine's process 1 is not systemd. It\n"
    "# records its arguments; every user manager is down.\n"
    "echo \"$*\" >> /var/log/kivtest-systemctl\n"
    "[ \"$1\" = show ] && echo inactive\n"
    "exit 0\n";
constexpr char kLoginctl[] =
    "#!/bin/sh\n"
    "# Stand-in for loginctl: there is no login manager here.\n"
    "echo \"$*\" >> /var/log/kivtest-loginctl\n"
    "exit 1\n";

constexpr char kPolicy[] =
    "ssh:\n"
    "  - machine: builder\n"
    "    principals: [agent-kivtest1, agent-kivtest2]\n"
    "    max_duration: 8h\n"
    "  - machine: other\n"
    "    principals: [agent-kivtest3]\n"
    "    max_duration: 8h\n";

// Every line `kiv expire` may print in these tests, as patterns.
const std::vector<std::regex>& KnownLines() {
  static const std::vector<std::regex> lines = {
      std::regex(R"(kiv: expire: announced the grant for [a-z0-9-]+ from [a-z0-9-]+ until \S+)"),
      std::regex(R"(kiv: expire: the owner ended the grant for [a-z0-9-]+ from [a-z0-9-]+ early)"),
      std::regex(R"(kiv: expire: killed [a-z0-9-]+'s user slice)"),
      std::regex(R"(kiv: expire: ending every process of ([a-z0-9-]+) \(kill -1 as \1\))"),
      std::regex(R"(kiv: expire: ended the remaining processes of [a-z0-9-]+)"),
      std::regex(R"(kiv: expire: ended the login session of [a-z0-9-]* from an agent machine \(pid [0-9]+, no )"
                 R"(live approved grant; (cgroup\.kill /user\.slice/\S+|loginctl terminate-session \S+|every process of )"
                 R"([a-z0-9-]+|SIGTERM to sshd-session only; processes it detached may still run|already gone )"
                 R"(\(ended with its session\))\))"),
      std::regex(R"(kiv: expire: WARNING [a-z0-9-]+'s pinned key is in \S+: it bypasses kiv's approvals; remove it)"),
      std::regex(R"(kiv: expire: another run is active; skipping this one)"),
  };
  return lines;
}

// One login kept open: the ssh client in the host, and the session's
// processes.
struct Login {
  std::unique_ptr<kiv::testing::ChildProcess> client;
  pid_t netChild = 0;  // sshd's process of the user, in the namespace's view
};

class ExpireHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: namespaces, accounts, sshd";
    for (const char* p : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/sbin/useradd", "/usr/sbin/groupadd",
                          "/usr/bin/nsenter", "/usr/bin/systemctl", "/usr/bin/loginctl"})
      if (::access(p, X_OK) != 0) GTEST_SKIP() << "no " << p << " here";
    tmp.Write("systemctl", kSystemctl, 0755);
    tmp.Write("loginctl", kLoginctl, 0755);
    kiv::testing::NamespaceHostOptions o;
    o.cgroups = true;
    o.binds = {{KIV_BIN_PATH, "/usr/local/bin/kiv"},
               {tmp.Path("systemctl"), "/usr/bin/systemctl"},
               {tmp.Path("loginctl"), "/usr/bin/loginctl"}};
    ns = std::make_unique<NamespaceHost>(o);
    if (!ns->ok()) GTEST_SKIP() << ns->why();

    for (const char* d : {"/usr/local/etc/kiv", "/var/db", "/var/db/kiv-gate", "/var/db/kiv-expire", "/run/sshd",
                          "/etc/kivtest"})
      MkDir(ns->Path(d));
    AddAccount("agent-kivtest1", kAgent1, "/bin/sh");
    AddAccount("agent-kivtest2", kAgent2, "/bin/sh");
    AddAccount("agent-kivtest3", kAgent3, "/bin/sh");
    AddAccount("kivtest-user", kUser, "/bin/sh");
    AddAccount("kiv-announce", kAnnouncer, "/usr/sbin/nologin");

    host = std::make_unique<Host>(ns->Path("/usr/local/etc/kiv"), ns->Path("/var/db/kiv-gate"),
                                  ns->Path("/var/db/kiv-expire"));
    // The agent machines connect from loopback addresses of their own.
    host->machines[0].ipv4 = "127.0.0.5";
    host->machines[0].ipv6 = "fd7a:115c::5";
    host->machines[1].ipv4 = "127.0.0.6";
    host->machines[1].ipv6 = "fd7a:115c::6";
    host->machines[2].ipv4 = "127.0.0.9";
    host->machines[2].ipv6 = "fd7a:115c::9";
    host->WritePins(host->machines);
    host->WritePolicy(kPolicy);

    Result<SecretBytes> key = core::pushKey(host->c.announceKey(), false);
    ASSERT_TRUE(key.ok()) << key.error();
    Result<sshsig::PublicKey> pub = sshsig::NewEd25519PublicKey(key->span().subspan(32, 32));
    ASSERT_TRUE(pub.ok());
    relay = std::make_unique<kiv::testing::RelayDouble>(std::vector<sshsig::PublicKey>{*pub});
    // kiv trusts the system's authorities: inside, the relay's is the one.
    WriteFile(ns->Path("/etc/ssl/certs/ca-certificates.crt"), relay->ca().cert_pem(), 0644);

    StartSshd();
  }

  void AddAccount(const std::string& name, uid_t id, const std::string& shell) {
    Outcome g = ns->Run({"/usr/sbin/groupadd", "-g", std::to_string(id), name});
    ASSERT_EQ(g.code, 0) << g.output;
    std::vector<std::string> args = {"/usr/sbin/useradd", "-u", std::to_string(id), "-g", std::to_string(id),
                                     "-s", shell, "-p", "*"};
    if (shell == "/bin/sh")
      args.push_back("-m");
    else
      args.push_back("-M");
    args.push_back(name);
    Outcome u = ns->Run(args);
    ASSERT_EQ(u.code, 0) << u.output;
  }

  void StartSshd() {
    sshPort = kiv::testing::FreeLoopbackPort();
    Outcome k = kiv::testing::RunProgram(
        kiv::testing::kSshKeygen,
        {"-q", "-t", "ed25519", "-N", "", "-f", ns->Path("/etc/kivtest/ssh_host_ed25519_key")});
    ASSERT_EQ(k.code, 0) << k.output;
    WriteFile(ns->Path("/etc/kivtest/sshd_config"),
              "Port " + std::to_string(sshPort) +
                  "\n"
                  "ListenAddress 127.0.0.1\n"
                  "HostKey /etc/kivtest/ssh_host_ed25519_key\n"
                  "PidFile none\n"
                  "UsePAM no\n"
                  "UseDNS no\n"
                  "PasswordAuthentication no\n"
                  "KbdInteractiveAuthentication no\n"
                  "PubkeyAuthentication yes\n"
                  "PermitRootLogin no\n"
                  "AuthorizedKeysFile .ssh/authorized_keys\n"
                  "AuthorizedKeysCommand /usr/local/bin/kiv authorized-keys %u %f\n"
                  "AuthorizedKeysCommandUser root\n"
                  "LogLevel VERBOSE\n",
              0600);
    sshd = ns->Start({"/usr/sbin/sshd", "-D", "-f", "/etc/kivtest/sshd_config", "-E", "/var/log/kivtest-sshd.log"});
    for (int i = 0; i < 400; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(sshPort));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "sshd did not start: " << kiv::testing::ReadFile(ns->Path("/var/log/kivtest-sshd.log"));
  }

  // A login kept open, from the address of a machine, with a key.
  Login SshIn(const std::string& user, const std::string& from, const std::string& keyPath) {
    Login l;
    l.client = ns->Start({"/usr/bin/ssh", "-F", "/dev/null", "-i", keyPath, "-o", "IdentitiesOnly=yes", "-o",
                          "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                          "-o", "LogLevel=ERROR", "-b", from, "-p", std::to_string(sshPort),
                          user + "@127.0.0.1", "echo $PPID ready; exec sleep 1000"});
    if (!l.client->WaitForOutput("ready", 30s)) {
      kiv::testing::ChildEnd end = l.client->Wait(1s);
      ADD_FAILURE() << "no login for " << user << " from " << from << ": " << end.output
                    << kiv::testing::ReadFile(ns->Path("/var/log/kivtest-sshd.log"));
      return l;
    }
    l.netChild = static_cast<pid_t>(std::atoi(l.client->output().c_str()));
    EXPECT_GT(l.netChild, 0) << l.client->output();
    return l;
  }

  // Whether a login succeeds at all (it ends at once).
  bool CanLogIn(const std::string& user, const std::string& from, const std::string& keyPath) {
    Outcome o = ns->Run({"/usr/bin/ssh", "-F", "/dev/null", "-i", keyPath, "-o", "IdentitiesOnly=yes", "-o",
                         "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                         "-o", "LogLevel=ERROR", "-b", from, "-p", std::to_string(sshPort), user + "@127.0.0.1",
                         "echo in"},
                        30s);
    return o.code == 0 && o.output.find("in") != std::string::npos;
  }

  // Moves a login's processes (sshd's session process and everything
  // under it) into a session scope, as logind does at login.
  void IntoSession(uid_t uid, const std::string& id, const std::string& user) {
    std::vector<NamespaceProcess> procs = ns->Processes();
    // sshd's process for this user's login: "sshd: <user> [priv]" or
    // "sshd: <user>@..." not yet in a scope.
    std::set<pid_t> chosen;
    for (const NamespaceProcess& p : procs) {
      const std::string title = p.cmdline.substr(0, p.cmdline.find('\0'));
      if (title.rfind("sshd: " + user, 0) != 0) continue;
      const std::string cg = kiv::testing::ReadFile("/proc/" + std::to_string(p.pid) + "/cgroup");
      if (cg.find("session-") != std::string::npos) continue;
      chosen.insert(p.pid);
    }
    ASSERT_FALSE(chosen.empty()) << "no sshd process of " << user;
    // And everything below them.
    for (bool more = true; more;) {
      more = false;
      for (const NamespaceProcess& p : procs)
        if (chosen.count(p.ppid) && !chosen.count(p.pid)) more = chosen.insert(p.pid).second;
    }
    std::string dir = ns->CgroupRoot();
    for (const std::string& part :
         {std::string("user.slice"), "user-" + std::to_string(uid) + ".slice", "session-" + id + ".scope"}) {
      dir += "/" + part;
      MkDir(dir);
    }
    for (pid_t pid : chosen) {
      std::ofstream procsFile(dir + "/cgroup.procs");
      procsFile << pid << "\n";
      procsFile.close();
      ASSERT_TRUE(procsFile) << "moving " << pid << " into " << dir;
    }
  }

  // Whether the login's session is there: sshd's process of the user.
  bool Alive(const Login& l) {
    if (l.netChild <= 0) return false;
    for (const NamespaceProcess& p : ns->Processes())
      if (p.nspid == l.netChild) return true;
    return false;
  }
  bool EndsWithin(const Login& l, Duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Alive(l)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::vector<NamespaceProcess> ProcessesOf(uid_t uid) {
    std::vector<NamespaceProcess> out;
    for (const NamespaceProcess& p : ns->Processes())
      if (p.uid == uid) out.push_back(p);
    return out;
  }
  bool NoNetDial() {
    for (const NamespaceProcess& p : ns->Processes())
      if (p.cmdline.find(std::string("net-dial") + '\0') != std::string::npos) return false;
    return true;
  }

  std::vector<std::string> ExpireArgs() {
    return {"/usr/local/bin/kiv", "expire", "-host", testing::kHost, "-push-url", relay->URL(),
            "-ssh-port", std::to_string(sshPort)};
  }

  // Runs a pass; every line it prints must be one of the pass's own
  // (unless others are expected).
  Outcome Expire(bool onlyKnownLines = true) {
    Outcome o = ns->Run(ExpireArgs(), 60s);
    for (const std::string& line : onlyKnownLines ? Lines(o.output) : std::vector<std::string>{}) {
      bool known = false;
      for (const std::regex& re : KnownLines()) known = known || std::regex_match(line, re);
      if (!known) ADD_FAILURE() << "unexpected line from kiv expire: " << line;
    }
    EXPECT_TRUE(NoNetDial()) << "a net-dial child outlived the pass";
    return o;
  }

  std::string StandingKey(const testing::Machine& m, const std::string& user, uid_t uid) {
    const std::string home = ns->Path("/home/" + user);
    MkDir(home + "/.ssh", 0700, uid);
    WriteFile(home + "/.ssh/authorized_keys", m.key.public_key + " standing\n", 0600, uid);
    return "/home/" + user + "/.ssh/authorized_keys";
  }

  kiv::testing::TempDir tmp;
  std::unique_ptr<NamespaceHost> ns;
  std::unique_ptr<Host> host;
  std::unique_ptr<kiv::testing::RelayDouble> relay;
  std::unique_ptr<kiv::testing::ChildProcess> sshd;
  int sshPort = 0;
};

TEST_F(ExpireHostTest, SessionsLiveExactlyAsLongAsTheirGrants) {
  const Time now = Now().Truncate(1s);
  const testing::Machine& builder = host->machines[0];
  const testing::Machine& other = host->machines[1];

  // The gate recorded a grant: agent-kivtest1 from builder. The pass
  // announces it through net-dial, over TLS.
  GrantShape one;
  one.principal = "agent-kivtest1";
  grant::Grant g1 = host->Grant(now, 1h, one);
  host->Offer({g1});
  Outcome pass = Expire();
  EXPECT_EQ(pass.code, 0) << pass.output;
  EXPECT_EQ(Lines(pass.output), std::vector<std::string>{"kiv: expire: announced the grant for agent-kivtest1 "
                                                          "from builder until " + Stamp(g1.expiry)});
  ASSERT_EQ(host->Announced(), std::vector<grant::Grant>{g1});
  std::vector<kiv::testing::RelayPost> posts = relay->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].verified) << posts[0].refusal;
  EXPECT_EQ(posts[0].message->id, core::announceID("kiv-granted v1", grantKey(g1)));

  // Logins: agent-kivtest1 from builder with its grant (A); agent-kivtest2
  // from builder with a standing key and no grant (C); a person's account
  // from builder's address (D).
  Login a = SshIn("agent-kivtest1", builder.ipv4, builder.key.path);
  IntoSession(kAgent1, "c1", "agent-kivtest1");
  const std::string standing2 = StandingKey(builder, "agent-kivtest2", kAgent2);
  Login c = SshIn("agent-kivtest2", builder.ipv4, builder.key.path);
  IntoSession(kAgent2, "c2", "agent-kivtest2");
  kiv::testing::SshKey personal = kiv::testing::MakeEd25519Key(tmp, "personal");
  MkDir(ns->Path("/home/kivtest-user/.ssh"), 0700, kUser);
  WriteFile(ns->Path("/home/kivtest-user/.ssh/authorized_keys"), personal.public_key + "\n", 0600, kUser);
  Login d = SshIn("kivtest-user", builder.ipv4, personal.path);
  IntoSession(kUser, "c3", "kivtest-user");
  ASSERT_TRUE(Alive(a) && Alive(c) && Alive(d));

  // The pass ends every process of the agent account without a grant
  // (its user slice) and warns about the standing key; the granted login
  // and the person's login stay.
  pass = Expire();
  EXPECT_EQ(pass.code, 0) << pass.output;
  std::vector<std::string> lines = Lines(pass.output);
  EXPECT_TRUE(Has(lines, "kiv: expire: killed agent-kivtest2's user slice")) << pass.output;
  EXPECT_TRUE(Has(lines, "kiv: expire: WARNING builder's pinned key is in " + standing2 +
                             ": it bypasses kiv's approvals; remove it"))
      << pass.output;
  EXPECT_TRUE(EndsWithin(c, 10s));
  EXPECT_TRUE(ProcessesOf(kAgent2).empty());
  EXPECT_TRUE(Alive(a));
  EXPECT_TRUE(Alive(d));
  EXPECT_NE(kiv::testing::ReadFile(ns->Path("/var/log/kivtest-systemctl"))
                .find("show -p ActiveState --value user@47002.service\n"),
            std::string::npos);
  ::unlink(ns->Path(standing2).c_str());

  // A login of agent-kivtest1 from another pinned machine, through a
  // standing key: agent-kivtest1 has a live grant, but from builder, so
  // this session (and only it) is ended.
  const std::string standing1 = StandingKey(other, "agent-kivtest1", kAgent1);
  Login e = SshIn("agent-kivtest1", other.ipv4, other.key.path);
  IntoSession(kAgent1, "c4", "agent-kivtest1");
  pass = Expire();
  EXPECT_EQ(pass.code, 0) << pass.output;
  lines = Lines(pass.output);
  const std::regex ended(R"(kiv: expire: ended the login session of agent-kivtest1 from an agent machine \(pid )"
                         R"([0-9]+, no live approved grant; cgroup\.kill /user\.slice/user-47001\.slice/)"
                         R"(session-c4\.scope\))");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, ended); }))
      << pass.output;
  EXPECT_TRUE(EndsWithin(e, 10s));
  EXPECT_TRUE(Alive(a));
  EXPECT_TRUE(Alive(d));
  ::unlink(ns->Path(standing1).c_str());

  // The owner ends the grant: the pass withdraws it, announces the end,
  // and nothing of agent-kivtest1 is left.
  host->End(now, {g1.statement->requestID});
  pass = Expire();
  EXPECT_EQ(pass.code, 0) << pass.output;
  lines = Lines(pass.output);
  EXPECT_TRUE(Has(lines, "kiv: expire: the owner ended the grant for agent-kivtest1 from builder early")) << pass.output;
  EXPECT_TRUE(Has(lines, "kiv: expire: killed agent-kivtest1's user slice")) << pass.output;
  EXPECT_TRUE(EndsWithin(a, 10s));
  EXPECT_TRUE(ProcessesOf(kAgent1).empty());
  EXPECT_TRUE(host->Announced().empty());
  std::vector<grant::Stopped> stopped = host->Stopped();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(stopped[0].announced);
  posts = relay->Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_TRUE(posts[1].verified) << posts[1].refusal;
  EXPECT_EQ(posts[1].message->id, core::announceID("kiv-ended v1", grantKey(g1)));
  // The key no longer lets it in.
  EXPECT_FALSE(CanLogIn("agent-kivtest1", builder.ipv4, builder.key.path));
  // The person's login was never touched.
  EXPECT_TRUE(Alive(d));
  EXPECT_NE(::access(ns->Path("/var/log/kivtest-loginctl").c_str(), F_OK), 0) << "loginctl was run";
}

TEST_F(ExpireHostTest, GrantsThatDoNotVerifyAreNeverUsable) {
  const Time now = Now().Truncate(1s);
  const testing::Machine& builder = host->machines[0];
  GrantShape two;
  two.principal = "agent-kivtest2";
  grant::Grant tampered = host->Grant(now, 1h, two);
  tampered.expiry = tampered.expiry.Add(1h);
  tampered.statement->notAfter = tampered.expiry;
  grant::Grant wrongHost = host->Grant(now, 1h, two);
  wrongHost.statement->host = "db1";
  GrantShape stranger = two;
  stranger.machine = "stranger";
  grant::Grant unpinned = host->Grant(now, 1h, stranger);
  grant::Grant outside = host->Grant(now.Add(-3h), 1h, two);
  // A valid grant of another account, so that announced.json is there.
  GrantShape one;
  one.principal = "agent-kivtest1";
  grant::Grant valid = host->Grant(now, 1h, one);
  host->Offer({tampered, wrongHost, unpinned, outside, valid});

  Outcome pass = Expire(false);
  EXPECT_EQ(pass.code, 1) << pass.output;
  EXPECT_NE(pass.output.find("kiv: grant for agent-kivtest2 from stranger is for a machine and key that are not "
                             "pinned: not announced"),
            std::string::npos)
      << pass.output;
  EXPECT_EQ(pass.output.find("announced the grant for agent-kivtest2"), std::string::npos) << pass.output;
  EXPECT_EQ(relay->Posts().size(), 1u);
  EXPECT_EQ(host->Announced(), std::vector<grant::Grant>{valid});

  // sshd's command prints nothing for any of them, and sshd lets nobody in.
  for (const std::string& fp : {builder.fingerprint, host->stranger.fingerprint}) {
    Outcome keys = ns->Run({"/usr/local/bin/kiv", "authorized-keys", "agent-kivtest2", fp});
    EXPECT_EQ(keys.code, 0);
    EXPECT_EQ(keys.output, "");
  }
  EXPECT_FALSE(CanLogIn("agent-kivtest2", builder.ipv4, builder.key.path));

  // With the real grant announced, the same command prints the line and
  // the login works: the test's setup is not what kept them out.
  grant::Grant real = host->Grant(now, 1h, two);
  host->Offer({tampered, wrongHost, unpinned, outside, valid, real});
  pass = Expire(false);
  Outcome keys = ns->Run({"/usr/local/bin/kiv", "authorized-keys", "agent-kivtest2", builder.fingerprint});
  EXPECT_EQ(keys.output.rfind("from=\"127.0.0.5,fd7a:115c::5\",expiry-time=", 0), 0u) << keys.output;
  EXPECT_TRUE(CanLogIn("agent-kivtest2", builder.ipv4, builder.key.path));
}

TEST_F(ExpireHostTest, TwoPassesAtOnce) {
  GrantShape two;
  two.principal = "agent-kivtest2";
  host->Offer({host->Grant(Now().Truncate(1s), 1h, two)});
  // The relay answers late, so the first pass holds the lock a while.
  relay->SetDelay(3s);
  std::vector<std::string> argv = ExpireArgs();
  std::unique_ptr<kiv::testing::ChildProcess> first = ns->Start(argv);
  std::unique_ptr<kiv::testing::ChildProcess> second = ns->Start(argv);
  kiv::testing::ChildEnd one = first->Wait(60s), other = second->Wait(60s);
  ASSERT_TRUE(one.exited && other.exited);
  EXPECT_EQ(one.code, 0) << one.output;
  EXPECT_EQ(other.code, 0) << other.output;
  const std::string skip = "kiv: expire: another run is active; skipping this one\n";
  EXPECT_TRUE((one.output == skip) != (other.output == skip)) << one.output << "---\n" << other.output;
  const std::string& ran = one.output == skip ? other.output : one.output;
  EXPECT_NE(ran.find("kiv: expire: announced the grant for agent-kivtest2 from builder"), std::string::npos) << ran;
  EXPECT_EQ(relay->Posts().size(), 1u);
  EXPECT_TRUE(NoNetDial());
}

TEST_F(ExpireHostTest, KillNineNeverTearsTheFiles) {
  // A pass with much to write: 300 announced grants of which the owner
  // ended 100 (stopped.json), and 300 new ones offered. Without a relay,
  // nothing is announced: the pass writes both files and no more.
  const Time now = Now().Truncate(1s);
  std::vector<grant::Grant> announced, offered;
  std::vector<std::string> endedIDs;
  GrantShape two;
  two.principal = "agent-kivtest2";
  for (int i = 0; i < 300; ++i) {
    announced.push_back(host->Grant(now, 1h, two));
    if (i % 3 == 0) endedIDs.push_back(announced.back().statement->requestID);
    offered.push_back(host->Grant(now, 2h, two));
  }
  std::vector<std::string> args = ExpireArgs();
  args.erase(args.begin() + 4, args.begin() + 6);  // no -push-url
  for (std::size_t i = 0; i < endedIDs.size(); i += 20)
    host->End(now, std::vector<std::string>(endedIDs.begin() + static_cast<long>(i),
                                            endedIDs.begin() + static_cast<long>(std::min(i + 20, endedIDs.size()))));
  host->Offer(offered);
  host->Announce(announced);
  const std::string initial = kiv::testing::ReadFile(host->c.announced());

  // One pass to the end gives the final announced.json; the time it takes
  // bounds the moments of the kills.
  const auto start = std::chrono::steady_clock::now();
  Outcome full = ns->Run(args, 120s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(host->Announced().size(), 200u) << full.output;
  const std::string final = kiv::testing::ReadFile(host->c.announced());
  ASSERT_EQ(host->Stopped().size(), 100u);

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<long> when(0, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  int killed = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    ::unlink(host->c.stopped().c_str());
    host->Announce(announced);
    std::unique_ptr<kiv::testing::ChildProcess> pass = ns->Start(args);
    std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
    for (const NamespaceProcess& p : ns->Processes())
      if (p.cmdline.rfind(std::string("/usr/local/bin/kiv") + '\0' + "expire" + '\0', 0) == 0 &&
          ::kill(p.pid, SIGKILL) == 0)
        ++killed;
    pass->Wait(60s);
    // Whole files only: the one before or the one after.
    const std::string got = kiv::testing::ReadFile(host->c.announced());
    Result<std::vector<grant::Grant>> whole = grant::ParseGrants(got);
    ASSERT_TRUE(whole.ok()) << "announced.json is torn (" << got.size() << " bytes): " << whole.error();
    EXPECT_TRUE(got == initial || got == final) << whole->size();
    Result<std::vector<grant::Stopped>> s = grant::LoadStopped(host->c.stopped());
    ASSERT_TRUE(s.ok()) << "stopped.json is torn: " << s.error();
    EXPECT_TRUE(s->empty() || s->size() == 100u) << s->size();
  }
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace kiv::expire
