/*
 * Runs programs for tests in two ways. RunProgram hands a Command to RunProcess and reports the
 * exit status with the output, failing the test when the program cannot start or does not exit.
 * RunInMountNamespace forks a child that takes a private mount namespace, places the binds, points
 * standard output and error at two pipes and executes the program with an empty environment. The
 * parent reads both pipes to their end, then waits for the child.
 */
#include "support/program.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/process.h"

namespace kiv::testing {

RunOptions WithInput(std::string input, std::optional<uid_t> uid) {
  RunOptions o;
  o.input = std::move(input);
  o.uid = uid;
  return o;
}

Outcome RunProgram(const std::string& path, std::vector<std::string> args,
                   const RunOptions& opts) {
  Command cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  cmd.stdin_data = opts.input;
  cmd.timeout = opts.timeout;
  if (opts.uid) {
    cmd.uid = *opts.uid;
    // The gid is the same number as the uid: uid 1002 runs with gid 1002.
    cmd.gid = *opts.uid;
  }
  Result<ProcessResult> r = RunProcess(cmd);
  EXPECT_TRUE(r.ok()) << r.error();
  // A failed start returns a default Outcome: code -1 and no output.
  if (!r.ok()) return {};
  EXPECT_TRUE(r->exited) << ProcessStatusText(*r);
  return {r->exited ? r->exit_code : -1, r->output};
}

namespace {

std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return s;
}

// The child's status when the namespace or a bind could not be made.
constexpr int kNoNamespace = 100;

}  // namespace

NamespacedOutcome RunInMountNamespace(const std::string& path, const std::vector<std::string>& args,
                                      const std::vector<Bind>& binds) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // Everything the child needs is made before fork: after it the child only
  // makes system calls.
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  NamespacedOutcome r;
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return r;
  }
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
    // Making every mount private first keeps the binds below from reaching the machine's
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoNamespace);
    for (const Bind& b : binds)
      if (::mount(b.from.c_str(), b.onto.c_str(), nullptr, MS_BIND, nullptr) != 0)
        ::_exit(kNoNamespace);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The duplicated descriptors 1 and 2 lose O_CLOEXEC and survive execve, while the original
    // pipe ends close there.
    char* envp[] = {nullptr};
    ::execve(cargv[0], cargv.data(), envp);
    ::_exit(101);
  }
  ::close(out[1]);
  ::close(err[1]);
  r.out = Drain(out[0]);
  r.err = Drain(err[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // Status 100 reads as no namespace and leaves ran false; a failed execve exits 101 and counts as
  // a run with code 101.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return r;
  r.ran = true;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace kiv::testing
