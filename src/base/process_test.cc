/*
 * Tests the process runner through its public calls only: RunProcess and Run for programs run to
 * their end, StartProcess with StartedProcess for programs that run beside the test, and
 * ProcessStatusText for the error texts. Most tests build a Command through Sh and check exit
 * status, signal, collected output, timing or the start-error text. The signal and descriptor
 * tests change this process's own state and put it back before their assertions, so a failure
 * there leaves later tests unaffected. Some tests need root and some need an unprivileged user;
 * the /proc checks run only on Linux.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds a command that runs script through /bin/sh -c; args holds only the flag and the script
// because argv[0] comes from path. env stays empty, so the script runs with an empty environment.
Command Sh(std::string script) {
  Command c;
  c.path = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// Kills a process left behind by a test (its pid printed on the first line).
void KillLeftBehind(const std::string& output) {
  // atoi reads the leading digits of the first line, for instance 4321 from "4321\ndone\n"; empty
  // or non-numeric output gives 0.
  const int pid = std::atoi(output.c_str());
  // pid > 1 keeps 0 (nothing read) from signalling our own process group, keeps negative values
  // from signalling groups or every process, and spares init.
  if (pid > 1) ::kill(pid, SIGKILL);
}

// Each case pairs a result with its expected text: "exit status N" when exited, "signal: NAME" for
// a signal, with " (core dumped)" appended when core_dumped is set.
TEST(ProcessStatus, Texts) {
  struct Case {
    ProcessResult r;
    std::string text;
  };
  auto exited = [](int code) {
    ProcessResult r;
    r.exited = true;
    r.exit_code = code;
    return r;
  };
  // signaled leaves exited false and exit_code at its default -1, matching what the run tests
  // below expect for a signalled program.
  auto signaled = [](int sig, bool core) {
    ProcessResult r;
    r.signal = sig;
    r.core_dumped = core;
    return r;
  };
  // SIGRTMAX has no name here, so it shows an unknown number falling back to "signal N" after the
  // "signal: " prefix.
  const std::vector<Case> cases = {
      {exited(0), "exit status 0"},
      {exited(3), "exit status 3"},
      {exited(255), "exit status 255"},
      {signaled(SIGKILL, false), "signal: killed"},
      {signaled(SIGTERM, false), "signal: terminated"},
      {signaled(SIGHUP, false), "signal: hangup"},
      {signaled(SIGABRT, true), "signal: aborted (core dumped)"},
      {signaled(SIGSEGV, false), "signal: segmentation fault"},
      {signaled(SIGXCPU, false), "signal: CPU time limit exceeded"},
      {signaled(SIGRTMAX, false), "signal: signal " + std::to_string(SIGRTMAX)},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessStatusText(c.r), c.text);
}

// Each script runs twice: through RunProcess, which reports the end in the result, and through
// Run, which turns any end other than exit 0 into an error.
TEST(ProcessRun, ExitStatusAndSignals) {
  struct Case {
    std::string script;
    bool exited;
    int code;
    int signal;
    std::string run_error;  // empty: Run succeeds
  };
  // kill $$ signals the shell itself, so the program being waited for ends by that signal. ulimit
  // -c 0 keeps the SIGSEGV case from leaving a core file, so no "(core dumped)" suffix appears.
  const std::vector<Case> cases = {
      {"exit 0", true, 0, 0, ""},
      {"exit 3", true, 3, 0, "exit status 3"},
      {"exit 255", true, 255, 0, "exit status 255"},
      {"kill -TERM $$", false, -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", false, -1, SIGKILL, "signal: killed"},
      {"ulimit -c 0; kill -SEGV $$", false, -1, SIGSEGV, "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = RunProcess(Sh(c.script));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exited, c.exited);
    EXPECT_EQ(r->exit_code, c.code);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_FALSE(r->timed_out);
    Error e = kiv::Run(Sh(c.script));
    // An ok Error maps to the empty string, so one field covers both success and failure.
    EXPECT_EQ(e.ok() ? "" : e.message(), c.run_error);
  }
}

TEST(ProcessRun, CombinedOutputInOrder) {
  std::string out;
  // Standard output and standard error are collected together, so the three lines come back in the
  // order the shell wrote them.
  ASSERT_TRUE(kiv::Run(Sh("echo one; echo two >&2; echo three; exit 0"), &out).ok());
  EXPECT_EQ(out, "one\ntwo\nthree\n");
  // The output is returned on failure too.
  EXPECT_EQ(kiv::Run(Sh("echo why >&2; exit 1"), &out).message(), "exit status 1");
  // out still held "one\ntwo\nthree\n"; getting exactly "why\n" shows Run replaces *output rather
  // than appending to it.
  EXPECT_EQ(out, "why\n");
}

TEST(ProcessRun, DiscardedStandardError) {
  Command c = Sh("echo one; echo two >&2; echo three >&2; echo four");
  c.discard_stderr = true;
  std::string out;
  ASSERT_TRUE(kiv::Run(c, &out).ok());
  // The two lines written with >&2 vanish, leaving only the first and the last.
  EXPECT_EQ(out, "one\nfour\n");
  // Only standard error is cut off: a failure still reports its status.
  c = Sh("echo data; echo why >&2; exit 2");
  c.discard_stderr = true;
  EXPECT_EQ(kiv::Run(c, &out).message(), "exit status 2");
  EXPECT_EQ(out, "data\n");
}

TEST(ProcessRun, ArgumentsArePassedAsTheyAre) {
  Command c;
  c.path = "/usr/bin/printf";
  // printf repeats its format for each argument, so every argument comes back bracketed: the
  // space, $HOME, * and quotes arrive untouched by splitting, expansion or globbing, and the empty
  // argument still counts ([]).
  c.args = {"[%s]", "a b", "$HOME", "*", "", "'q'"};
  std::string out;
  ASSERT_TRUE(kiv::Run(c, &out).ok());
  EXPECT_EQ(out, "[a b][$HOME][*][]['q']");
}

TEST(ProcessRun, ExactEnvironment) {
  // A variable set in our own environment must appear in no case's output, not even when env is
  // empty.
  ASSERT_EQ(::setenv("KIV_PROCESS_TEST_LEAK", "1", 1), 0);
  struct Case {
    std::vector<std::string> env;
    std::string out;
  };
  // env prints variables in the order given, so expected output follows the Command order; the
  // empty list prints nothing.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"A=1", "B=two words"}, "A=1\nB=two words\n"},
      {{"PATH=/bin", "LC_ALL=C"}, "PATH=/bin\nLC_ALL=C\n"},
  };
  for (const auto& c : cases) {
    Command cmd;
    cmd.path = "/usr/bin/env";
    cmd.env = c.env;
    std::string out;
    ASSERT_TRUE(kiv::Run(cmd, &out).ok());
    EXPECT_EQ(out, c.out);
  }
  ::unsetenv("KIV_PROCESS_TEST_LEAK");
}

TEST(ProcessRun, WorkingDirectory) {
  testing::TempDir dir;
  // realpath resolves symlinks in the temporary path, because pwd -P prints the physical
  // directory.
  char* real = ::realpath(dir.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string want = real;
  std::free(real);

  Command c;
  c.path = "/bin/pwd";
  c.args = {"-P"};
  c.dir = dir.path();
  std::string out;
  ASSERT_TRUE(kiv::Run(c, &out).ok());
  EXPECT_EQ(out, want + "\n");

  // Unchanged when not given.
  char cwd[4096];
  // Without dir the child must start in the test's own current directory.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  c.dir.clear();
  ASSERT_TRUE(kiv::Run(c, &out).ok());
  EXPECT_EQ(out, std::string(cwd) + "\n");
}

TEST(ProcessRun, StartErrors) {
  testing::TempDir dir;
  // Mode 0644 gives a file that exists but lacks the execute bit, so exec fails with EACCES rather
  // than ENOENT.
  const std::string plain = dir.Write("plain", "#!/bin/sh\n", 0644);
  const std::string nodir = dir.Path("missing");

  struct Case {
    std::string name;
    Command cmd;
    std::string error;
    int errnum;
  };
  Command missing;
  missing.path = "/nonexistent/kiv-program";
  Command not_exec;
  not_exec.path = plain;
  Command a_dir;
  a_dir.path = dir.path();
  Command bad_dir;
  bad_dir.path = "/bin/pwd";
  bad_dir.dir = nodir;
  Command relative;
  relative.path = "bin/true";
  Command nul_arg;
  nul_arg.path = "/bin/echo";
  // The length-taking constructor keeps the embedded NUL, which a C string cannot carry; the
  // runner must report EINVAL rather than pass a shortened argument.
  nul_arg.args = {std::string("a\0b", 3)};
  Command nul_env;
  nul_env.path = "/bin/echo";
  nul_env.env = {std::string("A=\0", 3)};
  Command uid_only;
  uid_only.path = "/bin/true";
  // uid without gid breaks the both-or-neither rule; this case and the relative path expect errnum
  // 0, as no system error lies behind them.
  uid_only.uid = 65534;

  const std::vector<Case> cases = {
      {"missing", missing, "fork/exec /nonexistent/kiv-program: no such file or directory",
       ENOENT},
      {"not executable", not_exec, "fork/exec " + plain + ": permission denied", EACCES},
      {"directory", a_dir, "fork/exec " + dir.path() + ": permission denied", EACCES},
      {"bad dir", bad_dir,
       "fork/exec /bin/pwd: chdir " + nodir + ": no such file or directory", ENOENT},
      {"relative", relative, "fork/exec bin/true: program path is not absolute", 0},
      {"nul in argument", nul_arg, "fork/exec /bin/echo: invalid argument", EINVAL},
      {"nul in environment", nul_env, "fork/exec /bin/echo: invalid argument", EINVAL},
      {"uid alone", uid_only, "fork/exec /bin/true: uid and gid must be given together", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProcess(c.cmd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().errnum(), c.errnum);
    // out starts non-empty to show that Run clears *output when the program never started.
    std::string out = "stale";
    EXPECT_EQ(kiv::Run(c.cmd, &out).message(), c.error);
    EXPECT_EQ(out, "");
  }
  // The ENOENT start error must also match ErrNotExist through Is.
  EXPECT_TRUE(RunProcess(missing).error().Is(ErrNotExist()));
}

TEST(ProcessRun, LargeInputAndOutputDoNotDeadlock) {
  // Several MiB each way: the parent has to write and read at the same time.
  std::string data(6 << 20, '\0');
  std::mt19937 rng(7);
  // Random bytes, NULs included, check that data is copied byte for byte, not as text.
  for (auto& ch : data) ch = static_cast<char>(rng());
  Command c;
  c.path = "/bin/cat";
  c.stdin_data = data;
  // The limit is raised to 8 MiB because the 1 MiB default would cut the 6 MiB echoed back; the
  // 60s time limit turns a deadlock into a failure instead of a hang.
  c.output_limit = 8 << 20;
  c.timeout = 60s;
  auto r = RunProcess(c);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->output.size(), data.size());
  EXPECT_TRUE(r->output == data);
}

TEST(ProcessRun, InputCanBeShortOrEmpty) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Empty stdin_data must still give cat an end of input, so it exits instead of waiting.
  for (const Case& c : std::vector<Case>{{"", ""}, {"x", "x"}, {"line\n", "line\n"}}) {
    Command cmd;
    cmd.path = "/bin/cat";
    cmd.stdin_data = c.in;
    std::string out;
    ASSERT_TRUE(kiv::Run(cmd, &out).ok());
    EXPECT_EQ(out, c.out);
  }
}

TEST(ProcessRun, UnreadInputIsNoFailure) {
  // The program ends without reading: our writes meet a closed pipe, which
  // must neither end this process nor leave a SIGPIPE pending.
  Command c;
  c.path = "/bin/true";
  // 4 MiB is far more than the pipe buffers, so writing goes on after /bin/true has exited.
  c.stdin_data.assign(4 << 20, 'x');
  auto r = RunProcess(c);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 0);
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  sigset_t mask;
  // Besides nothing pending, SIGPIPE must not be left blocked in this thread once the run returns.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
}

TEST(ProcessRun, OutputIsCappedWhileTheChildKeepsWriting) {
  struct Case {
    std::size_t limit;
    std::size_t want;
  };
  // Limit 0 keeps nothing, 1000 keeps the first 1000 of the 3 MiB written, and 4 MiB exceeds it so
  // all 3 MiB are kept; in every case head must exit 0, so output past the limit is still read and
  // dropped.
  for (const Case& c : std::vector<Case>{{0, 0}, {1000, 1000}, {4 << 20, 3 << 20}}) {
    Command cmd;
    cmd.path = "/usr/bin/head";
    cmd.args = {"-c", std::to_string(3 << 20), "/dev/zero"};
    cmd.output_limit = c.limit;
    cmd.timeout = 60s;
    auto r = RunProcess(cmd);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->exited);  // not blocked on a full pipe, not killed
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->output.size(), c.want);
    EXPECT_EQ(r->output, std::string(c.want, '\0'));
  }
}

TEST(ProcessRun, TimeLimitKills) {
  Command c;
  c.path = "/usr/bin/sleep";
  c.args = {"30"};
  c.timeout = 1s;
  const auto t0 = Clock::now();
  auto r = RunProcess(c);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exited);
  EXPECT_EQ(r->signal, SIGKILL);
  // The bounds put the end near the 1s limit and far before the 30s sleep, so the kill came from
  // the limit.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  // Run reports a time-out by the killing signal's text alone; timed_out adds no text of its own.
  EXPECT_EQ(kiv::Run(c).message(), "signal: killed");
}

TEST(ProcessRun, TimeLimitKeepsEarlierOutput) {
  // exec makes sleep the killed process itself; the line printed before it must survive the kill.
  Command c = Sh("echo before; exec /usr/bin/sleep 30");
  c.timeout = 1s;
  auto r = RunProcess(c);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->output, "before\n");
}

TEST(ProcessRun, TimeLimitDoesNotWaitForAGrandchildHoldingTheOutput) {
  // The shell is killed; the sleep it started keeps the output pipe open.
  Command c = Sh("/usr/bin/sleep 30 & echo $!; wait");
  c.timeout = 1s;
  const auto t0 = Clock::now();
  auto r = RunProcess(c);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(r.ok()) << r.error().message();
  KillLeftBehind(r->output);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  // Reading must end with the shell's kill, not when the sleep releases the pipe 30s later.
  EXPECT_LT(took, 10s);
}

TEST(ProcessRun, OutputHeldAfterExitIsWaitedForBoundedly) {
  struct Case {
    std::string name;
    Duration timeout;
    Duration output_wait;
    Duration min;
  };
  // Each min sits a little under the wait that applies: 300ms gives 250ms, the 1s limit gives
  // 900ms, and with both set the 300ms output wait ends it long before 20s. The 1s case shows
  // timeout also bounds this wait without setting timed_out.
  const std::vector<Case> cases = {
      {"output wait", 0s, 300ms, 250ms},
      {"time limit", 1s, 0s, 900ms},
      {"both, the shorter holds", 20s, 300ms, 250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell exits at once; the sleep it left behind holds the pipe.
    Command cmd = Sh("/usr/bin/sleep 30 & echo $!; echo done");
    cmd.timeout = c.timeout;
    cmd.output_wait = c.output_wait;
    const auto t0 = Clock::now();
    auto r = RunProcess(cmd);
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(r.ok()) << r.error().message();
    KillLeftBehind(r->output);
    EXPECT_TRUE(r->exited);  // the program itself ended on its own
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_FALSE(r->timed_out);
    // Searched with its leading newline because the pid line comes first.
    EXPECT_NE(r->output.find("\ndone\n"), std::string::npos) << r->output;
    EXPECT_GE(took, c.min);
    EXPECT_LT(took, 10s);
  }
}

#ifdef __linux__
TEST(ProcessRun, ChildStartsWithDefaultSignalsAndMask) {
  // Ignore one signal and block another in this thread; the child must see
  // neither, and this thread's state must be back afterwards.
  struct sigaction ign {}, old_usr2 {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ign, &old_usr2), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  Command c;
  c.path = "/bin/grep";
  // grep reads the child's own status file, where SigBlk and SigIgn are its blocked and ignored
  // sets in hex; all zeros means nothing blocked or ignored.
  c.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  std::string out;
  Error e = kiv::Run(c, &out);

  // now receives the mask that held during the run while the old mask is put back.
  sigset_t now;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, &now);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  // SIGUSR1 still set in now shows our thread's mask survived the run unchanged, with no SIGPIPE
  // added to it.
  EXPECT_TRUE(sigismember(&now, SIGUSR1));
  EXPECT_FALSE(sigismember(&now, SIGPIPE));
}

TEST(ProcessRun, OnlyStandardDescriptorsReachTheChild) {
  // Our pipes are close-on-exec: the child holds its standard input, output
  // and error, plus only the pipes this test process itself was given
  // without close-on-exec by whoever started it.
  std::string want = "0\n1\n2\n";
  // Descriptors 3 to 1023 open without FD_CLOEXEC that point at a pipe reach the child anyway, so
  // they join the expected list.
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    char link[64] = {};
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(proc.c_str(), link, sizeof link - 1) > 0 && std::string(link).rfind("pipe:", 0) == 0)
      want += std::to_string(fd) + "\n";
  }
  Command c;
  c.path = "/usr/bin/find";
  // find runs in the child, so /proc/self/fd lists the child's descriptors; keeping only pipes
  // drops the directory find opens to list them, and 0, 1 and 2 are the runner's input and output
  // pipes.
  c.args = {"/proc/self/fd", "-lname", "pipe:*", "-printf", "%f\n"};
  std::string out;
  ASSERT_TRUE(kiv::Run(c, &out).ok()) << out;
  EXPECT_EQ(out, want);
}
#endif

TEST(ProcessRun, InheritedStandardStreams) {
  testing::TempDir dir;
  const std::string in = dir.Write("in", "from our stdin\n");
  const std::string out_path = dir.Path("out");

  // Standard input: ours, so stdin_data is not used.
  const int saved_in = ::dup(0);
  const int in_fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in_fd, 0);
  ::dup2(in_fd, 0);
  ::close(in_fd);
  Command c;
  c.path = "/bin/cat";
  c.inherit_stdin = true;
  // stdin_data is set only to show it is ignored when inherit_stdin is on.
  c.stdin_data = "not this";
  std::string got;
  Error e = kiv::Run(c, &got);
  ::dup2(saved_in, 0);
  ::close(saved_in);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(got, "from our stdin\n");

  // Standard output and error: ours, so nothing is collected.
  std::fflush(stdout);
  // Flushing first keeps buffered test output out of the file once descriptors 1 and 2 point at
  // it.
  std::fflush(stderr);
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(out_fd, 2);
  ::close(out_fd);
  Command p = Sh("echo to-out; echo to-err >&2");
  p.inherit_output = true;
  e = kiv::Run(p, &got);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(got, "");
  // Both lines land in the file through the shared descriptor while got stays empty.
  EXPECT_EQ(testing::ReadFile(out_path), "to-out\nto-err\n");
}

TEST(ProcessRun, ManyThreadsAtOnce) {
  constexpr int kThreads = 4, kRuns = 10;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread records failures in its own string instead of calling gtest, and each word t-i
    // must come back exactly, unmixed with other runs.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        Command c;
        c.path = "/bin/cat";
        c.stdin_data = word;
        c.timeout = 30s;
        std::string out;
        Error e = kiv::Run(c, &out);
        if (!e.ok() || out != word) failures[t] += word + ": " + e.message() + " " + out + "\n";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(ProcessRun, RunsAsAnotherUserWithoutSupplementaryGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change uid and gid";
  struct Case {
    std::string arg;
    std::string out;
  };
  // id -u, -g and -G print the uid, the gid and the full group list; -G printing only 65534 shows
  // the supplementary groups were dropped.
  for (const Case& c : std::vector<Case>{{"-u", "65534\n"}, {"-g", "65534\n"}, {"-G", "65534\n"}}) {
    SCOPED_TRACE(c.arg);
    Command cmd;
    cmd.path = "/usr/bin/id";
    cmd.args = {c.arg};
    cmd.uid = 65534;
    cmd.gid = 65534;
    std::string out;
    ASSERT_TRUE(kiv::Run(cmd, &out).ok()) << out;
    EXPECT_EQ(out, c.out);
  }
}

TEST(ProcessRun, DirectoryIsEnteredWithTheNewIds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change uid and gid";
  testing::TempDir dir;
  // 0700 keeps the directory closed to uid 65534, so chdir failing shows it happens after the ids
  // change, not before.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  Command c;
  c.path = "/bin/pwd";
  c.dir = dir.path();
  c.uid = 65534;
  c.gid = 65534;
  auto r = RunProcess(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fork/exec /bin/pwd: chdir " + dir.path() + ": permission denied");
  EXPECT_TRUE(r.error().Is(ErrPermission()));
}

TEST(ProcessRun, ChangingIdsNeedsPrivilege) {
  if (::geteuid() == 0) GTEST_SKIP() << "needs an unprivileged user";
  Command c;
  c.path = "/usr/bin/id";
  c.uid = 65534;
  c.gid = 65534;
  auto r = RunProcess(c);
  ASSERT_FALSE(r.ok());
  // An unprivileged caller fails at setgroups, so the message names that step rather than setgid
  // or setuid.
  EXPECT_EQ(r.error().message(), "fork/exec /usr/bin/id: setgroups: operation not permitted");
}

// Reads a descriptor to its end and closes it.
std::string ReadToEnd(int fd) {
  std::string got;
  char buf[256];
  // The loop ends only when read gives 0, once every copy of the write end is closed, or an error;
  // callers must close their own copy first or this blocks.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

// A program started to run beside the test: descriptor 3 is the one it
// was given, its standard input and output are /dev/null, and it is reaped
// without anybody waiting.
TEST(ProcessStart, DescriptorThreeAndNullStreams) {
  int sv[2];
  // SOCK_CLOEXEC keeps the pair out of other children; sv[1] reaches this child only through fd3.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // A descriptor of ours without close-on-exec is not passed on either.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // (The shell's own descriptors are read while no redirection is in
  // force in it; test is its builtin.)
  Command c = Sh("a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); "
                 "echo \"$a\" >&3; echo \"$b\" >&3; echo fd3 >&3; "
                 "test -e /proc/$$/fd/" + std::to_string(stray) + " && echo leaked >&3; exit 7");
  c.fd3 = sv[1];
  auto started = StartProcess(c);
  ::close(sv[1]);
  ::close(stray);
  ASSERT_TRUE(started.ok()) << started.error();
  // With our sv[1] closed the child holds the only write end, so reading ends when it exits.
  const std::string got = ReadToEnd(sv[0]);
  EXPECT_EQ(got, "/dev/null\n/dev/null\nfd3\n");
  std::optional<ProcessResult> end = (*started)->Wait(10s);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->exit_code, 7);
  EXPECT_TRUE((*started)->Ended());
}

TEST(ProcessStart, KillEndsItAndIsHarmlessAfterwards) {
  auto started = StartProcess(Sh("exec sleep 60"));
  ASSERT_TRUE(started.ok()) << started.error();
  std::shared_ptr<StartedProcess> p = *started;
  // A 100ms wait on a 60s sleep returns nullopt and leaves it unreaped.
  EXPECT_FALSE(p->Wait(100ms).has_value());
  EXPECT_FALSE(p->Ended());
  p->Kill();
  std::optional<ProcessResult> end = p->Wait(10s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->signal, SIGKILL);
  // Reaped: the number is not signalled again.
  EXPECT_NE(::kill(p->pid(), 0), 0);
  p->Kill();
}

TEST(ProcessStart, ReapedWithoutAWaiter) {
  pid_t pid = -1;
  {
    auto started = StartProcess(Sh("exit 0"));
    ASSERT_TRUE(started.ok()) << started.error();
    pid = (*started)->pid();
  }
  // The reaping thread keeps what it needs; no zombie is left.
  const auto until = Clock::now() + 10s;
  while (::kill(pid, 0) == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ProcessStart, StartErrors) {
  Command missing;
  missing.path = "/nonexistent/program";
  auto r = StartProcess(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fork/exec /nonexistent/program: no such file or directory");
  Command relative;
  relative.path = "sh";
  EXPECT_EQ(StartProcess(relative).error().message(), "fork/exec sh: program path is not absolute");
}

TEST(ProcessStart, RunsAsAnotherUserInItsDirectoryWithItsEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change uid and gid";
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Command c;
  c.path = "/bin/sh";
  c.args = {"-c", "id -u >&3; id -g >&3; id -G >&3; pwd >&3; env >&3"};
  c.uid = 65534;
  c.gid = 65534;
  c.dir = "/";
  c.env = {"PATH=/usr/bin:/bin"};
  c.fd3 = sv[1];
  auto started = StartProcess(c);
  ::close(sv[1]);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string got = ReadToEnd(sv[0]);
  // PWD=/ appears though env holds only PATH, so the shell sets it; the other lines show uid, gid,
  // groups and directory applied.
  EXPECT_EQ(got, "65534\n65534\n65534\n/\nPATH=/usr/bin:/bin\nPWD=/\n");
  ASSERT_TRUE((*started)->Wait(10s).has_value());
}

TEST(ProcessStart, StartingWaitsForTheSharedSideOfTheForkLock) {
  // Descriptors made under the shared side are never caught half made by
  // a start.
  std::shared_lock<std::shared_mutex> held(ForkLock());
  std::atomic<bool> started{false};
  std::thread t([&] {
    auto p = StartProcess(Sh("exit 0"));
    started = true;
    if (p.ok()) (*p)->Wait(10s);
  });
  // 100ms lets the thread reach StartProcess; started staying false shows it waits while we hold
  // the shared side.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(started.load());
  held.unlock();
  t.join();
  // Releasing the shared side lets the start go ahead and the thread finish.
  EXPECT_TRUE(started.load());
}

}  // namespace
}  // namespace kiv
