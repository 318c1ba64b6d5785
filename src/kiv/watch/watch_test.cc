// kiv watch: the stamp of the watched files, the loop's pace on a clock the
// test moves, the runners with stand-ins that record their calls (kiv,
// pkg, service, daemon), and the built program itself with a stand-in kiv.
#include "kiv/watch/watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "platform/host_os.h"
#include "support/logs.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace kiv::watch {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ReadFile;
using kiv::testing::TempDir;

// A final line without a newline is kept, and a trailing newline adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What a file's stamp must be, from its status.
std::string StampOf(const std::string& path) {
  // Builds the expected stamp from stat on its own, to check fileStamp against; the test fails if
  // the file cannot be examined.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec) + "|";
}

// Sets the access time and the modification time to the same instant; flag 0 follows links.
void SetMTime(const std::string& path, long long sec, long nsec) {
  struct timespec ts[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// A configuration whose directories are the test's.
core::config Config(const TempDir& tmp) {
  // The defaults with etc, state and gateState moved into the temporary directory; the result of
  // mkdir is not checked.
  core::config c = core::config::Defaults();
  c.etc = tmp.Path("etc");
  c.state = tmp.Path("state");
  c.gateState = tmp.Path("gate");
  for (const std::string& d : {c.etc, c.state, c.gateState}) ::mkdir(d.c_str(), 0755);
  return c;
}

TEST(StampTest, FilesAsTheyAreOrCannotBeExamined) {
  TempDir tmp;
  const std::string file = tmp.Write("grants.json", "[]\n");
  // "[]\n" is 3 bytes, and 1793979027 s plus 123456789 ns give the mtime 1793979027123456789 ns,
  // so the stamp is "<serial>:3:1793979027123456789|".
  SetMTime(file, 1793979027, 123456789);
  ASSERT_EQ(::symlink(file.c_str(), tmp.Path("link").c_str()), 0);
  // Points at a name never created, so stat fails and its stamp is "-|".
  ASSERT_EQ(::symlink(tmp.Path("nowhere").c_str(), tmp.Path("dangling").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const std::string want = std::to_string(st.st_ino) + ":3:1793979027123456789|";

  struct Case {
    const char* what;
    std::string path, stamp;
  } cases[] = {
      {"a file", file, want},
      {"a link is followed", tmp.Path("link"), want},
      {"a missing file", tmp.Path("missing"), "-|"},
      {"a dangling link", tmp.Path("dangling"), "-|"},
  };
  for (const Case& c : cases) EXPECT_EQ(fileStamp(c.path), c.stamp) << c.what;
}

TEST(StampTest, AFileReplacedWithTheSameSizeAndTimeCounts) {
  TempDir tmp;
  const std::string file = tmp.Write("grants.json", "[1]\n");
  SetMTime(file, 1793979027, 5);
  const std::string before = fileStamp(file);
  // Another file with the same size and time put in its place (while the
  // old one is still open, so its number cannot be reused at once).
  const int keep = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string other = tmp.Write(".grants.new", "[2]\n");
  SetMTime(other, 1793979027, 5);
  ASSERT_EQ(::rename(other.c_str(), file.c_str()), 0);
  ::close(keep);
  const std::string after = fileStamp(file);
  EXPECT_NE(after, before);
  // The part from the first ':' on is size and mtime, the same in both files.
  EXPECT_EQ(after.substr(after.find(':')), before.substr(before.find(':'))) << "only the serial differs";
}

TEST(StampTest, TheWatchedSetInItsOrder) {
  TempDir tmp;
  core::config c = Config(tmp);
  // None of the four files exist, so there are four "-|".
  EXPECT_EQ(watchedStamp(c), "-|-|-|-|");
  tmp.Write("etc/split.json", "{}");
  tmp.Write("gate/ended.json", "[]");
  // grants and sudo-grants are still missing, and each keeps its "-|" in its place.
  EXPECT_EQ(watchedStamp(c), "-|" + StampOf(c.ended()) + "-|" + StampOf(c.splitBundle()));
  tmp.Write("gate/grants.json", "[]");
  tmp.Write("gate/sudo-grants.json", "[]");
  // Written to show that a file outside the set leaves the stamp as it was.
  tmp.Write("gate/extended.json", "[]");  // not watched
  EXPECT_EQ(watchedStamp(c),
            StampOf(c.grants()) + StampOf(c.ended()) + StampOf(c.sudoGrants()) + StampOf(c.splitBundle()));
}

// ---------------------------------------------------------------- the loop

// The loop on a clock that the test moves: each wait moves it on, then
// lets the test act at that time (before the tick's steps run).
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override { c_ = Config(tmp_); }
  // Restores the real host OS, since one test sets it.
  void TearDown() override { platform::SetHostOS(platform::BuildOS()); }

  // Seconds since the start.
  long At() const { return static_cast<long>(now_.Sub(start_) / 1s); }

  // Runs the loop until the clock reaches end (seconds after the start).
  // Each job takes jobTime of the clock.
  // The clock starts again at each call.
  void RunUntil(long end, Duration jobTime = 0s) {
    // A fresh Shutdown on each call, so a loop stopped earlier does not end the next one.
    core::Shutdown stop;
    now_ = start_;
    // now_ moves only in the wait and in the recorded jobs, so time passes only when the loop
    // waits or a job runs.
    opts_.clock.now = [this] { return now_; };
    // Moves the clock by the wait first, then calls onTick, so the test's file changes land at
    // that second before the tick's steps run. Once At() reaches end, stop is set and the wait
    // returns false.
    opts_.clock.wait = [this, end, &stop](Duration d) {
      now_ = now_.Add(d);
      if (onTick) onTick(At());
      if (At() >= end) stop.Stop();
      return !stop.Stopping();
    };
    // Records sub, the second and the args, then moves the clock by jobTime, so a job's length
    // pushes back the deadlines set after it.
    opts_.job = [this, jobTime](const std::string& sub, const std::vector<std::string>& args) {
      calls.push_back({sub, At(), args});
      now_ = now_.Add(jobTime);
    };
    opts_.script = [this, jobTime](const std::string& path) {
      scripts.push_back({path, At(), {}});
      now_ = now_.Add(jobTime);
    };
    // watchLoop must end without an error once stop is set.
    EXPECT_FALSE(watchLoop(c_, args_, stop, opts_));
  }

  // The seconds at which sub started.
  std::vector<long> Starts(const std::string& sub) const {
    std::vector<long> out;
    for (const Call& c : calls)
      if (c.sub == sub) out.push_back(c.at);
    return out;
  }

  struct Call {
    std::string sub;
    long at;
    std::vector<std::string> args;
  };

  TempDir tmp_;
  core::config c_;
  // Only compared with the recorded calls; nothing reads these directories.
  std::vector<std::string> args_ = {"-gate-state", "/x/gate", "-state", "/x/state"};
  Options opts_;
  Time start_ = Time::Unix(1793979027);
  Time now_ = start_;
  std::function<void(long)> onTick;
  // scripts reuses Call, with the script's path in sub.
  std::vector<Call> calls, scripts;
};

TEST_F(LoopTest, AnUnchangedSetRunsExpireFifteenSecondsAfterTheLastRunEnded) {
  // No file exists, and each job takes 5 s. The first run is at kExpireFirst, 30, and ends at 35,
  // making the next deadline 50. It then ends at 55 for a deadline of 70, and at 75 for a deadline
  // of 90. The run after that falls at 110, beyond 100.
  RunUntil(100, 5s);
  // First 30 seconds after the start; then each 15 seconds after the
  // previous run's 5 seconds ended.
  EXPECT_EQ(Starts("expire"), (std::vector<long>{30, 50, 70, 90}));
  for (const Call& c : calls) EXPECT_EQ(c.args, args_) << "the watch's own arguments";
  EXPECT_TRUE(Starts("apply-incoming").empty());
}

// With 0 s jobs, expire runs at 5 (grants created, deadline 20), at 12 (ended created, deadline
// 27) and at 14 (ended removed, deadline 29). At 29 the deadline comes, and the next is 44. It
// then runs at 33 (serial changed, deadline 48), at 40 (split written, deadline 55) and at 55
// (deadline).
TEST_F(LoopTest, AChangedFileRunsExpireAtTheNextTick) {
  const std::string other = tmp_.Path("gate/.new");
  onTick = [&](long at) {
    switch (at) {
      case 5: tmp_.Write("gate/grants.json", "[]"); break;
      case 12: tmp_.Write("gate/ended.json", "[]"); break;
      // The file going back to missing is a change too: its stamp returns to "-|".
      case 14: ::unlink(c_.ended().c_str()); break;
      case 33: {
        // The same size and time under a new file serial number.
        struct stat st {};
        ASSERT_EQ(::stat(c_.grants().c_str(), &st), 0);
        tmp_.Write("gate/.new", "[]");
        // The same seconds and nanoseconds as grants.json, so only the serial number differs after
        // the rename.
        SetMTime(other, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        ASSERT_EQ(::rename(other.c_str(), c_.grants().c_str()), 0);
        break;
      }
      case 40: tmp_.Write("etc/split.json", "{}"); break;
    }
  };
  RunUntil(60);
  EXPECT_EQ(Starts("expire"), (std::vector<long>{5, 12, 14, 29, 33, 40, 55}));
}

// The file appears at 3 and is removed at 7 before that tick's steps, so apply-incoming runs at 3,
// 4, 5 and 6. calls is cleared and the clock restarts for each case.
TEST_F(LoopTest, AStuckIncomingFileRunsApplyIncomingEverySecond) {
  struct Case {
    const char* what;
    std::function<void()> put;
  } cases[] = {
      {"a policy", [&] { tmp_.Write("state/policy-incoming.json", "{}"); }},
      {"a bundle", [&] { tmp_.Write("state/bundle-incoming.json", "{}"); }},
      {"a link that leads nowhere counts",
       [&] { ASSERT_EQ(::symlink("/nonexistent", c_.bundleIncoming().c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(c_.policyIncoming().c_str());
    ::unlink(c_.bundleIncoming().c_str());
    calls.clear();
    onTick = [&](long at) {
      if (at == 3) c.put();
      if (at == 7) {
        ::unlink(c_.policyIncoming().c_str());
        ::unlink(c_.bundleIncoming().c_str());
      }
    };
    RunUntil(10);
    EXPECT_EQ(Starts("apply-incoming"), (std::vector<long>{3, 4, 5, 6}));
    for (const Call& call : calls) EXPECT_EQ(call.args, args_);
  }
}

// At 2 both files appear, so the same tick runs apply-incoming first and expire second. The
// incoming file is gone at 3, where the run ends.
TEST_F(LoopTest, ApplyIncomingComesBeforeExpireInATick) {
  onTick = [&](long at) {
    if (at == 2) {
      tmp_.Write("state/policy-incoming.json", "{}");
      tmp_.Write("gate/sudo-grants.json", "[]");
    }
    if (at == 3) ::unlink(c_.policyIncoming().c_str());
  };
  RunUntil(3);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].sub, "apply-incoming");
  EXPECT_EQ(calls[1].sub, "expire");
  EXPECT_EQ(calls[1].at, 2);
}

TEST_F(LoopTest, TheHealthScriptEveryMinuteAfterItsLastRun) {
  opts_.healthScript = "/x/health.sh";
  // With 2 s jobs, expire's runs and the script's own runs both move the clock.
  RunUntil(200, 2s);
  std::vector<long> at;
  for (const Call& s : scripts) {
    EXPECT_EQ(s.sub, "/x/health.sh");
    at.push_back(s.at);
  }
  // expire's runs take 2 seconds each and delay the script's tick.
  ASSERT_GE(at.size(), 3u);
  EXPECT_EQ(at[0], 60);
  for (std::size_t i = 1; i < at.size(); ++i) {
    // Each gap is the script's own 2 s plus 60 s, plus up to 2 s when an expire run in the same
    // tick comes first.
    EXPECT_GE(at[i] - at[i - 1], 62);
    EXPECT_LE(at[i] - at[i - 1], 64);
  }
}

// ---------------------------------------------------------------- the router

// Stand-ins for pkg, service and daemon that append their calls to one
// file, in order:
//   pkg query %v os-kiv   prints the file "version" (fails without it)
//   pkg upgrade ...       prints two lines; moves "next" to "version";
//                         exits with the content of "upgrade-fails", if any
//   service <name> ...    fails with "no such service" when "fail-<name>"
//                         exists
//   daemon ...            records only
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string calls = tmp_.Path("calls");
    const std::string d = tmp_.path();
    // Each run appends "pkg <args>" to calls and overwrites pkg-env with its directory, LC_ALL and
    // PATH, so pkg-env holds the last run's environment.
    r_.pkg = tmp_.Write("pkg",
                        "#!/bin/sh\n"
                        "echo \"pkg $*\" >> " + calls + "\n"
                        "echo \"$(pwd) $LC_ALL $PATH\" > " + d + "/pkg-env\n"
                        "case \"$1\" in\n"
                        "query) cat " + d + "/version 2>/dev/null || exit 1 ;;\n"
                        "upgrade)\n"
                        "  echo 'Updating kiv repository catalogue...'\n"
                        "  echo\n"
                        "  echo '  kiv repository is up to date.'\n"
                        "  [ -f " + d + "/next ] && mv " + d + "/next " + d + "/version\n"
                        "  [ -f " + d + "/upgrade-fails ] && exit $(cat " + d + "/upgrade-fails)\n"
                        "  [ -f " + d + "/upgrade-sleeps ] && sleep 5\n"
                        "  exit 0 ;;\n"
                        "esac\n",
                        0755);
    r_.service = tmp_.Write("service",
                            "#!/bin/sh\n"
                            "echo \"service $*\" >> " + calls + "\n"
                            "if [ -f " + d + "/fail-$1 ]; then echo \"$1 does not exist in /etc/rc.d\"; exit 1; fi\n",
                            0755);
    r_.daemon = tmp_.Write("daemon", "#!/bin/sh\necho \"daemon $*\" >> " + calls + "\n", 0755);
    // Only this file's presence matters to upgradeRouter; its content is never read.
    r_.repoConf = tmp_.Write("kiv.conf", "kiv: { url: \"https://pkg.example.org/kiv\" }\n");
  }

  std::vector<std::string> Calls() {
    // Empty when nothing ran, since only the scripts create calls.
    Result<std::string> text = readSmall(tmp_.Path("calls"), 1 << 20);
    return text.ok() ? Lines(*text) : std::vector<std::string>{};
  }

  TempDir tmp_;
  Router r_;
};

TEST_F(RouterTest, DefaultsAreTheRoutersPrograms) {
  Router r = Router::Defaults();
  EXPECT_EQ(r.pkg, "/usr/sbin/pkg");
  EXPECT_EQ(r.service, "/usr/sbin/service");
  EXPECT_EQ(r.daemon, "/usr/sbin/daemon");
  EXPECT_EQ(r.repoConf, "/usr/local/etc/pkg/repos/kiv.conf");
}

TEST_F(RouterTest, UpgradeRestartsOnlyForANewVersion) {
  const std::string query = "pkg query %v os-kiv", upgrade = "pkg upgrade -y -r kiv os-kiv";
  // The script prints three lines. The empty one is dropped, and the leading spaces of the third
  // are trimmed.
  const std::vector<std::string> pkgLog = {"watch: pkg upgrade: Updating kiv repository catalogue...",
                                           "watch: pkg upgrade: kiv repository is up to date."};
  const std::vector<std::string> restarts = {
      "service kiv onerestart", "service kiv_gate onerestart", "service kiv_reqport onerestart",
      "daemon -f " + r_.service + " kiv_watch onerestart"};
  struct Case {
    const char* what;
    const char* before;  // the installed version; null: not installed
    const char* next;    // what the upgrade installs; null: nothing
    bool repo;
    bool upgraded;
    std::vector<std::string> calls, logs;
  } cases[] = {
      {"no repository", "1.3.0", "1.3.1", false, false, {}, {}},
      {"the same version", "1.3.0", nullptr, true, false, {query, upgrade, query}, pkgLog},
      {"the same version again", "1.3.0", "1.3.0", true, false, {query, upgrade, query}, pkgLog},
      {"a new version", "1.3.0", "1.3.1", true, true, {query, upgrade, query}, pkgLog},
      {"the first install", nullptr, "1.3.1", true, true, {query, upgrade, query}, pkgLog},
      {"still not installed", nullptr, nullptr, true, false, {query, upgrade, query}, pkgLog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no record and no versions.
    for (const char* f : {"calls", "version", "next"}) ::unlink(tmp_.Path(f).c_str());
    if (c.before) tmp_.Write("version", std::string(c.before) + "\n");
    if (c.next) tmp_.Write("next", std::string(c.next) + "\n");
    Router r = r_;
    if (!c.repo) r.repoConf = tmp_.Path("missing.conf");

    testing::LogCapture logs;
    Result<bool> got = upgradeRouter(r, 1min);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.upgraded);
    std::vector<std::string> calls = c.calls, lines = c.logs;
    if (c.upgraded) {
      calls.insert(calls.end(), restarts.begin(), restarts.end());
      lines.push_back(std::string("watch: os-kiv ") + c.next + " installed (was " + (c.before ? c.before : "none") +
                      "): restarting kiv");
    }
    EXPECT_EQ(Calls(), calls);
    EXPECT_EQ(logs.messages(), lines);
  }
  // The tool ran in "/" with the C locale and the watch's PATH alone.
  EXPECT_EQ(ReadFile(tmp_.Path("pkg-env")), "/ C /sbin:/bin:/usr/sbin:/usr/bin:/usr/local/sbin:/usr/local/bin\n");
}

TEST_F(RouterTest, AFailedUpgradeIsAnErrorAndRestartsNothing) {
  tmp_.Write("version", "1.3.0\n");
  tmp_.Write("next", "1.3.1\n");
  // The script exits with status 3 after moving next into version. The error is returned before
  // the second query, so no third call and no restart happen.
  tmp_.Write("upgrade-fails", "3\n");
  testing::LogCapture logs;
  Result<bool> got = upgradeRouter(r_, 1min);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "pkg upgrade os-kiv: exit status 3");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"pkg query %v os-kiv", "pkg upgrade -y -r kiv os-kiv"}));
  EXPECT_EQ(logs.messages().size(), 2u) << "its output is still logged";
}

TEST_F(RouterTest, AnUpgradePastItsLimitIsKilled) {
  tmp_.Write("version", "1.3.0\n");
  tmp_.Write("upgrade-sleeps", "");
  const auto t0 = std::chrono::steady_clock::now();
  // The query takes little of the 1 s, and the upgrade would sleep 5 s.
  Result<bool> got = upgradeRouter(r_, 1s);
  // Under 4 s, below the script's 5 s sleep, shows the upgrade was killed rather than waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "pkg upgrade os-kiv: signal: killed");
}

TEST_F(RouterTest, AFailedRestartIsLoggedAndTheNextRuns) {
  // Only service kiv_gate fails; the services after it and the daemon call still run.
  tmp_.Write("fail-kiv_gate", "");
  testing::LogCapture logs;
  restartRouterServices(r_);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"service kiv onerestart", "service kiv_gate onerestart",
                                               "service kiv_reqport onerestart",
                                               "daemon -f " + r_.service + " kiv_watch onerestart"}));
  // The command line, the error, and the script's trimmed message, joined by spaces.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"watch: " + r_.service +
                                                       " kiv_gate onerestart: exit status 1 kiv_gate does not exist "
                                                       "in /etc/rc.d"}));
}

TEST_F(RouterTest, InstalledVersionIsEmptyWhenTheQueryFails) {
  // No version file yet, so the query exits 1 and the result is "".
  EXPECT_EQ(installedRouterVersion(r_, 10s), "");
  tmp_.Write("version", "  1.3.0 \n");
  EXPECT_EQ(installedRouterVersion(r_, 10s), "1.3.0");
}

// The loop upgrades only on FreeBSD: 10 minutes after the start, then a
// day after that.
TEST_F(LoopTest, TheRouterUpgradeOnFreeBSDOnly) {
  TempDir tools;
  const std::string calls = tools.Path("calls");
  // Records only its arguments and prints nothing, so both queries give "" and no restart follows.
  opts_.router.pkg = tools.Write("pkg", "#!/bin/sh\necho \"$*\" >> " + calls + "\n", 0755);
  opts_.router.repoConf = tools.Write("kiv.conf", "");
  long upgradedAt = -1;
  // upgradedAt stays -1 until the FreeBSD round, because the other OSes never create calls.
  for (platform::OS os : {platform::OS::kLinux, platform::OS::kDarwin, platform::OS::kFreeBSD}) {
    SCOPED_TRACE(platform::OSName(os));
    platform::SetHostOS(os);
    ::unlink(calls.c_str());
    onTick = [&](long at) {
      struct stat st {};
      if (upgradedAt < 0 && ::stat(calls.c_str(), &st) == 0) upgradedAt = at;
    };
    if (os != platform::OS::kFreeBSD) {
      // Two seconds past the upgrade's first deadline, with no pkg call expected.
      RunUntil(10 * 60 + 2);
      Result<std::string> got = readSmall(calls, 1 << 20);
      EXPECT_FALSE(got.ok()) << *got;
      continue;
    }
    const long day = 24 * 3600;
    // Past the second deadline, 600 + 86400, so two rounds of query, upgrade, query are expected.
    RunUntil(10 * 60 + day + 2);
    Result<std::string> got = readSmall(calls, 1 << 20);
    ASSERT_TRUE(got.ok());
    const std::string one = "query %v os-kiv\nupgrade -y -r kiv os-kiv\nquery %v os-kiv\n";
    EXPECT_EQ(*got, one + one);
    // onTick runs before a tick's steps, so the upgrade run at 600 is first seen at 601.
    EXPECT_EQ(upgradedAt, 10 * 60 + 1) << "seen at the tick after it ran";
  }
}

// ---------------------------------------------------------------- runners

TEST(RunnerTest, JobsAndScriptsRunInRootWithPathAlone) {
  TempDir tmp;
  const std::string rec = tmp.Path("rec");
  // Records its working directory, its arguments and its environment without PWD, SHLVL and _,
  // which the shell sets itself. It exits 3 for expire only.
  const std::string kiv = tmp.Write("kiv",
                                    "#!/bin/sh\n"
                                    "echo \"$(pwd)|$*|$(env | grep -v '^PWD=' | grep -v '^SHLVL=' | grep -v '^_=' "
                                    "| tr '\\n' ' ')\" >> " + rec + "\n"
                                    "[ \"$1\" = expire ] && exit 3\n"
                                    "exit 0\n",
                                    0755);
  // Exits 2, and records "health " because it gets no arguments.
  const std::string script = tmp.Write("health.sh", "#!/bin/sh\necho \"health $*\" >> " + rec + "\nexit 2\n", 0755);
  testing::LogCapture logs;
  runJob(kiv, "apply-incoming", {"-state", "/x"});
  runJob(kiv, "expire", {});
  runScript(script);
  // A program that does not exist: the failure to start it is logged like any other failure.
  runJob(tmp.Path("missing"), "expire", {});
  EXPECT_EQ(ReadFile(rec),
            "/|apply-incoming -state /x|PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/sbin:/usr/local/bin \n"
            "/|expire|PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/sbin:/usr/local/bin \n"
            "health \n");
  // apply-incoming succeeded and logs nothing; each of the three failures logs one line, in call
  // order.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"watch: kiv expire: exit status 3", "watch: " + script + ": exit status 2",
                                      "watch: kiv expire: fork/exec " + tmp.Path("missing") +
                                          ": no such file or directory"}));
}

// ---------------------------------------------------------------- kiv watch

#ifdef KIV_BIN_PATH
// The built program with a stand-in kiv that records when it was run and
// with what.
class WatchProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Run refuses any other user, so the program cannot be tested without root.
    if (::geteuid() != 0) GTEST_SKIP() << "kiv watch runs only as root";
    c_ = Config(tmp_);
    // Records the wall-clock time with nanoseconds and its arguments on each run.
    stand_ = tmp_.Write("kiv", "#!/bin/sh\necho \"$(date +%s.%N) $*\" >> " + tmp_.Path("calls") + "\n", 0755);
    // -kiv-bin makes the watch run the recording script for every kiv job.
    args_ = {"-kiv-bin", stand_, "-etc", c_.etc, "-state", c_.state, "-gate-state", c_.gateState};
  }

  void Start() {
    std::vector<std::string> argv = {"watch"};
    argv.insert(argv.end(), args_.begin(), args_.end());
    watch_ = std::make_unique<testing::Spawned>(KIV_BIN_PATH, argv);
  }

  struct Call {
    double at;
    std::string line;
  };
  std::vector<Call> Calls() {
    std::vector<Call> out;
    Result<std::string> text = readSmall(tmp_.Path("calls"), 1 << 20);
    if (!text.ok()) return out;
    // The first field is the time, and the rest is the recorded command line.
    for (const std::string& l : Lines(*text)) out.push_back({std::stod(l.substr(0, l.find(' '))), l.substr(l.find(' ') + 1)});
    return out;
  }

  // Waits until the stand-in was run n times.
  bool WaitForCalls(std::size_t n, Duration limit) {
    // Polls the record every 50 ms until n calls exist or limit passes.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Calls().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // The stand-in's record of kiv <sub> with the watch's arguments.
  std::string Line(const std::string& sub) const {
    std::string line = sub;
    for (const std::string& a : args_) line += " " + a;
    return line;
  }

  // Wall-clock seconds, the same clock as the script's date output, so the two can be subtracted.
  static double Clock() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  // Stops the watch with sig; it ends at once, successfully, saying
  // nothing.
  void Stop(int sig) {
    watch_->Signal(sig);
    testing::SpawnEnd end = watch_->Wait(10s);
    EXPECT_TRUE(end.exited && end.code == 0) << end.code << " " << end.signal << " " << end.err;
    EXPECT_EQ(end.err, "");
  }

  TempDir tmp_;
  core::config c_;
  std::string stand_;
  std::vector<std::string> args_;
  std::unique_ptr<testing::Spawned> watch_;
};

TEST_F(WatchProgram, TouchingGrantsRunsExpireWithinASecond) {
  // An incoming file first: its apply-incoming says the loop runs, so its
  // first stamp was taken. Then it goes, and nothing runs.
  tmp_.Write("gate/grants.json", "[]");
  tmp_.Write("state/policy-incoming.json", "{}");
  Start();
  ASSERT_TRUE(WaitForCalls(1, 20s)) << "the watch never ran its first tick";
  ::unlink(c_.policyIncoming().c_str());
  std::this_thread::sleep_for(1500ms);
  const std::size_t before = Calls().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Calls().size(), before) << "nothing changed, no deadline came";

  const double touched = Clock();
  // Only the mtime changes. A change to a waking file ends the loop's wait, so expire follows
  // within about a tick.
  SetMTime(c_.grants(), static_cast<long long>(touched), 0);
  ASSERT_TRUE(WaitForCalls(before + 1, 5s));
  const Call expire = Calls()[before];
  // The next tick comes within a second; the rest is starting the job on
  // a busy machine.
  EXPECT_LT(expire.at - touched, 2.0) << "about a second at most";
  EXPECT_EQ(expire.line, Line("expire")) << "the watch's own arguments";
  Stop(SIGTERM);
}

TEST_F(WatchProgram, AStuckIncomingFileRunsApplyIncomingEverySecond) {
  tmp_.Write("state/policy-incoming.json", "{}");
  Start();
  ASSERT_TRUE(WaitForCalls(1, 20s)) << "the watch never ran its first tick";
  // Long enough for about four more ticks after the first call.
  std::this_thread::sleep_for(3700ms);
  // SIGINT, like SIGTERM in the other test, must end the watch cleanly.
  Stop(SIGINT);
  std::vector<Call> calls = Calls();
  ASSERT_GE(calls.size(), 4u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].line, Line("apply-incoming")) << "the watch's own arguments";
    if (i > 0) {
      // A tick a second; one more when a slow start overran a tick.
      EXPECT_GT(calls[i].at - calls[i - 1].at, 0.5);
      EXPECT_LT(calls[i].at - calls[i - 1].at, 2.1);
    }
  }
}
#endif

}  // namespace
}  // namespace kiv::watch
