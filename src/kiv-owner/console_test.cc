// The console directory and learning hosts' keys.
#include "kiv-owner/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crypto/ed25519.h"
#include "kiv-owner/learn.h"
#include "sshsig/public_key.h"
#include "support/temp_dir.h"

namespace kiv::owner {
namespace {

using kiv::testing::TempDir;

// Only Random and Now are set. Init draws each 32-byte seed from Random, which here reads from
// ReadRandom and copies the result into SecretBytes.
Env TestEnv() {
  Env env;
  env.Random = [](std::size_t n) -> Result<SecretBytes> {
    Result<Bytes> b = ReadRandom(n);
    if (!b) return b.error();
    return SecretBytes::CopyOf(*b);
  };
  env.Now = [] { return Now(); };
  return env;
}

// Masks with 07777 to keep the permission, setuid, setgid and sticky bits without the file-type
// bits, so results compare directly with 0700 or 0600. A failed lstat is reported as a test
// failure that names the path.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Console, InitMakesAPrivateDirectoryAndNeverReplacesKeys) {
  TempDir tmp;
  const std::string dir = tmp.Path("console");
  Env env = TestEnv();
  Result<Console> c = Console::Init(dir, env);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(ModeOf(dir), 0700u);
  for (const char* f : {"approve_key", "admin_key"}) EXPECT_EQ(ModeOf(dir + "/" + f), 0600u) << f;
  // The subdirectories made by Init are checked for the same 0700 mode as the console itself.
  for (const char* d : {"hosts", "halves", "inbox"}) EXPECT_EQ(ModeOf(dir + "/" + d), 0700u) << d;
  Result<SecretBytes> k = c->ApproveKey();
  ASSERT_TRUE(k.ok()) << k.error();
  // A 32-byte seed comes back as 64 bytes from ApproveKey.
  EXPECT_EQ(k->size(), 64u);

  // The first name checked is approve_key, so the refusal names the approval key even though both
  // keys exist.
  EXPECT_EQ(Console::Init(dir, env).error().message(), dir + " already holds an approval key: keys are never replaced");
  // A refused Init leaves the console intact, so it still opens.
  EXPECT_TRUE(Console::Open(dir).ok());
}

TEST(Console, OpenRefusesWhatIsNotPrivate) {
  TempDir tmp;
  Env env = TestEnv();
  const std::string dir = tmp.Path("console");
  // Before Init the directory does not exist, so Open gives the init hint.
  EXPECT_EQ(Console::Open(dir).error().message(), dir + " is not a kiv-owner console yet (run kiv-owner init)");
  ASSERT_TRUE(Console::Init(dir, env).ok());

  // 0755 gives group and others read and search, and the message prints the mode as four octal
  // digits.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(Console::Open(dir).error().message(),
            dir + " must be a directory of yours that only you can open (mode 0700); it is 0755");
  // The mode is restored so the checks that follow reach the key files.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  const std::string link = tmp.Path("link");
  // The link points at a valid console, but lstat sees the link itself and refuses it.
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  EXPECT_EQ(Console::Open(link).error().message(),
            link + " must be a directory of yours that only you can open (mode 0700); it is a symbolic link");

  Result<Console> c = Console::Open(dir);
  ASSERT_TRUE(c.ok());
  // 0640 lets the group read the key, so key() refuses before reading anything.
  ASSERT_EQ(::chmod((dir + "/approve_key").c_str(), 0640), 0);
  EXPECT_EQ(c->ApproveKey().error().message(),
            dir + "/approve_key must be a regular file of yours that only you can read (mode 0600)");
  ASSERT_EQ(::chmod((dir + "/approve_key").c_str(), 0600), 0);
  // 31 bytes is one short of a seed, so AdminKey fails on size after passing the mode checks.
  ASSERT_EQ(::truncate((dir + "/admin_key").c_str(), 31), 0);
  EXPECT_EQ(c->AdminKey().error().message(), dir + "/admin_key has the wrong size");
}

TEST(Console, HostsHalvesAndDoorbells) {
  TempDir tmp;
  Env env = TestEnv();
  Result<Console> c = Console::Init(tmp.Path("c"), env);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Host("alpha").error().message(), "no host named alpha: learn its keys first (kiv-owner learn alpha)");
  // HostFile refuses the escaping name before any file is opened; the name is quoted in the
  // message.
  EXPECT_EQ(c->Host("../x").error().message(), "\"../x\" is not a host name");

  // The fields are v, host, address, releaseKey, gateKey, announceKey. The empty gate and announce
  // keys are omitted in JSON, yet the record still compares equal after the round trip.
  HostRecord rec{1, "alpha", "alpha.example.org:8443", "ssh-ed25519 AAAA", "", ""};
  // An Error that converts to false means success, as the if (Error e = ...) uses in the code
  // show.
  ASSERT_FALSE(c->SaveHost(rec));
  Result<HostRecord> back = c->Host("alpha");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, rec);
  EXPECT_EQ(ModeOf(tmp.Path("c/hosts/alpha.json")), 0600u);
  Result<std::vector<HostRecord>> all = c->Hosts();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1u);

  Result<std::optional<Halves>> none = c->HalvesOf("alpha");
  ASSERT_TRUE(none.ok());
  // Halves that were never saved read as an empty optional, not as an error.
  EXPECT_FALSE(*none);
  Halves h;
  h.host = "alpha";
  h.made = Now();
  h.credentials["DB"] = HalfEntry{3, SecretBytes::CopyOf(Bytes(32, 9))};
  ASSERT_FALSE(c->SaveHalves(h));
  EXPECT_EQ(ModeOf(tmp.Path("c/halves/alpha.json")), 0600u);
  Result<std::optional<Halves>> got = c->HalvesOf("alpha");
  ASSERT_TRUE(got.ok() && *got) << got.error();
  EXPECT_EQ((*got)->credentials.at("DB").version, 3u);

  // late is saved first and early is saved second. Early has ts 100 and late has ts 200, so the
  // listing must put early first.
  Doorbell late{1, "beta", "bbbbbbbbbbbbbbbbbbbbbbbbbb", "ssh", "cccccccccccccccccccccccccc", Time::Unix(200)};
  Doorbell early{1, "alpha", "aaaaaaaaaaaaaaaaaaaaaaaaaa", "release", "", Time::Unix(100)};
  ASSERT_FALSE(c->SaveDoorbell(late));
  ASSERT_FALSE(c->SaveDoorbell(early));
  Result<std::vector<Doorbell>> bells = c->Doorbells();
  ASSERT_TRUE(bells.ok());
  EXPECT_EQ(*bells, (std::vector<Doorbell>{early, late}));
  // Dropping removes only the named doorbell's file and leaves late in place.
  ASSERT_FALSE(c->DropDoorbell("alpha", early.request));
  EXPECT_EQ(*c->Doorbells(), std::vector<Doorbell>{late});
  // "../../x" fails ValidID, so SaveDoorbell returns an error.
  EXPECT_TRUE(c->SaveDoorbell(Doorbell{1, "alpha", "../../x", "ssh", "", Now()}));
}

// The three key commands' outputs of a host, made with fresh keys.
struct HostKeys {
  std::string release, gate, announce;  // "ssh-ed25519 AAAA..."
  // Mimics the output of the three key commands: for each key, a line "key comment@host" and then
  // a line with its fingerprint. The key must parse, because l is dereferenced without a check.
  std::string Output(const std::string& host) const {
    auto two = [&](const std::string& key, const std::string& comment) {
      Result<sshsig::AuthorizedKeyLine> l = sshsig::ParseAuthorizedKey(key);
      return key + " " + comment + "@" + host + "\n" + sshsig::Fingerprint(l->key) + "\n";
    };
    return two(release, "kiv-release") + two(gate, "kiv-gate") + two(announce, "kiv-announce");
  }
};

std::string NewKey() {
  Result<SecretBytes> k = crypto::Ed25519GenerateKey();
  // The public key is bytes 32 to 63 of the 64-byte private key.
  Result<sshsig::PublicKey> pub = sshsig::NewEd25519PublicKey(k->span().subspan(32));
  return sshsig::AuthorizedKeyText(*pub);
}

TEST(Learn, TheThreeKeyCommandsOutputs) {
  HostKeys keys{NewKey(), NewKey(), NewKey()};
  const std::string out = keys.Output("alpha");
  // A leading TLS pin line and a blank line are accepted in front of the key output.
  Result<LearnedKeys> got = ParseKeyLines("p256/abc= kiv-tls@alpha\n\n" + out, "alpha");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->releaseKey, keys.release);
  EXPECT_EQ(got->gateKey, keys.gate);
  EXPECT_EQ(got->announceKey, keys.announce);

  const std::string other = NewKey();
  const std::string wrongPrint = keys.release + " kiv-release@alpha\nSHA256:AAAA\n";
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {keys.release + " kiv-release@beta\n", "line 1: the key is for \"beta\", not alpha"},
      {keys.release + " kiv-other@alpha\n", "line 1: a key of \"kiv-other@alpha\", which no kiv key command prints"},
      {keys.release + " root@alpha\n", "line 1: a key of \"root@alpha\", which no kiv key command prints"},
      {wrongPrint, "line 2: the fingerprint does not match the key above it"},
      {keys.release + " kiv-release@alpha\n" + other + " kiv-release@alpha\n", "line 2: release key given twice"},
      {"hello world\n", "line 1: \"hello world\" is not an ssh-ed25519 key line"},
      {"\n# nothing\n", "no key of alpha in the input (give the output of kiv release-key, kiv gate-key and kiv "
                       "announce-key)"},
      {"", "no key of alpha in the input (give the output of kiv release-key, kiv gate-key and kiv announce-key)"},
  };
  for (const Case& c : cases) {
    Result<LearnedKeys> r = ParseKeyLines(c.input, "alpha");
    // Each result is turned into "ok" or the error message, so one comparison covers both success
    // and the expected error.
    EXPECT_EQ(r.ok() ? "ok" : r.error().message(), c.want) << c.input;
  }
}

TEST(Learn, MergeSaysWhatChanged) {
  HostKeys first{NewKey(), NewKey(), NewKey()};
  HostRecord rec{1, "alpha", "a:8443", "", "", ""};
  std::vector<std::string> changes;
  rec = Merge(rec, *ParseKeyLines(first.Output("alpha"), "alpha"), &changes);
  ASSERT_EQ(changes.size(), 3u);
  // rfind with position 0 is a prefix test, and 0u means the message starts with that text.
  EXPECT_EQ(changes[0].rfind("alpha: release key learned, SHA256:", 0), 0u) << changes[0];

  changes.clear();
  const std::string newGate = NewKey();
  // substr(0, 0) is empty, so the input is only the new gate line; Merge reports one change and
  // keeps the other keys.
  rec = Merge(rec, *ParseKeyLines(first.Output("alpha").substr(0, 0) + newGate + " kiv-gate@alpha\n", "alpha"),
              &changes);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].rfind("alpha: gate key CHANGED to SHA256:", 0), 0u) << changes[0];
  EXPECT_EQ(rec.gateKey, newGate);
  EXPECT_EQ(rec.releaseKey, first.release);  // kept
}

}  // namespace
}  // namespace kiv::owner
