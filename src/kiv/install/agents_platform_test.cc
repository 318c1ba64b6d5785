// Agent accounts on FreeBSD (pw) and macOS (dscl), chosen by the host-OS
// value, in a root of the test's own: the tools are stand-ins at their fixed
// paths that record every call, keep the accounts they make in the root's
// /etc/passwd and /etc/group (where the user database, id and sudo find
// them) and answer as the real ones do. The tool runner, the lookups, id,
// sudo and the files written are the real ones.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/install/agents.h"
#include "kiv/install/test_hosts.h"

namespace kiv::install {
namespace {

using testing::OverlayRoot;

// pw as FreeBSD's: groupadd and useradd add to the account files (and make
// the home), groupmod -m adds a member, usershow prints the passwd line or
// the answer in /kiv-test/usershow. /kiv-test/fail-<subcommand> makes that
// subcommand fail with the file's text.
constexpr std::string_view kPw = R"sh(#!/bin/sh
echo "pw $*" >> /kiv-test/calls
echo "$PATH|$LC_ALL|$(pwd)" > /kiv-test/env
if [ -f "/kiv-test/fail-$1" ]; then cat "/kiv-test/fail-$1"; exit 1; fi
addmember() {
  awk -F: -v g="$1" -v u="$2" 'BEGIN { OFS = ":" } $1 == g { $4 = ($4 == "" ? u : $4 "," u) } { print }' \
    /etc/group > /etc/group.new && mv /etc/group.new /etc/group
}
case "$1" in
groupadd) echo "$2:*:$4:" >> /etc/group ;;
useradd) echo "$2:*:$4:$4:${15}:$9:${11}" >> /etc/passwd; mkdir -p "$9" ;;
groupmod) addmember "$2" "$4" ;;
usershow)
  if [ -f /kiv-test/usershow ]; then cat /kiv-test/usershow; else grep "^$2:" /etc/passwd; fi ;;
esac
)sh";

// dscl as macOS's: the group's PrimaryGroupID adds the group, the user's
// UniqueID and PrimaryGroupID add the user, -append adds a member, -read
// answers from /kiv-test/read (default "Password: *") with the status in
// /kiv-test/read-status. /kiv-test/fail<option> (fail-create, fail-append)
// makes that option fail with the file's text.
constexpr std::string_view kDscl = R"sh(#!/bin/sh
echo "dscl $*" >> /kiv-test/calls
if [ -f "/kiv-test/fail$2" ]; then cat "/kiv-test/fail$2"; exit 1; fi
name=${3#/*/}
case "$2 $3 $4" in
"-create /Groups/"*" PrimaryGroupID") echo "$name:*:$5:" >> /etc/group ;;
"-create /Users/"*" UniqueID") echo "$5" > "/kiv-test/uid-$name" ;;
"-create /Users/"*" PrimaryGroupID")
  echo "$name:*:$(cat "/kiv-test/uid-$name"):$5:kiv agent account:/Users/$name:/bin/zsh" >> /etc/passwd ;;
"-append /Groups/"*" GroupMembership")
  awk -F: -v g="$name" -v u="$5" 'BEGIN { OFS = ":" } $1 == g { $4 = ($4 == "" ? u : $4 "," u) } { print }' \
    /etc/group > /etc/group.new && mv /etc/group.new /etc/group ;;
"-read /Users/"*)
  if [ -f /kiv-test/read ]; then cat /kiv-test/read; else echo "Password: *"; fi
  exit "$(cat /kiv-test/read-status 2>/dev/null || echo 0)" ;;
esac
)sh";

// The principal of every case. Its account lines come from PasswdLine and GroupLine, or from the
// tool scripts when it is created.
const std::string kAgent = "agent-kivt";

// The accounts every case starts with: no others, so that the ids free in
// the ranges are the test's to decide.
constexpr std::string_view kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "kt-user:x:1600:1600::/home/kt-user:/bin/sh\n";
// wheel, operator and admin serve the forbidden-group cases, and kt-user is the agent user's own
// group. kiv-agents (gid 1700) is the agents group of the default config, as the expected "added
// kt-user to kiv-agents" shows.
constexpr std::string_view kGroup =
    "root:x:0:\n"
    "wheel:x:10:\n"
    "operator:x:37:\n"
    "admin:x:80:\n"
    "kt-user:x:1600:\n"
    "kiv-agents:x:1700:\n";

// One scenario: the account lines and files to plant, the principals and agent users passed in,
// and the expected output and tool calls.
struct Case {
  const char* name = "";
  std::string passwd = {}, group = {};          // added to the account files
  std::map<std::string, std::string> files = {};  // more files inside
  std::vector<std::string> principals = {kAgent};
  std::vector<std::string> users = {};
  // Each line ends in a line feed, including the final "=> " line.
  std::string want = {};                        // progress, then "=> ok" or "=> <error>"
  // One line per invocation, as the script appended it to /kiv-test/calls, compared in order.
  std::vector<std::string> calls = {};          // the tool calls, in order
  // Set where only files are checked, so the exact create sequence need not be spelled out again.
  bool anyCalls = false;                   // calls are not looked at
};

// Runs ensureAccounts as os in a root of its own with the stand-in tool at
// path; the root stays for the case's own checks.
std::unique_ptr<OverlayRoot> RunCase(platform::OS os, std::string_view toolPath, std::string_view tool,
                                     const Case& k) {
  // A fresh root per case, so accounts, homes and deny files never carry over between cases.
  auto root = std::make_unique<OverlayRoot>();
  // Executable at the fixed path the runner looks up, for example /usr/sbin/pw.
  root->Write(toolPath, tool, 0755);
  // Starts empty, so a case that runs no tool compares equal to an empty list.
  root->Write("/kiv-test/calls", "");
  // MakeDarwinHome does not create /Users; a file there gives the root that directory.
  if (os == platform::OS::kDarwin) root->Write("/Users/.localized", "");
  // Base accounts plus the case's own lines, so ids in the ranges are taken only where a case
  // says.
  root->Write("/etc/passwd", std::string(kPasswd) + k.passwd);
  root->Write("/etc/group", std::string(kGroup) + k.group);
  // Planted files include the control files the scripts read, such as /kiv-test/fail-groupadd or
  // /kiv-test/read.
  for (const auto& [path, data] : k.files) root->Write(path, data, 0600);
  // The body runs inside the root in a child, and its returned string is what end.output is
  // compared against.
  kiv::testing::ChildEnd end = root->Run([&] {
    // Set inside the child, so ensureAccounts takes the FreeBSD or macOS branch whatever the real
    // host is.
    platform::SetHostOS(os);
    std::ostringstream out;
    core::config c = core::config::Defaults();
    // The default seams keep the real tool runner, so the scripts at their fixed paths are what
    // actually run.
    Error err = ensureAccounts(out, c, core::Seams::Defaults(), k.principals, k.users);
    return out.str() + "=> " + (err ? err.message() : "ok") + "\n";
  });
  // The child must exit with 0. The later expectations still run when it does not, so every
  // mismatch is reported.
  EXPECT_TRUE(end.exited && end.code == 0) << end.code << " " << end.output;
  EXPECT_EQ(end.output, k.want);
  std::vector<std::string> calls;
  std::istringstream in(root->Read("/kiv-test/calls"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  if (!k.anyCalls) {
    EXPECT_EQ(calls, k.calls);
  }
  // Returned so a case can read files and lstat paths after the run.
  return root;
}

// passwd and group lines of an agent account that exists already.
std::string PasswdLine(std::uint32_t uid, std::uint32_t gid, const std::string& home) {
  // Example: PasswdLine(1910, 1910, "/home/agent-kivt") gives "agent-kivt:*:1910:1910:kiv agent
  // account:/home/agent-kivt:/bin/sh\n". The shell is /bin/sh even for a macOS home.
  return fmt::format("{}:*:{}:{}:kiv agent account:{}:/bin/sh\n", kAgent, uid, gid, home);
}
std::string GroupLine(std::uint32_t gid, const std::string& members = "") {
  // Example: GroupLine(480) gives "agent-kivt:*:480:\n", an own group with no members.
  return fmt::format("{}:*:{}:{}\n", kAgent, gid, members);
}

class PlatformAccounts : public ::testing::Test {
 protected:
  // The roots need namespaces, and the home's owner checks need chown, so the whole suite is
  // skipped for a non-root user.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a root of its own (mount and PID namespaces)";
  }
};

TEST_F(PlatformAccounts, FreeBSD) {
  // The useradd line as ToolCommand::Line prints it, with the comment unquoted.
  const std::string useradd = "pw useradd " + kAgent + " -u 1910 -g " + kAgent + " -m -d /home/" + kAgent +
                              " -s /bin/sh -w no -c kiv agent account";
  const std::string usershow = "pw usershow " + kAgent;
  const std::string existing = PasswdLine(1910, 1910, "/home/" + kAgent);
  // Every id of the range taken, half by users and half by groups.
  std::string fullUsers, fullGroups;
  // Users take 1910..1949 and groups take 1950..1989: 40 each, all 80 ids of the range. freeID
  // finds none because every id is held by one side or the other.
  for (int id = 1910; id < 1950; ++id) fullUsers += fmt::format("u{}:*:{}:0::/:/bin/sh\n", id, id);
  for (int id = 1950; id <= 1989; ++id) fullGroups += fmt::format("g{}:*:{}:\n", id, id);

  // A case with an account already there plants both its passwd and group lines and expects
  // usershow as its only call. A creating case expects groupadd, useradd, then the check's
  // usershow. "primary group missing" fails when the group list is read, because gid 1911 has no
  // group. "usershow fails" shows that this error carries no tool output.
  const Case cases[] = {
      {.name = "made, checked, its user added to the agents group",
       .users = {"kt-user"},
       .want = "created the agent account " + kAgent + "\nadded kt-user to kiv-agents\n=> ok\n",
       .calls = {"pw groupadd " + kAgent + " -g 1910", useradd, usershow, "pw groupmod kiv-agents -m kt-user"}},
      {.name = "an id that a group has is skipped",
       .group = "taken:*:1910:\n",
       .want = "created the agent account " + kAgent + "\n=> ok\n",
       .calls = {"pw groupadd " + kAgent + " -g 1911",
                 "pw useradd " + kAgent + " -u 1911 -g " + kAgent + " -m -d /home/" + kAgent +
                     " -s /bin/sh -w no -c kiv agent account",
                 usershow}},
      {.name = "no id left",
       .passwd = fullUsers,
       .group = fullGroups,
       .want = "=> creating " + kAgent + ": no free id left in 1910..1989\n"},
      {.name = "groupadd fails",
       .files = {{"/kiv-test/fail-groupadd", "pw: gid `1910' has already been allocated\n"}},
       .want = "=> creating " + kAgent + ": pw groupadd " + kAgent +
               " -g 1910: exit status 1 pw: gid `1910' has already been allocated\n",
       .calls = {"pw groupadd " + kAgent + " -g 1910"}},
      {.name = "useradd fails",
       .files = {{"/kiv-test/fail-useradd", "pw: user already exists\n"}},
       .want = "=> creating " + kAgent + ": " + useradd + ": exit status 1 pw: user already exists\n",
       .calls = {"pw groupadd " + kAgent + " -g 1910", useradd}},
      {.name = "there already: only checked",
       .passwd = existing,
       .group = GroupLine(1910),
       .want = "=> ok\n",
       .calls = {usershow}},
      {.name = "locked",
       .passwd = existing,
       .group = GroupLine(1910),
       .files = {{"/kiv-test/usershow", kAgent + ":*LOCKED*:1910:1910::0:0:kiv agent account:/home/x:/bin/sh\n"}},
       .want = "=> " + kAgent + " is locked (pw lock), so sshd refuses its key logins: pw unlock " + kAgent + "\n",
       .calls = {usershow}},
      {.name = "a password",
       .passwd = existing,
       .group = GroupLine(1910),
       .files = {{"/kiv-test/usershow", kAgent + ":$6$salt$hash:1910:1910::0:0::/home/x:/bin/sh\n"}},
       .want = "=> " + kAgent + " has a password: set none (pw usermod " + kAgent + " -w no)\n",
       .calls = {usershow}},
      {.name = "an empty password field",
       .passwd = existing,
       .group = GroupLine(1910),
       .files = {{"/kiv-test/usershow", kAgent + "::1910:1910::0:0::/home/x:/bin/sh\n"}},
       .want = "=> " + kAgent + " has a password: set none (pw usermod " + kAgent + " -w no)\n",
       .calls = {usershow}},
      {.name = "usershow says something else",
       .passwd = existing,
       .group = GroupLine(1910),
       .files = {{"/kiv-test/usershow", "nothing to see\n"}},
       .want = "=> pw usershow " + kAgent + ": unexpected output\n",
       .calls = {usershow}},
      {.name = "usershow fails",
       .passwd = existing,
       .group = GroupLine(1910),
       .files = {{"/kiv-test/fail-usershow", "pw: no such user\n"}},
       .want = "=> pw usershow " + kAgent + ": exit status 1\n",
       .calls = {usershow}},
      {.name = "uid outside the range",
       .passwd = PasswdLine(2000, 2000, "/home/" + kAgent),
       .group = GroupLine(2000),
       .want = "=> " + kAgent +
               " has uid 2000, outside 1910..1989 where confine.sh keeps agents off configd: remove it (pw userdel -r " +
               kAgent + ") and publish again\n"},
      {.name = "in group operator",
       .passwd = existing,
       .group = GroupLine(1910) + "operator:x:37:" + kAgent + "\n",
       .want = "=> " + kAgent + " is in group operator, which gives it more than kiv allows: remove it from that group\n"},
      {.name = "primary group of another name",
       .passwd = PasswdLine(1910, 1700, "/home/" + kAgent),
       .want = "=> " + kAgent + "'s primary group is not its own\n"},
      {.name = "primary group missing: its groups cannot be listed",
       .passwd = PasswdLine(1910, 1911, "/home/" + kAgent),
       .want = "=> " + kAgent + ": id -Gn " + kAgent + ": exit status 1\n"},
      {.name = "agent user in the group already",
       .group = "kiv-agents:x:1700:kt-user\n",
       .users = {"kt-user"},
       .want = "created the agent account " + kAgent + "\n=> ok\n",
       .calls = {"pw groupadd " + kAgent + " -g 1910", useradd, usershow}},
      {.name = "groupmod fails",
       .passwd = existing,
       .group = GroupLine(1910),
       .files = {{"/kiv-test/fail-groupmod", "pw: unknown group `kiv-agents'\n"}},
       .users = {"kt-user"},
       .want = "=> adding kt-user to kiv-agents: exit status 1 pw: unknown group `kiv-agents'\n",
       .calls = {usershow, "pw groupmod kiv-agents -m kt-user"}},
  };
  // SCOPED_TRACE labels any failure with the case's name.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RunCase(platform::OS::kFreeBSD, "/usr/sbin/pw", kPw, k);
  }
}

// Covers what a run leaves in the files, which the output and call list cannot show.
TEST_F(PlatformAccounts, FreeBSDFilesAndKeys) {
  // The deny files of FreeBSD, one without a final line feed; a standing
  // key in the home of an account that is there.
  Case k{.name = "",
         .passwd = PasswdLine(1910, 1910, "/home/" + kAgent),
         .group = GroupLine(1910),
         .files = {{"/var/cron/deny", "root"},
                   {"/var/at/at.deny", "  " + kAgent + "\n"},
                   {"/home/" + kAgent + "/.ssh/authorized_keys", "ssh-ed25519 AAAA standing\n"}},
         .want = "=> ok\n",
         .calls = {"pw usershow " + kAgent}};
  auto root = RunCase(platform::OS::kFreeBSD, "/usr/sbin/pw", kPw, k);
  // The tool runs with the runner's environment and working directory.
  EXPECT_EQ(root->Read("/kiv-test/env"), "/usr/sbin:/usr/bin:/sbin:/bin|C|/\n");
  // The cron deny file held "root" without a final line feed, so one is added before the name.
  EXPECT_EQ(root->Read("/var/cron/deny"), "root\n" + kAgent + "\n");
  // at.deny already held the name behind blanks; the trimmed match leaves the file unchanged.
  EXPECT_EQ(root->Read("/var/at/at.deny"), "  " + kAgent + "\n");
  struct stat st;
  // The .ssh directory is gone while the home itself stays.
  EXPECT_NE(::lstat(root->Upper("/home/" + kAgent + "/.ssh").c_str(), &st), 0);
  EXPECT_EQ(::lstat(root->Upper("/home/" + kAgent).c_str(), &st), 0);

  // A new account: its home from pw, the deny files made.
  auto made = RunCase(platform::OS::kFreeBSD, "/usr/sbin/pw", kPw,
                      Case{.name = "",
                           .want = "created the agent account " + kAgent + "\n=> ok\n",
                           .calls = {"pw groupadd " + kAgent + " -g 1910",
                                     "pw useradd " + kAgent + " -u 1910 -g " + kAgent + " -m -d /home/" + kAgent +
                                         " -s /bin/sh -w no -c kiv agent account",
                                     "pw usershow " + kAgent}});
  // Neither deny file existed; each is made holding just the name.
  EXPECT_EQ(made->Read("/var/cron/deny"), kAgent + "\n");
  EXPECT_EQ(made->Read("/var/at/at.deny"), kAgent + "\n");
  // Traces the pw script: useradd's $9 is the home after -d, $11 the shell after -s and ${15} the
  // comment after -c. The comment arrives as one argument despite the blanks Line shows.
  EXPECT_NE(made->Read("/etc/passwd").find(kAgent + ":*:1910:1910:kiv agent account:/home/" + kAgent + ":/bin/sh\n"),
            std::string::npos);
}

TEST_F(PlatformAccounts, MacOS) {
  // Builds the create lines as ToolCommand::Line prints them; an empty rest adds nothing.
  auto create = [](const std::string& record, const std::string& rest = "") {
    return "dscl . -create " + record + (rest.empty() ? "" : " " + rest);
  };
  const std::string g = "/Groups/" + kAgent, u = "/Users/" + kAgent;
  // The twelve creates in createAgentAccount's order. 480, the first id of the macOS range, is
  // free in the base files.
  const std::vector<std::string> creates = {
      create(g),
      create(g, "PrimaryGroupID 480"),
      create(g, "RealName kiv agent account"),
      create(g, "Password *"),
      create(u),
      create(u, "UniqueID 480"),
      create(u, "PrimaryGroupID 480"),
      create(u, "UserShell /bin/zsh"),
      create(u, "NFSHomeDirectory /Users/" + kAgent),
      create(u, "RealName kiv agent account"),
      create(u, "IsHidden 1"),
      create(u, "Password *"),
  };
  // The check's read, which follows the creates in every case that makes an account.
  const std::string read = "dscl . -read /Users/" + kAgent + " Password AuthenticationAuthority";
  // The Remote Login membership command as AddToGroup builds it for macOS.
  const std::string remoteLogin = "dscl . -append /Groups/com.apple.access_ssh GroupMembership " + kAgent;
  // Returns a copy of a with b appended, to build call lists that start with the creates.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string existing = PasswdLine(480, 480, "/Users/" + kAgent);
  std::string full;
  // Users 480..499 fill all 20 ids of the range, so freeID fails.
  for (int id = 480; id <= 499; ++id) full += fmt::format("u{}:*:{}:0::/:/bin/sh\n", id, id);

  // The first case shows the order: creates, the check's read, Remote Login membership, then the
  // agents group. In "the read fails on the missing key", dscl exits 56 with no
  // "AuthenticationAuthority:" in its output, and the check accepts that. In "dscl refuses", the
  // very first create fails because the script's fail file is named after its option, here
  // /kiv-test/fail-create.
  const Case cases[] = {
      {.name = "made, let in through Remote Login, its user added",
       .group = "com.apple.access_ssh:*:399:\n",
       .users = {"kt-user"},
       .want = "created the agent account " + kAgent + "\nadded " + kAgent +
               " to com.apple.access_ssh (Remote Login)\nadded kt-user to kiv-agents\n=> ok\n",
       .calls = with(creates, {read, remoteLogin, "dscl . -append /Groups/kiv-agents GroupMembership kt-user"})},
      {.name = "no Remote Login group",
       .want = "created the agent account " + kAgent + "\n=> ok\n",
       .calls = with(creates, {read})},
      {.name = "in the Remote Login group already",
       .passwd = existing,
       .group = GroupLine(480) + "com.apple.access_ssh:*:399:" + kAgent + "\n",
       .want = "=> ok\n",
       .calls = {read}},
      {.name = "Remote Login refused",
       .passwd = existing,
       .group = GroupLine(480) + "com.apple.access_ssh:*:399:\n",
       .files = {{"/kiv-test/fail-append", "DS Error: -14120 (eDSPermissionError)\n"}},
       .want = "=> letting " + kAgent + " in through Remote Login: exit status 1 DS Error: -14120 (eDSPermissionError)\n",
       .calls = {read, remoteLogin}},
      {.name = "an authentication authority",
       .passwd = existing,
       .group = GroupLine(480),
       .files = {{"/kiv-test/read", "Password: ********\nAuthenticationAuthority: ;ShadowHash;HASHLIST:<SALTED-SHA512-PBKDF2>\n"}},
       .want = "=> " + kAgent + " has a password (AuthenticationAuthority): remove it (dscl . -delete /Users/" + kAgent +
               " AuthenticationAuthority)\n",
       .calls = {read}},
      {.name = "a password",
       .passwd = existing,
       .group = GroupLine(480),
       .files = {{"/kiv-test/read", "Password: ********\n"}},
       .want = "=> " + kAgent + " has a password: set none (dscl . -create /Users/" + kAgent + " Password '*')\n",
       .calls = {read}},
      {.name = "a password hash",
       .passwd = existing,
       .group = GroupLine(480),
       .files = {{"/kiv-test/read", "Password: $1$salt$hash\n"}},
       .want = "=> " + kAgent + " has a password: set none (dscl . -create /Users/" + kAgent + " Password '*')\n",
       .calls = {read}},
      {.name = "the read fails on the missing key: no password",
       .passwd = existing,
       .group = GroupLine(480),
       .files = {{"/kiv-test/read", "No such key: AuthenticationAuthority\n"}, {"/kiv-test/read-status", "56\n"}},
       .want = "=> ok\n",
       .calls = {read}},
      {.name = "uid outside the range",
       .passwd = PasswdLine(501, 501, "/Users/" + kAgent),
       .group = GroupLine(501),
       .want = "=> " + kAgent + " has uid 501, outside 480..499 where kiv makes agent accounts: remove it "
                                "(sysadminctl -deleteUser " +
               kAgent + ") and publish again\n"},
      {.name = "primary group of another name",
       .passwd = PasswdLine(480, 1700, "/Users/" + kAgent),
       .want = "=> " + kAgent + "'s primary group is not its own\n"},
      {.name = "in group admin",
       .passwd = existing,
       .group = GroupLine(480) + "admin:x:80:" + kAgent + "\n",
       .want = "=> " + kAgent + " is in group admin, which gives it more than kiv allows: remove it from that group\n"},
      {.name = "no id left",
       .passwd = full,
       .want = "=> creating " + kAgent + ": no free id left in 480..499\n"},
      {.name = "dscl refuses",
       .files = {{"/kiv-test/fail-create", "DS Error: -14120 (eDSPermissionError)\n"}},
       .want = "=> creating " + kAgent + ": dscl . -create /Groups/" + kAgent +
               ": exit status 1 DS Error: -14120 (eDSPermissionError)\n",
       .calls = {create(g)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RunCase(platform::OS::kDarwin, "/usr/bin/dscl", kDscl, k);
  }
}

TEST_F(PlatformAccounts, MacOSHomeAndFiles) {
  // A new account gets its home: the account's, mode 0700; the deny files
  // are macOS's.
  auto made = RunCase(platform::OS::kDarwin, "/usr/bin/dscl", kDscl,
                      Case{.name = "", .want = "created the agent account " + kAgent + "\n=> ok\n", .anyCalls = true});
  struct stat st;
  // lstat, so a link at the home path would show as a link and not as its target.
  ASSERT_EQ(::lstat(made->Upper("/Users/" + kAgent).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 480u);
  EXPECT_EQ(st.st_gid, 480u);
  // 07777 masks off the file-type bits so that only permission and special bits are compared.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The macOS deny files live under /usr/lib/cron.
  EXPECT_EQ(made->Read("/usr/lib/cron/cron.deny"), kAgent + "\n");
  EXPECT_EQ(made->Read("/usr/lib/cron/at.deny"), kAgent + "\n");

  // A link where the home would be is not followed.
  {
    // Built by hand because the link must be placed through Upper before the run.
    OverlayRoot root;
    root.Write("/usr/bin/dscl", kDscl, 0755);
    root.Write("/kiv-test/calls", "");
    root.Write("/Users/.localized", "");
    root.Write("/etc/passwd", std::string(kPasswd));
    root.Write("/etc/group", std::string(kGroup));
    root.Write("/tmp/kivt-target/keep", "kept");
    // The target is absolute, so inside the root the link points at the root's /tmp/kivt-target.
    ASSERT_EQ(::symlink("/tmp/kivt-target", root.Upper("/Users/" + kAgent).c_str()), 0);
    kiv::testing::ChildEnd end = root.Run([&] {
      platform::SetHostOS(platform::OS::kDarwin);
      std::ostringstream out;
      core::config c = core::config::Defaults();
      Error err = ensureAccounts(out, c, core::Seams::Defaults(), {kAgent}, {});
      return out.str() + "=> " + (err ? err.message() : "ok") + "\n";
    });
    // mkdir met EEXIST and the no-follow open met the link, so creation ends with the
    // not-a-directory message.
    EXPECT_EQ(end.output, "=> creating " + kAgent + ": /Users/" + kAgent + " is not a directory\n");
    ASSERT_EQ(::lstat(root.Upper("/tmp/kivt-target").c_str(), &st), 0);
    // The target keeps owner 0 and mode 0755, so neither chown nor chmod went through the link.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }

  // A standing key of an account that is there goes.
  auto keyed = RunCase(platform::OS::kDarwin, "/usr/bin/dscl", kDscl,
                       Case{.name = "",
                            .passwd = PasswdLine(480, 480, "/Users/" + kAgent),
                            .group = GroupLine(480),
                            .files = {{"/Users/" + kAgent + "/.ssh/authorized_keys", "ssh-ed25519 AAAA\n"}},
                            .want = "=> ok\n",
                            .calls = {"dscl . -read /Users/" + kAgent + " Password AuthenticationAuthority"}});
  // The .ssh of an existing macOS account goes while /Users/agent-kivt stays.
  EXPECT_NE(::lstat(keyed->Upper("/Users/" + kAgent + "/.ssh").c_str(), &st), 0);
  EXPECT_EQ(::lstat(keyed->Upper("/Users/" + kAgent).c_str(), &st), 0);
}

}  // namespace
}  // namespace kiv::install
