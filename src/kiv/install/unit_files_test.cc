// The files a host gets beside the programs (dist/): the systemd units with
// their hardening, the accounts (sysusers.d) and the directories outside the
// runtime directory (tmpfiles.d). systemd's own tools check them in a root
// of the test's own: the units with the drop-ins that writeUnits writes, the
// exposure figures of each service, the accounts and directories made from
// the entries. Nothing of the machine's is changed: every tool runs with
// --root on a temporary directory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/core/config.h"
#include "kiv/install/units.h"
#include "site/site.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kiv::install {
namespace {

namespace fs = std::filesystem;
using kiv::testing::Outcome;
using kiv::testing::ReadFile;
using kiv::testing::RunProgram;
using kiv::testing::TempDir;

constexpr char kAnalyze[] = "/usr/bin/systemd-analyze";
constexpr char kSysusers[] = "/usr/bin/systemd-sysusers";
constexpr char kTmpfiles[] = "/usr/bin/systemd-tmpfiles";
// Where the service manager of this machine keeps its own units, which the
// kiv units name (multi-user.target, network-online.target, ...).
constexpr char kSystemUnits[] = "/lib/systemd/system";

const std::vector<std::string> kUnits = {
    "kiv.service",        "kiv-gate.service", "kiv-reqport.service", "kiv-expire.service",     "kiv-expire.timer",
    "kiv-expire.path",    "kiv-policy.path",  "kiv-policy.service",  "kiv-sudo-relay.service",
};

std::string SourceDir() {
  const char* dir = std::getenv("KIV_SOURCE_DIR");
  return dir != nullptr ? dir : "";
}

std::string Dist(const std::string& name) { return SourceDir() + "/dist/" + name; }

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

void WriteFileAt(const std::string& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

// The drop-ins of a host part with two site networks and a relay at two
// addresses, as writeUnits writes them.
std::vector<DropIn> SiteDropIns() {
  auto s = site::Parse(
      "domain example.org\n"
      "networks 100.64.0.0/10 fd7a:115c:a1e0::/48\n"
      "relay https://push.example.org/v1\n"
      "ports 4436 4437\n");
  EXPECT_TRUE(s.ok()) << s.error();
  if (!s.ok()) return {};
  return dropIns(core::config::Defaults(), *s, "push.example.org", {"192.0.2.7", "2001:db8::1"});
}

// A root of the test's own: the system's units, kiv's units where the
// install rules put them, the site's drop-ins in /etc/systemd/system and an
// executable at the programs' path.
class UnitRoot {
 public:
  UnitRoot() {
    fs::create_directories(root(kSystemUnits));
    fs::copy(kSystemUnits, root(kSystemUnits), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const std::string& u : kUnits) fs::copy_file(Dist("systemd/" + u), root(kSystemUnits) + "/" + u);
    for (const DropIn& d : SiteDropIns()) WriteFileAt(root("/etc/systemd/system/" + d.path), d.content);
    WriteFileAt(root("/usr/local/bin/kiv"), "#!/bin/sh\nexit 0\n", fs::perms(0755));
  }

  std::string root(const std::string& path = "") const { return dir_.path() + path; }
  std::string unit(const std::string& name) const { return root(kSystemUnits) + "/" + name; }

  Outcome Analyze(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, "--root=" + root());
    return RunProgram(kAnalyze, args);
  }

 private:
  TempDir dir_;
};

class UnitFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (SourceDir().empty()) GTEST_SKIP() << "KIV_SOURCE_DIR is not set (run through ctest)";
    if (!Executable(kAnalyze)) GTEST_SKIP() << kAnalyze << " is not installed";
  }
};

TEST_F(UnitFilesTest, VerifyIsClean) {
  UnitRoot r;
  std::vector<std::string> args = {"verify"};
  for (const std::string& u : kUnits) args.push_back(r.unit(u));
  Outcome o = r.Analyze(args);
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(o.output, "");
}

// The check above would catch a fault: each planted one is reported.
TEST_F(UnitFilesTest, VerifyReportsPlantedFaults) {
  struct Case {
    std::string name;
    std::string unit;
    std::function<void(const UnitRoot&)> plant;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown directive", "kiv-gate.service",
       [](const UnitRoot& r) { std::ofstream(r.unit("kiv-gate.service"), std::ios::app) << "[Service]\nBogus=1\n"; },
       "Unknown key"},
      {"no program at its path", "kiv.service",
       [](const UnitRoot& r) { fs::remove(r.root("/usr/local/bin/kiv")); }, "/usr/local/bin/kiv"},
      {"a drop-in the unit cannot take", "kiv-reqport.service",
       [](const UnitRoot& r) {
         WriteFileAt(r.root("/etc/systemd/system/kiv-reqport.service.d/port.conf"),
                     "[Service]\nExecStart=/usr/local/bin/kiv reqport -reqport :1\n");
       },
       "ExecStart"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    UnitRoot r;
    tc.plant(r);
    Outcome o = r.Analyze({"verify", r.unit(tc.unit)});
    EXPECT_NE(o.output.find(tc.want), std::string::npos) << o.output;
  }
}

// systemd-analyze's exposure figure of each service, with the site's
// drop-ins in place: 0 is fully confined, 10 not at all.
TEST_F(UnitFilesTest, SecurityExposureWithinGoal) {
  struct Case {
    std::string unit;
    double most;
  };
  // kiv sudo-relay starts as root to bind its port (2.1: root, setuid and
  // setgid, no address list for the site's log server); kiv-policy.service
  // installs accounts and drop-ins as root and has no goal: its figure is
  // recorded, not bounded.
  const std::vector<Case> cases = {
      {"kiv.service", 2.0},        {"kiv-gate.service", 2.0},       {"kiv-reqport.service", 2.0},
      {"kiv-expire.service", 5.0}, {"kiv-sudo-relay.service", 2.1}, {"kiv-policy.service", 10.0},
  };
  UnitRoot r;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.unit);
    Outcome o = r.Analyze({"security", "--offline=true", "--no-pager", r.unit(tc.unit)});
    std::smatch m;
    const std::regex figure("Overall exposure level for " + std::regex_replace(tc.unit, std::regex("\\."), "\\.") +
                            ": ([0-9]+\\.[0-9])");
    ASSERT_TRUE(std::regex_search(o.output, m, figure)) << o.output;
    const double exposure = std::stod(m[1]);
    RecordProperty(tc.unit, m[1].str());
    std::printf("exposure %s %.1f\n", tc.unit.c_str(), exposure);
    EXPECT_LE(exposure, tc.most) << o.output;
  }
}

// The drop-ins writeUnits writes belong to units that are shipped, and the
// path units watch the files the configuration names.
TEST_F(UnitFilesTest, DropInsAndPathsMatchTheShippedUnits) {
  const std::set<std::string> shipped(kUnits.begin(), kUnits.end());
  for (const DropIn& d : SiteDropIns()) {
    const std::string unit = d.path.substr(0, d.path.find(".d/"));
    EXPECT_TRUE(shipped.count(unit)) << d.path;
  }
  const core::config c = core::config::Defaults();
  struct Case {
    std::string unit;
    std::string directive;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"kiv-expire.path", "PathChanged", {c.grants(), c.ended(), c.sudoGrants(), c.splitBundle()}},
      {"kiv-policy.path", "PathExists", {c.policyIncoming(), c.bundleIncoming()}},
  };
  for (const Case& tc : cases) {
    std::vector<std::string> watched;
    std::istringstream in(ReadFile(Dist("systemd/" + tc.unit)));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(tc.directive + "=", 0) == 0) watched.push_back(line.substr(tc.directive.size() + 1));
    EXPECT_EQ(watched, tc.paths) << tc.unit;
  }
}

// A root with nothing but root's accounts, for systemd-sysusers and
// systemd-tmpfiles.
class AccountsRoot {
 public:
  AccountsRoot() {
    WriteFileAt(root("/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n");
    WriteFileAt(root("/etc/group"), "root:x:0:\n");
    WriteFileAt(root("/etc/shadow"), "root:*:19000:0:99999:7:::\n", fs::perms(0640));
    WriteFileAt(root("/etc/gshadow"), "root:*::\n", fs::perms(0640));
  }
  std::string root(const std::string& path = "") const { return dir_.path() + path; }

  // name -> id of the passwd or group file of this root.
  std::map<std::string, long> Ids(const std::string& file) const {
    std::map<std::string, long> out;
    std::istringstream in(ReadFile(root(file)));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string part; std::getline(fields, part, ':');) f.push_back(part);
      if (f.size() >= 3) out[f[0]] = std::stol(f[2]);
    }
    return out;
  }

 private:
  TempDir dir_;
};

TEST(SysusersTmpfilesTest, AccountsAndDirectories) {
  if (SourceDir().empty()) GTEST_SKIP() << "KIV_SOURCE_DIR is not set (run through ctest)";
  if (!Executable(kSysusers) || !Executable(kTmpfiles)) GTEST_SKIP() << "systemd-sysusers or systemd-tmpfiles missing";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the directories are given to the accounts";
  AccountsRoot r;
  const std::string users = Dist("sysusers.d/kiv.conf");
  Outcome dry = RunProgram(kSysusers, {"--dry-run", "--root=" + r.root(), users});
  ASSERT_EQ(dry.code, 0) << dry.output;
  EXPECT_EQ(ReadFile(r.root("/etc/passwd")), "root:x:0:0:root:/root:/bin/sh\n") << "the dry run wrote";

  Outcome made = RunProgram(kSysusers, {"--root=" + r.root(), users});
  ASSERT_EQ(made.code, 0) << made.output;
  const std::map<std::string, long> uids = r.Ids("/etc/passwd");
  const std::map<std::string, long> gids = r.Ids("/etc/group");

  // The accounts the configuration names by default, each with a group of
  // its own name and the same id; the agents group and kiv-keys are groups.
  const core::config c = core::config::Defaults();
  for (const std::string& user :
       {c.kivUser, c.gateUser, c.reqportUser, std::string("kiv-announce"), c.sudoRelayUser}) {
    SCOPED_TRACE(user);
    ASSERT_TRUE(uids.count(user));
    ASSERT_TRUE(gids.count(user));
    EXPECT_GT(uids.at(user), 0);
    EXPECT_LT(uids.at(user), 1000) << "a system account";
    EXPECT_EQ(uids.at(user), gids.at(user));
  }
  EXPECT_TRUE(gids.count(c.reqportGroup));
  for (const std::string& group : {c.agentsGroup, std::string("kiv-keys")}) {
    SCOPED_TRACE(group);
    ASSERT_TRUE(gids.count(group));
    EXPECT_FALSE(uids.count(group)) << "a group, not an account";
  }
  {
    std::istringstream in(ReadFile(r.root("/etc/passwd")));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("kiv", 0) == 0) {
        EXPECT_EQ(line.substr(line.rfind(':') + 1), "/usr/sbin/nologin") << line;
      }
  }

  // Twice changes nothing.
  const std::string passwd = ReadFile(r.root("/etc/passwd"));
  Outcome again = RunProgram(kSysusers, {"--root=" + r.root(), users});
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_EQ(ReadFile(r.root("/etc/passwd")), passwd);

  // The directories, with the owners and modes the services check; a mode
  // changed by hand is put back by the next run.
  struct Dir {
    std::string path;
    std::string owner;
    mode_t mode;
  };
  const std::vector<Dir> dirs = {
      {"/run/kiv", "root", 0755},          {c.etc, "root", 0755},           {c.state, c.kivUser, 0700},
      {c.gateState, c.gateUser, 0700},     {c.expireState, "root", 0755},
  };
  const std::string tmpfiles = Dist("tmpfiles.d/kiv.conf");
  for (int pass = 0; pass < 2; ++pass) {
    Outcome o = RunProgram(kTmpfiles, {"--create", "--root=" + r.root(), tmpfiles});
    ASSERT_EQ(o.code, 0) << o.output;
    for (const Dir& d : dirs) {
      SCOPED_TRACE(d.path);
      struct stat st;
      ASSERT_EQ(::lstat(r.root(d.path).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, d.mode);
      const long want = d.owner == "root" ? 0 : uids.at(d.owner);
      EXPECT_EQ(static_cast<long>(st.st_uid), want);
      EXPECT_EQ(static_cast<long>(st.st_gid), want);
    }
    ASSERT_EQ(::chmod(r.root(c.state).c_str(), 0755), 0);
  }
}

}  // namespace
}  // namespace kiv::install
