#include "support/other_machine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"

namespace kiv::testing {

namespace {


// Runs a program of iproute2; the test fails when it does.
void IP(std::vector<std::string> args) {
  Command cmd;
  cmd.path = "/usr/sbin/ip";
  cmd.args = std::move(args);
  cmd.timeout = std::chrono::seconds(20);
  std::string out;
  Error err = Run(cmd, &out);
  std::string line;
  for (const std::string& a : cmd.args) line += " " + a;
  EXPECT_FALSE(err) << "ip" << line << ": " << err << " " << out;
}

int ConnectTo(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

OtherMachine::OtherMachine() {
  const int n = static_cast<int>(::getpid() % 200) + 20;
  ns_ = "kivom" + std::to_string(::getpid());
  here_ = "kvoh" + std::to_string(::getpid());
  there_ = "kvop" + std::to_string(::getpid());
  hostIP = "10.213." + std::to_string(n) + ".1";
  otherIP = "10.213." + std::to_string(n) + ".2";
  Remove();
  IP({"netns", "add", ns_});
  IP({"link", "add", here_, "type", "veth", "peer", "name", there_});
  IP({"link", "set", there_, "netns", ns_});
  IP({"addr", "add", hostIP + "/30", "dev", here_});
  IP({"link", "set", here_, "up"});
  IP({"-n", ns_, "addr", "add", otherIP + "/30", "dev", there_});
  IP({"-n", ns_, "link", "set", there_, "up"});
  IP({"-n", ns_, "link", "set", "lo", "up"});
}

// ip mounts its namespace directory on itself the first time, as it does on
// any machine; that mount stays. Taking it away while another test's
// namespace is being made there (tests run side by side) would leave that
// namespace's name pointing at nothing.
OtherMachine::~OtherMachine() { Remove(); }

int OtherMachine::Connect(const std::string& ip, int port) const {
  int fd = -1;
  std::thread t([&] {
    int nsfd = ::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
      lastError = std::string("join the namespace: ") + std::strerror(errno);
      if (nsfd >= 0) ::close(nsfd);
      return;
    }
    ::close(nsfd);
    fd = ConnectTo(ip, port);
    if (fd < 0) lastError = std::string("connect: ") + std::strerror(errno);
  });
  t.join();
  return fd;
}

void OtherMachine::Remove() {
  Command del;
  del.path = "/usr/sbin/ip";
  del.timeout = std::chrono::seconds(20);
  del.args = {"netns", "del", ns_};
  (void)Run(del);
  del.args = {"link", "del", here_};
  (void)Run(del);
}

}  // namespace kiv::testing
