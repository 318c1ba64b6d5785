// The full-root rule of a host and the distinguished errors of the rules.
#include "kiv/core/host_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "split/bundle.h"
#include "support/temp_dir.h"

namespace kiv::core {
namespace {

// A bundle text for host with one credential, hidden or not.
std::string Bundle(const std::string& host, bool hidden) {
  SecretBytes a(32), half(32);
  Result<split::Credential> cred = split::Seal(a.span(), half.span(), host, "DB_PASS", 1, AsBytes("value"));
  EXPECT_TRUE(cred.ok());
  return R"({"v":2,"host":)" + json::QuoteString(host) +
         R"(,"lastmodified":"2026-11-06T15:30:27Z","credentials":{"DB_PASS":[)" + json::EncodeCompact(*cred) +
         "]}" + (hidden ? R"(,"hidden":["DB_PASS"])" : "") + "}";
}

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
         d.Write("split.json", Bundle("alpha", false), 0646);
         ::chmod(d.Path("split.json").c_str(), 0646);
       },
       false},
      {"another owner", [](testing::TempDir& d, config& c) {
         d.Write("split.json", Bundle("alpha", false), 0640);
         c.ownerUID = ::geteuid() + 1;
       }, false},
      {"a symbolic link",
       [](testing::TempDir& d, config&) {
         d.Write("real.json", Bundle("alpha", false), 0640);
         EXPECT_EQ(::symlink(d.Path("real.json").c_str(), d.Path("split.json").c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    config cfg = config::Defaults();
    cfg.host = "alpha";
    cfg.etc = dir.path();
    cfg.ownerUID = ::geteuid();
    c.setup(dir, cfg);
    Error err = fullRootAllowed(cfg);
    if (c.allowed) {
      EXPECT_FALSE(err) << err;
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrNoFullRoot()));
    EXPECT_EQ(err.message(),
              "no full root on this host: it holds hidden secrets (one command with sudo is possible)");
  }
}

TEST(HostRules, PolicyUnreadableIsRecognisedThroughItsCause) {
  Error e = Error::WithCause("policy unreadable: policy file: policy: not owned by root", ErrPolicyUnreadable());
  EXPECT_TRUE(e.Is(ErrPolicyUnreadable()));
  EXPECT_FALSE(Error::New("policy unreadable").Is(ErrPolicyUnreadable()));
  EXPECT_EQ(ErrPolicyUnreadable().message(), "policy unreadable");
}

}  // namespace
}  // namespace kiv::core
