// kiv policy-apply and kiv apply-incoming as root runs them: the argument
// forms, nothing incoming, the bare policy refused before its signature,
// and a part installed by the built program in a host of the test's own.
#include "kiv/admin/policy_apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/hostname.h"
#include "kiv/install/test_parts.h"
#include "support/namespace_host.h"
#include "support/program.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::admin {
namespace {

using testing::Outcome;
using testing::RunKiv;
using testing::TempDir;
namespace parts = kiv::install::testing;

const std::string kUsage =
    "kiv: usage: kiv policy-apply <part> <list> <list.sig> | -incoming (or, before packages, <policy> "
    "<policy.sig>)\n";

TEST(PolicyApplyCmd, AnyOtherArgumentListGetsTheUsage) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"one"}, {"-incoming", "x"}, {"a", "b", "c", "d"}, {"-etc", "/tmp", "-incoming"}}) {
    std::vector<std::string> argv = {"policy-apply"};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o = RunKiv(argv);
    EXPECT_EQ(o.code, 1) << args.size();
    EXPECT_EQ(o.output, kUsage);
  }
}

TEST(PolicyApplyCmd, ABarePolicyWithoutItsSigningTimeIsRefusedFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "the policy is root's file";
  TempDir dir;
  // Its signature is garbage and no admin_signers is asked for: the
  // missing line is found first.
  const std::string policy = dir.Write("policy", "render: []\n");
  const std::string sig = dir.Write("policy.sig", "garbage\n");
  Outcome o = RunKiv({"policy-apply", policy, sig});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.output,
            "kiv: the policy has no signing time (a \"# kiv-policy-signed <time>\" line): sign it in the kiv app\n");
}

TEST(PolicyApplyCmd, NotRoot) {
  if (::geteuid() == 0) GTEST_SKIP() << "runs as another uid than root";
  Outcome o = RunKiv({"policy-apply", "a", "b", "c"});
  EXPECT_EQ(o.output, "kiv: run it as root: the policy is root's file\n");
}

TEST(ApplyIncomingCmd, NothingIncomingIsNothingToDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "the policy is root's file";
  TempDir dir;
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"apply-incoming", "-etc", dir.path(), "-state", dir.path()}}) {
    Outcome o = RunKiv(argv);
    EXPECT_EQ(o.code, 0) << o.output;
    EXPECT_EQ(o.output, "");
  }
  // The same through policy-apply -incoming, whose directories are the
  // fixed ones: in a host of the test's own.
  testing::NamespaceHost host;
  if (!host.ok()) GTEST_SKIP() << host.why();
  Outcome o = host.Run({KIV_BIN_PATH, "policy-apply", "-incoming"});
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(o.output, "");
}

TEST(PolicyApplyCmd, InstallsAPartAndItsSignedList) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: installing makes accounts, in a host of its own";
  TempDir dir;
  testing::NamespaceHost host(parts::InstallHostOptions(dir));
  if (!host.ok()) GTEST_SKIP() << host.why();
  ASSERT_EQ(parts::PrepareInstallHost(host), "");
  const testing::SshKey owner = testing::MakeEd25519Key(dir, "owner");
  parts::PartFields fields;
  fields.owner = owner.public_key;
  fields.bundle = testing::MakeEd25519Key(dir, "bundle").public_key;
  fields.host = ShortHostname();  // the command names no host: it is this one
  const parts::Published p = parts::Publish(dir, owner, fields);
  const std::string part = dir.Write("part", p.part), list = dir.Write("list", p.list),
                    sig = dir.Write("list.sig", p.sig);
  const std::string signers = host.Path("/usr/local/etc/kiv/admin_signers");
  ASSERT_EQ(::symlink(dir.Write("signers", parts::SignersLine("kiv-split,kiv-policy", owner.public_key)).c_str(),
                      signers.c_str()),
            0);
  // A link is no trusted file.
  Outcome o = host.Run({KIV_BIN_PATH, "policy-apply", part, list, sig});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.output, "kiv: admin_signers: policy: not a regular file\n");
  ::unlink(signers.c_str());
  ASSERT_FALSE(replaceFile(signers, parts::SignersLine("kiv-split,kiv-policy", owner.public_key)));

  o = host.Run({KIV_BIN_PATH, "policy-apply", part, list, sig}, std::chrono::seconds(60));
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_TRUE(o.output.ends_with(
      "policy of 2026-03-01T10:00:00+01:00 installed: 1 agent machines, 1 sudo users, 1 secrets rules, ports 8443 "
      "and 8444; the next request uses it\n"))
      << o.output;
  EXPECT_EQ(testing::ReadFile(host.Path("/usr/local/etc/kiv/policy.part")), p.part);
  EXPECT_EQ(testing::ReadFile(host.Path("/usr/local/etc/kiv/policy.applied")), "2026-03-01T10:00:00+01:00\n");
  // A part too large for the command.
  const std::string big = dir.Write("big", std::string(128 * 1024 + 1, '#'));
  o = host.Run({KIV_BIN_PATH, "policy-apply", big, list, sig});
  EXPECT_EQ(o.output, "kiv: " + big + ": larger than 128 KiB\n");
}

}  // namespace
}  // namespace kiv::admin
