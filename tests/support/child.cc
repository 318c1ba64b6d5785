/*
 * Runs a test body in a forked child whose stdout and stderr go into a pipe the parent reads, so a
 * test can wait for text the child prints, signal it, and collect how it ended. The constructor
 * forks, WaitForOutput and Wait pull the pipe into one buffer through ReadSome, and the destructor
 * kills and reaps a child never waited for. ExecBody makes a body that replaces the child with a
 * program run with an empty environment.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

#include <gtest/gtest.h>

namespace kiv::testing {

namespace {

using Steady = std::chrono::steady_clock;

// Clamped at zero because a negative poll timeout would wait forever.
int MillisLeft(Steady::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

ChildProcess::ChildProcess(std::function<int()> body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return;
  }
  // Flushed before fork so buffered output is not written twice, once by each process.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid_ == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    // _exit skips the parent's atexit handlers and static destructors, so the child flushes its
    // own streams first.
    int code = body();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(fds[1]);
  // With the write end closed here, the pipe reaches end of file once the child and anything
  // holding its copy are gone.
  fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (fd_ >= 0) ::close(fd_);
}

bool ChildProcess::ReadSome(int timeout_ms) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, timeout_ms);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return true;  // nothing yet
  char buf[4096];
  ssize_t got = ::read(fd_, buf, sizeof buf);
  if (got < 0 && errno == EINTR) return true;
  // End of file or a read error closes the pipe and returns false, telling callers no more output
  // can come.
  if (got <= 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  output_.append(buf, static_cast<std::size_t>(got));
  return true;
}

bool ChildProcess::WaitForOutput(std::string_view text, Duration timeout) {
  const auto end = Steady::now() + timeout;
  while (output_.find(text) == std::string::npos) {
    if (Steady::now() >= end) return false;
    // With the pipe closed, the buffer as it stands is the last chance to find the text.
    if (!ReadSome(MillisLeft(end))) return output_.find(text) != std::string::npos;
  }
  return true;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

ChildEnd ChildProcess::Wait(Duration timeout) {
  ChildEnd end;
  if (pid_ <= 0) return end;
  const auto limit = Steady::now() + timeout;
  while (fd_ >= 0 && Steady::now() < limit) ReadSome(MillisLeft(limit));
  int status = 0;
  pid_t got = 0;
  while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0 && Steady::now() < limit)
    ::usleep(1000);
  if (got < 0) {
    ADD_FAILURE() << "waitpid: " << errno;
    pid_ = -1;
    return end;
  }
  // Still running at the limit: marked timed out, then killed and reaped.
  if (got == 0) {
    end.timed_out = true;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  // What is left in the pipe; a process the child left behind may hold it
  // open, so not for long.
  const auto drain = Steady::now() + std::chrono::seconds(1);
  while (fd_ >= 0 && Steady::now() < drain) ReadSome(MillisLeft(drain));
  end.output = output_;
  return end;
}

std::function<int()> ExecBody(std::string path, std::vector<std::string> args) {
  struct Argv {
    std::string path;
    std::vector<std::string> args;
    std::vector<char*> argv;
  };
  // Shared so the argv pointers into these strings stay valid in every copy of the returned
  // function.
  auto a = std::make_shared<Argv>();
  a->path = std::move(path);
  a->args = std::move(args);
  a->argv.push_back(a->path.data());
  for (std::string& s : a->args) a->argv.push_back(s.data());
  a->argv.push_back(nullptr);
  return [a]() -> int {
    static char* const envp[] = {nullptr};
    ::execve(a->path.c_str(), a->argv.data(), envp);
    // Reached only when execve fails.
    return 127;
  };
}

}  // namespace kiv::testing
