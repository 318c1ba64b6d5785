// The service manager's side of installing: the systemd drop-ins written
// only when they change, daemon-reload, restarts (also postponed until an
// incoming policy is answered), starts, and launchctl on macOS. This
// machine runs no service manager: systemctl and launchctl are stand-ins
// that record their calls.
#include "kiv/install/units.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/install/test_hosts.h"
#include "platform/host_os.h"
#include "support/namespace_host.h"
#include "support/temp_dir.h"

namespace kiv::install {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ReadFile;
using kiv::testing::TempDir;

// Two networks, the relay host push.example.org, and ports 4436 and 4437; kWant shows 4437 as the
// request port.
const char* const kSiteText =
    "domain example.org\n"
    "networks 100.64.0.0/10 fd7a:115c:a1e0::/48\n"
    "relay https://push.example.org/v1\n"
    "ports 4436 4437\n";

// A parse failure is reported through EXPECT_TRUE with the parser's error.
site::Site TestSite() {
  auto s = site::Parse(kSiteText);
  EXPECT_TRUE(s.ok()) << s.error();
  return *s;
}

// The drop-ins of TestSite with the relay at 192.0.2.7, 192.0.2.10 and
// 2001:db8::1.
const std::map<std::string, std::string> kWant = {
    {"kiv.service.d/site-net.conf",
     "[Service]\n# the site's networks, from this host's part of the policy\n"
     "IPAddressAllow=100.64.0.0/10 fd7a:115c:a1e0::/48\n# ports 4436 4437\n"},
    {"kiv-reqport.service.d/site-net.conf",
     "[Service]\n# the site's networks, from this host's part of the policy\n"
     "IPAddressAllow=100.64.0.0/10 fd7a:115c:a1e0::/48\n"},
    {"kiv-reqport.service.d/port.conf",
     "[Service]\n# the request port, from this host's part of the policy\nExecStart=\n"
     "ExecStart=/usr/local/bin/kiv reqport -run /run/kiv -reqport :4437\n"},
    {"kiv.service.d/push-net.conf",
     "[Service]\n# the push relay (push.example.org), from this host's part of the policy\n"
     "IPAddressAllow=192.0.2.10 192.0.2.7 2001:db8::1\n"},
    {"kiv-gate.service.d/push-net.conf",
     "[Service]\n# the push relay (push.example.org), from this host's part of the policy\n"
     "IPAddressAllow=192.0.2.10 192.0.2.7 2001:db8::1\n"},
    {"kiv-expire.service.d/push-net.conf",
     "[Service]\n# the push relay (push.example.org), from this host's part of the policy\n"
     "IPAddressAllow=192.0.2.10 192.0.2.7 2001:db8::1\n"},
};

// Expected lines of systemctl.calls; the script writes "$*", its arguments joined by blanks.
const std::string kReload = "daemon-reload";
const std::string kRestart = "try-restart kiv.service kiv-gate.service kiv-reqport.service kiv-sudo-relay.service";
const std::string kStart =
    "start kiv.service kiv-gate.service kiv-reqport.service kiv-sudo-relay.service kiv-expire.timer kiv-expire.path "
    "kiv-policy.path";
const std::string kOut = "kiv's services follow this host's networks and relay\n";

// A stand-in that appends its arguments to <dir>/<name>.calls and fails
// with the text of <dir>/fail-<its last argument without "system/">, or of
// <dir>/fail-<name>, when there is one.
std::string StandIn(const TempDir& dir, const std::string& name, int status) {
  // "for last" leaves the final argument in $last, and ${last#system/} drops launchctl's prefix.
  // So fail-kiv.gate matches "kickstart -k system/kiv.gate", and fail-kiv-sudo-relay.service
  // matches the try-restart line, whose last unit it is. The script exits with status, which
  // appears in errors as "exit status N".
  return dir.Write(name,
                   "#!/bin/sh\n"
                   "echo \"$*\" >> " + dir.Path(name + ".calls") + "\n"
                   "for last; do :; done\n"
                   "for f in " + dir.Path("fail-${last#system/}") + " " + dir.Path("fail-" + name) + "; do\n"
                   "  if [ -f \"$f\" ]; then cat \"$f\"; exit " + std::to_string(status) + "; fi\n"
                   "done\n",
                   0755);
}

class Units : public ::testing::Test {
 public:
  void SetUp() override { Fresh(); }

  // A new unit directory and stand-ins; the defaults of every setting.
  void Fresh() {
    // Forced to Linux so drop-ins are written whatever the build platform is.
    platform::SetHostOS(platform::OS::kLinux);
    dir_ = std::make_unique<TempDir>();
    // Unsorted and with a duplicate, to exercise writeUnits' sort and unique.
    addrs_ = {"192.0.2.7", "2001:db8::1", "192.0.2.10", "192.0.2.7"};
    resolveErr_ = Error();
    asked_.clear();
    slept_.clear();
    // The unit directory must exist, because Apply creates only one directory level.
    ASSERT_EQ(::mkdir(dir_->Path("system").c_str(), 0755), 0);
    sm_.unitDir = dir_->Path("system");
    sm_.systemctl = StandIn(*dir_, "systemctl", 1);
    sm_.launchctl = StandIn(*dir_, "launchctl", 113);
    // Records each host asked for and checks the 10-second limit writeUnits passes.
    sm_.resolve = [this](const std::string& host, Duration limit) -> Result<std::vector<std::string>> {
      asked_.push_back(host);
      EXPECT_EQ(limit, Duration(10s));
      if (resolveErr_) return resolveErr_;
      return addrs_;
    };
    // Records the pause instead of waiting.
    sm_.sleep = [this](Duration d) { slept_.push_back(d); };
    c_ = core::config::Defaults();
  }
  // Restores the build's OS so other tests see the real value.
  void TearDown() override { platform::SetHostOS(platform::BuildOS()); }

  // writeUnits with this test's service manager; its error, out in *out.
  Error Write(const site::Site& s, bool start, std::string* out = nullptr) {
    std::ostringstream o;
    Error err = writeUnits(o, c_, s, start, sm_);
    if (out != nullptr) *out = o.str();
    return err;
  }

  // A tool that never ran has no calls file, which gives an empty list.
  std::vector<std::string> Calls(const std::string& tool) const {
    std::vector<std::string> calls;
    std::ifstream in(dir_->Path(tool + ".calls"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  std::string Unit(const std::string& rel) const { return dir_->Path("system/" + rel); }

  // The inode of each drop-in that is there: a file written anew gets a
  // new one.
  std::map<std::string, ino_t> Inodes() const {
    std::map<std::string, ino_t> out;
    for (const auto& [rel, _] : kWant) {
      struct stat st;
      if (::stat(Unit(rel).c_str(), &st) == 0) out[rel] = st.st_ino;
    }
    return out;
  }

  std::unique_ptr<TempDir> dir_;
  ServiceManager sm_;
  core::config c_;
  std::vector<std::string> addrs_;
  Error resolveErr_;
  std::vector<std::string> asked_;
  std::vector<Duration> slept_;
};

TEST_F(Units, FirstWriteThenNothingWhileNothingChanges) {
  // Left-overs of an older installation go.
  ASSERT_EQ(::mkdir(Unit("kiv.service.d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Unit("kiv-expire.service.d").c_str(), 0755), 0);
  dir_->Write("system/kiv.service.d/local.conf", "[Service]\nIPAddressAllow=any\n");
  dir_->Write("system/kiv-expire.service.d/local.conf", "[Service]\n");

  std::string out;
  ASSERT_FALSE(Write(TestSite(), true, &out));
  EXPECT_EQ(out, kOut);
  EXPECT_EQ(asked_, std::vector<std::string>{"push.example.org"});
  for (const auto& [rel, content] : kWant) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(ReadFile(Unit(rel)), content);
    struct stat st;
    ASSERT_EQ(::stat(Unit(rel).c_str(), &st), 0);
    // Files end up 0644 and their directories 0755.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(Unit(rel.substr(0, rel.find('/'))).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  EXPECT_EQ(kiv::testing::ListDir(Unit("kiv.service.d")),
            (std::vector<std::string>{"push-net.conf", "site-net.conf"}));
  EXPECT_EQ(kiv::testing::ListDir(Unit("kiv-expire.service.d")), std::vector<std::string>{"push-net.conf"});
  // The order is reload, restart, start, because start was requested.
  EXPECT_EQ(Calls("systemctl"), (std::vector<std::string>{kReload, kRestart, kStart}));

  // The same site again: nothing written, reloaded or restarted.
  const auto inodes = Inodes();
  // Identical content: no output, same inodes, no new calls.
  ASSERT_FALSE(Write(TestSite(), false, &out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(Inodes(), inodes);
  EXPECT_EQ(Calls("systemctl"), (std::vector<std::string>{kReload, kRestart, kStart}));

  // Asked to start, it only starts.
  ASSERT_FALSE(Write(TestSite(), true, &out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(Inodes(), inodes);
  EXPECT_EQ(Calls("systemctl"), (std::vector<std::string>{kReload, kRestart, kStart, kStart}));
  EXPECT_TRUE(Calls("launchctl").empty());
}

// Each case changes one input and lists the files rewritten, in the map's key order. For example,
// "kiv-reqport..." sorts before "kiv.service..." because '-' sorts before '.'.
TEST_F(Units, AChangeRewritesItsFilesAndRestarts) {
  struct Case {
    const char* name;
    std::function<void(site::Site&, Units&)> change;
    std::vector<std::string> rewritten;
  } cases[] = {
      {"request port", [](site::Site& s, Units&) { s.RequestPort = 4438; },
       {"kiv-reqport.service.d/port.conf", "kiv.service.d/site-net.conf"}},
      {"approval port", [](site::Site& s, Units&) { s.ApprovalPort = 443; }, {"kiv.service.d/site-net.conf"}},
      {"networks", [](site::Site& s, Units&) { s.Networks.pop_back(); },
       {"kiv-reqport.service.d/site-net.conf", "kiv.service.d/site-net.conf"}},
      {"relay addresses", [](site::Site&, Units& u) { u.addrs_ = {"192.0.2.8"}; },
       {"kiv-expire.service.d/push-net.conf", "kiv-gate.service.d/push-net.conf", "kiv.service.d/push-net.conf"}},
      {"a drop-in edited by hand", [](site::Site&, Units& u) { u.dir_->Write("system/kiv-gate.service.d/push-net.conf", "x"); },
       {"kiv-gate.service.d/push-net.conf"}},
      {"a local.conf put back", [](site::Site&, Units& u) { u.dir_->Write("system/kiv-gate.service.d/local.conf", ""); },
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh unit directory, written once.
    Fresh();
    ASSERT_FALSE(Write(TestSite(), false));
    // Without start, the first write is a reload and a restart.
    ASSERT_EQ(Calls("systemctl"), (std::vector<std::string>{kReload, kRestart}));
    const auto before = Inodes();

    site::Site s = TestSite();
    k.change(s, *this);
    std::string out;
    ASSERT_FALSE(Write(s, false, &out));
    EXPECT_EQ(out, kOut);
    // Every change, even the removal of a put-back local.conf with no files rewritten, costs one
    // reload and one restart.
    EXPECT_EQ(Calls("systemctl"), (std::vector<std::string>{kReload, kRestart, kReload, kRestart}));
    std::vector<std::string> rewritten;
    for (const auto& [rel, ino] : Inodes())
      if (before.at(rel) != ino) rewritten.push_back(rel);
    EXPECT_EQ(rewritten, k.rewritten);
    struct stat st;
    // local.conf is gone after every case.
    EXPECT_NE(::lstat(Unit("kiv-gate.service.d/local.conf").c_str(), &st), 0);

    // And then it is in place: nothing more.
    ASSERT_FALSE(Write(s, false, &out));
    EXPECT_EQ(out, "");
    // A second write of the changed site adds no calls to the four.
    EXPECT_EQ(Calls("systemctl").size(), 4u);
  }
}

TEST_F(Units, RestartPostponedUntilTheAnswer) {
  c_.deferRestart.store(true);
  std::string out;
  ASSERT_FALSE(Write(TestSite(), false, &out));
  EXPECT_EQ(out, kOut);
  // With deferRestart, the reload happens but the restart only sets the flag.
  EXPECT_EQ(Calls("systemctl"), std::vector<std::string>{kReload});
  EXPECT_TRUE(c_.restartPending.load());

  // The answer is written: 2 seconds later the services restart, once.
  ASSERT_FALSE(restartAfterAnswer(c_, sm_));
  EXPECT_FALSE(c_.restartPending.load());
  EXPECT_EQ(slept_, std::vector<Duration>{Duration(2s)});
  EXPECT_EQ(Calls("systemctl"), (std::vector<std::string>{kReload, kRestart}));
  // The flag is already cleared, so there is no second pause and no second restart.
  ASSERT_FALSE(restartAfterAnswer(c_, sm_));
  EXPECT_EQ(slept_.size(), 1u);
  EXPECT_EQ(Calls("systemctl").size(), 2u);

  // Nothing changed: nothing owed.
  ASSERT_FALSE(Write(TestSite(), false));
  EXPECT_FALSE(c_.restartPending.load());
  ASSERT_FALSE(restartAfterAnswer(c_, sm_));
  EXPECT_EQ(Calls("systemctl").size(), 2u);
}

// Each case checks the error text, empty output, the calls made, and whether the six drop-ins were
// written.
TEST_F(Units, Failures) {
  struct Case {
    const char* name;
    std::function<void(Units&)> arrange;
    std::string want;
    std::vector<std::string> calls;
    bool written;  // the drop-ins are in place
  } cases[] = {
      {"relay not resolved",
       [](Units& u) { u.resolveErr_ = Errorf("lookup push.example.org: no such host"); },
       "cannot resolve the push relay push.example.org: lookup push.example.org: no such host", {}, false},
      {"relay without addresses", [](Units& u) { u.addrs_.clear(); },
       "cannot resolve the push relay push.example.org: no address", {}, false},
      {"systemctl fails",
       [](Units& u) { u.dir_->Write("fail-systemctl", "Failed to connect to bus: No such file or directory\n"); },
       "systemctl daemon-reload: exit status 1 Failed to connect to bus: No such file or directory", {kReload}, true},
      {"the restart fails",
       [](Units& u) { u.dir_->Write("fail-kiv-sudo-relay.service", "Job failed.\n"); },
       "systemctl " + kRestart + ": exit status 1 Job failed.", {kReload, kRestart}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fresh();
    k.arrange(*this);
    std::string out;
    Error err = Write(TestSite(), true, &out);
    EXPECT_EQ(err.message(), k.want);
    EXPECT_EQ(out, "");
    EXPECT_EQ(Calls("systemctl"), k.calls);
    // Resolution fails before any file is written; a systemctl failure happens after all six are
    // written.
    EXPECT_EQ(Inodes().size(), k.written ? kWant.size() : 0u);
  }

  // A unit directory that is not one.
  sm_.unitDir = dir_->Write("not-a-dir", "");
  // Sets a valid answer so the failure comes from mkdir and not from resolution.
  addrs_ = {"192.0.2.1"};
  resolveErr_ = Error();
  Error err = Write(TestSite(), false);
  EXPECT_EQ(err.message(), "mkdir " + sm_.unitDir + "/kiv.service.d: not a directory");
}

// On macOS: no resolution, no drop-ins and no systemctl; launchctl only when start is set.
TEST_F(Units, MacOSThroughLaunchctl) {
  platform::SetHostOS(platform::OS::kDarwin);
  std::string out;
  ASSERT_FALSE(Write(TestSite(), false, &out));
  EXPECT_TRUE(Calls("launchctl").empty());
  ASSERT_FALSE(Write(TestSite(), true, &out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(Calls("launchctl"), (std::vector<std::string>{"kickstart system/kiv.serve", "kickstart system/kiv.gate",
                                                          "kickstart system/kiv.reqport", "kickstart system/kiv.watch"}));
  EXPECT_TRUE(asked_.empty());
  EXPECT_TRUE(Calls("systemctl").empty());
  EXPECT_TRUE(kiv::testing::ListDir(sm_.unitDir).empty());

  // A postponed restart kills and starts each service; the first failure
  // stops it and says how to load the job.
  c_.restartPending.store(true);
  // Matches "system/kiv.gate", so the restart stops there and kiv.reqport is not tried.
  dir_->Write("fail-kiv.gate", "Could not find service \"kiv.gate\" in domain for system\n");
  Error err = restartAfterAnswer(c_, sm_);
  EXPECT_EQ(err.message(),
            "launchctl kickstart -k system/kiv.gate: exit status 113 Could not find service \"kiv.gate\" in domain "
            "for system (is the job loaded? launchctl bootstrap system /Library/LaunchDaemons/kiv.gate.plist)");
  EXPECT_EQ(Calls("launchctl"),
            (std::vector<std::string>{"kickstart system/kiv.serve", "kickstart system/kiv.gate",
                                      "kickstart system/kiv.reqport", "kickstart system/kiv.watch",
                                      "kickstart -k system/kiv.serve", "kickstart -k system/kiv.gate"}));
  // The flag is cleared even though the restart failed.
  EXPECT_FALSE(c_.restartPending.load());
  ::unlink(dir_->Path("fail-kiv.gate").c_str());
  // Without the fail file all three restarts run: 6 + 3 calls.
  ASSERT_FALSE(restartServices(sm_));
  EXPECT_EQ(Calls("launchctl").size(), 9u);
  EXPECT_EQ(Calls("launchctl").back(), "kickstart -k system/kiv.reqport");
}

// On FreeBSD, writeUnits does nothing even with start.
TEST_F(Units, FreeBSDLeavesItToRcd) {
  platform::SetHostOS(platform::OS::kFreeBSD);
  std::string out;
  ASSERT_FALSE(Write(TestSite(), true, &out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(asked_.empty());
  EXPECT_TRUE(Calls("systemctl").empty());
  EXPECT_TRUE(Calls("launchctl").empty());
  EXPECT_TRUE(kiv::testing::ListDir(sm_.unitDir).empty());
}

TEST(DropIns, PortsTheSiteLeavesOpenAreTheListeningOnes) {
  // A site written by hand without ports: the services listen where the
  // configuration says, and so does kiv reqport's command line.
  auto s = site::Parse("domain example.org\nnetworks 100.64.0.0/10\nrelay https://192.0.2.1/\n");
  ASSERT_TRUE(s.ok()) << s.error();
  core::config c = core::config::Defaults();
  c.listen = ":9443";
  c.reqListen = "100.64.0.1:9444";
  std::vector<DropIn> d = dropIns(c, *s, "192.0.2.1", {"192.0.2.1"});
  // Three site files, three push-net files and three local.conf removals.
  ASSERT_EQ(d.size(), 9u);
  EXPECT_EQ(d[0].content,
            "[Service]\n# the site's networks, from this host's part of the policy\nIPAddressAllow=100.64.0.0/10\n"
            "# ports 9443 9444\n");
  EXPECT_EQ(d[2].content,
            "[Service]\n# the request port, from this host's part of the policy\nExecStart=\n"
            "ExecStart=/usr/local/bin/kiv reqport -run /run/kiv -reqport :9444\n");
  // Indices 6 to 8 are the removals, with empty content.
  for (std::size_t i = 6; i < 9; ++i) {
    EXPECT_EQ(d[i].content, "");
    EXPECT_TRUE(d[i].path.ends_with(".service.d/local.conf"));
  }
}

TEST(UnitsAtTheirPlaces, SystemctlAndTheUnitDirectoryOfAHost) {
  // The production values: /etc/systemd/system of a host of the test's own
  // and a stand-in bound over /usr/bin/systemctl; the relay given by
  // address, which the system's resolver hands back as it is.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a host of its own";
  TempDir dir;
  const std::string systemctl = dir.Write("systemctl",
                                          "#!/bin/sh\necho \"$*\" >> " + dir.Path("calls") + "\n", 0755);
  kiv::testing::NamespaceHostOptions opts;
  opts.binds.push_back({systemctl, "/usr/bin/systemctl"});
  kiv::testing::NamespaceHost host(opts);
  if (!host.ok()) GTEST_SKIP() << host.why();

  // Runs writeUnits with ServiceManager::Defaults inside the host, where /usr/bin/systemctl is the
  // bound recording script.
  auto end = testing::RunInHost(host.init(), [] {
    platform::SetHostOS(platform::OS::kLinux);
    auto s = site::Parse("domain example.org\nnetworks 100.64.0.0/10\nrelay https://192.0.2.1/\nports 4436 4437\n");
    if (!s.ok()) return s.error().message();
    core::config c = core::config::Defaults();
    std::ostringstream out;
    Error err = writeUnits(out, c, *s, true);
    return out.str() + "=> " + (err ? err.message() : "ok") + "\n";
  });
  EXPECT_EQ(end.output, kOut + "=> ok\n");
  EXPECT_EQ(ReadFile(host.Path("/etc/systemd/system/kiv-gate.service.d/push-net.conf")),
            "[Service]\n# the push relay (192.0.2.1), from this host's part of the policy\nIPAddressAllow=192.0.2.1\n");
  EXPECT_EQ(ReadFile(host.Path("/etc/systemd/system/kiv-reqport.service.d/port.conf")),
            "[Service]\n# the request port, from this host's part of the policy\nExecStart=\n"
            "ExecStart=/usr/local/bin/kiv reqport -run /run/kiv -reqport :4437\n");
  EXPECT_EQ(ReadFile(dir.Path("calls")), kReload + "\n" + kRestart + "\n" + kStart + "\n");
  struct stat st;
  // Proves the files landed in the host's /etc, not the machine's.
  EXPECT_NE(::stat("/etc/systemd/system/kiv.service.d", &st), 0) << "the machine's own directory was written";
}

}  // namespace
}  // namespace kiv::install
