// kiv-owner's command lines in process: what each prints, its status, what
// it keeps, and that no secret is ever shown.
#include "kiv-owner/cli.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "approvekey/approvekey.h"
#include "crypto/ed25519.h"
#include "kiv-owner/statements.h"
#include "kiv-owner/test_port.h"
#include "split/bundle.h"
#include "sshsig/public_key.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kiv::owner {
namespace {

using kiv::testing::ReadFile;
using kiv::testing::TempDir;

// Each test gets a fresh temporary home and an Env whose every outlet is captured, so a command's
// printing, input and clock are all set from inside the test.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Standard output and standard error gather into separate strings, so a test can check both
    // what was asked for and the messages.
    env.Out = [this](std::string_view s) { out += s; };
    env.Err = [this](std::string_view s) { err += s; };
    // Input comes only from the string staged by Run; each read gets at most its first n bytes.
    env.ReadInput = [this](std::size_t n) -> Result<std::string> { return input.substr(0, n); };
    env.Getenv = [this](const char* name) -> std::optional<std::string> {
      // Pointing HOME at the temporary directory makes the default console tmp/.kiv-owner, the
      // path the no-console message names.
      if (std::string_view(name) == "HOME") return tmp.path();
      // The owner's zone: the hosts' own here, so that the lines below
      // compare with Stamp.
      if (std::string_view(name) == "TZ") return std::string("Europe/Amsterdam");
      // Any other variable reads as unset, so nothing from the real environment reaches a command.
      return std::nullopt;
    };
    // Real time by default; a test that checks printed ends replaces this with a fixed instant.
    env.Now = [] { return Now(); };
    // Randomness comes from the system and is copied into SecretBytes; the result of ReadRandom is
    // dereferenced unchecked.
    env.Random = [](std::size_t n) -> Result<SecretBytes> { return SecretBytes::CopyOf(*ReadRandom(n)); };
  }

  // Clearing both outputs first means each assertion sees only this command's text; the staged
  // input replaces any left from before.
  int Run(std::vector<std::string> args, std::string in = "") {
    out.clear();
    err.clear();
    input = std::move(in);
    return Main(args, env);
  }

  // Builds the three lines a host's key command would give: a fresh Ed25519 key per role, each as
  // authorized-key text followed by role@host, so two calls never share keys.
  std::string KeyLines(const std::string& host) {
    std::string text;
    for (const char* what : {"kiv-release", "kiv-gate", "kiv-announce"}) {
      // The bytes after the first 32 of the generated key are what is passed as the public key.
      Result<SecretBytes> k = crypto::Ed25519GenerateKey();
      text += sshsig::AuthorizedKeyText(*sshsig::NewEd25519PublicKey(k->span().subspan(32))) + " " + what + "@" +
              host + "\n";
    }
    return text;
  }

  TempDir tmp;
  Env env;
  std::string out, err, input;
};

TEST_F(CliTest, Usage) {
  // No command at all prints the whole usage text, not one command's line.
  EXPECT_EQ(Run({}), kUsageError);
  EXPECT_EQ(err, kUsage);
  EXPECT_EQ(Run({"frobnicate"}), kUsageError);
  EXPECT_EQ(Run({"-nope", "init"}), kUsageError);
  EXPECT_EQ(Run({"version"}), kOK);
  // rfind at position 0 checks that the output starts with the version line.
  EXPECT_EQ(out.rfind("kiv-owner 1.3.0", 0), 0u) << out;
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"init", "x"}, "usage: kiv-owner init\n"},
      {{"keys", "-approve", "-admin"}, "usage: kiv-owner keys [-approve | -admin]\n"},
      {{"learn"}, "usage: kiv-owner learn [-address HOST:PORT | -domain DOMAIN] <host>\n"},
      {{"learn", "-address", "a:1", "-domain", "d.org", "alpha"},
       "usage: kiv-owner learn [-address HOST:PORT | -domain DOMAIN] <host>\n"},
      {{"split"}, "usage: kiv-owner split [-hidden NAME]... [-out DIR] <host> [NAME=FILE]...\n"},
      {{"split", "alpha", "DB"}, "usage: kiv-owner split [-hidden NAME]... [-out DIR] <host> [NAME=FILE]...\n"},
      {{"relay", "-cert", "c"}, "usage: kiv-owner relay [-listen :8443] -cert FILE -key FILE\n"},
      {{"show", "alpha"}, "usage: kiv-owner show [-json] <host> <id>\n"},
      {{"approve"}, "usage: kiv-owner approve <host> <id> [-code CODE]\n"},
      {{"approve", "alpha", "aaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbb"},
       "usage: kiv-owner approve <host> <id> [-code CODE]\n"},
      {{"decline", "a", "b", "c"}, "usage: kiv-owner decline <host> <id>\n"},
      {{"end", "alpha"}, "usage: kiv-owner end <host> <id> [<host> <id>]...\n"},
      {{"extend", "alpha", "x"}, "usage: kiv-owner extend <host> <id> <duration>\n"},
  };
  // Each misuse fails with 64 and prints only that command's usage line; this also covers -address
  // with -domain together, a bare NAME without =FILE, and a third word after an id instead of
  // -code.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), kUsageError) << c.args[0];
    EXPECT_EQ(err, c.line);
  }
}

TEST_F(CliTest, ANewConsoleItsKeysAndItsHosts) {
  // Without a console, every command says how to make one.
  EXPECT_EQ(Run({"keys"}), kFailed);
  // The console directory is checked before the command's own work, so keys fails the same way any
  // command would.
  EXPECT_EQ(err, "kiv-owner: " + tmp.path() + "/.kiv-owner is not a kiv-owner console yet (run kiv-owner init)\n");

  ASSERT_EQ(Run({"init"}), kOK) << err;
  const std::string printed = out;
  // A second init refuses rather than replacing the approval key.
  EXPECT_EQ(Run({"init"}), kFailed);
  EXPECT_EQ(err, "kiv-owner: " + tmp.path() +
                     "/.kiv-owner already holds an approval key: keys are never replaced\n");

  ASSERT_EQ(Run({"keys", "-approve"}), kOK);
  // The approval key that keys -approve prints is one of the lines init printed.
  EXPECT_NE(printed.find(out), std::string::npos);
  ASSERT_EQ(out.back(), '\n');
  EXPECT_TRUE(approvekey::ParseAuthorizedKey(out).ok()) << out;
  // 13 is the length of " kiv-approve\n": a space, eleven letters and the newline.
  EXPECT_EQ(out.substr(out.size() - 13), " kiv-approve\n");
  ASSERT_EQ(Run({"keys", "-admin"}), kOK);
  EXPECT_EQ(out.rfind("admin namespaces=\"kiv-split,kiv-policy\" ssh-ed25519 ", 0), 0u) << out;

  // A new host needs its address.
  EXPECT_EQ(Run({"learn", "alpha"}, KeyLines("alpha")), kFailed);
  EXPECT_EQ(err,
            "kiv-owner: alpha is new: give its approval port with -address HOST:PORT or -domain DOMAIN\n");
  // Three key lines give three output lines, one per learned key.
  ASSERT_EQ(Run({"learn", "-domain", "example.org", "alpha"}, KeyLines("alpha")), kOK) << err;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  // Adding the empty substr(0, 0) changes nothing: the input is one set of beta's keys, and
  // -address without a port takes 8443.
  ASSERT_EQ(Run({"learn", "-address", "10.0.0.2", "beta"}, KeyLines("beta").substr(0, 0) + KeyLines("beta")), kOK);
  EXPECT_EQ(Run({"learn", "beta"}, KeyLines("alpha")), kFailed);
  EXPECT_EQ(err, "kiv-owner: line 1: the key is for \"alpha\", not beta\n");
  // -domain example.org makes the address alpha.example.org, the host name in front of the domain,
  // at port 8443.
  ASSERT_EQ(Run({"hosts"}), kOK);
  EXPECT_EQ(out,
            "alpha at alpha.example.org:8443: release, gate, announce keys\n"
            "beta at 10.0.0.2:8443: release, gate, announce keys\n");

  // Requests are asked of hosts the console knows.
  EXPECT_EQ(Run({"show", "gamma", "aaaaaaaaaaaaaaaaaaaaaaaaaa"}), kFailed);
  EXPECT_EQ(err, "kiv-owner: no host named gamma: learn its keys first (kiv-owner learn gamma)\n");
  EXPECT_EQ(Run({"end", "alpha", "not-an-id"}), kFailed);
  EXPECT_EQ(err, "kiv-owner: \"not-an-id\" is not a request id\n");
  EXPECT_EQ(Run({"extend", "alpha", "aaaaaaaaaaaaaaaaaaaaaaaaaa", "9h"}), kFailed);
  EXPECT_EQ(err, "kiv-owner: \"9h\" is not a duration of up to 8h\n");
  // With no request waiting, pending still exits 0; the note goes to standard error.
  EXPECT_EQ(Run({"pending"}), kOK);
  EXPECT_EQ(err, "kiv-owner: nothing waits for you\n");
}

TEST_F(CliTest, SplitKeepsHalvesWritesTheBundleAndShowsNoValue) {
  // -dir puts the console under tmp/c instead of the home directory.
  ASSERT_EQ(Run({"-dir", tmp.Path("c"), "init"}), kOK);
  const std::string outDir = tmp.Path("out");
  // The output directory is made here before split writes its two files into it.
  ASSERT_EQ(::mkdir(outDir.c_str(), 0755), 0);
  // With no NAME=FILE arguments, values come as NAME=value lines on standard input; -hidden marks
  // API hidden.
  ASSERT_EQ(Run({"-dir", tmp.Path("c"), "split", "-hidden", "API", "-out", outDir, "alpha"},
                "DB=correct horse battery staple\nAPI=sekrit-token\n"),
            kOK)
      << err;
  // Neither value may appear in anything printed, on either stream.
  const std::string all = out + err;
  EXPECT_EQ(all.find("correct horse"), std::string::npos);
  EXPECT_EQ(all.find("sekrit"), std::string::npos);
  // Names are listed API before DB although the input gave DB first; each is at version 1 on its
  // first split.
  EXPECT_EQ(out, "wrote " + outDir + "/split.json and " + outDir + "/split.json.sig for alpha: API (version 1, " +
                     "hidden), DB (version 1)\ninstall both in /usr/local/etc/kiv on alpha (split.json as root:kiv " +
                     "0640, the signature as root 0644), or send the bundle with kiv-owner bundle alpha\n");
  // The console keeps the bundle for kiv-owner bundle, the same bytes.
  EXPECT_EQ(ReadFile(tmp.Path("c/bundles/alpha.json")), ReadFile(outDir + "/split.json"));
  struct stat st;
  ASSERT_EQ(::stat((outDir + "/split.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  Result<split::Bundle> b = split::ParseBundle(ReadFile(outDir + "/split.json"), "alpha");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_TRUE(b->IsHidden("API"));
  // The owner's halves file must not hold the plain value and is readable by its owner only.
  const std::string halves = ReadFile(tmp.Path("c/halves/alpha.json"));
  EXPECT_EQ(halves.find("correct horse"), std::string::npos);
  ASSERT_EQ(::stat(tmp.Path("c/halves/alpha.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Again from files, one of them standard input: the versions move on.
  const std::string file = tmp.Write("db.txt", "new password\n", 0600);
  // DB was split once already, so it moves to version 2 while TOKEN, read from "-", starts at 1.
  ASSERT_EQ(Run({"-dir", tmp.Path("c"), "split", "-out", outDir, "alpha", "DB=" + file, "TOKEN=-"}, "t"), kOK)
      << err;
  EXPECT_NE(out.find("DB (version 2), TOKEN (version 1)"), std::string::npos) << out;
  // Two names cannot both take "-", since standard input holds one value.
  EXPECT_EQ(Run({"-dir", tmp.Path("c"), "split", "-out", outDir, "alpha", "A=-", "B=-"}, "t"), kFailed);
  EXPECT_EQ(err, "kiv-owner: standard input can give one value only\n");
  // A line without '=' is refused with its line number.
  EXPECT_EQ(Run({"-dir", tmp.Path("c"), "split", "-out", outDir, "alpha"}, "DB\n"), kFailed);
  EXPECT_EQ(err, "kiv-owner: standard input: line 1: want NAME=value\n");
}

// An approval prints the end of the window the host records: the
// requested duration from the host's answer, not the statement's notAfter,
// which carries a minute of slack for the way there.
TEST_F(CliTest, ApprovalsShowTheWindowsRealEnd) {
  // Port stands in for alpha's approval port, answering the routes set below and recording what is
  // posted to them.
  Port port;
  const ReleaseKey release = NewReleaseKey();
  const Time now = Now();
  // Fixing the clock makes both the printed end and the statement's notAfter exact values the test
  // can compute.
  env.Now = [now] { return now; };
  ASSERT_EQ(Run({"init"}), kOK) << err;
  const std::string lines = KeyLines("alpha");
  const std::string others = lines.substr(lines.find('\n') + 1);
  // The first key line is swapped for the release key made above, so the console learns the key
  // the port's statement is made with.
  ASSERT_EQ(Run({"learn", "-address", port.Address(), "alpha"}, release.text + " kiv-release@alpha\n" + others), kOK)
      << err;
  // Arms the port with a statement from that same release key, its Pin and the fixed time.
  port.Statement(release, "alpha", port.Pin(), now);

  const std::string sudoID = "dddddddddddddddddddddddddd", sshID = "eeeeeeeeeeeeeeeeeeeeeeeeee";
  SudoView sudo;
  sudo.v = 1;
  sudo.host = "alpha";
  sudo.id = sudoID;
  sudo.code = "ABCDE";
  sudo.user = "ops";
  sudo.uid = 1001;
  // Durations are in seconds: 480 is the 8 minutes and 1800 the 30 minutes the cases below expect.
  sudo.duration = 480;
  sudo.commands = {{"/usr/local/sbin/deploy"}};
  sudo.reason = "roll out";
  port.Route("/app/v1/sudo/" + sudoID, 200, json::EncodeCompact(sudo) + "\n");
  port.RoutePost("/app/v1/sudo/" + sudoID, 200, "{\"result\":\"approved\"}\n");
  SSHView ssh;
  ssh.v = 1;
  ssh.host = "alpha";
  ssh.id = sshID;
  ssh.code = "FGHJK";
  ssh.machine = "ci";
  ssh.fingerprint = "SHA256:x";
  ssh.principal = "agent-deploy";
  ssh.duration = 1800;
  // The ssh request names a batch holding this id on alpha, so the approval is posted to the
  // ssh-batch route, not the ssh one.
  ssh.batch = {sshID, {"alpha"}};
  port.Route("/app/v1/ssh/" + sshID, 200, json::EncodeCompact(ssh) + "\n");
  port.RoutePost("/app/v1/ssh-batch/" + sshID, 200, "{\"result\":\"approved\"}\n");

  struct Case {
    std::string id, posted;
    Duration requested;
    std::string line;
  } cases[] = {
      {sudoID, "/app/v1/sudo/" + sudoID, std::chrono::minutes(8), "alpha: approved sudo for ops until {} (" + sudoID + ")\n"},
      {sshID, "/app/v1/ssh-batch/" + sshID, std::chrono::minutes(30),
       "alpha: approved agent-deploy from ci until {} (" + sshID + ")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(Run({"approve", "alpha", c.id}), kOK) << err;
    // The "{}" in each expected line is filled at run time with Stamp of now plus the requested
    // duration, hence fmt::runtime.
    EXPECT_EQ(out, fmt::format(fmt::runtime(c.line), Stamp(now.Add(c.requested))));
    // The statement keeps its slack: the host needs it for the way there.
    const std::string posted = port.Posted(c.posted);
    ASSERT_FALSE(posted.empty());
    // The statement's notAfter counts from the signing time for now, not from now itself.
    const Time signedAt = SigningTime(now);
    if (c.id == sudoID) {
      Result<approval::SudoProof> p = json::Decode<approval::SudoProof>(posted);
      ASSERT_TRUE(p.ok()) << p.error();
      Result<approval::SudoStatement> st = approval::ParseSudo(AsText(p->statement));
      ASSERT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(st->notAfter, signedAt.Add(c.requested + kWindowSlack));
    } else {
      Result<approval::BatchProof> p = json::Decode<approval::BatchProof>(posted);
      ASSERT_TRUE(p.ok()) << p.error();
      Result<approval::BatchStatement> st = approval::ParseBatch(AsText(p->statement));
      ASSERT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(st->notAfter, signedAt.Add(c.requested + kWindowSlack));
    }
  }
}

}  // namespace
}  // namespace kiv::owner
