/*
 * Runs kiv's root loop: a ticker whose job checks for incoming files to hand to kiv
 * apply-incoming, compares a stamp of the grant files with the last one to decide when kiv expire
 * runs, and on FreeBSD upgrades the router's package and restarts its services. Every command here
 * is built by InRoot, so each runs in "/" with kPath as its whole environment. Jobs and scripts
 * pass their output through, while pkg and service runs capture theirs for the log. watchLoop owns
 * the deadlines and the last stamp, which only its tick closure reads and updates. Run checks for
 * root and installs the signal handling before entering the loop.
 */
#include "kiv/watch/watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "base/changes.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/host_os.h"

namespace kiv::watch {

namespace {

using namespace std::chrono_literals;

// A service restart through rc.d, and how long output left open after a
// router command ended is waited for.
constexpr Duration kServiceLimit = 120s;
constexpr Duration kOutputWait = 10s;

// Joins parts with single spaces and no space at either end, so {"a", "b"} gives "a b"; here it
// only prints a failed command line in the restart log.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Whether name exists, itself: a symbolic link counts, wherever it points.
bool Present(const std::string& path) {
  // Any lstat failure, not only a missing name, reads as absent.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Sets no timeout and no output handling; each caller adds those. The environment holds kPath
// alone, so none of the watch's own variables reach the child.
Command InRoot(std::string path, std::vector<std::string> args) {
  Command cmd;
  cmd.path = std::move(path);
  cmd.args = std::move(args);
  cmd.env = {std::string(kPath)};
  cmd.dir = "/";
  return cmd;
}

// A job or script: its output goes where the watch's goes.
Error RunPassedThrough(std::string path, std::vector<std::string> args) {
  Command cmd = InRoot(std::move(path), std::move(args));
  // Run gets no output buffer here, so nothing is captured; each job or script is bounded by
  // kJobLimit.
  cmd.timeout = kJobLimit;
  cmd.inherit_output = true;
  return Run(cmd);
}

}  // namespace

// stat follows links, so a link is stamped by its target and a dangling one gives "-|". The serial
// number separates a file renamed into place with the same size and time, and the nanosecond mtime
// catches rewrites within one second. For example, serial 42, 3 bytes and mtime 10 s plus 5 ns
// give "42:3:10000000005|". The trailing "|" keeps concatenated stamps apart.
std::string fileStamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "-|";
  const std::int64_t mtime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return fmt::format("{}:{}:{}|", static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                     mtime);
}

std::string watchedStamp(const core::config& c) {
  // A fixed order, so a change to any one file, including it appearing or vanishing, changes the
  // whole string; with none present it is "-|-|-|-|".
  return fileStamp(c.grants()) + fileStamp(c.ended()) + fileStamp(c.sudoGrants()) + fileStamp(c.splitBundle());
}

void runJob(const std::string& program, const std::string& sub, const std::vector<std::string>& args) {
  // sub comes before args, so the child sees program sub args...; a failure is only logged, so one
  // failed job does not end the loop.
  std::vector<std::string> argv = {sub};
  argv.insert(argv.end(), args.begin(), args.end());
  if (Error err = RunPassedThrough(program, std::move(argv))) Logf("watch: kiv {}: {}", sub, err);
}

void runScript(const std::string& path) {
  if (Error err = RunPassedThrough(path, {})) Logf("watch: {}: {}", path, err);
}

Router Router::Defaults() {
  // The FreeBSD locations on any host; the loop calls upgradeRouter only on FreeBSD.
  const platform::Locations& freebsd = platform::LocationsFor(platform::OS::kFreeBSD);
  return Router{freebsd.pkg, freebsd.service, freebsd.daemon, "/usr/local/etc/pkg/repos/kiv.conf"};
}

Error runPkg(const Router& r, const std::vector<std::string>& args, Duration limit, std::string* output) {
  Command cmd = InRoot(r.pkg, args);
  // Appended after kPath, so the tool prints its messages, which get logged, in the C locale.
  cmd.env.push_back("LC_ALL=C");
  // A limit already spent still gives the tool a moment, never none (a
  // zero timeout would mean no limit at all).
  cmd.timeout = limit > 1ms ? limit : Duration(1ms);
  cmd.output_wait = kOutputWait;
  return Run(cmd, output);
}

std::string installedRouterVersion(const Router& r, Duration limit) {
  std::string out;
  // A failed query, including one for a package that is not installed, gives "", and callers read
  // "" as not installed.
  if (runPkg(r, {"query", "%v", std::string(kRouterPackage)}, limit, &out)) return "";
  return std::string(TrimSpace(out));
}

void restartRouterServices(const Router& r) {
  std::vector<Command> cmds;
  for (const char* name : {"kiv", "kiv_gate", "kiv_reqport"}) cmds.push_back(InRoot(r.service, {name, "onerestart"}));
  // Added after the three service commands, so the watch's own restart is the last one tried.
  cmds.push_back(InRoot(r.daemon, {"-f", r.service, "kiv_watch", "onerestart"}));
  for (Command& cmd : cmds) {
    cmd.timeout = kServiceLimit;
    cmd.output_wait = kOutputWait;
    std::string out;
    // A failure is logged and the loop goes on, so one broken service does not keep the rest, or
    // the watch, from restarting.
    if (Error err = Run(cmd, &out)) {
      std::vector<std::string> line = {cmd.path};
      line.insert(line.end(), cmd.args.begin(), cmd.args.end());
      Logf("watch: {}: {} {}", Join(line), err, TrimSpace(out));
    }
  }
}

Result<bool> upgradeRouter(const Router& r, Duration limit) {
  // With no repository configuration, pkg is never run, and the result is false rather than an
  // error.
  if (!Present(r.repoConf)) return false;
  // One deadline covers all three pkg runs, and each run gets whatever time is left. With a
  // 10-minute limit and a query taking 2 s, the upgrade gets about 9 min 58 s. runPkg raises a
  // spent remainder to 1 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] { return Duration(deadline - std::chrono::steady_clock::now()); };

  const std::string before = installedRouterVersion(r, left());
  std::string out;
  Error err = runPkg(r, {"upgrade", "-y", "-r", std::string(kRouterRepo), std::string(kRouterPackage)}, left(), &out);
  std::string_view rest = out;
  // The output is logged line by line even when the upgrade failed, before the error is returned.
  // Lines that are blank after trimming are dropped. The last line needs no newline: substr(0,
  // npos) takes the rest, and rest then becomes empty.
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty()) Logf("watch: pkg upgrade: {}", line);
  }
  if (err) return Errorf("pkg upgrade {}: {}", kRouterPackage, err);

  const std::string after = installedRouterVersion(r, left());
  // An empty after, from a failed query or a package still not installed, or an unchanged version
  // means no restart. An empty before with a version after is a first install, logged as "was
  // none".
  if (after.empty() || after == before) return false;
  Logf("watch: {} {} installed (was {}): restarting kiv", kRouterPackage, after, before.empty() ? "none" : before);
  restartRouterServices(r);
  return true;
}

std::vector<std::string> wakingFiles(const core::config& c) {
  // The six files whose change wakes the loop. The incoming files are included so that their
  // arrival starts a tick for apply-incoming at once.
  return {c.grants(), c.ended(), c.sudoGrants(), c.splitBundle(), c.policyIncoming(), c.bundleIncoming()};
}

Error watchLoop(const core::config& c, const std::vector<std::string>& args, const core::Shutdown& stop,
                Options opts) {
  // Declared before the clock that holds it.
  Changes changes(opts.clock.now ? std::vector<std::string>{} : wakingFiles(c));
  // With a clock supplied (tests), changes watches no files. Otherwise the ChangeTicker ends each
  // wait early when any of wakingFiles changes.
  if (!opts.clock.now) opts.clock = core::ChangeTicker(stop, changes);
  if (!opts.job)
    opts.job = [&c](const std::string& sub, const std::vector<std::string>& a) { runJob(c.kivBin, sub, a); };
  if (!opts.script) opts.script = runScript;
  // Refers to opts.clock, which may now be the ChangeTicker built above.
  const core::TickerClock& clock = opts.clock;

  // The first stamp is taken before the first tick, so files already present at the start are not
  // a change, and expire waits for its first deadline.
  std::string last = watchedStamp(c);
  const Time start = clock.now();
  Time expireAt = start.Add(kExpireFirst);
  Time healthAt = start.Add(kHealthFirst);
  Time upgradeAt = start.Add(kUpgradeFirst);

  core::TickerJobs jobs;
  // Each tick runs the four steps in order; the tick count is ignored. Every step reads
  // clock.now() anew, so time spent by an earlier step counts against later deadlines.
  jobs.second = [&](std::uint64_t) -> Error {
    // Runs on every tick while either name exists, so a file that stays behind is handed over
    // again each second.
    if (Present(c.policyIncoming()) || Present(c.bundleIncoming())) opts.job("apply-incoming", args);

    std::string now = watchedStamp(c);
    // Not Before means now >= expireAt. The next deadline is measured after the job returns: with
    // 5 s runs and nothing changing, expire runs at 30, 50, 70 and 90.
    if (now != last || !clock.now().Before(expireAt)) {
      opts.job("expire", args);
      expireAt = clock.now().Add(kExpireEvery);
      // The stamp taken before the run: a change made while it ran is
      // seen at the next tick.
      last = std::move(now);
    }

    // The deadline moves a day ahead on every OS, but only FreeBSD upgrades. The upgrade can hold
    // the tick for up to kUpgradeLimit, and a failure is only logged.
    if (!clock.now().Before(upgradeAt)) {
      if (platform::HostOS() == platform::OS::kFreeBSD) {
        Result<bool> upgraded = upgradeRouter(opts.router, kUpgradeLimit);
        if (!upgraded.ok()) Logf("watch: {}", upgraded.error());
      }
      upgradeAt = clock.now().Add(kUpgradeEvery);
    }

    // Checked after expire and the upgrade, so their run time delays the script by up to that
    // much.
    if (!clock.now().Before(healthAt)) {
      opts.script(opts.healthScript);
      healthAt = clock.now().Add(kHealthEvery);
    }
    // The tick never reports an error; the runners only log failures.
    return {};
  };
  return core::RunTicker(stop, jobs, clock);
}

Error Run(core::config& c, const std::vector<std::string>& args) {
  // The effective user is checked, so a set-user-ID root program also passes.
  if (::geteuid() != 0) return Error::New("kiv watch must run as root (rc.d kiv_watch)");
  core::Shutdown stop;
  // signals stays alive until Run returns, so the signal handling is installed for the whole loop.
  Result<std::unique_ptr<core::StopOnSignals>> signals = core::StopOnSignals::Install(stop);
  if (!signals.ok()) return signals.error();
  return watchLoop(c, args, stop);
}

}  // namespace kiv::watch
