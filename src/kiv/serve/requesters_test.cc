// Requesters as the host knows them (root only): accounts made with the
// system's tools, request files owned by them, output directories owned
// by the daemon with each account's group, and the user database and
// passwd and group files deciding.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/encoding.h"
#include "support/program.h"
#include "kiv/serve/test_fixture.h"

namespace kiv::serve::testing {
namespace {

// Runs an account tool; its exit status.
int Tool(const std::string& path, std::vector<std::string> args) {
  return kiv::testing::RunProgram(path, std::move(args)).code;
}

class RequestersTest : public ServeTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: makes accounts and owns files for them";
    ServeTest::SetUp();
    Cleanup();
    ASSERT_EQ(Tool("/usr/sbin/groupadd", {"kivtsrv-deploy"}), 0);
    ASSERT_EQ(Tool("/usr/sbin/useradd", {"-M", "-U", "-G", "kivtsrv-deploy", "-s", "/usr/sbin/nologin", "kivtsrv-a"}), 0);
    ASSERT_EQ(Tool("/usr/sbin/useradd", {"-M", "-U", "-G", "kivtsrv-deploy", "-s", "/usr/sbin/nologin", "kivtsrv-b"}), 0);
    ASSERT_EQ(Tool("/usr/sbin/useradd", {"-M", "-U", "-G", "kivtsrv-b", "-s", "/usr/sbin/nologin", "kivtsrv-c"}), 0);
    for (const char* name : {"kivtsrv-a", "kivtsrv-b"}) {
      struct passwd* pw = ::getpwnam(name);
      ASSERT_NE(pw, nullptr);
      users[name] = {pw->pw_uid, pw->pw_gid};
      const std::string dir = c.outDir(name);
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(::chown(dir.c_str(), 0, pw->pw_gid), 0);
      ASSERT_EQ(::chmod(dir.c_str(), 02750), 0);
    }
    // The real accounts, and the daemon as the root it runs as here.
    opts.accounts = nullptr;
    opts.selfUID = 0;
  }
  void TearDown() override {
    ServeTest::TearDown();
    if (::geteuid() == 0) Cleanup();
  }
  static void Cleanup() {
    for (const char* u : {"kivtsrv-a", "kivtsrv-b", "kivtsrv-c"}) Tool("/usr/sbin/userdel", {u});
    for (const char* g : {"kivtsrv-a", "kivtsrv-b", "kivtsrv-c", "kivtsrv-deploy"}) Tool("/usr/sbin/groupdel", {g});
  }

  // A request file owned by uid.
  void SpoolAs(std::uint32_t owner, const std::string& name, const std::string& body) {
    std::string path = Spool(name, body);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  }

  struct Ids {
    uid_t uid;
    gid_t gid;
  };
  std::map<std::string, Ids> users;
};

TEST_F(RequestersTest, TheHostsAccountsDecide) {
  InstallBundle(DefaultCreds());
  // Rendering is for the group both accounts share, not their own.
  InstallPolicy("render:\n  - group: kivtsrv-deploy\n    names: [DB_PASS]\n    max_ttl: 15m\n");
  kiv::testing::LogCapture logs;
  Start();
  const Ids a = users["kivtsrv-a"], b = users["kivtsrv-b"];
  const std::string idA = RandomID(), idB = RandomID(), idX = RandomID(), idRoot = RandomID();
  SpoolAs(a.uid, "a", RenderBody(idA, "{{ secret \"DB_PASS\" }}"));
  SpoolAs(b.uid, "b", RenderBody(idB, "{{ secret \"DB_PASS\" }}"));
  SpoolAs(3999999, "x", RenderBody(idX, "{{ secret \"DB_PASS\" }}"));
  Spool("root", RenderBody(idRoot, "{{ secret \"DB_PASS\" }}"));  // the daemon's own
  ASSERT_TRUE(WaitFor([&] { return kiv::testing::ListDir(c.requestSpool()).empty(); }));
  ASSERT_TRUE(WaitPending(idA));
  std::vector<std::string> lines = logs.messages();
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  // The spool empties as each file is taken in; the last one's lines may
  // still come.
  const std::string problem = fmt::format("group {} also has member kivtsrv-c", b.gid);
  const std::vector<std::string> want = {
      "request " + idX + ": unknown uid 3999999",
      "request " + idB + ": output directory for kivtsrv-b: " + problem,
      "refused " + idB + " from kivtsrv-b: output directory unavailable: the requester needs a private primary group; could not tell: " + problem,
      "intake: root.req: request owned by kiv itself",
  };
  (void)WaitFor([&] {
    lines = logs.messages();
    return std::all_of(want.begin(), want.end(), has);
  });
  for (const std::string& l : want) EXPECT_TRUE(has(l)) << l << "\n" << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(kiv::testing::ListDir(c.outDir("kivtsrv-b")).empty());

  // a's release: the output belongs to the daemon, with a's group.
  SeenRequest seen = Fetch(idA);
  EXPECT_EQ(seen.requester, "kivtsrv-a");
  ASSERT_EQ(Post("/app/v1/release/" + idA, ReleaseBody(seen)).status, 200);
  struct stat st {};
  const std::string out = c.outDir("kivtsrv-a") + "/" + idA;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, a.gid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(kiv::testing::ReadFile(out), "s3cret\n!\"<&>");

  // The same account outside the policy's group is told so.
  ASSERT_EQ(Tool("/usr/sbin/usermod", {"-G", "", "kivtsrv-a"}), 0);
  const std::string idA2 = RandomID();
  SpoolAs(a.uid, "a2", RenderBody(idA2, "{{ secret \"DB_PASS\" }}"));
  const std::string err = c.outDir("kivtsrv-a") + "/" + idA2 + ".err";
  ASSERT_TRUE(WaitFor([&] { return Exists(err); }));
  EXPECT_EQ(kiv::testing::ReadFile(err), "not allowed by policy\n");
}

}  // namespace
}  // namespace kiv::serve::testing
