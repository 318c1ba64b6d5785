// kiv watch: the root service that keeps a host without a service
// manager's path triggers moving (the FreeBSD router under rc.d, macOS
// under launchd). Once a second it hands what serve left for root to kiv
// apply-incoming, runs kiv expire when a grant file changes and at a
// steady pace, runs the router's health script every minute, and once a
// day upgrades the router's package, restarting kiv's services when a new
// version came.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "kiv/core/config.h"
#include "kiv/core/shutdown.h"
#include "kiv/core/ticker.h"

namespace kiv::watch {

// The only environment of every program the watch runs.
inline constexpr std::string_view kPath = "PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/sbin:/usr/local/bin";

// The router's health script, run every minute.
inline constexpr std::string_view kHealthScript = "/usr/local/opnsense/scripts/kiv/health.sh";

// The router's package and the package repository it comes from.
inline constexpr std::string_view kRouterPackage = "os-kiv";
inline constexpr std::string_view kRouterRepo = "kiv";

// The pace of the loop. expire runs at the latest 30 seconds after the
// start, then at the latest 15 seconds after its last run ended; the
// health script a minute after the start, then a minute after its last
// run ended; the upgrade 10 minutes after the start, then once a day, each
// within 10 minutes.
inline constexpr Duration kExpireFirst = std::chrono::seconds(30);
inline constexpr Duration kExpireEvery = std::chrono::seconds(15);
inline constexpr Duration kHealthFirst = std::chrono::seconds(60);
inline constexpr Duration kHealthEvery = std::chrono::seconds(60);
inline constexpr Duration kUpgradeFirst = std::chrono::minutes(10);
inline constexpr Duration kUpgradeEvery = std::chrono::hours(24);
inline constexpr Duration kUpgradeLimit = std::chrono::minutes(10);

// The time limit of a job or script run.
inline constexpr Duration kJobLimit = std::chrono::seconds(30);

// The stamp of one file, following links: "<serial>:<size>:<mtime in
// nanoseconds since 1970>|", or "-|" when it cannot be examined.
std::string fileStamp(const std::string& path);

// The stamp of the files whose change makes expire run: grants.json,
// ended.json and sudo-grants.json of the gate, split.json of the
// configuration, in that order.
std::string watchedStamp(const core::config& c);

// Runs program with sub and args (a 30-second limit, in "/", the
// environment kPath alone, its output and error passed through). A failure
// is logged "watch: kiv <sub>: <error>".
void runJob(const std::string& program, const std::string& sub, const std::vector<std::string>& args);

// Runs the script at path the same way, without arguments. A failure is
// logged "watch: <path>: <error>".
void runScript(const std::string& path);

// The router's programs and the file that says the package repository is
// set up; tests point them at stand-ins.
struct Router {
  std::string pkg;       // /usr/sbin/pkg
  std::string service;   // /usr/sbin/service
  std::string daemon;    // /usr/sbin/daemon
  std::string repoConf;  // /usr/local/etc/pkg/repos/kiv.conf

  static Router Defaults();
};

// The package tool with args, in "/", with kPath and LC_ALL=C, waiting at
// most 10 seconds after it ended for output that something it left
// behind still holds; killed at limit. Its combined output, and the error
// of a run that did not succeed ("exit status 1").
Error runPkg(const Router& r, const std::vector<std::string>& args, Duration limit, std::string* output);

// The installed version of the router's package (pkg query %v os-kiv,
// trimmed); empty when the query fails.
std::string installedRouterVersion(const Router& r, Duration limit);

// Restarts kiv, kiv_gate and kiv_reqport in order (service <name>
// onerestart), then the watch itself through a detached process (daemon -f
// service kiv_watch onerestart), so that the watch is not the one that
// waits for its own end. Each command has 120 seconds; a failure is logged
// "watch: <command line>: <error> <trimmed output>" and the next runs.
void restartRouterServices(const Router& r);

// Upgrades the router's package from its repository, when the repository
// is set up, within limit. Every line the package tool prints is logged
// "watch: pkg upgrade: <line>". When a new version was installed it logs
// "watch: os-kiv <new> installed (was <old or none>): restarting kiv",
// restarts the services and gives true. Error: "pkg upgrade os-kiv:
// <error>".
Result<bool> upgradeRouter(const Router& r, Duration limit);

// The files whose change wakes the watch: the expire stamp's files and the
// incoming files.
std::vector<std::string> wakingFiles(const core::config& c);

// What the loop runs and when; the defaults are the production ones, tests
// replace them.
struct Options {
  // The loop's clock and its wait for the next tick; empty: the steady
  // clock, and a wait that a change to a waking file ends early.
  core::TickerClock clock;
  // Runs kiv <sub> <args>; empty: runJob with the configured kiv.
  std::function<void(const std::string& sub, const std::vector<std::string>& args)> job;
  // Runs a script; empty: runScript.
  std::function<void(const std::string& path)> script;
  std::string healthScript = std::string(kHealthScript);
  Router router = Router::Defaults();
};

// The loop, until stop: every second and whenever a waking file changed,
// in order,
//   1. kiv apply-incoming when serve left policy-incoming.json or
//      bundle-incoming.json in its state directory (the name itself, not
//      followed, counts);
//   2. kiv expire when the watched stamp changed or its deadline came;
//      the next deadline is the end of that run plus 15 seconds;
//   3. on FreeBSD, the upgrade when its deadline came (logged "watch:
//      <error>" when it fails); the next one a day later;
//   4. the health script when its deadline came; the next one a minute
//      after that run ended.
// args, the watch's own arguments, are handed to every kiv it runs, so
// that both work on the same directories.
Error watchLoop(const core::config& c, const std::vector<std::string>& args, const core::Shutdown& stop,
                Options opts = {});

// kiv watch: as root ("kiv watch must run as root (rc.d kiv_watch)"), the
// loop until SIGTERM or SIGINT, then it returns without an error.
Error Run(core::config& c, const std::vector<std::string>& args);

}  // namespace kiv::watch
