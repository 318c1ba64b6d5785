/*
 * Tests sshd's authorized-keys command at three levels. authorizedKeys is run with chosen paths
 * and owner; the FreeBSD confinement check runs with the kernel calls replaced; and the built
 * program runs in a private mount namespace, where the fixed paths resolve into a temporary tree.
 * World lays out that tree: a pinned builder key, the owner's approvers file and one announced
 * one-hour grant for agent-ci. Line gives the key line grant::Run should print for that grant.
 * Failure cases expect status 0, empty output and a single prefixed line on err.
 */
#include "kiv/admin/authorized_keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "grant/grant.h"
#include "grant/pins.h"
#include "grant/test_fixture.h"
#include "platform/host_os.h"
#include "platform/process_guard.h"
#include "support/ssh_keys.h"
#include "support/program.h"
#include "support/ssh_sign.h"
#include "support/temp_dir.h"

namespace kiv::admin {
namespace {

using namespace std::chrono_literals;
using grant::testing::Owner;
using testing::TempDir;

// The base64 part of "ssh-ed25519 AAAA...".
std::string KeyField(const testing::SshKey& k) {
  // Everything after the first space of the public key line.
  return k.public_key.substr(k.public_key.find(' ') + 1);
}

// A configuration directory with a pinned machine and the owner's approval
// key, and an announcements file beside it.
struct World {
  World(TempDir& dir, Time issued) {
    // etc and var/db/kiv-expire follow the layout of the fixed paths, so RunInNamespace can mount
    // this tree over the real directories.
    etc = dir.path() + "/etc/kiv";
    EXPECT_EQ(::mkdir((dir.path() + "/etc").c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(etc.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir((dir.path() + "/var").c_str(), 0755), 0);
    EXPECT_EQ(::mkdir((dir.path() + "/var/db").c_str(), 0755), 0);
    EXPECT_EQ(::mkdir((dir.path() + "/var/db/kiv-expire").c_str(), 0755), 0);
    announced = dir.path() + "/var/db/kiv-expire/announced.json";
    machine = testing::MakeEd25519Key(dir, "builder");
    fingerprint = testing::SshFingerprint(machine.path + ".pub");
    WriteFile(etc + "/pinned_keys",
              "builder 100.64.0.7 fd7a:115c:a1e0::7 ssh-ed25519 " + KeyField(machine) + "\n");
    WriteFile(etc + "/approvers.json",
              json::EncodeIndent(testing::ApproversFor(grant::testing::kHost, {&owner.key})));
    // The grant is issued at issued and lasts one hour; it lets the builder key with this
    // fingerprint into agent-ci.
    grant = owner.MakeGrant(issued, 1h, "builder", fingerprint, "agent-ci");
    // Mode 0644 keeps the grants file past the writable-by-group-or-others check.
    EXPECT_TRUE(grant::SaveGrants(announced, {grant}, 0644).ok());
  }

  static void WriteFile(const std::string& path, std::string_view data) {
    // O_TRUNC means rewriting pinned_keys with "" leaves it empty; the 0644 mode only applies when
    // the file is newly created.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    // In this void helper an ASSERT returns from WriteFile only, not from the calling test.
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }

  std::string Line(Time end) const {
    // Parses the same pin text the constructor wrote, so the expected line comes from the pins
    // grant::Run will read.
    grant::Pin pin = grant::ParsePins("builder 100.64.0.7 fd7a:115c:a1e0::7 ssh-ed25519 " +
                                      KeyField(machine))
                         ->at(0);
    return grant::AuthorizedKeyLine(pin, end);
  }

  Owner owner;
  std::string etc, announced, fingerprint;
  testing::SshKey machine;
  grant::Grant grant;
};

TEST(AuthorizedKeysCheckTest, OrderOfChecks) {
  TempDir dir;
  Time issued = grant::testing::T0();
  World w(dir, issued);
  Time now = issued.Add(1min);
  // The files belong to the test's uid, so the default owner lets the checks pass without root.
  uid_t me = ::geteuid();

  auto run = [&](std::vector<std::string> args, uid_t owner = ::geteuid()) {
    std::ostringstream out, err;
    EXPECT_EQ(authorizedKeys(out, err, args, w.etc, w.announced, owner, now), 0);
    return std::make_pair(out.str(), err.str());
  };

  // now is one minute after issue, inside the hour, so the line expires at issued plus one hour.
  EXPECT_EQ(run({"agent-ci", w.fingerprint}), std::make_pair(w.Line(issued.Add(1h)), std::string()));
  // The user root with any key.
  EXPECT_EQ(run({"root", "SHA256:anything"}),
            std::make_pair(std::string(), std::string("kiv authorized-keys: not an agent account\n")));
  // The argument count is Run's to judge.
  EXPECT_EQ(run({"root"}).second, "kiv authorized-keys: want <user> <fingerprint>\n");

  // The files are checked in order: pins, approvers, grants.
  ASSERT_EQ(::chmod(w.announced.c_str(), 0666), 0);
  // The pins and approvers files still pass, so the loosened grants file is the one reported.
  EXPECT_EQ(run({"agent-ci", w.fingerprint}),
            std::make_pair(std::string(),
                           std::string("kiv authorized-keys: policy: writable by group or others\n")));
  // Approvers is loosened and pins removed in one step. The error names pinned_keys, which shows
  // pins is checked first.
  ASSERT_EQ(::chmod((w.etc + "/approvers.json").c_str(), 0660), 0);
  ASSERT_EQ(::unlink((w.etc + "/pinned_keys").c_str()), 0);
  EXPECT_EQ(run({"agent-ci", w.fingerprint}).second,
            "kiv authorized-keys: policy: stat: lstat " + w.etc +
                "/pinned_keys: no such file or directory\n");
  World::WriteFile(w.etc + "/pinned_keys", "");
  // Once pins is back as an empty 0644 file, the 0660 approvers file fails, which shows it is
  // checked second.
  EXPECT_EQ(run({"agent-ci", w.fingerprint}).second,
            "kiv authorized-keys: policy: writable by group or others\n");
  // Another owner uid than the files have.
  EXPECT_EQ(run({"agent-ci", w.fingerprint}, me + 1).second,
            "kiv authorized-keys: policy: not owned by root\n");
}

TEST(AuthorizedKeysCheckTest, GrantsFileOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another uid";
  TempDir dir;
  Time issued = grant::testing::T0();
  World w(dir, issued);
  // Only the grants file changes owner, so it is the last file checked and the one reported, with
  // no key printed.
  ASSERT_EQ(::chown(w.announced.c_str(), 4321, 4321), 0);
  std::ostringstream out, err;
  EXPECT_EQ(authorizedKeys(out, err, {"agent-ci", w.fingerprint}, w.etc, w.announced, 0,
                           issued.Add(1min)),
            0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "kiv authorized-keys: policy: not owned by root\n");
}

class ConfinementTest : public ::testing::Test {
 protected:
  // Makes the code take its FreeBSD path on any host; TearDown restores the real OS and kernel
  // hooks for later tests.
  void SetUp() override { platform::SetHostOS(platform::OS::kFreeBSD); }
  void TearDown() override {
    platform::SetHostOS(platform::BuildOS());
    platform::ResetFreeBSDKernel();
  }
};

TEST_F(ConfinementTest, FreeBSDRecordAndKernelValues) {
  TempDir dir;
  std::string record = dir.Write("kiv-confined", "1767300000\n", 0644);
  std::int64_t boot = 1767300000;
  std::int64_t enabled = 1;
  // The hooks capture boot and enabled by reference, so changing these locals changes what the
  // next check sees.
  platform::FreeBSDKernel().bootTime = [&]() -> Result<std::int64_t> { return boot; };
  platform::FreeBSDKernel().sysctlInt = [&](const std::string& name) -> Result<std::int64_t> {
    EXPECT_EQ(name, "security.mac.bsdextended.enabled");
    return enabled;
  };
  EXPECT_TRUE(agentsConfinedAt(record).ok());

  // A boot time that differs from the record by one second already fails.
  boot = 1767300001;  // rebooted since the rules were loaded
  EXPECT_EQ(agentsConfinedAt(record).message(), "agent confinement was loaded in an earlier boot");
  boot = 1767300000;
  enabled = 0;
  EXPECT_EQ(agentsConfinedAt(record).message(), "mac_bsdextended is not enabled");
  // A failing sysctl read gives the same message as a disabled module.
  platform::FreeBSDKernel().sysctlInt = [](const std::string& name) -> Result<std::int64_t> {
    return Error::Sys("sysctl", name, ENOENT);
  };
  EXPECT_EQ(agentsConfinedAt(record).message(), "mac_bsdextended is not enabled");
  // A boot-time read error comes back as it is, without the confinement prefix.
  platform::FreeBSDKernel().bootTime = []() -> Result<std::int64_t> {
    return Error::Sys("sysctl", "kern.boottime", EPERM);
  };
  EXPECT_EQ(agentsConfinedAt(record).message(), "sysctl kern.boottime: operation not permitted");

  // The record's permissions are checked before its content, so this fails even though the boot
  // times match.
  ASSERT_EQ(::chmod(record.c_str(), 0664), 0);
  EXPECT_EQ(agentsConfinedAt(record).message(),
            "agent confinement: policy: writable by group or others");
  // A missing record fails in the ownership check, and the message is wrapped with "agent
  // confinement".
  EXPECT_EQ(agentsConfinedAt(dir.Path("none")).message(),
            "agent confinement: policy: stat: lstat " + dir.Path("none") +
                ": no such file or directory");

  // Elsewhere there is nothing to check.
  platform::SetHostOS(platform::OS::kLinux);
  // On Linux even a missing record passes, and so does the fixed record path.
  EXPECT_TRUE(agentsConfinedAt(dir.Path("none")).ok());
  EXPECT_TRUE(agentsConfined().ok());
}

TEST_F(ConfinementTest, CommandStopsBeforeReadingAnything) {
  // Tracing cannot be switched off: no output at all.
  platform::FreeBSDKernel().traceDisable = [](pid_t) { return EPERM; };
  std::ostringstream out, err;
  EXPECT_EQ(authorizedKeysCmd({"agent-ci", "SHA256:x"}, out, err), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");

  // Tracing off, but no confinement record from this boot.
  platform::FreeBSDKernel().traceDisable = [](pid_t) { return 0; };
  // A boot time of 1 matches no record, so the command stops at confinement.
  platform::FreeBSDKernel().bootTime = []() -> Result<std::int64_t> { return 1; };
  // (The fixed record is absent here, or at least not from boot time 1.)
  EXPECT_EQ(authorizedKeysCmd({"agent-ci", "SHA256:x"}, out, err), 0);
  EXPECT_EQ(out.str(), "");
  // Only the prefix is checked, since the reason depends on whether the host has a record at the
  // fixed path.
  EXPECT_EQ(err.str().rfind("kiv authorized-keys: agent confinement", 0), 0u) << err.str();
}

// Runs the real program as sshd would, with /usr/local/etc and /var of a
// private mount namespace taken from dir: the fixed paths are the real
// ones.
testing::NamespacedOutcome RunInNamespace(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "authorized-keys");
  // The tree's etc is mounted over /usr/local/etc and its var over /var, so the program's fixed
  // paths reach this tree.
  return testing::RunInMountNamespace(
      KIV_BIN_PATH, args,
      {{dir.path() + "/etc", "/usr/local/etc"}, {dir.path() + "/var", "/var"}});
}

TEST(AuthorizedKeysProgramTest, FixedPathsAndRealOpenSSH) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir dir;
  // The program takes the time from the real clock, so the grant must be issued from Now() to be
  // valid when it runs.
  Time issued = Now().Truncate(1s);
  World w(dir, issued);

  testing::NamespacedOutcome r = RunInNamespace(dir, {"agent-ci", w.fingerprint});
  // Systems without mount namespaces skip the test instead of failing it.
  if (!r.ran) GTEST_SKIP() << "no mount namespace on this system";
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out, w.Line(issued.Add(1h)));
  // The real OpenSSH reads the line back, options and all.
  std::string file = dir.Write("authorized_keys", r.out);
  // Writing the printed line to a file and fingerprinting it shows the line reads back as the
  // pinned key.
  EXPECT_EQ(testing::SshFingerprint(file), w.fingerprint);
  Result<sshsig::AuthorizedKeyLine> line = sshsig::ParseAuthorizedKey(r.out);
  ASSERT_TRUE(line.ok()) << line.error();
  // Four options in order: the source-address list, the expiry time, restrict, then pty.
  ASSERT_EQ(line->options.size(), 4u);
  EXPECT_EQ(line->options[0], "from=\"100.64.0.7,fd7a:115c:a1e0::7\"");
  EXPECT_EQ(line->options[1].substr(0, 13), "expiry-time=\"");
  EXPECT_EQ(line->options[2], "restrict");
  EXPECT_EQ(line->options[3], "pty");

  testing::NamespacedOutcome root = RunInNamespace(dir, {"root", w.fingerprint});
  EXPECT_EQ(root.code, 0);
  EXPECT_EQ(root.out, "");
  EXPECT_EQ(root.err, "kiv authorized-keys: not an agent account\n");

  // A grants file that is group-writable, read through the fixed path, gives the same silent
  // refusal.
  ASSERT_EQ(::chmod(w.announced.c_str(), 0664), 0);
  testing::NamespacedOutcome loose = RunInNamespace(dir, {"agent-ci", w.fingerprint});
  EXPECT_EQ(loose.code, 0);
  EXPECT_EQ(loose.out, "");
  EXPECT_EQ(loose.err, "kiv authorized-keys: policy: writable by group or others\n");
}

}  // namespace
}  // namespace kiv::admin
