// The accounts kiv asks about: the owner of a uid, the passwd and group
// files read directly, and the private-group test.
#include "accounts/accounts.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include <map>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kiv::accounts {
namespace {

using kiv::testing::TempDir;

// These Table cases cover the order of Private's checks. "another primary user first" reports bob,
// not carol, because the primary check runs first.
TEST(Private, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> primary, members;
    std::string want;  // empty: private
  } cases[] = {
      {"only its own", {"alice"}, {}, ""},
      {"listed as its own member", {"alice"}, {"alice"}, ""},
      {"nobody at all", {}, {}, ""},
      {"another primary user", {"alice", "bob"}, {}, "group 1500 is also the primary group of bob"},
      {"another primary user first", {"bob", "alice"}, {"carol"}, "group 1500 is also the primary group of bob"},
      {"another member", {"alice"}, {"alice", "carol"}, "group 1500 also has member carol"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Table l;
    l.SetPrimary(1500, k.primary);
    l.SetMembers(1500, k.members);
    Error err = Private(l, "alice", 1500);
    // An empty string stands for no error.
    EXPECT_EQ(err ? err.message() : std::string(), k.want);
  }
  // The lookup's own error comes back as it is.
  TempDir dir;
  const std::string bad = dir.Write("passwd", "root:x:0:0::/:/bin/sh\nbroken\n");
  EXPECT_EQ(Private(System(bad, bad), "alice", 1500).message(), bad + ":2: malformed line");
}

TEST(Files, ReadsPrimaryGroupsAndMembers) {
  TempDir dir;
  // The comment line, the CRLF ending and the blank line check that records skips and trims
  // without losing a line.
  const std::string passwd = dir.Write("passwd",
                                       "# comment\n"
                                       "root:x:0:0:root:/root:/bin/sh\r\n"
                                       "\n"
                                       "alice:x:1500:1500::/home/alice:/bin/sh\n"
                                       "bob:x:1501:1500::/home/bob:/bin/sh\n"
                                       "carol:x:1502:01500::/home/carol:/bin/sh\n");
  // "alice,,carol,alice" tests that empty names and repeats are dropped. The "again" line has the
  // same gid, so its member dave is added to staff's.
  const std::string group = dir.Write("group",
                                      "root:x:0:\n"
                                      "staff:x:1500:alice,,carol,alice\n"
                                      "again:x:1500:dave\n"
                                      "other:x:1600:erin\n");
  System sys(passwd, group);
  auto users = sys.UsersWithPrimaryGID(1500);
  ASSERT_TRUE(users.ok()) << users.error();
  // The field is read as a number, as the C library reads it: "01500" is
  // group 1500 too.
  EXPECT_EQ(*users, (std::vector<std::string>{"alice", "bob", "carol"}));
  auto members = sys.GroupMembersByGID(1500);
  ASSERT_TRUE(members.ok()) << members.error();
  EXPECT_EQ(*members, (std::vector<std::string>{"alice", "carol", "dave"}));
  // bob's primary group is 1500, so the check fails at the primary step before any member is
  // looked at.
  EXPECT_EQ(Private(sys, "alice", 1500).message(), "group 1500 is also the primary group of bob");
  // Gid 1600 has no primary user, and its only member is erin.
  EXPECT_FALSE(Private(sys, "erin", 1600));
}

TEST(Files, RefusesNISAndMalformedLines) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // with <p> for the path
  } cases[] = {
      {"plus line", "root:x:0:0::/:/bin/sh\n+::::::\n", "<p>:2: NIS entry; accounts it names are not visible here"},
      {"minus line", "# x\n-bob\n", "<p>:2: NIS entry; accounts it names are not visible here"},
      {"too few fields", "root:x:0:0::/:/bin/sh\n\nbob:x:1\n", "<p>:3: malformed line"},
  };
  // Each case's line number counts comment and blank lines too. The same file is used as both
  // passwd and group.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string path = dir.Write("passwd", k.text);
    System sys(path, path);
    auto got = sys.UsersWithPrimaryGID(0);
    ASSERT_FALSE(got.ok());
    std::string want = k.want;
    want.replace(want.find("<p>"), 3, path);
    EXPECT_EQ(got.error().message(), want);
    // Private returns the read error unchanged.
    EXPECT_EQ(Private(sys, "root", 0).message(), want);
  }
  // A missing file fails with an error that matches ErrNotExist.
  System missing(dir.Path("nothing"), dir.Path("nothing"));
  auto got = missing.GroupMembersByGID(0);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrNotExist())) << got.error();
}

TEST(Files, Members) {
  // bob and carol have primary group 1600, and alice has 1500.
  TempDir dir;
  const std::string passwd = dir.Write("passwd",
                                       "root:x:0:0:root:/root:/bin/sh\n"
                                       "alice:x:1500:1500::/home/alice:/bin/sh\n"
                                       "bob:x:1501:1600::/home/bob:/bin/sh\n"
                                       "carol:x:1502:1600::/home/carol:/bin/sh\n");
  struct Case {
    const char* name;
    std::string group;  // the group file
    std::string ask;
    std::vector<std::string> want;
    std::string err;  // with <p> for the group file's path
  } cases[] = {
      {"listed, then by primary group", "staff:x:1600:carol,dave\n", "staff", {"carol", "dave", "bob"}, ""},
      {"only by primary group", "staff:x:1600:\n", "staff", {"bob", "carol"}, ""},
      {"two lines of one name", "staff:x:1600:erin\nstaff:x:1500:frank,erin\n", "staff",
       {"erin", "frank", "bob", "carol"}, ""},
      {"no such group", "staff:x:1600:carol\n", "wheel", {}, ""},
      {"gid not a number", "staff:x:16x0:carol\n", "staff", {}, "group staff: bad gid \"16x0\""},
      {"empty gid", "staff:x::carol\n", "staff", {}, "group staff: bad gid \"\""},
      {"NIS line", "staff:x:1600:\n+:::\n", "staff", {}, "<p>:2: NIS entry; accounts it names are not visible here"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string group = dir.Write("group", k.group);
    // A fresh group file is written for each case, while the passwd file stays fixed.
    auto got = System(passwd, group).Members(k.ask);
    if (!k.err.empty()) {
      ASSERT_FALSE(got.ok());
      std::string want = k.err;
      if (auto at = want.find("<p>"); at != std::string::npos) want.replace(at, 3, group);
      EXPECT_EQ(got.error().message(), want);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, k.want);
  }
  // A passwd file the primary-group half cannot read fails the question.
  const std::string group = dir.Write("group", "staff:x:1600:carol\n");
  const std::string bad = dir.Write("bad", "bob:x:1501\n");
  auto got = System(bad, group).Members("staff");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), bad + ":1: malformed line");
}

TEST(Table, Answers) {
  Table t;
  t.Add({1500, "alice", 1500, {"alice", "deploy"}});
  auto a = t.ByUID(1500);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->name, "alice");
  EXPECT_EQ(a->groups, (std::vector<std::string>{"alice", "deploy"}));
  EXPECT_EQ(t.ByUID(1501).error().message(), "user: unknown userid 1501");
  // An unset gid gives an empty list, not an error.
  EXPECT_EQ(*t.UsersWithPrimaryGID(7), std::vector<std::string>{});

  t.SetGroup("deploy", 1600);
  t.SetMembers(1600, {"carol", "alice"});
  t.SetPrimary(1600, {"alice", "bob"});
  // Listed members come first, then primary users, and alice is kept only once.
  EXPECT_EQ(*t.Members("deploy"), (std::vector<std::string>{"carol", "alice", "bob"}));
  EXPECT_EQ(*t.Members("nobody-here"), std::vector<std::string>{});
}

// These checks rely on the host having root with uid 0 and group root, and on 4000000123 being
// neither a uid nor a gid.
TEST(ByUID, RootAndUnknown) {
  System sys;
  auto root = sys.ByUID(0);
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->gid, 0u);
  EXPECT_NE(std::find(root->groups.begin(), root->groups.end(), "root"), root->groups.end());

  auto none = sys.ByUID(4000000123u);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "user: unknown userid 4000000123");

  auto gid = GroupID("root");
  ASSERT_TRUE(gid.ok()) << gid.error();
  EXPECT_EQ(*gid, 0u);
  EXPECT_EQ(GroupID("kivtest-no-such-group").error().message(),
            "group: unknown group kivtest-no-such-group");

  auto uid = UserID("root");
  ASSERT_TRUE(uid.ok()) << uid.error();
  EXPECT_EQ(*uid, 0u);
  EXPECT_EQ(UserID("kivtest-no-such-user").error().message(), "user: unknown user kivtest-no-such-user");

  auto byName = ByName("root");
  ASSERT_TRUE(byName.ok()) << byName.error();
  EXPECT_EQ(byName->uid, 0u);
  EXPECT_EQ(byName->home, ::getpwnam("root")->pw_dir);
  EXPECT_NE(std::find(byName->gids.begin(), byName->gids.end(), 0u), byName->gids.end());
  EXPECT_EQ(ByName("kivtest-no-such-user").error().message(), "user: unknown user kivtest-no-such-user");

  auto rootGroup = GroupName(0);
  ASSERT_TRUE(rootGroup.ok()) << rootGroup.error();
  EXPECT_EQ(*rootGroup, "root");
  EXPECT_EQ(GroupName(4000000123u).error().message(), "group: unknown groupid 4000000123");

  // The same id is checked as a uid and as a gid.
  for (auto [id, want] : {std::pair{0u, true}, std::pair{4000000123u, false}}) {
    auto u = HasUID(id);
    auto g = HasGID(id);
    ASSERT_TRUE(u.ok() && g.ok());
    EXPECT_EQ(*u, want) << id;
    EXPECT_EQ(*g, want) << id;
  }
}

// Runs an account tool; its exit status.
int Tool(const std::string& path, std::vector<std::string> args) {
  return kiv::testing::RunProgram(path, std::move(args)).code;
}

// Accounts of the test, made with the system's tools and removed again.
// Their names carry the test process's id, so tests that run at the same
// time never share an account.
class RealAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // useradd, userdel and groupadd need root, so without it the test is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: makes accounts with useradd";
    // Accounts of these names may be left over, so they are removed before being made again.
    Cleanup();
    ASSERT_EQ(Tool("/usr/sbin/groupadd", {Extra()}), 0);
    // -M makes no home and -U makes a group of the user's name. b also joins Extra, so Extra's
    // member list names b.
    ASSERT_EQ(Tool("/usr/sbin/useradd", {"-M", "-U", "-s", "/usr/sbin/nologin", A()}), 0);
    ASSERT_EQ(Tool("/usr/sbin/useradd", {"-M", "-U", "-G", Extra(), "-s", "/usr/sbin/nologin", B()}),
              0);
  }
  void TearDown() override {
    if (::geteuid() == 0) Cleanup();
  }
  static std::string Name(std::string_view role) {
    return fmt::format("kivta{}-{}", ::getpid(), role);
  }
  static std::string A() { return Name("a"); }
  static std::string B() { return Name("b"); }
  static std::string Extra() { return Name("x"); }
  // Exit codes are ignored because some of these may not exist. Users are deleted before groups,
  // since groupdel refuses a group that is still a user's primary group.
  static void Cleanup() {
    Tool("/usr/sbin/userdel", {A()});
    Tool("/usr/sbin/userdel", {B()});
    Tool("/usr/sbin/groupdel", {A()});
    Tool("/usr/sbin/groupdel", {B()});
    Tool("/usr/sbin/groupdel", {Extra()});
  }
};

TEST_F(RealAccounts, OwnerOfAUidAndPrivateGroups) {
  System sys;
  auto gidA = GroupID(A());
  auto gidB = GroupID(B());
  auto gidExtra = GroupID(Extra());
  ASSERT_TRUE(gidA.ok() && gidB.ok() && gidExtra.ok());

  // Find b's uid through the passwd file's primary-group answer.
  auto users = sys.UsersWithPrimaryGID(*gidB);
  ASSERT_TRUE(users.ok()) << users.error();
  EXPECT_EQ(*users, std::vector<std::string>{B()});
  // Each user alone has its own -U group as primary, with no listed members.
  EXPECT_FALSE(Private(sys, B(), *gidB));
  EXPECT_FALSE(Private(sys, A(), *gidA));

  // A group that b is a member of is not private to a.
  EXPECT_EQ(Private(sys, A(), *gidExtra).message(),
            fmt::format("group {} also has member {}", *gidExtra, B()));

  // a's primary group gets b as a member: no longer private.
  ASSERT_EQ(Tool("/usr/sbin/usermod", {"-a", "-G", A(), B()}), 0);
  EXPECT_EQ(Private(sys, A(), *gidA).message(),
            fmt::format("group {} also has member {}", *gidA, B()));

  // b's own primary group shared with a as a's primary group.
  ASSERT_EQ(Tool("/usr/sbin/usermod", {"-g", B(), A()}), 0);
  EXPECT_EQ(Private(sys, B(), *gidB).message(),
            fmt::format("group {} is also the primary group of {}", *gidB, A()));
}

TEST_F(RealAccounts, ByUIDNamesEveryGroup) {
  System sys;
  auto gidB = GroupID(B());
  ASSERT_TRUE(gidB.ok());
  // b's uid: useradd -U gives it a group of its name; find the uid by name.
  struct passwd* pw = ::getpwnam(B().c_str());
  ASSERT_NE(pw, nullptr);
  // The uid comes from getpwnam, so ByUID is checked against the C library's answer.
  auto b = sys.ByUID(pw->pw_uid);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->name, B());
  EXPECT_EQ(b->gid, *gidB);
  std::vector<std::string> groups = b->groups;
  // The order of getgrouplist is not fixed, so both lists are sorted before comparing.
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<std::string>{B(), Extra()}));

  // By name: the same account, with the ids of its groups and its home.
  auto byName = ByName(B());
  ASSERT_TRUE(byName.ok()) << byName.error();
  EXPECT_EQ(byName->uid, pw->pw_uid);
  EXPECT_EQ(byName->home, pw->pw_dir);
  std::vector<std::uint32_t> gids = byName->gids;
  std::sort(gids.begin(), gids.end());
  // The gids must equal exactly b's own group and Extra, with no repeats.
  std::vector<std::uint32_t> want = {*gidB, *GroupID(Extra())};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(gids, want);
}

}  // namespace
}  // namespace kiv::accounts
