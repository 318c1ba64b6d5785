/*
 * Runs the owner's sudo log server and replays what it recorded. RunLogs checks that the backend
 * is loopback, optionally writes a sudo_logsrvd configuration (logsrvdConfig) and starts it, waits
 * until it accepts connections, then puts a TLS pipe in front of it until SIGTERM or SIGINT.
 * logsEventLine turns the pipe's events into console lines. Sessions runs sudoreplay on the record
 * directory, after checkSessionID has vetted the id.
 */
#include "kiv-owner/logs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "net/client.h"
#include "net/server.h"
#include "net/socket.h"

namespace kiv::owner {

using namespace std::chrono_literals;

// Has no TLS settings, because TLS ends in the console's pipe and sudo_logsrvd only hears plain
// traffic on backend; %{hostname} gives each host its own directory under ioDir.
std::string logsrvdConfig(const LogsOptions& o) {
  return "# Written by kiv-owner logs: sudo_logsrvd behind the console's TLS.\n"
         "[server]\n"
         "listen_address = " + o.backend + "\n"
         "server_log = stderr\n"
         "pid_file = " + o.ioDir + "/.sudo_logsrvd.pid\n"
         "[iolog]\n"
         "iolog_dir = " + o.ioDir + "/%{hostname}\n"
         "iolog_file = %{user}-%{seq}\n"
         "[eventlog]\n"
         "log_type = logfile\n"
         "[logfile]\n"
         "path = " + o.ioDir + "/events.log\n";
}

// A closed event is handled after the switch because its text depends on whether the session ever
// opened.
std::string logsEventLine(const net::PipeEvent& e) {
  switch (e.kind) {
    case net::PipeEvent::Kind::kOpened:
      return fmt::format("logs: session {} from {} opened", e.id, e.peer);
    case net::PipeEvent::Kind::kRefused:
      return fmt::format("logs: a session from {} refused: {}", e.peer, e.why);
    case net::PipeEvent::Kind::kClosed:
      break;
  }
  // A session refused or failed before opening has no length or byte counts worth showing, only
  // the reason.
  if (!e.opened) return fmt::format("logs: session {} from {} not opened: {}", e.id, e.peer, e.why);
  return fmt::format("logs: session {} from {} ended after {}s ({} bytes in, {} out): {}", e.id, e.peer,
                     std::chrono::duration_cast<std::chrono::seconds>(e.length).count(), e.from_client,
                     e.from_server, e.why);
}

namespace {

bool Loopback(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// One TCP dial with a one-second deadline; only success or failure is used.
bool Answers(const net::HostPort& hp) {
  return net::DialTCP(hp.host, hp.port, net::Deadline::clock::now() + 1s).ok();
}

}  // namespace

Error RunLogs(const Env& env, LogsOptions o) {
  Result<net::HostPort> backend = net::SplitHostPort(o.backend);
  if (!backend.ok() || backend->port == 0 || !Loopback(backend->host))
    return Errorf("logs: the backend must be a loopback address: {}", o.backend);

  // SIGTERM and SIGINT are taken by one thread of their own; every other
  // thread (the pipe's and the child's waiter among them) has them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, &old);
  // Every return after the block below calls this, so the caller's thread gets its old mask back
  // on success and on failure alike.
  auto restore = [&] { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); };

  std::shared_ptr<StartedProcess> logsrvd;
  auto stopLogsrvd = [&] {
    if (!logsrvd) return;
    logsrvd->Kill();
    logsrvd->Wait(5s);
  };
  if (o.startLogsrvd) {
    // The configuration is written with mode 0600 before the start, since sudo_logsrvd reads it at
    // start through -f.
    if (Error e = writeFileAtomic(o.confPath, logsrvdConfig(o), 0600)) {
      restore();
      return Error::Wrap("logs", e);
    }
    Command cmd;
    cmd.path = kSudoLogsrvd;
    cmd.args = {"-n", "-f", o.confPath};
    // A fixed environment, so nothing of the console's own environment reaches sudo_logsrvd.
    cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    cmd.dir = "/";
    Result<std::shared_ptr<StartedProcess>> p = StartProcess(cmd);
    if (!p.ok()) {
      restore();
      return Error::Wrap("logs", p.error());
    }
    logsrvd = *p;
    bool up = false;
    // At most 100 rounds of a dial of up to 1 s plus a 100 ms pause; the loop stops early once the
    // process has ended, so a sudo_logsrvd that exits at once is reported without the full wait.
    for (int i = 0; i < 100 && !up && !logsrvd->Ended(); ++i) {
      up = Answers(*backend);
      if (!up) std::this_thread::sleep_for(100ms);
    }
    if (!up) {
      stopLogsrvd();
      restore();
      return Errorf("logs: sudo_logsrvd did not start listening on {}", o.backend);
    }
  }

  net::PipeOptions opts;
  opts.idle_timeout = 1h;
  net::PipeServer pipe(opts);
  Error err = pipe.SetTLS(o.certPEM, o.keyPEM);
  if (!err) err = pipe.SetUpstream({backend->host, backend->port, false, ""});
  if (!err) err = pipe.ListenTCP(o.listen);
  // Any of the three steps failing stops the sudo_logsrvd started above, so no child is left
  // behind.
  if (err) {
    stopLogsrvd();
    restore();
    return Error::Wrap("logs", err);
  }
  pipe.OnEvent([&env](const net::PipeEvent& e) { env.Err(logsEventLine(e) + "\n"); });
  env.Err("logs: listening on " + pipe.Address() + " for " + o.backend + "\n");
  std::thread waiter([&] {
    int sig = 0;
    ::sigwait(&stopSignals, &sig);
    pipe.Close();
  });
  err = pipe.Serve();
  ::pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  stopLogsrvd();
  restore();
  if (err.Is(net::ErrServerClosed())) return Error();
  return Error::Wrap("logs", err);
}

Error checkSessionID(const std::string& id) {
  auto bad = [&] { return Errorf("{} is not a session id", Quote(id)); };
  // Length, first and last characters are checked first: "-l" would be an option, "/etc/shadow" an
  // absolute path, and "a/" ends in a slash.
  if (id.empty() || id.size() > 64 || id[0] == '-' || id[0] == '/' || id.back() == '/') return bad();
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
          c == '-' || c == '.'))
      return bad();
  // Rejects climbing out and empty components, e.g. "00/../.." and "a//b", which the character
  // check alone lets through.
  if (id.find("..") != std::string::npos || id.find("//") != std::string::npos) return bad();
  return Error();
}

Error Sessions(const Env& env, const std::string& ioDir, const std::vector<std::string>& ids) {
  // No id lists the sessions with -l; one id replays it; more is an error.
  if (ids.size() > 1) return Error::New("give at most one session id");
  Command cmd;
  cmd.path = kSudoreplay;
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  cmd.dir = "/";
  cmd.timeout = 60s;
  // Output is capped at 64 MiB (64 << 20 bytes).
  cmd.output_limit = 64 << 20;
  if (ids.empty()) {
    cmd.args = {"-d", ioDir, "-l"};
  } else {
    if (Error e = checkSessionID(ids[0])) return e;
    // -R: leave the terminal's size alone; -m 0: no pause between events.
    cmd.args = {"-d", ioDir, "-R", "-m", "0", "--", ids[0]};
  }
  Result<ProcessResult> r = RunProcess(cmd);
  if (!r.ok()) return r.error();
  // Whatever sudoreplay printed is shown before its status is checked, so its own error text
  // reaches the user.
  env.Out(r->output);
  if (!r->exited || r->exit_code != 0) return Errorf("sudoreplay: {}", ProcessStatusText(*r));
  return Error();
}

}  // namespace kiv::owner
