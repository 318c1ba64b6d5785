// Conn and the dialers: plain sockets and poll, no Asio.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "net/client.h"
#include "net/socket.h"

namespace kiv::net {

Conn::Conn(Conn&& o) noexcept : fd_(o.fd_), on_close_(std::move(o.on_close_)) {
  o.fd_ = -1;
  o.on_close_ = nullptr;
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    on_close_ = std::move(o.on_close_);
    o.fd_ = -1;
    o.on_close_ = nullptr;
  }
  return *this;
}

int Conn::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Conn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (on_close_) {
    auto f = std::move(on_close_);
    on_close_ = nullptr;
    f();
  }
}

const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}

const Error& ErrCanceled() {
  static const Error e = Error::New("operation canceled");
  return e;
}

namespace {

// Milliseconds left until the deadline for poll: -1 for none, 0 when past.
int PollWait(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Deadline::clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30));
}

// How long a wait may last before it looks at a stop again (milliseconds).
constexpr int kStopSlice = 20;

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

struct Address {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family = 0;
};

// The result of a look-up, shared with the thread that makes it, so that
// a look-up that outlives its deadline is simply left behind.
struct Lookup {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  int gai = 0;
  int err = 0;
  std::vector<Address> addrs;
};

Result<std::vector<Address>> Resolve(const std::string& host, Deadline deadline, std::stop_token stop) {
  // IP addresses need no look-up.
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    a.len = sizeof(sockaddr_in);
    a.family = AF_INET;
    return std::vector<Address>{a};
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    a.len = sizeof(sockaddr_in6);
    a.family = AF_INET6;
    return std::vector<Address>{a};
  }
  if (host.empty() || host.find('\0') != std::string::npos)
    return Errorf("lookup {}: no such host", host);
  auto shared = std::make_shared<Lookup>();
  std::thread([shared, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    int e = errno;
    std::vector<Address> addrs;
    if (rc == 0) {
      for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
        if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address x;
        std::memcpy(&x.sa, p->ai_addr, p->ai_addrlen);
        x.len = p->ai_addrlen;
        x.family = p->ai_family;
        addrs.push_back(x);
      }
      ::freeaddrinfo(res);
    }
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->gai = rc;
    shared->err = e;
    shared->addrs = std::move(addrs);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mu);
  auto done = [&] { return shared->done; };
  if (deadline == Deadline::max()) {
    shared->cv.wait(lock, stop, done);
  } else {
    shared->cv.wait_until(lock, stop, deadline, done);
  }
  if (!shared->done) {
    if (stop.stop_requested()) return Error::Wrap(fmt::format("lookup {}", host), ErrCanceled());
    return Error::Wrap(fmt::format("lookup {}", host), ErrTimeout());
  }
  if (shared->gai != 0) {
    if (shared->gai == EAI_SYSTEM) return Error::Sys("lookup", host, shared->err);
    if (shared->gai == EAI_NONAME
#ifdef EAI_NODATA
        || shared->gai == EAI_NODATA
#endif
    )
      return Errorf("lookup {}: no such host", host);
    return Errorf("lookup {}: {}", host, LowerFirst(::gai_strerror(shared->gai)));
  }
  if (shared->addrs.empty()) return Errorf("lookup {}: no such host", host);
  return std::move(shared->addrs);
}

// The error of a connect that the deadline or the stop ended.
constexpr int kStopped = -1;

// Waits until fd is writable (a connect in progress has ended), the
// deadline passes (ETIMEDOUT) or stop is triggered (kStopped). 0 when
// writable.
int WaitWritable(int fd, Deadline deadline, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return kStopped;
    int wait = PollWait(deadline);
    if (wait == 0) return ETIMEDOUT;
    // With a stop that may come, wake now and then to look at it.
    if (stop.stop_possible() && (wait < 0 || wait > kStopSlice)) wait = kStopSlice;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n > 0) return 0;
  }
}

// Sleeps a little before another try, no later than the deadline; false
// when the deadline has passed or stop is triggered (*err says which).
bool Pause(std::chrono::milliseconds step, Deadline deadline, const std::stop_token& stop, int* err) {
  if (stop.stop_requested()) {
    *err = kStopped;
    return false;
  }
  int wait = PollWait(deadline);
  if (wait == 0) {
    *err = ETIMEDOUT;
    return false;
  }
  if (wait < 0 || wait > step.count()) wait = static_cast<int>(step.count());
  ::poll(nullptr, 0, wait);
  return true;
}

// Connects a new socket of family to the address sa, waiting at most until
// the deadline. Returns the descriptor (blocking mode, close-on-exec) or -1
// with *err set: ETIMEDOUT for the deadline, kStopped for the stop.
//
// A unix socket whose listener's queue is full refuses a non-blocking
// connect with EAGAIN instead of waiting; it is tried again, at growing
// intervals, until the deadline.
int ConnectOne(int family, const sockaddr* sa, socklen_t len, Deadline deadline, const std::stop_token& stop,
               int* err) {
  int fd = CloexecSocket(family, SOCK_STREAM, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  auto fail = [&](int e) {
    *err = e;
    ::close(fd);
    return -1;
  };
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::chrono::milliseconds step(1);
  for (;;) {
    if (stop.stop_requested()) return fail(kStopped);
    int rc = ::connect(fd, sa, len);
    if (rc == 0) break;
    int e = errno;
    if (e == EINTR) continue;
    if (family == AF_UNIX && (e == EAGAIN || e == EWOULDBLOCK)) {
      if (!Pause(step, deadline, stop, err)) return fail(*err);
      step = std::min(step * 2, std::chrono::milliseconds(kStopSlice));
      continue;
    }
    if (e != EINPROGRESS) return fail(e);
    if (int w = WaitWritable(fd, deadline, stop); w != 0) return fail(w);
    int soerr = 0;
    socklen_t n = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &n) != 0) soerr = errno;
    if (soerr != 0) return fail(soerr);
    break;
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The error of a failed connect to what (the address or path).
Error DialError(std::string_view network, const std::string& what, int err) {
  const std::string op = fmt::format("dial {}", network);
  if (err == kStopped) return Error::Wrap(fmt::format("{} {}", op, what), ErrCanceled());
  if (err == ETIMEDOUT) return Error::Wrap(fmt::format("{} {}", op, what), ErrTimeout());
  return Error::Sys(op, what, err);
}

}  // namespace

Result<Conn> DialTCP(const std::string& host, std::uint16_t port, Deadline deadline, std::stop_token stop) {
  const std::string where = JoinHostPort(host, std::to_string(port));
  Result<std::vector<Address>> addrs = Resolve(host, deadline, stop);
  if (!addrs.ok()) return Error::Wrap(fmt::format("dial tcp {}", where), addrs.error());
  int first_err = 0;
  for (Address& a : *addrs) {
    if (a.family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&a.sa)->sin_port = htons(port);
    else
      reinterpret_cast<sockaddr_in6*>(&a.sa)->sin6_port = htons(port);
    int err = 0;
    int fd = ConnectOne(a.family, reinterpret_cast<const sockaddr*>(&a.sa), a.len, deadline, stop, &err);
    if (fd >= 0) return Conn(fd);
    if (err == kStopped || (err == ETIMEDOUT && PollWait(deadline) == 0)) return DialError("tcp", where, err);
    if (first_err == 0) first_err = err;
  }
  return Error::Sys("dial tcp", where, first_err);
}

Result<std::vector<netaddr::Addr>> LookupIP(const std::string& host, Deadline deadline,
                                            std::stop_token stop) {
  Result<std::vector<Address>> addrs = Resolve(host, deadline, stop);
  if (!addrs.ok()) return addrs.error();
  std::vector<netaddr::Addr> out;
  for (const Address& a : *addrs) {
    if (a.family == AF_INET) {
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(&a.sa)->sin_addr, 4);
      out.push_back(netaddr::Addr::From4(b));
    } else {
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(&a.sa)->sin6_addr, 16);
      out.push_back(netaddr::Addr::From16(b));
    }
  }
  return out;
}

DialFunc DialUnix(std::string path) {
  return [path = std::move(path)](const std::string&, std::uint16_t, Deadline deadline) -> Result<Conn> {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return Error::Sys("dial unix", path, ENAMETOOLONG);
    std::memcpy(sa.sun_path, path.data(), path.size());
    int err = 0;
    int fd = ConnectOne(AF_UNIX, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, deadline, {}, &err);
    if (fd < 0) return DialError("unix", path, err);
    return Conn(fd);
  };
}

namespace {

std::mutex default_mu;
Transport& DefaultSlot() {
  static Transport t;
  return t;
}

}  // namespace

Transport DefaultTransport() {
  std::lock_guard<std::mutex> lock(default_mu);
  return DefaultSlot();
}

void SetDefaultTransport(Transport t) {
  std::lock_guard<std::mutex> lock(default_mu);
  DefaultSlot() = std::move(t);
}

}  // namespace kiv::net
