// kiv prepare: directories made and opened without following links and
// changed through their descriptors; the whole command, as the built
// program, inside a host of the test's own whose accounts are made with the
// real groupadd and useradd, so that /etc, /run and /usr/local/etc/kiv are
// the test's.
#include "kiv/admin/prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/logs.h"
#include "support/namespace_host.h"
#include "support/temp_dir.h"

namespace kiv::admin {
namespace {

using kiv::testing::NamespaceHost;
using kiv::testing::ReadFile;
using kiv::testing::TempDir;

struct Seen {
  uid_t uid;
  gid_t gid;
  mode_t mode;  // the permission bits with the set-id and sticky bits
  bool operator==(const Seen&) const = default;
};

// The entry itself, not followed.
Seen Look(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

class DirAtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: directories given to other owners";
    parent_ = Fd(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(parent_.valid());
  }
  TempDir tmp_;
  Fd parent_;
};

TEST_F(DirAtTest, MakesOrResetsTheDirectoryThroughItsHandle) {
  // Set-id and sticky bits survive the change of owner, whatever the umask.
  const mode_t old = ::umask(077);
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> before;
    mode_t mode;
  } cases[] = {
      {"missing", [](const std::string&) {}, 02750},
      {"sticky", [](const std::string&) {}, 01730},
      {"there with another owner and mode",
       [](const std::string& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0777), 0);
         ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
         ASSERT_EQ(::chmod(p.c_str(), 06777), 0);
       },
       0751},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("d-") + std::to_string(&c - cases);
    c.before(tmp_.Path(name));
    Result<Fd> fd = dirAt(parent_.get(), name, 1234, 5678, c.mode);
    ASSERT_TRUE(fd.ok()) << fd.error();
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(Look(tmp_.Path(name)), (Seen{1234, 5678, c.mode}));
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  ::umask(old);
}

TEST_F(DirAtTest, RefusesWhatIsPlantedUnderTheName) {
  TempDir elsewhere;
  const std::string target = elsewhere.Path("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> plant;
    std::string error;
  } cases[] = {
      {"a link to a directory", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); },
       "open x: not a directory"},
      {"a dangling link",
       [&](const std::string& p) { ASSERT_EQ(::symlink(elsewhere.Path("new").c_str(), p.c_str()), 0); },
       "open x: not a directory"},
      {"a file", [&](const std::string& p) { tmp_.Write(p.substr(tmp_.path().size() + 1), "x", 0644); },
       "open x: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(tmp_.Path("x").c_str());
    c.plant(tmp_.Path("x"));
    Result<Fd> fd = dirAt(parent_.get(), "x", 1234, 5678, 01730);
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().message(), c.error);
    // What the link points at is as it was, and a dangling link made
    // nothing.
    EXPECT_EQ(Look(target), (Seen{0, 0, 0755}));
    struct stat st {};
    EXPECT_NE(::lstat(elsewhere.Path("new").c_str(), &st), 0);
  }
}

TEST(PrepareDirsTest, ErrorsNameTheDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp;
  EXPECT_EQ(prepareDirs(tmp.Path("missing"), 1, 2, 3, {}).message(),
            "open " + tmp.Path("missing") + ": no such file or directory");
  ASSERT_EQ(::symlink(tmp.path().c_str(), tmp.Path("link").c_str()), 0);
  EXPECT_EQ(prepareDirs(tmp.Path("link"), 1, 2, 3, {}).message(),
            "open " + tmp.Path("link") + ": not a directory");

  // A file where an output directory goes; the ones before it are made.
  ASSERT_EQ(::mkdir(tmp.Path("run").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Path("run/out").c_str(), 0755), 0);
  tmp.Write("run/out/bob", "");
  testing::LogCapture logs;
  EXPECT_EQ(prepareDirs(tmp.Path("run"), 1, 2, 3, {{"ann", 40}, {"Bad", 41}, {"bob", 42}}).message(),
            "out/bob: open bob: not a directory");
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"prepare: out/ann ready for group 40",
                                                       "prepare: unusable user name \"Bad\"; skipped"}));
  EXPECT_EQ(Look(tmp.Path("run/out/ann")), (Seen{1, 40, 02750}));

  for (auto [err, want] : {std::pair{prepareGateDir(tmp.Path("missing"), 1, 2), std::string("open ")},
                           std::pair{prepareSudoDirs(tmp.Path("missing"), 1, 2), std::string("open ")},
                           std::pair{prepareSSHDirs(tmp.Path("missing"), 1, 2), std::string("open ")}})
    EXPECT_EQ(err.message(), want + tmp.Path("missing") + ": no such file or directory");
  tmp.Write("run/sudo-state", "");
  EXPECT_EQ(prepareSudoDirs(tmp.Path("run"), 1, 2).message(), "sudo-state: open sudo-state: not a directory");
  EXPECT_EQ(Look(tmp.Path("run/sudo-in")), (Seen{1, 2, 01730}));
}

// ---------------------------------------------------------------- a host

// A host with the service accounts, the agents group and one agent user,
// robot, as the sandbox's hosts have them.
class PrepareHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a host of its own with useradd";
    host_ = std::make_unique<NamespaceHost>();
    if (!host_->ok()) GTEST_SKIP() << host_->why();
  }

  // Runs a program inside and expects it to succeed.
  void Must(const std::vector<std::string>& argv) {
    auto out = host_->Run(argv);
    ASSERT_EQ(out.code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << out.output;
  }
  void Sh(const std::string& script) { Must({"/bin/sh", "-c", "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n" + script}); }

  void Accounts(bool reqport = true, bool gate = true) {
    Must({"/usr/sbin/groupadd", "--system", "kiv-agents"});
    std::vector<std::string> services = {"kiv", "kiv-announce"};
    if (gate) services.push_back("kiv-gate");
    if (reqport) services.push_back("kiv-reqport");
    for (const std::string& a : services)
      Must({"/usr/sbin/useradd", "--system", "--user-group", "--home-dir", "/nonexistent", "--no-create-home",
            "--shell", "/usr/sbin/nologin", a});
    Must({"/usr/sbin/useradd", "--user-group", "--create-home", "--shell", "/bin/bash", "--groups", "kiv-agents",
          "--password", "*", "robot"});
    Sh("install -d -o root -g root -m 0755 /usr/local/etc/kiv /var/run/kiv");
  }

  std::string Id(const std::string& flag, const std::string& name) {
    auto out = host_->Run({"/usr/bin/id", flag, name});
    EXPECT_EQ(out.code, 0) << out.output;
    return std::string(TrimSpace(out.output));
  }

  // kiv prepare inside: its status and log.
  testing::Outcome Prepare() { return host_->Run({KIV_BIN_PATH, "prepare"}); }

  // The runtime directory: "<path> <owner> <group> <mode>" for every entry,
  // sorted.
  std::vector<std::string> Tree() {
    auto out = host_->Run({"/usr/bin/find", "/var/run/kiv/", "-mindepth", "1", "-printf", "%P %u %g %m\\n"});
    EXPECT_EQ(out.code, 0) << out.output;
    std::vector<std::string> lines;
    std::istringstream in(out.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::unique_ptr<NamespaceHost> host_;
};

// The tree of a host with the service accounts and one agent user, robot.
const std::vector<std::string> kSandboxTree = {
    "gate kiv-gate kiv 750",
    "out kiv kiv 751",
    "out/robot kiv robot 2750",
    "requests kiv kiv-agents 1730",
    "ssh-in kiv-gate kiv-reqport 1770",
    "ssh-state kiv-gate kiv-reqport 2750",
    "sudo-in kiv-gate kiv-agents 1730",
    "sudo-secrets kiv kiv 700",
    "sudo-state kiv-gate kiv-agents 2750",
};

TEST_F(PrepareHost, LaysOutTheTreeTheServicesCheck) {
  Accounts();
  testing::Outcome o = Prepare();
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(o.output, "kiv: prepare: out/robot ready for group " + Id("-g", "robot") + "\n");
  EXPECT_EQ(Tree(), kSandboxTree);
  // The approvers file for this host, with no keys yet.
  EXPECT_NE(ReadFile(host_->Path("/usr/local/etc/kiv/approvers.json")).find("\"host\""), std::string::npos);
}

TEST_F(PrepareHost, TwiceGivesTheSameTreeAndRestoresWhatWasChanged) {
  Accounts();
  ASSERT_EQ(Prepare().code, 0);
  const std::vector<std::string> first = Tree();
  ASSERT_EQ(first, kSandboxTree);
  testing::Outcome again = Prepare();
  EXPECT_EQ(again.code, 0) << again.output;
  EXPECT_EQ(Tree(), first);

  // Changed by hand: modes, owners and groups come back; nothing is
  // removed, not even what prepare would not make.
  Sh("chmod 0777 /var/run/kiv/requests /var/run/kiv/out/robot\n"
     "chmod 0755 /var/run/kiv/ssh-in\n"
     "chown root:root /var/run/kiv/gate /var/run/kiv/sudo-state\n"
     "install -d -m 0700 /var/run/kiv/out/gone");
  EXPECT_EQ(Prepare().code, 0);
  std::vector<std::string> want = first;
  want.push_back("out/gone root root 700");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Tree(), want);
}

TEST_F(PrepareHost, AMemberWhoseGroupIsNotItsOwnGetsNoOutputDirectory) {
  Accounts();
  // Each member of the agents group and what prepare says of it.
  Sh(// a primary group shared with a user outside the agents group
     "useradd -M -G kiv-agents kivt-shared && useradd -M -N -g kivt-shared kivt-other\n"
     // another member listed in its own group
     "useradd -M -G kiv-agents kivt-listed && useradd -M kivt-guest && gpasswd -a kivt-guest kivt-listed\n"
     // the agents group as its primary group
     "useradd -M -N -g kiv-agents kivt-prim\n"
     // kiv's group as its primary group
     "useradd -M -N -g kiv -G kiv-agents kivt-kivgrp\n"
     // a name no output directory may have
     "useradd -M --badname -G kiv-agents Kivt-Upper\n"
     // root itself
     "gpasswd -a root kiv-agents\n"
     // a member the user database does not know
     "sed -i 's/^\\(kiv-agents:.*\\)$/\\1,kivt-ghost/' /etc/group");
  const std::string gShared = Id("-g", "kivt-shared"), gListed = Id("-g", "kivt-listed"),
                    gAgents = Id("-g", "kivt-prim"), gKiv = Id("-g", "kiv");
  testing::Outcome o = Prepare();
  EXPECT_EQ(o.code, 0) << o.output;
  // The members in the group's order (its member list, then the users
  // whose primary group it is), then the directories.
  EXPECT_EQ(o.output,
            "kiv: prepare: kivt-shared gets no output directory: group " + gShared +
                " is also the primary group of kivt-other\n"
                "kiv: prepare: kivt-listed gets no output directory: group " + gListed + " also has member kivt-guest\n"
                "kiv: prepare: kivt-kivgrp gets no output directory: group " + gKiv + " is not an agent's own\n"
                "kiv: prepare: root gets no output directory: group 0 is not an agent's own\n"
                "kiv: prepare: kivt-ghost: user: unknown user kivt-ghost; skipped\n"
                "kiv: prepare: kivt-prim gets no output directory: group " + gAgents + " is not an agent's own\n"
                "kiv: prepare: out/robot ready for group " + Id("-g", "robot") + "\n"
                "kiv: prepare: unusable user name \"Kivt-Upper\"; skipped\n");
  EXPECT_EQ(Tree(), kSandboxTree) << "robot alone has an output directory";
}

TEST_F(PrepareHost, FeaturesLeftOffWithTheirLogLines) {
  struct Case {
    const char* what;
    bool reqport, gate;
    std::string log;
    std::vector<std::string> tree;
  } cases[] = {
      {"no request-port group", false, true, "kiv: prepare: group kiv-reqport not found; SSH grants stay disabled\n",
       {"out kiv kiv 751", "out/robot kiv robot 2750", "requests kiv kiv-agents 1730", "sudo-secrets kiv kiv 700"}},
      {"no gate user", true, false, "kiv: prepare: user kiv-gate not found; SSH grants stay disabled\n",
       {"out kiv kiv 751", "out/robot kiv robot 2750", "requests kiv kiv-agents 1730", "sudo-secrets kiv kiv 700"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_ = std::make_unique<NamespaceHost>();
    ASSERT_TRUE(host_->ok()) << host_->why();
    Accounts(c.reqport, c.gate);
    testing::Outcome o = Prepare();
    EXPECT_EQ(o.code, 0) << o.output;
    EXPECT_EQ(o.output, "kiv: prepare: out/robot ready for group " + Id("-g", "robot") + "\n" + c.log);
    EXPECT_EQ(Tree(), c.tree);
  }
}

TEST_F(PrepareHost, AnApproversFileThatCannotBeWrittenIsOnlyLogged) {
  Accounts();
  Sh("rmdir /usr/local/etc/kiv");
  testing::Outcome o = Prepare();
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_NE(o.output.find("kiv: prepare: approvers: "), std::string::npos) << o.output;
  EXPECT_NE(o.output.find(" (every approval is refused until it is fixed)\n"), std::string::npos) << o.output;
  EXPECT_EQ(Tree(), kSandboxTree);
}

TEST_F(PrepareHost, APlantedLinkFailsTheCommandAndLeavesItsTargetAlone) {
  Accounts();
  Sh("install -d -o root -g root -m 0755 /var/kivt-target\n"
     "ln -s /var/kivt-target /var/run/kiv/requests");
  testing::Outcome o = Prepare();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.output, "kiv: requests: open requests: not a directory\n");
  auto target = host_->Run({"/usr/bin/stat", "-c", "%U %G %a", "/var/kivt-target"});
  EXPECT_EQ(target.output, "root root 755\n");
  EXPECT_EQ(Tree(), (std::vector<std::string>{"requests root root 777"})) << "nothing after it was made";
}

}  // namespace
}  // namespace kiv::admin
