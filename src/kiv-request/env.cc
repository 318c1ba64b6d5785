#include "kiv-request/env.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/changes.h"
#include "base/fd.h"
#include "base/hostname.h"
#include "base/process.h"

namespace kiv::kivrequest {

namespace {

using namespace std::chrono_literals;

// sudo -n -l answers at once; this only bounds one that hangs.
constexpr Duration kSudoCheckLimit = 30s;

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> UserName(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_name == nullptr) return std::nullopt;
    return std::string(pw.pw_name);
  }
}

// The environment sudo gets: a fixed PATH, and what the command's output
// depends on (the terminal and the language), when set.
std::vector<std::string> SudoEnvironment(bool forCheck) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  if (forCheck) {
    env.push_back("LC_ALL=C");
    return env;
  }
  for (const char* name : {"TERM", "LANG", "LC_ALL", "LC_CTYPE"})
    if (std::optional<std::string> v = Getenv(name)) env.push_back(std::string(name) + "=" + *v);
  return env;
}

bool SudoCheck(const std::vector<std::string>& line) {
  Command cmd;
  cmd.path = kSudo;
  cmd.args = {"-n", "-l"};
  cmd.args.insert(cmd.args.end(), line.begin(), line.end());
  cmd.env = SudoEnvironment(true);
  cmd.timeout = kSudoCheckLimit;
  cmd.output_limit = 4096;
  return Run(cmd).ok();
}

Result<int> SudoRun(const std::vector<std::string>& line) {
  Command cmd;
  cmd.path = kSudo;
  cmd.args = {"-n"};
  cmd.args.insert(cmd.args.end(), line.begin(), line.end());
  cmd.env = SudoEnvironment(false);
  cmd.inherit_stdin = true;
  cmd.inherit_output = true;
  // The command owns the terminal while it runs: an interrupt typed there
  // is for it (it starts with the default dispositions), and the client
  // stays to pass on its exit status, as a shell does.
  struct sigaction ignore{}, oldInt{}, oldQuit{};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &oldInt);
  ::sigaction(SIGQUIT, &ignore, &oldQuit);
  Result<ProcessResult> r = RunProcess(cmd);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);
  if (!r.ok()) return r.error();
  return r->exited ? r->exit_code : -1;
}

volatile std::sig_atomic_t gInterrupted = 0;

// The first Ctrl-C asks the wait to withdraw the request and end; a second
// one ends the process at once.
void OnInterrupt(int) {
  gInterrupted = 1;
  ::signal(SIGINT, SIG_DFL);
}

bool ErrIsTerminal() {
  if (::isatty(2) != 1) return false;
  std::optional<std::string> term = Getenv("TERM");
  return !term || *term != "dumb";
}

}  // namespace

std::function<bool(Duration)> WatchChanges(const std::vector<std::string>& files,
                                           const std::vector<std::string>& dirs) {
  auto changes = std::make_shared<Changes>(files, dirs);
  return [changes](Duration d) { return changes->Wait(d); };
}

Env DefaultEnv() {
  Env env;
  env.Out = [](std::string_view s) { (void)WriteAll(1, s, "standard output"); };
  env.Err = [](std::string_view s) { (void)WriteAll(2, s, "standard error"); };
  env.ErrIsTerminal = ErrIsTerminal();
  env.ReadInput = [](std::size_t n) { return ReadUpTo(0, n, "standard input"); };
  env.Getenv = Getenv;
  env.UID = ::geteuid();
  env.UserName = UserName;
  env.ShortHost = ShortHostname;
  env.Now = [] { return kiv::Now(); };
  env.Monotonic = [] {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<Duration>(now);
  };
  env.Sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  env.Watch = WatchChanges;
  struct sigaction on{};
  on.sa_handler = OnInterrupt;
  ::sigemptyset(&on.sa_mask);
  ::sigaction(SIGINT, &on, nullptr);
  env.Interrupted = [] { return gInterrupted != 0; };
  env.SudoCheck = SudoCheck;
  env.SudoRun = SudoRun;
  return env;
}

}  // namespace kiv::kivrequest
