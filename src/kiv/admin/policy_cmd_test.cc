/*
 * Tests the installed-file loaders and kiv policy-principals. loadPolicy and loadPins are checked
 * against a temporary etc directory for a missing file, group or other write bits, a symbolic
 * link, a foreign owner and text that does not parse. policyPrincipalsCmd is then driven through a
 * table of argument lists and also run as the built program. Each test builds its config with
 * ConfigIn, so the files it writes pass the owner check without root.
 */
#include "kiv/admin/policy_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "kiv/core/loaders.h"
#include "support/program.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::admin {
namespace {

using namespace std::chrono_literals;
using core::config;
using core::loadPins;
using core::loadPolicy;
using testing::TempDir;

// Names four agent principals across two ssh rules and lists the sudo users out of alphabetical
// order (zed before alice), so output in document order can be told from sorted output.
constexpr char kPolicy[] =
    "ssh:\n"
    "  - {machine: builder, principals: [agent-ci, agent-build], max_duration: 2h}\n"
    "  - {machine: laptop, principals: [agent-dev, agent-ci2], max_duration: 1h, sudo: root}\n"
    "sudo:\n"
    "  - {user: zed, max_duration: 1h}\n"
    "  - {user: alice, max_duration: 1h, root: true}\n";

config ConfigIn(const TempDir& dir) {
  config c;
  c.etc = dir.path();
  // The expected owner is the test's own effective uid, so files it writes are accepted; run as
  // root this is 0, which gives the "not owned by root" message below.
  c.ownerUID = ::geteuid();
  return c;
}

TEST(LoadPolicyTest, DefaultParsedOrRefused) {
  TempDir dir;
  config c = ConfigIn(dir);
  // No policy file is no error: the built-in default is returned in its place.
  Result<policy::Policy> none = loadPolicy(c);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, policy::Default());

  dir.Write("policy", kPolicy, 0644);
  Result<policy::Policy> p = loadPolicy(c);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->SSH.size(), 2u);

  // Group-readable is fine; group-writable is refused, never replaced by
  // the default.
  ASSERT_EQ(::chmod(c.policy().c_str(), 0640), 0);
  EXPECT_TRUE(loadPolicy(c).ok());
  ASSERT_EQ(::chmod(c.policy().c_str(), 0664), 0);
  // Mode 0664 adds group write, and the load fails instead of falling back to the default.
  EXPECT_EQ(loadPolicy(c).error().message(), "policy file: policy: writable by group or others");

  // A symbolic link to a good file is refused.
  ASSERT_EQ(::unlink(c.policy().c_str()), 0);
  std::string good = dir.Write("good", kPolicy, 0644);
  // The link itself is checked rather than its target, so even a link to an acceptable file is
  // refused.
  ASSERT_EQ(::symlink(good.c_str(), c.policy().c_str()), 0);
  EXPECT_EQ(loadPolicy(c).error().message(), "policy file: policy: not a regular file");

  // A file that does not parse is an error.
  ASSERT_EQ(::unlink(c.policy().c_str()), 0);
  dir.Write("policy", "ssh: 1\n", 0644);
  // Only the first 20 characters are compared, because the rest of the message comes from the YAML
  // parser.
  EXPECT_EQ(loadPolicy(c).error().message().substr(0, 20), "policy: parse: yaml:");
}

TEST(LoadPolicyTest, FileOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another uid";
  TempDir dir;
  config c = ConfigIn(dir);
  dir.Write("policy", kPolicy, 0644);
  // Any uid other than ownerUID will do; 4321 is simply not root's.
  ASSERT_EQ(::chown(c.policy().c_str(), 4321, 4321), 0);
  EXPECT_EQ(loadPolicy(c).error().message(), "policy file: policy: not owned by root");
}

TEST(LoadPinsTest, CheckedThenParsed) {
  TempDir dir;
  config c = ConfigIn(dir);
  // Unlike the policy, a missing pins file is an error, reported from lstat.
  EXPECT_EQ(loadPins(c).error().message(),
            "pinned_keys: policy: stat: lstat " + c.pins() + ": no such file or directory");
  testing::SshKey k = testing::MakeEd25519Key(dir, "m");
  // Each pin line has five fields; the public key supplies the last two (key type and key).
  dir.Write("pinned_keys", "builder 100.64.0.7 fd7a::7 " + k.public_key + "\n", 0644);
  Result<std::vector<grant::Pin>> pins = loadPins(c);
  ASSERT_TRUE(pins.ok()) << pins.error();
  EXPECT_EQ(pins->at(0).Machine, "builder");
  // Mode 0646 makes the file writable by others, which is refused.
  ASSERT_EQ(::chmod(c.pins().c_str(), 0646), 0);
  EXPECT_EQ(loadPins(c).error().message(), "pinned_keys: policy: writable by group or others");
  ASSERT_EQ(::chmod(c.pins().c_str(), 0644), 0);
  // A line with only two of the five fields is refused by the parser, naming its line number.
  dir.Write("pinned_keys", "builder 100.64.0.7\n", 0644);
  EXPECT_EQ(loadPins(c).error().message(),
            "pinned_keys: line 1: want machine, ipv4, ipv6, keytype, key");
}

TEST(PolicyPrincipalsTest, Arguments) {
  TempDir dir;
  // World-writable on purpose: policyPrincipalsCmd reads the file without the ownership and mode
  // checks.
  std::string path = dir.Write("policy.yaml", kPolicy, 0666);  // no ownership check here
  std::string link = dir.Path("link.yaml");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  const std::string usage = "usage: kiv policy-principals [-sudo] <policy file>\n";
  // A lone "-sudo" is taken as the path and fails at stat with code 1. Extra arguments, a flag
  // after the path, or an unknown flag all give the usage text with 64.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{path}, 0, "agent-build\nagent-ci\nagent-ci2\nagent-dev\n", ""},
      {{link}, 0, "agent-build\nagent-ci\nagent-ci2\nagent-dev\n", ""},
      {{"-sudo", path}, 0, "zed\nalice\n", ""},
      {{"-sudo"}, 1, "", "kiv policy-principals: stat -sudo: no such file or directory\n"},
      {{dir.Path("none")}, 1, "",
       "kiv policy-principals: stat " + dir.Path("none") + ": no such file or directory\n"},
      {{dir.Write("bad", "ssh:\n  - {machine: m}\n")}, 1, "",
       "kiv policy-principals: policy: ssh[0]: principals must have 1..64 entries\n"},
      {{dir.Write("empty", "")}, 1, "", "kiv policy-principals: policy: parse: EOF\n"},
      {{}, 64, "", usage},
      {{"-sudo", path, "x"}, 64, "", usage},
      {{path, "-sudo"}, 64, "", usage},
      {{"-x", path}, 64, "", usage},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(policyPrincipalsCmd(c.args, out, err), c.code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
  std::ostringstream out, err;
  // A policy with no sudo rules prints nothing under -sudo and still returns 0.
  EXPECT_EQ(policyPrincipalsCmd({"-sudo", dir.Write("nosudo", "render: []\n")}, out, err), 0);
  EXPECT_EQ(out.str(), "");
}

TEST(PolicyPrincipalsTest, TheProgram) {
  TempDir dir;
  std::string path = dir.Write("policy.yaml", kPolicy);
  testing::Outcome o = testing::RunKiv({"policy-principals", "-sudo", path});
  EXPECT_EQ(o.code, 0);
  // The program's output holds what the command writes on err too, as the usage case with code 64
  // shows.
  EXPECT_EQ(o.output, "zed\nalice\n");
  o = testing::RunKiv({"policy-principals"});
  EXPECT_EQ(o.code, 64);
  EXPECT_EQ(o.output, "usage: kiv policy-principals [-sudo] <policy file>\n");
}

}  // namespace
}  // namespace kiv::admin
