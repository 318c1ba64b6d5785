// announced-sudo.json as kiv expire writes it and kiv sudo-run reads it,
// and the small helpers around sudo windows.
#include "kiv/core/sudo_windows.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/temp_dir.h"

namespace kiv::core {
namespace {

class AnnouncedSudoTest : public ::testing::Test {
 protected:
  // Both the state and etc directories point at a temp dir, and the test's own euid is the owner,
  // so the ownership check accepts what the test writes without root.
  void SetUp() override {
    c = config::Defaults();
    c.expireState = tmp.path();
    c.etc = tmp.path();
    c.ownerUID = ::geteuid();
  }
  kiv::testing::TempDir tmp;
  config c;
};

TEST_F(AnnouncedSudoTest, RoundTrip) {
  // No file exists yet, so this must return the empty default, not an error.
  Result<AnnouncedSudoFile> none = loadAnnouncedSudo(c);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, AnnouncedSudoFile{});

  AnnouncedSudoFile f;
  grant::SudoGrant g;
  g.requestID = "abcdefghijklmnopqrstuvwxyz";
  g.user = "alice";
  g.uid = 1001;
  g.expiry = Time::Unix(1767366245);
  g.request = Bytes{'{', '}'};
  g.proof.statement = Bytes{'x'};
  g.proof.sig = Bytes(64, 7);
  f.live = {g};
  f.ended = {{g, Time::Unix(1767366000), true}};
  f.seen = {{g.requestID, Time::Unix(1767395000)}};
  ASSERT_FALSE(saveAnnouncedSudo(c, f));
  struct stat st;
  ASSERT_EQ(::stat(c.announcedSudo().c_str(), &st), 0);
  // Only the permission bits are compared, so file-type bits in st_mode do not matter.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Result<AnnouncedSudoFile> back = loadAnnouncedSudo(c);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, f);

  // Empty lists are written as lists.
  ASSERT_FALSE(saveAnnouncedSudo(c, AnnouncedSudoFile{}));
  // Empty vectors are written as [] rather than null, in the order v, live, ended, seen.
  EXPECT_EQ(kiv::testing::ReadFile(c.announcedSudo()), R"({"v":1,"live":[],"ended":[],"seen":[]})");
}

TEST_F(AnnouncedSudoTest, Refusals) {
  struct Case {
    std::string content;
    mode_t mode;
    std::string want;
  };
  const std::string malformed = "announced-sudo.json is malformed";
  // Refused: version 2, an unknown field, trailing data after the object, and an empty file.
  // Accepted: a null list. A group- or other-writable file fails the owner check before any
  // decoding.
  const Case cases[] = {
      {R"({"v":2,"live":[],"ended":[],"seen":[]})", 0600, malformed},
      {R"({"v":1,"live":[],"ended":[],"seen":[],"extra":1})", 0600, malformed},
      {R"({"v":1,"live":[]} {})", 0600, malformed},
      {"", 0600, malformed},
      {R"({"v":1,"live":null,"ended":[],"seen":[]})", 0600, ""},
      {R"({"v":1})", 0622, "announced-sudo.json: policy: writable by group or others"},
  };
  for (const Case& k : cases) {
    ::unlink(c.announcedSudo().c_str());
    tmp.Write("announced-sudo.json", k.content, k.mode);
    // Sets the mode explicitly so the 0622 case really is writable by group and others.
    ASSERT_EQ(::chmod(c.announcedSudo().c_str(), k.mode), 0);
    Result<AnnouncedSudoFile> got = loadAnnouncedSudo(c);
    EXPECT_EQ(got.ok() ? "" : got.error().message(), k.want) << k.content;
  }
  ::unlink(c.announcedSudo().c_str());
  // A symlink is refused even though its target is missing, so it is not mistaken for an absent
  // file.
  ASSERT_EQ(::symlink(tmp.Path("elsewhere").c_str(), c.announcedSudo().c_str()), 0);
  Result<AnnouncedSudoFile> link = loadAnnouncedSudo(c);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message(), "announced-sudo.json: policy: not a regular file");
}

TEST(CommandsText, BlanksAndSemicolons) {
  EXPECT_EQ(commandsText({}), "");
  EXPECT_EQ(commandsText({{"/usr/bin/systemctl", "restart", "nginx"}}), "/usr/bin/systemctl restart nginx");
  EXPECT_EQ(commandsText({{"/usr/bin/true"}, {"/usr/bin/id", "-u"}}), "/usr/bin/true; /usr/bin/id -u");
}

TEST(WarnPrivileged, OneWarningPerPrivilegedGroup) {
  // carol's groups are near misses, differing by a letter or by case, and must not warn.
  std::map<std::string, std::vector<std::string>> groups = {
      {"alice", {"alice", "docker", "users", "sudo"}},
      {"bob", {"bob", "kiv-keys"}},
      {"carol", {"carol", "dockers", "Sudo"}},
  };
  auto lookup = [&](const std::string& user) -> Result<std::vector<std::string>> {
    auto it = groups.find(user);
    if (it == groups.end()) return Errorf("id -Gn {}: exit status 1", user);
    return it->second;
  };
  const std::string tail = ": it has root, or what its sudo windows keep from it, without kiv's approval";
  // nobody-here's lookup fails and is skipped. The warnings follow the order of users, then of
  // each user's groups.
  EXPECT_EQ(warnPrivileged({"alice", "nobody-here", "bob", "carol"}, lookup),
            (std::vector<std::string>{"alice is in group docker" + tail, "alice is in group sudo" + tail,
                                      "bob is in group kiv-keys" + tail}));
}

TEST(GroupNames, FromId) {
  Result<std::vector<std::string>> root = groupNames("root");
  ASSERT_TRUE(root.ok()) << root.error();
  ASSERT_FALSE(root->empty());
  EXPECT_EQ(root->front(), "root");
  // id exits with status 1 for an unknown user, and the error quotes it.
  Result<std::vector<std::string>> none = groupNames("kivtest-nosuchuser");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "id -Gn kivtest-nosuchuser: exit status 1");
  // The name is one argument, never an option.
  EXPECT_FALSE(groupNames("-a").ok());
}

TEST(SudoPolicyUsers, InPolicyOrder) {
  kiv::testing::TempDir tmp;
  config c = config::Defaults();
  c.etc = tmp.path();
  c.ownerUID = ::geteuid();
  EXPECT_EQ(sudoPolicyUsers(c), std::vector<std::string>{});  // the default policy has none
  tmp.Write("policy",
            "sudo:\n"
            "  - user: zed\n    max_duration: 1h\n"
            "  - user: alice\n    max_duration: 1h\n    root: true\n");
  EXPECT_EQ(sudoPolicyUsers(c), (std::vector<std::string>{"zed", "alice"}));
  ASSERT_EQ(::chmod(tmp.Path("policy").c_str(), 0666), 0);
  // A world-writable policy fails to load, and that yields an empty list rather than an error.
  EXPECT_EQ(sudoPolicyUsers(c), std::vector<std::string>{});  // not trusted: as if none
}

}  // namespace
}  // namespace kiv::core
