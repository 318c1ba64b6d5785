// kiv gate-key and kiv announce-key: the push keys' commands.
#include "kiv/admin/push_cmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "kiv/core/push_relay.h"
#include "support/program.h"
#include "support/ssh_sign.h"
#include "support/temp_dir.h"

namespace kiv::admin {
namespace {

using namespace std::chrono_literals;
using core::config;
using core::pushKey;
using testing::TempDir;

// An empty Error is false, so success prints as "ok" and a failure prints as its message, which
// makes mismatches readable in EXPECT_EQ.
std::string Msg(const Error& e) { return e ? e.message() : "ok"; }

TEST(PrintKey, MatchesSshKeygen) {
  TempDir dir;
  Result<SecretBytes> key = pushKey(dir.Path("push_key"), true);
  ASSERT_TRUE(key.ok());
  std::ostringstream out;
  ASSERT_FALSE(printKey(out, key->span(), "kiv-gate@web-1"));
  std::string text = out.str();
  std::size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string line = text.substr(0, nl);
  std::string fingerprint = text.substr(nl + 1);
  EXPECT_EQ(line.substr(0, 12), "ssh-ed25519 ");
  // 15 is the length of " kiv-gate@web-1", the space included, so this checks that the comment
  // closes the line.
  EXPECT_EQ(line.substr(line.size() - 15), " kiv-gate@web-1");
  // ssh-keygen reads the line and computes the same fingerprint.
  std::string pub = dir.Write("push_key.pub", line + "\n", 0644);
  // The fingerprint line must equal ssh-keygen's own reading of the printed key, so the two
  // encodings agree.
  EXPECT_EQ(fingerprint, testing::SshFingerprint(pub) + "\n");
  EXPECT_EQ(text.back(), '\n');
  // Exactly two newlines: the key line and the fingerprint line, each terminated, and nothing
  // after.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(KeyCommands, GateKeyAndAnnounceKey) {
  TempDir dir;
  config c = config::Defaults();
  c.host = "web-1";
  // Both state directories point at one temp dir, so the gate's push_key and the announce key are
  // made side by side in it.
  c.gateState = c.expireState = dir.path();
  std::ostringstream first;
  ASSERT_FALSE(gateKey(first, c));
  EXPECT_NE(first.str().find(" kiv-gate@web-1\nSHA256:"), std::string::npos) << first.str();
  std::ostringstream second;
  ASSERT_FALSE(gateKey(second, c));
  // A second run must not remake the key: the same key file gives identical output.
  EXPECT_EQ(first.str(), second.str());
  struct stat st {};
  ASSERT_EQ(::stat(c.gatePushKey().c_str(), &st), 0);
  // A newly made key file is readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ostringstream ann;
  // Refused before anything is written, so the stream stays empty for the next call.
  EXPECT_EQ(Msg(announceKeyCmd(ann, c, 1000)), "run kiv announce-key as root");
  EXPECT_EQ(ann.str(), "");
  ASSERT_FALSE(announceKeyCmd(ann, c, 0));
  EXPECT_NE(ann.str().find(" kiv-announce@web-1\nSHA256:"), std::string::npos) << ann.str();
  EXPECT_NE(ann.str(), first.str().substr(0, first.str().find(' ')));
  // A host whose trusted files belong to another owner (tests, sandboxes)
  // needs no root.
  c.ownerUID = 1000;
  std::ostringstream again;
  EXPECT_FALSE(announceKeyCmd(again, c, 1000));
  // The first 80 characters cover the key type and most of the key blob, so this shows the same
  // announce key was read back rather than made again.
  EXPECT_EQ(again.str().substr(0, 80), ann.str().substr(0, 80));

  // A key file of the wrong mode is refused by the command too.
  ASSERT_EQ(::chmod(c.gatePushKey().c_str(), 0640), 0);
  std::ostringstream refused;
  // The mode check applies on each read, not only when the key is made: 0640 is refused with the
  // path in the message.
  EXPECT_EQ(Msg(gateKey(refused, c)), c.gatePushKey() + " must be a regular file readable by its owner only");
}

TEST(KeyCommands, ThroughTheProgram) {
  TempDir dir;
  const std::vector<std::string> args = {"gate-key", "-etc", dir.Path("etc"), "-gate-state",
                                         dir.path(), "-host", "h1"};
  testing::Outcome o = testing::RunKiv(args);
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_NE(o.output.find(" kiv-gate@h1\nSHA256:"), std::string::npos) << o.output;

  // Through the program, the same refusal exits with status 1 and the message gets the "kiv: "
  // prefix.
  ASSERT_EQ(::chmod(dir.Path("push_key").c_str(), 0644), 0);
  o = testing::RunKiv(args);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.output, "kiv: " + dir.Path("push_key") + " must be a regular file readable by its owner only\n");
}

}  // namespace
}  // namespace kiv::admin
