// Agent accounts on Linux, made and checked with the real useradd, passwd,
// usermod, id and sudo inside a host of the test's own; and the pieces that
// need no accounts (the deny files, free ids, group lists).
#include "kiv/install/agents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "kiv/install/test_hosts.h"
#include "support/namespace_host.h"
#include "support/temp_dir.h"

namespace kiv::install {
namespace {

using kiv::testing::NamespaceHost;
using kiv::testing::ReadFile;
using kiv::testing::TempDir;
using testing::RunInHost;

// Names no real machine has.
const std::string kAgentA = "agent-kivt-alpha";
const std::string kAgentB = "agent-kivt-beta";
const std::string kUser = "kivt-user";

// Runs ensureAccounts inside the host with the production seams; its
// progress, then "=> ok" or "=> <error>".
std::string Ensure(const NamespaceHost& host, const std::vector<std::string>& principals,
                   const std::vector<std::string>& users) {
  kiv::testing::ChildEnd end = RunInHost(host.init(), [&] {
    std::ostringstream out;
    core::config c = core::config::Defaults();
    Error err = ensureAccounts(out, c, core::Seams::Defaults(), principals, users);
    return out.str() + "=> " + (err ? err.message() : "ok") + "\n";
  });
  EXPECT_TRUE(end.exited && end.code == 0) << end.code << " " << end.output;
  return end.output;
}

// Runs a program inside the host and expects it to succeed.
void MustRun(const NamespaceHost& host, const std::vector<std::string>& argv) {
  auto out = host.Run(argv);
  ASSERT_EQ(out.code, 0) << argv[0] << ": " << out.output;
}

// The line of /etc/passwd (or another file) for name; empty if none.
std::string LineOf(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line;
  return "";
}

class LinuxAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a host of its own with useradd";
    platform::SetHostOS(platform::OS::kLinux);
    host_ = std::make_unique<NamespaceHost>();
    if (!host_->ok()) GTEST_SKIP() << host_->why();
    MustRun(*host_, {"/usr/sbin/groupadd", "kiv-agents"});
    MustRun(*host_, {"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", kUser});
  }
  void TearDown() override { platform::SetHostOS(platform::BuildOS()); }

  std::string File(std::string_view inside) const { return ReadFile(host_->Path(inside)); }

  std::unique_ptr<NamespaceHost> host_;
};

TEST_F(LinuxAccounts, CreatesChecksAndRunsAgainWithoutCreating) {
  EXPECT_EQ(Ensure(*host_, {kAgentA, kAgentB}, {kUser}),
            "created the agent account " + kAgentA + "\ncreated the agent account " + kAgentB + "\nadded " + kUser +
                " to kiv-agents\n=> ok\n");

  // useradd made each with a home and bash; passwd -l locked its password.
  const std::string passwd = File("/etc/passwd");
  for (const std::string& a : {kAgentA, kAgentB}) {
    SCOPED_TRACE(a);
    const std::string line = LineOf(passwd, a);
    EXPECT_NE(line.find(":/home/" + a + ":/bin/bash"), std::string::npos) << line;
    struct stat st;
    ASSERT_EQ(::stat(host_->Path("/home/" + a).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    const std::string shadow = LineOf(File("/etc/shadow"), a);
    EXPECT_EQ(shadow.substr(a.size() + 1, 1), "!") << shadow;
  }
  EXPECT_EQ(File("/etc/cron.deny"), kAgentA + "\n" + kAgentB + "\n");
  EXPECT_EQ(File("/etc/at.deny"), kAgentA + "\n" + kAgentB + "\n");
  EXPECT_NE(LineOf(File("/etc/group"), "kiv-agents").find(kUser), std::string::npos);

  // A standing key put in place between two installations.
  MustRun(*host_, {"/bin/mkdir", "-p", "/home/" + kAgentA + "/.ssh/more"});
  MustRun(*host_, {"/bin/cp", "/etc/hostname", "/home/" + kAgentA + "/.ssh/authorized_keys"});
  MustRun(*host_, {"/bin/ln", "-s", "/etc", "/home/" + kAgentA + "/.ssh/more/etc"});

  // Again: nothing is made or added, the deny files stay as they are, and
  // .ssh goes (without following the link inside it).
  EXPECT_EQ(Ensure(*host_, {kAgentA, kAgentB}, {kUser}), "=> ok\n");
  EXPECT_EQ(File("/etc/passwd"), passwd);
  EXPECT_EQ(File("/etc/cron.deny"), kAgentA + "\n" + kAgentB + "\n");
  EXPECT_EQ(File("/etc/at.deny"), kAgentA + "\n" + kAgentB + "\n");
  struct stat st;
  EXPECT_NE(::lstat(host_->Path("/home/" + kAgentA + "/.ssh").c_str(), &st), 0);
  EXPECT_EQ(::lstat(host_->Path("/home/" + kAgentA).c_str(), &st), 0);
  EXPECT_EQ(::lstat(host_->Path("/etc/passwd").c_str(), &st), 0);
}

TEST_F(LinuxAccounts, RefusesWhatGivesMoreThanKivAllows) {
  ASSERT_EQ(Ensure(*host_, {kAgentA, kAgentB}, {}),
            "created the agent account " + kAgentA + "\ncreated the agent account " + kAgentB + "\n=> ok\n");

  // A member of disk can read every file system.
  MustRun(*host_, {"/usr/sbin/usermod", "-aG", "disk", kAgentB});
  EXPECT_EQ(Ensure(*host_, {kAgentA, kAgentB}, {}),
            "=> " + kAgentB + " is in group disk, which gives it more than kiv allows: remove it from that group\n");
  MustRun(*host_, {"/usr/bin/gpasswd", "-d", kAgentB, "disk"});

  // A sudo rule of its own, outside kiv: the real sudo -n -l -U finds it.
  MustRun(*host_, {"/bin/sh", "-c",
                   "echo '" + kAgentA + " ALL=(ALL) NOPASSWD: /bin/true' > /etc/sudoers.d/kivt-standing && "
                   "chmod 0440 /etc/sudoers.d/kivt-standing"});
  EXPECT_EQ(Ensure(*host_, {kAgentA, kAgentB}, {}),
            "=> " + kAgentA + " may run sudo outside a kiv window; check: sudo -l -U " + kAgentA + "\n");

  // While kiv's own sudoers file holds a window of the account, its rules
  // are kiv's: sudo is not asked.
  MustRun(*host_, {"/bin/sh", "-c",
                   "printf '# kiv windows\\n" + kAgentA +
                       " ALL=(root) NOPASSWD: /usr/local/bin/kiv sudo-run x\\n' > /etc/sudoers.d/zz-kiv-root && "
                       "chmod 0440 /etc/sudoers.d/zz-kiv-root"});
  EXPECT_EQ(Ensure(*host_, {kAgentA, kAgentB}, {}), "=> ok\n");

  // Rules of another account, or not at the start of a line, do not count
  // for this one.
  MustRun(*host_, {"/bin/sh", "-c",
                   "printf '# " + kAgentA + " ALL=(root) x\\n" + kAgentA +
                       "x ALL=(root) NOPASSWD: /bin/true\\n' > /etc/sudoers.d/zz-kiv-root"});
  EXPECT_EQ(Ensure(*host_, {kAgentA}, {}),
            "=> " + kAgentA + " may run sudo outside a kiv window; check: sudo -l -U " + kAgentA + "\n");
}

TEST_F(LinuxAccounts, ToolFailuresNameTheCommand) {
  // usermod's own words for a user that is not there.
  EXPECT_EQ(Ensure(*host_, {}, {"kivt-nobody"}),
            "=> adding kivt-nobody to kiv-agents: exit status 6 usermod: user 'kivt-nobody' does not exist\n");
  // useradd refuses a name whose group is taken by another user's group
  // (made here by hand): the creating message with the command line.
  MustRun(*host_, {"/usr/sbin/groupadd", kAgentA});
  EXPECT_EQ(Ensure(*host_, {kAgentA}, {}),
            "=> creating " + kAgentA + ": useradd --create-home --shell /bin/bash " + kAgentA +
                ": exit status 9 useradd: group " + kAgentA +
                " exists - if you want to add this user to that group, use -g.\n");
}

TEST(AppendLineOnce, Cases) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    const char* after;
  } cases[] = {
      {"no file", nullptr, "agent-x\n"},
      {"empty file", "", "agent-x\n"},
      {"ends in a line feed", "root\n", "root\nagent-x\n"},
      {"no final line feed", "root", "root\nagent-x\n"},
      {"already there", "root\nagent-x\n", "root\nagent-x\n"},
      {"there with blanks around", "root\n  agent-x \t\r\nbin", "root\n  agent-x \t\r\nbin"},
      {"there as the last line without a line feed", "root\nagent-x", "root\nagent-x"},
      {"only a longer name", "agent-xy\n#agent-x\n", "agent-xy\n#agent-x\nagent-x\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string path = dir.Path("cron/deny");
    if (k.before != nullptr) {
      ASSERT_EQ(::mkdir(dir.Path("cron").c_str(), 0700), 0);
      dir.Write("cron/deny", k.before, 0600);
    }
    ASSERT_FALSE(appendLineOnce(path, "agent-x"));
    ASSERT_FALSE(appendLineOnce(path, "agent-x"));  // once only
    EXPECT_EQ(ReadFile(path), k.after);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A file that was there keeps its mode; a new one and its directory
    // get 0644 and 0755.
    EXPECT_EQ(st.st_mode & 07777, k.before != nullptr ? 0600u : 0644u);
    ASSERT_EQ(::stat(dir.Path("cron").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, k.before != nullptr ? 0700u : 0755u);
  }

  // A path that cannot be read as a file is an error.
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("deny").c_str(), 0755), 0);
  EXPECT_TRUE(appendLineOnce(dir.Path("deny"), "agent-x"));
  dir.Write("file", "x");
  Error err = appendLineOnce(dir.Path("file/deny"), "agent-x");
  ASSERT_TRUE(err);
}

TEST(FreeID, FirstUntakenNumber) {
  // This machine has root (0) and usually bin and daemon: the first number
  // that is neither a uid nor a gid.
  auto id = freeID(0, 100000);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_GT(*id, 0u);
  EXPECT_EQ(freeID(0, 0).error().message(), "no free id left in 0..0");
  // A number nobody has.
  EXPECT_EQ(*freeID(3999999990u, 3999999999u), 3999999990u);
}

TEST(Groups, ForbiddenPerOS) {
  using platform::OS;
  EXPECT_EQ(forbiddenGroups(OS::kLinux).size(), 18u);
  EXPECT_EQ(forbiddenGroups(OS::kFreeBSD).size(), 12u);
  EXPECT_EQ(forbiddenGroups(OS::kDarwin).size(), 18u);
  EXPECT_EQ(forbiddenGroups(OS::kLinux)[10], "disk");
  EXPECT_EQ(forbiddenGroups(OS::kFreeBSD)[1], "operator");
  EXPECT_EQ(forbiddenGroups(OS::kDarwin)[12], "com.apple.access_remote_ae");

  EXPECT_TRUE(userInGroup("root", "root"));
  EXPECT_FALSE(userInGroup("root", "kivt-no-such-group"));
  EXPECT_FALSE(userInGroup("kivt-no-such-user", "root"));
  EXPECT_TRUE(userExists("root"));
  EXPECT_FALSE(userExists("kivt-no-such-user"));
  EXPECT_TRUE(groupExists("root"));
  EXPECT_FALSE(groupExists("kivt-no-such-group"));
}

}  // namespace
}  // namespace kiv::install
