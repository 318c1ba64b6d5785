// The SSH connection listings: sockstat's output as FreeBSD prints it, the
// socket tables of /proc, and the two giving the same lists.
#include "platform/ssh_conns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/host_os.h"
#include "platform/process_guard.h"
#include "support/child.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

// Parses an address literal for the expected lists; the tests pass it only texts that are
// addresses.
netaddr::Addr A(std::string_view s) { return *netaddr::ParseAddr(s); }

// TearDown puts back the build's host-OS value even when an ASSERT ends a test early, so later
// tests do not run the FreeBSD way by accident.
class SSHConnsTest : public ::testing::Test {
 protected:
  void TearDown() override { SetHostOS(BuildOS()); }
};

// Bracketed and bare IPv6, IPv4-mapped forms and zones must all give the same plain address, while
// wildcards, a missing or non-decimal port, a signed port, a port above 65535 and host names must
// fail.
TEST(SplitHostPort, Forms) {
  struct Case {
    std::string text;
    bool ok;
    std::string addr;
    int port;
  };
  const Case cases[] = {
      {"100.64.0.1:22", true, "100.64.0.1", 22},
      {"[fd7a:115c::1]:22", true, "fd7a:115c::1", 22},
      {"fd7a:115c::1:22", true, "fd7a:115c::1", 22},  // sockstat without brackets
      {"[::ffff:100.64.0.7]:51234", true, "100.64.0.7", 51234},
      {"::ffff:100.64.0.7:51234", true, "100.64.0.7", 51234},
      {"[fe80::1%em0]:22", true, "fe80::1", 22},
      {"fe80::1%em0:22", true, "fe80::1", 22},
      {"*:22", false, "", 0},
      {"*:*", false, "", 0},
      {"100.64.0.1", false, "", 0},
      {"100.64.0.1:", false, "", 0},
      {"100.64.0.1:ssh", false, "", 0},
      {"100.64.0.1:+22", false, "", 0},
      {"100.64.0.1:65536", false, "", 0},
      {"host:22", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    netaddr::Addr a;
    int port = -1;
    ASSERT_EQ(SplitHostPort(c.text, &a, &port), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a.String(), c.addr);
    EXPECT_TRUE(a.Zone().empty());
    EXPECT_EQ(port, c.port);
  }
}

// sockstat -46 -c -q -w -P tcp -p 22 as a FreeBSD router prints it.
constexpr char kSockstat[] =
    "root     sshd-session 4101 5  tcp4   100.64.0.1:22         100.64.0.7:51234\n"
    "agent-a  sshd-session 4103 5  tcp4   100.64.0.1:22         100.64.0.7:51234\n"
    "root     sshd-session 4101 9  tcp4   100.64.0.1:22         100.64.0.7:51234\n"
    "root     sshd-session 4200 5  tcp6   fd7a:115c::1:22       fd7a:115c::8:40000\n"
    "root     sshd-session 4300 5  tcp46  [::ffff:100.64.0.1]:22 [::ffff:100.64.0.9]:40001\n"
    "root     sshd       812   4  tcp4   100.64.0.1:2222       100.64.0.7:51999\n"
    "?        ?          ?     ?  tcp4   100.64.0.1:22         100.64.0.10:40002\n"
    "www      nginx      900   7  tcp4   100.64.0.1:22         100.64.0.11:40003\n"
    "root     sshd       0     3  tcp4   100.64.0.1:22         100.64.0.12:40004\n"
    "root     sshd       812   4  udp4   100.64.0.1:22         100.64.0.13:40005\n"
    "root     sshd       812   4  tcp4   100.64.0.1:22\n"
    "USER     COMMAND    PID   FD PROTO  LOCAL ADDRESS         FOREIGN ADDRESS\n"
    "root     sshd       812   4  tcp4   *:22                  *:*\n";

// Pid 4101's two descriptors collapse into one entry; the header, wildcard, udp4, six-field and
// port-2222 lines are skipped; peers without an sshd holder keep their order of first appearance.
TEST(ParseSockstat, FreeBSDOutput) {
  SSHConns got = ParseSockstat(kSockstat, 22);
  SSHConns want;
  want.conns = {
      {A("100.64.0.7"), {4101, 4103}},  // two processes, one twice
      {A("fd7a:115c::8"), {4200}},
      {A("100.64.0.9"), {4300}},        // mapped address in brackets
  };
  // No sshd process: a socket nobody holds, one nginx holds, pid 0.
  want.noProcess = {A("100.64.0.10"), A("100.64.0.11"), A("100.64.0.12")};
  EXPECT_EQ(got, want);
}

// The port-2222 line is the only one that counts on that port, and its plain "sshd" command
// qualifies; empty output gives two empty lists.
TEST(ParseSockstat, OtherPortIsIgnored) {
  SSHConns got = ParseSockstat(kSockstat, 2222);
  ASSERT_EQ(got.conns.size(), 1u);
  EXPECT_EQ(got.conns[0], (SSHConn{A("100.64.0.7"), {812}}));
  EXPECT_TRUE(got.noProcess.empty());
  EXPECT_EQ(ParseSockstat("", 22), SSHConns{});
}

// A fake /proc: socket tables and processes whose descriptors are
// symbolic links to "socket:[inode]".
struct FakeProc {
  testing::TempDir dir;
  FakeProc() {
    ::mkdir(dir.Path("net").c_str(), 0755);
  }
  // Each table starts with the kernel's column header, so the reader must skip a first line that
  // is not a socket.
  void Table(const std::string& name, const std::string& rows) {
    dir.Write("net/" + name,
              "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
              "timeout inode\n" +
                  rows);
  }
  // A process is a directory with comm, a status whose Uid line gives the owner (uid 0 shows as
  // root in the rows), and fd links to socket inodes; each fds pair is a descriptor and an inode.
  void Process(int pid, const std::string& comm, int uid, const std::vector<std::pair<int, int>>& fds) {
    const std::string p = std::to_string(pid);
    ::mkdir(dir.Path(p).c_str(), 0755);
    ::mkdir(dir.Path(p + "/fd").c_str(), 0755);
    dir.Write(p + "/comm", comm + "\n");
    dir.Write(p + "/status", "Name:\t" + comm + "\nUid:\t" + std::to_string(uid) + "\t0\t0\t0\n");
    for (auto [fd, inode] : fds) {
      std::string target = "socket:[" + std::to_string(inode) + "]";
      EXPECT_EQ(::symlink(target.c_str(), dir.Path(p + "/fd/" + std::to_string(fd)).c_str()), 0);
    }
  }
};

// Builds one table line: only local, remote, state and inode vary; the other columns are fixed
// filler.
std::string Row(const std::string& local, const std::string& remote, const std::string& st, int inode) {
  return "   0: " + local + " " + remote + " " + st + " 00000000:00000000 00:00000000 00000000     0        0 " +
         std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

TEST(ProcSocketRows, FromTheTablesAndTheDescriptors) {
  FakeProc proc;
  // 127.0.0.1:22 <- 127.0.0.5:40000 held by two sshd processes; a
  // listening socket; a time-wait one; one on another port; an
  // established one in no process's hands; one held by another program.
  proc.Table("tcp", Row("0100007F:0016", "0500007F:9C40", "01", 111) +
                        Row("00000000:0016", "00000000:0000", "0A", 112) +
                        Row("0100007F:0016", "0600007F:9C41", "06", 0) +
                        Row("0100007F:08AE", "0500007F:9C42", "01", 113) +
                        Row("0100007F:0016", "0700007F:9C43", "01", 0) +
                        Row("0100007F:0016", "0800007F:9C44", "01", 114));
  // [::ffff:127.0.0.1]:22 <- [::ffff:127.0.0.9]:40005 and ::1 <- ::1.
  proc.Table("tcp6",
             Row("0000000000000000FFFF00000100007F:0016", "0000000000000000FFFF00000900007F:9C45", "01", 115) +
                 Row("00000000000000000000000001000000:0016", "00000000000000000000000001000000:9C46", "08", 116));
  // Inode 111 is held by both sshd processes, giving two rows; 116 is the ::1 socket whose state
  // is not 01, listed because 301 holds it.
  proc.Process(300, "sshd", 0, {{4, 111}, {5, 115}});
  proc.Process(301, "sshd", 0, {{3, 111}, {4, 116}});
  // nginx's socket stays in the rows; only GroupRows moves non-sshd holders into noProcess.
  proc.Process(302, "nginx", 0, {{7, 114}});
  Result<std::vector<SocketRow>> rows = ProcSocketRows(22, proc.dir.path());
  ASSERT_TRUE(rows.ok()) << rows.error();
  std::string text = FormatSockstat(*rows);
  // The listening socket, the inode-0 time-wait row and the other-port row are absent; the unheld
  // socket has four "?" fields; tcp6 addresses keep brackets and the ::ffff form in the text.
  EXPECT_EQ(text,
            "root sshd 300 4 tcp4 127.0.0.1:22 127.0.0.5:40000\n"
            "root sshd 301 3 tcp4 127.0.0.1:22 127.0.0.5:40000\n"
            "? ? ? ? tcp4 127.0.0.1:22 127.0.0.7:40003\n"
            "root nginx 302 7 tcp4 127.0.0.1:22 127.0.0.8:40004\n"
            "root sshd 300 5 tcp6 [::ffff:127.0.0.1]:22 [::ffff:127.0.0.9]:40005\n"
            "root sshd 301 4 tcp6 [::1]:22 [::1]:40006\n");
  SSHConns want;
  want.conns = {{A("127.0.0.5"), {300, 301}}, {A("127.0.0.9"), {300}}, {A("::1"), {301}}};
  want.noProcess = {A("127.0.0.7"), A("127.0.0.8")};
  EXPECT_EQ(GroupRows(*rows, 22), want);
  EXPECT_EQ(ParseSockstat(text, 22), want);
}

TEST(ProcSocketRows, TablesMissing) {
  FakeProc proc;
  // With neither table present, the error names net/tcp.
  Result<std::vector<SocketRow>> rows = ProcSocketRows(22, proc.dir.path());
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "open " + proc.dir.Path("net/tcp") + ": no such file or directory");
  // Without IPv6 there is no tcp6 table: no error.
  proc.Table("tcp", "");
  rows = ProcSocketRows(22, proc.dir.path());
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_TRUE(rows->empty());
}

// A real connection on loopback: held first by the test alone, then by a
// child that calls itself sshd. Linux reads /proc; the FreeBSD way reads
// sockstat lines, which on this system are made from the same tables.
TEST_F(SSHConnsTest, LiveConnectionBothWays) {
  testing::BoundSocket listener = testing::BindLoopback(4);
  int client = testing::ConnectLoopback(listener.port, "127.0.0.5");
  ASSERT_GE(client, 0);
  // The accepted socket is held first by this test process, whose name is not sshd.
  int server = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);

  // Lists under the given OS value and restores the build's value at once; a failed listing yields
  // empty lists that then fail the comparisons.
  auto list = [&](OS os) {
    SetHostOS(os);
    Result<SSHConns> got = ListSSH(std::chrono::steady_clock::now() + 10s, listener.port);
    SetHostOS(BuildOS());
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? *got : SSHConns{};
  };
  SSHConns held = list(OS::kLinux);
  EXPECT_TRUE(held.conns.empty());
  // With only the test holding the server socket, the connection counts as no sshd's.
  EXPECT_EQ(held.noProcess, std::vector<netaddr::Addr>{A("127.0.0.5")});
  EXPECT_EQ(list(OS::kFreeBSD), held);

  // The child inherits the server descriptor, renames itself sshd with PR_SET_NAME, reports
  // readiness and pauses with its copy of the socket open until killed.
  testing::ChildProcess sshd([server] {
    ::prctl(PR_SET_NAME, "sshd", 0, 0, 0);
    if (::write(1, "ready\n", 6) != 6) return 1;
    ::pause();
    (void)server;
    return 0;
  });
  // Waiting for "ready" ensures the rename has happened; closing the parent's copy then leaves the
  // child as the only holder.
  ASSERT_TRUE(sshd.WaitForOutput("ready", 10s));
  ::close(server);
  SSHConns bySshd = list(OS::kLinux);
  ASSERT_EQ(bySshd.conns.size(), 1u);
  EXPECT_EQ(bySshd.conns[0], (SSHConn{A("127.0.0.5"), {sshd.pid()}}));
  EXPECT_TRUE(bySshd.noProcess.empty());
  EXPECT_EQ(list(OS::kFreeBSD), bySshd);
  sshd.Signal(SIGKILL);
  sshd.Wait(10s);
  ::close(client);
  ::close(listener.fd);
}

// The Linux result contains the test binary's name and ends in a NUL; the FreeBSD way must return
// the same bytes.
TEST_F(SSHConnsTest, ProcessArgsBothWays) {
  Result<std::string> linux = ProcessArgs(::getpid());
  ASSERT_TRUE(linux.ok()) << linux.error();
  EXPECT_NE(linux->find("platform_test"), std::string::npos);
  EXPECT_EQ(linux->back(), '\0');
  SetHostOS(OS::kFreeBSD);
  Result<std::string> freebsd = ProcessArgs(::getpid());
  ASSERT_TRUE(freebsd.ok()) << freebsd.error();
  EXPECT_EQ(*freebsd, *linux);
  // The procArgs hook answers in place of the kernel; ProcessArgs returns its text unchanged, NUL
  // included.
  FreeBSDKernel().procArgs = [](pid_t pid) -> Result<std::string> {
    return std::string("sshd: agent-a@notty") + '\0' + std::to_string(pid);
  };
  EXPECT_EQ(*ProcessArgs(42), std::string("sshd: agent-a@notty") + '\0' + "42");
  ResetFreeBSDKernel();
  SetHostOS(OS::kLinux);
  // A pid that does not exist fails with an error naming its cmdline path, where 0x7ffffff0
  // appears in decimal.
  Result<std::string> gone = ProcessArgs(0x7ffffff0);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "open /proc/2147483632/cmdline: no such file or directory");
}

}  // namespace
}  // namespace kiv::platform
