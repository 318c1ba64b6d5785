#include "support/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>

#include <gtest/gtest.h>

namespace kiv::testing {

namespace {

using Steady = std::chrono::steady_clock;

// The child's status when the namespace or a bind could not be made, and
// when ids could not be set or the program not started.
constexpr int kNoNamespace = 100;
constexpr int kNoStart = 101;

int MillisLeft(Steady::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> c;
  for (std::string& s : v) c.push_back(s.data());
  c.push_back(nullptr);
  return c;
}

}  // namespace

Spawned::Spawned(const std::string& path, std::vector<std::string> args, SpawnOptions opts) {
  int in[2], out[2], err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return;
  }
  if (opts.terminal) {
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&err[0], &err[1], nullptr, &raw, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << errno;
      return;
    }
    ::fcntl(err[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(err[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return;
  }
  // Everything the child needs is made before fork: after it the child
  // only makes system calls.
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenv = CStrings(opts.env);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << errno;
    return;
  }
  if (pid_ == 0) {
    if (!opts.binds.empty()) {
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoNamespace);
      for (const Bind& b : opts.binds)
        if (::mount(b.from.c_str(), b.onto.c_str(), nullptr, MS_BIND, nullptr) != 0)
          ::_exit(kNoNamespace);
    }
    if (opts.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*opts.gid) != 0)) ::_exit(kNoStart);
    if (opts.uid && ::setuid(*opts.uid) != 0) ::_exit(kNoStart);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(kNoStart);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_fd_ = err[0];
  // Standard input from a thread of its own: a large input must not stall
  // the reading of the program's output.
  feeder_ = std::thread([fd = in[1], input = std::move(opts.input)] {
    // A program that stops reading makes the write fail (EPIPE) rather
    // than signal the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
}

Spawned::~Spawned() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (feeder_.joinable()) feeder_.join();
  if (out_ >= 0) ::close(out_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Spawned::ReadSome(int timeout_ms) {
  pollfd p[2] = {{out_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_ < 0 && err_fd_ < 0) return false;
  int n = ::poll(p, 2, timeout_ms);
  if (n <= 0) return true;  // nothing yet (or interrupted)
  int* fds[2] = {&out_, &err_fd_};
  std::string* texts[2] = {&out_text_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (*fds[i] < 0 || p[i].revents == 0) continue;
    char buf[4096];
    ssize_t got = ::read(*fds[i], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A pseudo-terminal whose last writer has gone answers EIO.
    if (got <= 0) {
      ::close(*fds[i]);
      *fds[i] = -1;
      continue;
    }
    texts[i]->append(buf, static_cast<std::size_t>(got));
  }
  return out_ >= 0 || err_fd_ >= 0;
}

bool Spawned::WaitForErr(std::string_view text, Duration timeout) {
  const auto end = Steady::now() + timeout;
  while (err_.find(text) == std::string::npos) {
    if (Steady::now() >= end) return false;
    if (!ReadSome(MillisLeft(end)) && err_.find(text) == std::string::npos) return false;
  }
  return true;
}

void Spawned::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

SpawnEnd Spawned::Wait(Duration timeout) {
  SpawnEnd end;
  if (pid_ <= 0) return end;
  const auto limit = Steady::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (Steady::now() >= limit) {
      end.timed_out = true;
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    ReadSome(20);
  }
  pid_ = -1;
  // The program has gone: what it wrote is in the pipes (a process it left
  // behind holding them is not waited for long).
  const auto drain = Steady::now() + std::chrono::seconds(2);
  while (ReadSome(MillisLeft(drain)) && Steady::now() < drain) {
  }
  if (feeder_.joinable()) feeder_.join();
  end.out = out_text_;
  end.err = err_;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.code = WEXITSTATUS(status);
    end.ran = end.code != kNoNamespace;
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
    end.ran = true;
  }
  return end;
}

}  // namespace kiv::testing
