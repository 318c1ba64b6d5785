#include "kiv/core/shutdown.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace kiv::core {

void Shutdown::Stop() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (requested_) return;
    requested_ = true;
    run.swap(onStop_);
  }
  for (auto& f : run) f();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool Shutdown::Stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requested_;
}

void Shutdown::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return stopped_; });
}

bool Shutdown::WaitFor(Duration d) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [this] { return stopped_; });
}

void Shutdown::OnStop(std::function<void()> f) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!requested_) {
      onStop_.push_back(std::move(f));
      return;
    }
  }
  f();
}

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

// The pipe from the handler to the watcher. Made once per process and
// never closed, so a handler that runs while a StopOnSignals goes never
// writes to a descriptor that was closed or reused. A forked child makes
// its own rather than share its parent's.
pid_t pipeOwner = 0;
int pipeRead = -1;
std::atomic<int> pipeWrite{-1};
std::mutex installMu;
bool installed = false;
struct sigaction previous[std::size(kSignals)];

// Async-signal-safe: one write of one byte, errno kept.
void OnSignal(int sig) {
  int saved = errno;
  int fd = pipeWrite.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
  }
  errno = saved;
}

// What the destructor writes to end the watcher (no signal has number 0).
constexpr unsigned char kQuit = 0;

}  // namespace

Result<std::unique_ptr<StopOnSignals>> StopOnSignals::Install(Shutdown& s) {
  std::lock_guard<std::mutex> lock(installMu);
  if (installed) return Error::New("signals: already handled");
  if (pipeRead < 0 || pipeOwner != ::getpid()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error::Sys("pipe", "signals", errno);
    pipeRead = fds[0];
    pipeWrite.store(fds[1]);
    pipeOwner = ::getpid();
  }
  // Whatever a handler wrote after the last one went is stale.
  unsigned char stale[64];
  while (::read(pipeRead, stale, sizeof stale) > 0) {
  }
  std::unique_ptr<StopOnSignals> h(new StopOnSignals(s));
  try {
    h->watcher_ = std::thread([p = h.get()] { p->Watch(); });
  } catch (const std::system_error& e) {
    return Errorf("signals: {}", e.what());
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (::sigaction(kSignals[i], &sa, &previous[i]) != 0) {
      int e = errno;
      for (std::size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &previous[j], nullptr);
      h->Quit();
      return Error::Sys("sigaction", "signals", e);
    }
  }
  installed = true;
  h->active_ = true;
  return h;
}

StopOnSignals::StopOnSignals(Shutdown& s) : s_(s) {}

void StopOnSignals::Quit() {
  if (!watcher_.joinable()) return;
  unsigned char b = kQuit;
  while (::write(pipeWrite.load(), &b, 1) < 0 && errno == EINTR) {
  }
  watcher_.join();
}

StopOnSignals::~StopOnSignals() {
  if (!active_) {
    Quit();
    return;
  }
  std::lock_guard<std::mutex> lock(installMu);
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &previous[i], nullptr);
  Quit();
  installed = false;
}

int StopOnSignals::signal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return signal_;
}

void StopOnSignals::Watch() {
  for (;;) {
    pollfd p{pipeRead, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    unsigned char b = 0;
    ssize_t n = ::read(pipeRead, &b, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0 || b == kQuit) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (signal_ == 0) signal_ = b;
    }
    s_.Stop();
  }
}

}  // namespace kiv::core
