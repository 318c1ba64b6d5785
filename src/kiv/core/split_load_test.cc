// Loading the host's split bundle: ownership, mode, admin signature, host,
// rollback.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "kiv/core/loaders.h"
#include "split/bundle.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::core {
namespace {

// A version 2 bundle text for host with one credential.
std::string BundleText(const std::string& host, const std::string& lastmodified) {
  // Seal gets two 32-byte secrets, the host and the name DB_PASS. The sealed credential is then
  // written verbatim into the bundle's DB_PASS list.
  SecretBytes a(32), half(32);
  Result<split::Credential> cred =
      split::Seal(a.span(), half.span(), host, "DB_PASS", 1, AsBytes("value"));
  // ASSERT_* cannot be used in a function that returns a std::string, so a sealing failure is
  // recorded with EXPECT.
  EXPECT_TRUE(cred.ok());
  // The JSON is built by hand so that host and lastmodified land exactly as given. host is
  // JSON-quoted, while lastmodified is inserted between quotes as it is.
  return R"({"v":2,"host":)" + json::QuoteString(host) + R"(,"lastmodified":")" + lastmodified +
         R"(","credentials":{"DB_PASS":[)" + json::EncodeCompact(*cred) + "]}}";
}

// Each test gets a fresh temp tree with etc (0755) and state (0700), and a config for host alpha
// pointing at them. One admin Ed25519 key is listed in etc/admin_signers. Install then places a
// bundle and its detached signature in etc.
class LoadSplitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp.Path("etc").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp.Path("state").c_str(), 0700), 0);
    c = config::Defaults();
    c.host = "alpha";
    c.etc = tmp.Path("etc");
    c.state = tmp.Path("state");
    c.sshKeygen = testing::kSshKeygen;
    // The files the test makes are owned by whoever runs it.
    c.ownerUID = static_cast<std::uint32_t>(::geteuid());
    // The admin key is the only entry in admin_signers, so a signature by any other key fails the
    // admin check.
    admin = testing::MakeEd25519Key(tmp, "admin");
    testing::WriteAllowedSigners(tmp, "etc/admin_signers", "admin", {admin});
  }

  // Installs a bundle and its signature (made under ns).
  void Install(const std::string& text, unsigned mode = 0640, const std::string& ns = "kiv-split") {
    tmp.Write("etc/split.json", text, mode);
    // chmod after writing makes the mode exact, whatever the umask removed. The refusal cases
    // depend on modes such as 0644 and 0660 surviving.
    ASSERT_EQ(::chmod(c.splitBundle().c_str(), mode), 0);
    // The signature covers text, not the file on disk, so a test can replace the bundle or the
    // signature separately.
    testing::WriteSshSignature(tmp, "etc/split.json.sig", admin, ns, text);
  }

  testing::TempDir tmp;
  config c;
  testing::SshKey admin;
};

// With no split.json at all, loadSplit succeeds and returns an empty optional rather than an
// error.
TEST_F(LoadSplitTest, NoBundleMeansNoSecrets) {
  Result<std::optional<split::Bundle>> b = loadSplit(c);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_FALSE(b->has_value());
}

TEST_F(LoadSplitTest, LoadsASignedBundle) {
  Install(BundleText("alpha", "2026-11-06T15:30:27Z"));
  Result<std::optional<split::Bundle>> b = loadSplit(c);
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(b->has_value());
  EXPECT_TRUE((*b)->Has("DB_PASS"));
  // A successful load records the bundle's lastmodified, plus a newline, in the guard file under
  // state. RollbackIsRefused compares against it.
  EXPECT_EQ(testing::ReadFile(c.splitGuard()), "2026-11-06T15:30:27Z\n");
}

TEST_F(LoadSplitTest, Refusals) {
  std::string good = BundleText("alpha", "2026-11-06T15:30:27Z");
  // The expected messages come in two forms. The world-readable case names the full path and the
  // required owner and mode. The policy cases start with the file's base name.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"readable by others", [&] { Install(good, 0644); },
       c.splitBundle() + " is readable by every account (mode 644): it must be root:kiv 0640"},
      {"writable by group", [&] { Install(good, 0660); },
       "split.json: policy: writable by group or others"},
      {"no signature",
       [&] {
         Install(good);
         ::unlink(c.splitSig().c_str());
       },
       "split.json.sig: policy: stat: lstat " + c.splitSig() + ": no such file or directory"},
      {"signers writable",
       [&] {
         Install(good);
         ::chmod(c.adminSigners().c_str(), 0666);
       },
       "admin_signers: policy: writable by group or others"},
      {"a link",
       [&] {
         // The bundle is moved away and split.json becomes a symlink to it, so content and
         // signature still match and only the link is refused.
         Install(good);
         ASSERT_EQ(::rename(c.splitBundle().c_str(), tmp.Path("real.json").c_str()), 0);
         ASSERT_EQ(::symlink(tmp.Path("real.json").c_str(), c.splitBundle().c_str()), 0);
       },
       "split.json: policy: not a regular file"},
      {"another host", [&] { Install(BundleText("beta", "2026-11-06T15:30:27Z")); },
       "split bundle is for host \"beta\", not \"alpha\""},
      {"malformed", [&] { Install("{\"v\":2"); }, "split bundle is malformed"},
  };
  // Each case first removes split.json (or the symlink the link case left) and sets admin_signers
  // back to 0644. This undoes the previous case before its own setup runs.
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    ::unlink(c.splitBundle().c_str());
    ::chmod(c.adminSigners().c_str(), 0644);
    k.setup();
    Result<std::optional<split::Bundle>> b = loadSplit(c);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(), k.want);
  }
}

// The admin key signing under kiv-policy is refused just like a foreign key, so the namespace is
// part of what is verified. Only the message prefix is compared.
TEST_F(LoadSplitTest, SignatureMustBeAnAdminsUnderKivSplit) {
  Install(BundleText("alpha", "2026-11-06T15:30:27Z"), 0640, "kiv-policy");
  Result<std::optional<split::Bundle>> b = loadSplit(c);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message().rfind("split bundle signature: not signed by an admin key (", 0),
            0u)
      << b.error();

  // Signed by a key that is not an admin's.
  testing::SshKey other = testing::MakeEd25519Key(tmp, "other");
  std::string text = BundleText("alpha", "2026-11-06T15:30:27Z");
  Install(text);
  // Install signs with admin first. The signature is then overwritten with one by other over the
  // same text.
  testing::WriteSshSignature(tmp, "etc/split.json.sig", other, "kiv-split", text);
  b = loadSplit(c);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message().rfind("split bundle signature: not signed by an admin key (", 0),
            0u)
      << b.error();
}

TEST_F(LoadSplitTest, RollbackIsRefused) {
  Install(BundleText("alpha", "2026-11-06T15:30:27Z"));
  ASSERT_TRUE(loadSplit(c).ok());
  // The same bundle again is fine; an older one, validly signed, is not.
  ASSERT_TRUE(loadSplit(c).ok());
  // An older lastmodified is refused even though it carries a valid admin signature.
  Install(BundleText("alpha", "2026-11-01T09:00:00Z"));
  Result<std::optional<split::Bundle>> b = loadSplit(c);
  ASSERT_FALSE(b.ok());
  // The message gives both times with a numeric offset, not as they are written in the bundle.
  EXPECT_EQ(b.error().message(),
            "split bundle is older (lastmodified 2026-11-01T10:00:00+01:00) than one already used "
            "(2026-11-06T16:30:27+01:00): refusing a rollback");
  // A refused rollback leaves the guard file holding the value from the first load.
  EXPECT_EQ(testing::ReadFile(c.splitGuard()), "2026-11-06T15:30:27Z\n");
}

TEST_F(LoadSplitTest, OwnedByAnotherAccount) {
  // Giving a file to another uid needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "chown to another uid needs root";
  Install(BundleText("alpha", "2026-11-06T15:30:27Z"));
  ASSERT_EQ(::chown(c.splitBundle().c_str(), 1234, 1234), 0);
  Result<std::optional<split::Bundle>> b = loadSplit(c);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "split.json: policy: not owned by root");
}

}  // namespace
}  // namespace kiv::core
