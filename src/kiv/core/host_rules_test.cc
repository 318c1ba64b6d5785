// The full-root rule of a host and the distinguished errors of the rules.
#include "kiv/core/host_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "base/json.h"
#include "split/bundle.h"
#include "platform/cgroups.h"
#include "platform/host_os.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace kiv::core {
namespace {

// A bundle text for host with one credential, hidden or not.
std::string Bundle(const std::string& host, bool hidden) {
  // Seal needs key material; two 32-byte buffers give a credential the bundle parser accepts.
  SecretBytes a(32), half(32);
  Result<split::Credential> cred = split::Seal(a.span(), half.span(), host, "DB_PASS", 1, AsBytes("value"));
  EXPECT_TRUE(cred.ok());
  // The hidden list, when present, names the one credential, DB_PASS.
  return R"({"v":2,"host":)" + json::QuoteString(host) +
         R"(,"lastmodified":"2026-11-06T15:30:27Z","credentials":{"DB_PASS":[)" + json::EncodeCompact(*cred) +
         "]}" + (hidden ? R"(,"hidden":["DB_PASS"])" : "") + "}";
}

// Each case builds split.json, or nothing, in a fresh directory and may adjust the config; only
// fullRootAllowed runs, reading the bundle directly.
TEST(FullRootAllowed, ByTheBundle) {
  struct Case {
    std::string name;
    std::function<void(testing::TempDir&, config&)> setup;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"no bundle", [](testing::TempDir&, config&) {}, true},
      {"bundle without hidden credentials",
       [](testing::TempDir& d, config&) { d.Write("split.json", Bundle("alpha", false), 0640); }, true},
      {"a hidden credential",
       [](testing::TempDir& d, config&) { d.Write("split.json", Bundle("alpha", true), 0640); }, false},
      {"another host's bundle",
       [](testing::TempDir& d, config&) { d.Write("split.json", Bundle("beta", false), 0640); }, false},
      {"not a bundle", [](testing::TempDir& d, config&) { d.Write("split.json", "{}", 0640); }, false},
      {"writable by others",
       [](testing::TempDir& d, config&) {
         // chmod is not subject to the umask, so the other-write bit is surely set whatever the
         // creation mode kept.
         d.Write("split.json", Bundle("alpha", false), 0646);
         ::chmod(d.Path("split.json").c_str(), 0646);
       },
       false},
      {"another owner", [](testing::TempDir& d, config& c) {
         d.Write("split.json", Bundle("alpha", false), 0640);
         // The file belongs to the test's uid, one less than the expected owner, so the owner
         // check fails.
         c.ownerUID = ::geteuid() + 1;
       }, false},
      {"a symbolic link",
       [](testing::TempDir& d, config&) {
         d.Write("real.json", Bundle("alpha", false), 0640);
         // split.json is a link to a well-formed bundle for this host: the link alone is refused.
         EXPECT_EQ(::symlink(d.Path("real.json").c_str(), d.Path("split.json").c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    config cfg = config::Defaults();
    cfg.host = "alpha";
    // The cases write split.json at the top of the directory, so etc is the directory itself.
    cfg.etc = dir.path();
    // The test's own uid owns the written files, so they pass unless a case changes this.
    cfg.ownerUID = ::geteuid();
    c.setup(dir, cfg);
    Error err = fullRootAllowed(cfg);
    if (c.allowed) {
      EXPECT_FALSE(err) << err;
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrNoFullRoot()));
    // Every refusal, whatever its cause, carries the one message of ErrNoFullRoot.
    EXPECT_EQ(err.message(),
              "no full root on this host: it holds hidden secrets (one command with sudo is possible)");
  }
}

// The gate cannot read the bundle: it goes by expire's marker.
TEST(FullRootGate, ForProcessesThatCannotReadTheBundle) {
  testing::TempDir dir;
  // Open to all so that a child run as another account reaches etc and expire, and only the
  // bundle's own mode denies it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  config cfg = config::Defaults();
  cfg.host = "alpha";
  cfg.etc = dir.Path("etc");
  cfg.expireState = dir.Path("expire");
  cfg.ownerUID = ::geteuid();
  ASSERT_EQ(::mkdir(cfg.etc.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(cfg.expireState.c_str(), 0755), 0);
  auto gate = [&cfg]() { return fullRootGate(cfg); };
  // Maps success to "ok" so expectations compare plain strings.
  auto msg = [](const Error& e) { return e ? e.message() : "ok"; };
  const std::string refused = ErrNoFullRoot().message();

  EXPECT_EQ(msg(gate()), "ok");  // no bundle
  dir.Write("etc/split.json", Bundle("alpha", false), 0640);
  EXPECT_EQ(msg(gate()), "ok");  // readable, no hidden credential
  dir.Write("etc/split.json", Bundle("alpha", true), 0640);
  // Readable by this process, the gate defers to fullRootAllowed, which sees the hidden
  // credential.
  EXPECT_EQ(msg(gate()), refused);  // readable, hidden credential
  EXPECT_TRUE(gate().Is(ErrNoFullRoot()));

  {
    platform::OS was = platform::HostOS();
    platform::SetHostOS(platform::OS::kDarwin);
    Error mac = gate();
    // Restored right away, before the expectations, so the rest of the test runs under the real
    // OS.
    platform::SetHostOS(was);
    EXPECT_TRUE(mac.Is(ErrNoFullRootOnMacOS()));
    EXPECT_EQ(msg(mac), "full root is not offered on macOS yet: ask for one command (kiv-request ssh -command)");
  }

  // Everything below needs a second account; the checks above run for any user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the bundle unreadable to another account";
  // As an account that may not open the bundle: allowed until the marker
  // is there; a marker that cannot be looked at counts as there.
  auto asNobody = [&]() {
    testing::ChildProcess child([&]() -> int {
      // Group before user, since after setuid the process may no longer change its group; 99
      // reports a failed drop.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 99;
      Error e = gate();
      // The verdict comes back through the child's output; the exit code only shows that the drop
      // worked.
      std::printf("%s", msg(e).c_str());
      return 0;
    });
    testing::ChildEnd end = child.Wait(std::chrono::seconds(10));
    EXPECT_EQ(end.code, 0);
    return end.output;
  };
  EXPECT_EQ(asNobody(), "ok");
  // The bundle is 0640 and was written by root, so the child's open fails with EACCES and the
  // marker decides.
  dir.Write("expire/no-full-root", refused + "\n", 0644);
  EXPECT_EQ(asNobody(), refused);
  ::unlink(dir.Path("expire/no-full-root").c_str());
  // With the marker gone but its directory closed to the child, lstat fails with EACCES rather
  // than ENOENT, and that counts as a marker.
  ASSERT_EQ(::chmod(cfg.expireState.c_str(), 0700), 0);
  EXPECT_EQ(asNobody(), refused);
}

// Each case sets the OS and the mount table that Cgroup2Mount reads, then checks that cgroupTree
// and rootWindowsAllowed agree.
TEST(RootWindowsAllowed, OnlyWhereTheControlGroupTreeIsFound) {
  // What runs in a root or command window runs as root: on Linux only the
  // control-group tree ends it, wherever the mount table has it.
  kiv::testing::TempDir dir;
  // Hybrid: a v2 mount below a tmpfs, so the tree is the nested /sys/fs/cgroup/unified.
  const std::string hybrid = dir.Write(
      "hybrid", "tmpfs /sys/fs/cgroup tmpfs ro 0 0\ncgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n");
  const std::string unified = dir.Write("unified", "cgroup2 /sys/fs/cgroup cgroup2 rw,nsdelegate 0 0\n");
  // Legacy holds only v1 controllers, so Linux finds no v2 tree.
  const std::string legacy =
      dir.Write("legacy", "tmpfs /sys/fs/cgroup tmpfs ro 0 0\ncgroup /sys/fs/cgroup/pids cgroup rw,pids 0 0\n");
  // A table path that was never written is refused like the legacy table; FreeBSD and macOS are
  // allowed with an empty tree even on the legacy table, since cgroupTree does not read it there.
  struct Case {
    platform::OS os;
    std::string table;
    std::string tree;  // "" with allowed: no tree needed
    bool allowed;
  } cases[] = {
      {platform::OS::kLinux, unified, "/sys/fs/cgroup", true},
      {platform::OS::kLinux, hybrid, "/sys/fs/cgroup/unified", true},
      {platform::OS::kLinux, legacy, "", false},
      {platform::OS::kLinux, dir.Path("unreadable"), "", false},
      {platform::OS::kFreeBSD, legacy, "", true},
      {platform::OS::kDarwin, legacy, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(platform::OSName(c.os)) + " " + c.table);
    platform::SetHostOS(c.os);
    platform::SetMountTable(c.table);
    Result<std::string> tree = cgroupTree();
    Error rule = rootWindowsAllowed();
    if (c.allowed) {
      ASSERT_TRUE(tree.ok()) << tree.error();
      EXPECT_EQ(*tree, c.tree);
      EXPECT_FALSE(rule) << rule;
    } else {
      ASSERT_FALSE(tree.ok());
      EXPECT_TRUE(tree.error().Is(ErrNoCgroupTree()));
      EXPECT_TRUE(rule.Is(ErrNoCgroupTree()));
      EXPECT_EQ(rule.message(),
                "no control-group v2 tree on this host: root and command windows are refused, since what runs "
                "in them could not be ended");
    }
  }
  // Both overrides are reset so later tests read the real mount table and OS.
  platform::SetMountTable("");
  platform::SetHostOS(platform::BuildOS());
}

TEST(HostRules, PolicyUnreadableIsRecognisedThroughItsCause) {
  // WithCause keeps the sentinel as its cause, so Is finds it under the longer message.
  Error e = Error::WithCause("policy unreadable: policy file: policy: not owned by root", ErrPolicyUnreadable());
  EXPECT_TRUE(e.Is(ErrPolicyUnreadable()));
  // Is matches the error object, not its text: a fresh error with the same message does not match.
  EXPECT_FALSE(Error::New("policy unreadable").Is(ErrPolicyUnreadable()));
  EXPECT_EQ(ErrPolicyUnreadable().message(), "policy unreadable");
}

}  // namespace
}  // namespace kiv::core
