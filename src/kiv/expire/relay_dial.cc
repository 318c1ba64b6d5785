/*
 * Opens outgoing TCP connections for the root process through an unprivileged child. dialAs makes
 * a unix socket pair and starts the kiv binary with `net-dial <address>` under the given
 * credential, with the other end of the pair on descriptor 3. It hands back its own end as a
 * net::Conn. relayDialer checks the network name and the stored credential before calling dialAs,
 * and relayThroughAnnouncer installs it as the default transport's dial function. Inside the
 * child, netDial checks descriptor 3, dials the target and copies bytes both ways with Copy. A
 * detached watcher thread shares a DeadlineWatch with the connection's close callback, so the
 * child is killed by whichever comes first: the deadline or the close.
 */
#include "kiv/expire/relay_dial.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "kiv/core/end_account.h"
#include "net/socket.h"

namespace kiv::expire {

namespace {

using namespace std::chrono_literals;

// The descriptor a net-dial child gets its end of the pair as.
constexpr int kRelayFd = 3;

// Kills the child when the deadline passes before the connection is
// closed: the dial's "context callback".
struct DeadlineWatch {
  std::mutex mu;
  std::condition_variable cv;
  // Set only under mu, by Stop. The watcher's wait predicate reads it, so a Stop before the
  // deadline ends the wait without a kill.
  bool stopped = false;

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopped = true;
    }
    // Notified after the lock is released, so the woken watcher can take mu at once.
    cv.notify_all();
  }
};

// Copies from one socket to the other until the source ends or a write
// fails.
void Copy(int from, int to) {
  char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    // A read interrupted by a signal is retried. Zero (the source ended) or any other error ends
    // the copy.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
      // Partial sends loop until all n bytes are out: n=32768 might go as 20000, then 12768.
      ssize_t w = ::send(to, buf + done, static_cast<std::size_t>(n) - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      done += static_cast<std::size_t>(w);
    }
  }
}

}  // namespace

Result<credential> credentialOf(std::string_view account) {
  Result<core::AccountIDs> a = core::lookupAccount(account);
  if (!a.ok()) return a.error();
  // An account with uid or gid 0 is refused, so a child never runs with root's ids. The
  // supplementary groups stay empty.
  if (a->uid == 0 || a->gid == 0) return Errorf("{} has uid {}, gid {}", account, a->uid, a->gid);
  return credential{a->uid, a->gid, {}};
}

Result<credential> announcerCredential() { return credentialOf(kAnnouncer); }

Result<net::Conn> dialAs(net::Deadline deadline, const std::string& exe, const credential& cred,
                         const std::string& address) {
  int sv[2];
  {
    // The pair is made under the shared side of the lock. Without SOCK_CLOEXEC, both fcntl calls
    // also happen before the lock is released.
    std::shared_lock<std::shared_mutex> lock(ForkLock());
#ifdef SOCK_CLOEXEC
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      return Error::Sys("socketpair", "", errno);
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return Error::Sys("socketpair", "", errno);
    ::fcntl(sv[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(sv[1], F_SETFD, FD_CLOEXEC);
#endif
  }
  const int parent = sv[0];  // the connection's from the end of this call
  Fd child(sv[1]);           // closed when this returns, whatever the outcome

  Command cmd;
  cmd.path = exe;
  cmd.args = {"net-dial", address};
  cmd.dir = "/";
  cmd.env = {"PATH=/usr/bin:/bin"};
  cmd.uid = cred.uid;
  cmd.gid = cred.gid;
  // The child's end is handed over as descriptor 3, the number netDial checks as kRelayFd.
  cmd.fd3 = child.get();
  Result<std::shared_ptr<StartedProcess>> started = StartProcess(cmd);
  // On a failed start only the parent end needs closing here; the Fd closes the child's end.
  if (!started.ok()) {
    ::close(parent);
    return Error::Wrap("net-dial", started.error());
  }
  std::shared_ptr<StartedProcess> proc = *started;

  auto watch = std::make_shared<DeadlineWatch>();
  // With Deadline::max no watcher thread is started, and only closing the connection kills the
  // child.
  if (deadline != net::Deadline::max()) {
    try {
      // The thread holds shared_ptrs to watch and proc, so both outlive this call. wait_until
      // returns false only when the deadline passes with stopped still false, and only then is the
      // child killed.
      std::thread([watch, proc, deadline] {
        std::unique_lock<std::mutex> lock(watch->mu);
        if (!watch->cv.wait_until(lock, deadline, [&] { return watch->stopped; })) proc->Kill();
      }).detach();
    } catch (const std::system_error& e) {
      ::close(parent);
      proc->Kill();
      return Error::Wrap("net-dial", Error::New(e.what()));
    }
  }
  // Closing the connection stops the watcher, so a later deadline kills nothing, and then kills
  // the child itself.
  return net::Conn(parent, [watch, proc] {
    watch->Stop();
    proc->Kill();
  });
}

Result<net::Conn> relayDialer::dial(std::string_view network, const std::string& host,
                                    std::uint16_t port, net::Deadline deadline) const {
  // The network is checked before the credential, so a non-TCP network reports itself even when
  // the account is missing.
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Errorf("net-dial: network {}", network);
  if (!cred_.ok()) return Error::Wrap("no outgoing connections from kiv expire", cred_.error());
  // Host h and port 443 become the child's single argument h:443, which netDial splits again with
  // SplitHostPort.
  return dialAs(deadline, exe_, *cred_, net::JoinHostPort(host, std::to_string(port)));
}

void relayThroughAnnouncer(const std::string& exe) {
  net::Transport t = net::DefaultTransport();
  if (t.dial) return;  // a transport of its own is not replaced
  // The credential is looked up once, here. A failed look-up does not fail this call; it is stored
  // in the dialer and returned by every later dial.
  auto dialer = std::make_shared<relayDialer>(exe, announcerCredential());
  // The installed dial function always asks for "tcp".
  t.dial = [dialer](const std::string& host, std::uint16_t port, net::Deadline deadline) {
    return dialer->dial("tcp", host, port, deadline);
  };
  net::SetDefaultTransport(std::move(t));
}

Error netDial(const std::vector<std::string>& args) {
  if (args.size() != 1) return Error::New("usage: kiv net-dial <host:port>");
  // The check uses the effective uid.
  if (::geteuid() == 0) return Error::New("kiv net-dial must not run as root");

  struct stat st;
  // fstat fails with EBADF when nothing is open on descriptor 3.
  if (::fstat(kRelayFd, &st) != 0)
    return Error::Wrap("net-dial: relay socket", Error::Sys("fstat", "descriptor 3", errno));
  int type = 0;
  socklen_t len = sizeof type;
  // Both the file type and SO_TYPE are checked, so a pipe, a regular file or a datagram socket on
  // descriptor 3 is refused.
  if (!S_ISSOCK(st.st_mode) || ::getsockopt(kRelayFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      type != SOCK_STREAM)
    return Error::Wrap("net-dial: relay socket", Error::New("descriptor 3 is not a stream socket"));
  // From here on, relay owns descriptor 3. CLOEXEC keeps it from being inherited by anything this
  // process starts.
  Fd relay(kRelayFd);
  ::fcntl(kRelayFd, F_SETFD, FD_CLOEXEC);

  Result<net::HostPort> hp = net::SplitHostPort(args[0]);
  if (!hp.ok()) return Error::Wrap(fmt::format("dial tcp {}", args[0]), hp.error());
  Result<net::Conn> target =
      net::DialTCP(hp->host, hp->port, std::chrono::steady_clock::now() + 10s);
  if (!target.ok()) return target.error();
  const int t = target->fd();

  // Relay to target, then half-close the target; target to relay. Both
  // run until their source ends.
  std::thread up([&] {
    Copy(relay.get(), t);
    ::shutdown(t, SHUT_WR);
  });
  // The copy from target to relay runs on this thread. When the target ends, join still waits for
  // the relay-to-target copy, so the child stays until the parent half-closes or closes its end.
  Copy(t, relay.get());
  up.join();
  target->Close();
  // Closing relay once both copies have ended is what the parent sees as end of stream.
  relay.Close();
  return Error();
}

}  // namespace kiv::expire
