// Whether this host offers full root: its split bundle, read where it can
// be and judged by expire's marker where it cannot.
#include "kiv/core/full_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "platform/host_os.h"
#include "split/bundle.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;

// A version 2 bundle for host with one credential, hidden or not.
std::string BundleText(const std::string& host, bool hidden) {
  // Seal needs key material; two 32-byte buffers are enough for a credential that seals, and a
  // failed seal is recorded by EXPECT_TRUE.
  SecretBytes a(32), half(32);
  Result<split::Credential> cred =
      split::Seal(a.span(), half.span(), host, "API_KEY", 1, AsBytes("value"));
  EXPECT_TRUE(cred.ok());
  // The JSON is built by hand so that only the host and the optional "hidden" list, which names
  // API_KEY, change between cases.
  return R"({"v":2,"host":)" + json::QuoteString(host) +
         R"(,"lastmodified":"2026-01-02T15:00:00Z","credentials":{"API_KEY":[)" +
         json::EncodeCompact(*cred) + "]}" + (hidden ? R"(,"hidden":["API_KEY"])" : "") + "}";
}

// Gives each test its own etc and expire directories in a temporary directory and a config that
// points at them.
class FullRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp.Path("etc").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp.Path("expire").c_str(), 0755), 0);
    c = config::Defaults();
    c.host = "web1";
    c.etc = tmp.Path("etc");
    c.expireState = tmp.Path("expire");
    // The owner is the test's own effective uid, so files the test writes pass the ownership check
    // without root.
    c.ownerUID = static_cast<std::uint32_t>(::geteuid());
  }
  // Tests may override the host OS; it is set back to the build's OS so later tests see the real
  // platform.
  void TearDown() override { platform::SetHostOS(platform::BuildOS()); }

  testing::TempDir tmp;
  config c;
};

// Each case goes through both functions; the test's own uid can open the bundle, so the gate
// defers to fullRootAllowed and both must agree.
TEST_F(FullRootTest, TheBundleDecides) {
  struct Case {
    std::string name;
    std::string content;  // empty: no split.json
    unsigned mode;
    bool allowed;
  };
  // Another host's bundle and "{}" fail ParseBundle for web1, and mode 0660 fails the ownership
  // check.
  const std::vector<Case> cases = {
      {"no bundle", "", 0, true},
      {"no hidden credential", BundleText("web1", false), 0640, true},
      {"a hidden credential", BundleText("web1", true), 0640, false},
      {"a bundle for another host", BundleText("db1", false), 0640, false},
      {"not a bundle", "{}", 0640, false},
      {"writable by the group", BundleText("web1", false), 0660, false},
  };
  // Unlinked first so a case without content really has no split.json; a failure to unlink a
  // missing file is ignored.
  for (const Case& k : cases) {
    ::unlink(c.splitBundle().c_str());
    if (!k.content.empty()) tmp.Write("etc/split.json", k.content, k.mode);
    for (Error err : {fullRootAllowed(c), fullRootGate(c)}) {
      EXPECT_EQ(err.ok(), k.allowed) << k.name << ": " << err;
      if (!k.allowed) {
        EXPECT_TRUE(Is(err, ErrNoFullRoot())) << k.name;
        // Every refusal carries the same message, whichever check failed.
        EXPECT_EQ(err.message(),
                  "no full root on this host: it holds hidden secrets (one command with sudo is "
                  "possible)");
      }
    }
  }
}

TEST_F(FullRootTest, AnUnreadableBundleAsksExpiresMarker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: reads the bundle as another account";
  tmp.Write("etc/split.json", BundleText("web1", false), 0600);
  // Opened to everyone so the child can reach the expire directory and it is the bundle's own 0600
  // mode that gives EACCES.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  // An account that cannot open split.json: allowed unless the marker is there.
  auto asNobody = [this] {
    testing::ChildProcess child([this] {
      // Group before user, since after setuid the process could no longer change its group; 99
      // marks a failed drop, 0 allowed, 1 refused with ErrNoFullRoot, 2 any other error.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 99;
      Error err = fullRootGate(c);
      if (!err) return 0;
      return Is(err, ErrNoFullRoot()) ? 1 : 2;
    });
    return child.Wait(10s).code;
  };
  EXPECT_EQ(asNobody(), 0);
  // Only the marker's existence counts; its text is never read.
  tmp.Write("expire/no-full-root", "no full root on this host\n", 0644);
  EXPECT_EQ(asNobody(), 1);

  // A directory where the bundle should be cannot be trusted either.
  ::unlink(c.splitBundle().c_str());
  // Opening a directory read-only succeeds, so the gate hands it to fullRootAllowed, whose checks
  // refuse it.
  ASSERT_EQ(::mkdir(c.splitBundle().c_str(), 0755), 0);
  EXPECT_TRUE(Is(fullRootGate(c), ErrNoFullRoot()));
}

TEST_F(FullRootTest, NotOfferedOnMacOS) {
  // Only the OS value changes; the gate refuses before looking at any file, and TearDown restores
  // the OS.
  platform::SetHostOS(platform::OS::kDarwin);
  Error err = fullRootGate(c);
  EXPECT_TRUE(Is(err, ErrNoFullRootOnMacOS()));
  EXPECT_EQ(err.message(),
            "full root is not offered on macOS yet: ask for one command (kiv-request ssh -command)");
}

}  // namespace
}  // namespace kiv::core
