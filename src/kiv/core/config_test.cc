/*
 * Tests the config from Defaults through flag parsing and site merging. Each test points -etc at
 * its own temporary directory. Tests that need a site file skip unless run as root, because
 * ownerUID stays 0 and loadSite requires root ownership. TearDown restores the host OS, because
 * several tests switch it and Defaults reads it.
 */
#include "kiv/core/config.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/duration.h"
#include "platform/host_os.h"
#include "support/temp_dir.h"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* kSite =
    "domain example.net\n"
    "networks 100.64.0.0/10\n"
    "relay https://relay.example.net/\n"
    "ports 9443 9444\n"
    "sudo_log_server logs.example.net:30344\n"
    "sudo_log_server_plain 10.0.0.2:30343\n";

class ConfigTest : public ::testing::Test {
 protected:
  // SetHostOS changes what Defaults and FillFromSite see for every later test, so it is reset
  // after each one.
  void TearDown() override { platform::SetHostOS(platform::BuildOS()); }
  // Flags with -etc pointing at the fixture's directory.
  Result<config> Parse(std::string_view name, std::vector<std::string> args) {
    // -etc is put first, so every case reads this fixture's site file instead of the system one.
    args.insert(args.begin(), {"-etc", dir.path()});
    return parseFlags(name, args);
  }
  void NeedRoot() {
    if (::geteuid() != 0) GTEST_SKIP() << "the site file must be root-owned: run as root";
  }
  TempDir dir;
};

// With no flags, every derived path sits under the default etc, state, gate, expire and run
// directories, e.g. outDir("alice") is ".../out/alice".
TEST_F(ConfigTest, DefaultsAndDerivedPaths) {
  config c = config::Defaults();
  EXPECT_EQ(c.host, shortHost());
  EXPECT_EQ(c.listen, ":8443");
  EXPECT_EQ(c.reqListen, ":8444");
  EXPECT_EQ(c.pendingTTL, 10min);
  EXPECT_EQ(c.sshPort, 22);
  EXPECT_EQ(c.ownerUID, 0u);
  EXPECT_EQ(c.sshKeygen, platform::Host().sshKeygen);
  struct Case {
    std::string got, want;
  } cases[] = {
      {c.siteFile(), "/usr/local/etc/kiv/site"},
      {c.approvers(), "/usr/local/etc/kiv/approvers.json"},
      {c.pins(), "/usr/local/etc/kiv/pinned_keys"},
      {c.policy(), "/usr/local/etc/kiv/policy"},
      {c.policyApplied(), "/usr/local/etc/kiv/policy.applied"},
      {c.policyPart(), "/usr/local/etc/kiv/policy.part"},
      {c.policyList(), "/usr/local/etc/kiv/policy.list"},
      {c.policyListSig(), "/usr/local/etc/kiv/policy.list.sig"},
      {c.policyResult(), "/usr/local/etc/kiv/policy.result"},
      {c.bundleResult(), "/usr/local/etc/kiv/bundle.result"},
      {c.splitBundle(), "/usr/local/etc/kiv/split.json"},
      {c.splitSig(), "/usr/local/etc/kiv/split.json.sig"},
      {c.adminSigners(), "/usr/local/etc/kiv/admin_signers"},
      {c.ownerFingerprint(), "/usr/local/etc/kiv/owner-fingerprint"},
      {c.hostKeys(), "/usr/local/etc/kiv/host-keys"},
      {c.policyIncoming(), "/var/db/kiv/policy-incoming.json"},
      {c.bundleIncoming(), "/var/db/kiv/bundle-incoming.json"},
      {c.grants(), "/var/db/kiv-gate/grants.json"},
      {c.ended(), "/var/db/kiv-gate/ended.json"},
      {c.extended(), "/var/db/kiv-gate/extended.json"},
      {c.sudoGrants(), "/var/db/kiv-gate/sudo-grants.json"},
      {c.gatePushKey(), "/var/db/kiv-gate/push_key"},
      {c.announced(), "/var/db/kiv-expire/announced.json"},
      {c.stopped(), "/var/db/kiv-expire/stopped.json"},
      {c.announceKey(), "/var/db/kiv-expire/announce_key"},
      {c.announcedSudo(), "/var/db/kiv-expire/announced-sudo.json"},
      {c.sudoLive(), "/var/db/kiv-expire/sudo-live"},
      {c.noFullRoot(), "/var/db/kiv-expire/no-full-root"},
      {c.gateSocket(), "/var/run/kiv/gate/gate.sock"},
      {c.sshSpool(), "/var/run/kiv/ssh-in"},
      {c.sshStateDir(), "/var/run/kiv/ssh-state"},
      {c.sudoSpool(), "/var/run/kiv/sudo-in"},
      {c.sudoStateDir(), "/var/run/kiv/sudo-state"},
      {c.requestSpool(), "/var/run/kiv/requests"},
      {c.outDir("alice"), "/var/run/kiv/out/alice"},
      {c.splitGuard(), "/var/db/kiv/split_lastmodified"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want);
}

// Defaults reads the platform's locations each time, so switching the host OS changes sudoers and
// ssh-keygen: FreeBSD puts them under /usr/local, Linux under /etc and /usr/bin.
TEST_F(ConfigTest, SudoersDefaultFollowsTheHostOS) {
  platform::SetHostOS(platform::OS::kFreeBSD);
  EXPECT_EQ(config::Defaults().sudoers, "/usr/local/etc/sudoers.d/zz-kiv-root");
  EXPECT_EQ(config::Defaults().sshKeygen, "/usr/local/bin/ssh-keygen");
  platform::SetHostOS(platform::OS::kLinux);
  EXPECT_EQ(config::Defaults().sudoers, "/etc/sudoers.d/zz-kiv-root");
  EXPECT_EQ(config::Defaults().sshKeygen, "/usr/bin/ssh-keygen");
}

TEST_F(ConfigTest, FqdnAndNeedDomain) {
  config c = config::Defaults();
  c.host = "web1";
  c.domain = "example.org";
  EXPECT_EQ(c.fqdn(), "web1.example.org");
  EXPECT_TRUE(c.needDomain().ok());
  c.domain.clear();
  // The hint carries the default site path, because this config's etc was never changed.
  EXPECT_EQ(c.needDomain().message(),
            "no domain: install /usr/local/etc/kiv/site (the admin folder's site file) or pass -domain");
}

// The temporary directory has no site file, so the not-exist error is swallowed and the defaults
// remain.
TEST_F(ConfigTest, NoSiteFileKeepsDefaults) {
  Result<config> c = Parse("serve", {});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->domain, "");
  EXPECT_EQ(c->listen, ":8443");
  EXPECT_EQ(c->pushURL, "");
}

TEST_F(ConfigTest, UnexpectedArguments) {
  Result<config> c = Parse("serve", {"extra", "two"});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), R"(serve: unexpected arguments ["extra" "two"])");
}

TEST_F(ConfigTest, FlagsAreParsed) {
  // The parser accepts "-flag value", "-flag=value" and the double-dash form alike, and durations
  // in text such as "90s".
  Result<config> c = Parse("serve", {"-host", "h1", "-pending-ttl=90s", "-ssh-port", "2222",
                                     "--push-url", "https://r.example/"});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->host, "h1");
  EXPECT_EQ(c->pendingTTL, 90s);
  EXPECT_EQ(c->sshPort, 2222);
  EXPECT_EQ(c->pushURL, "https://r.example/");
}

// Everything comes from the site: the domain, both ports, the TLS log server, and the CA because
// the PEM file is non-empty. The relay URL comes back without the site file's trailing slash.
TEST_F(ConfigTest, SiteFillsWhatWasNotGiven) {
  NeedRoot();
  dir.Write("site", kSite);
  dir.Write("sudo-log-server.pem", "-----BEGIN CERTIFICATE-----\n");
  Result<config> c = Parse("serve", {});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->domain, "example.net");
  EXPECT_EQ(c->pushURL, "https://relay.example.net");
  EXPECT_EQ(c->listen, ":9443");
  EXPECT_EQ(c->reqListen, ":9444");
  EXPECT_EQ(c->sudoLogServer, "logs.example.net:30344");
  EXPECT_EQ(c->sudoLogCA, dir.Path("sudo-log-server.pem"));
}

TEST_F(ConfigTest, GivenFlagsWinOverTheSite) {
  NeedRoot();
  dir.Write("site", kSite);
  // An empty PEM is never used as the CA, so sudoLogCA stays empty unless -sudo-log-ca is given.
  dir.Write("sudo-log-server.pem", "");  // empty: not taken
  struct Case {
    std::vector<std::string> args;
    std::string domain, listen, logServer, logCA;
  } cases[] = {
      {{"-domain", "example.org"}, "example.org", ":9443", "logs.example.net:30344", ""},
      {{"-domain="}, "", ":9443", "logs.example.net:30344", ""},
      {{"-listen", ":1"}, "example.net", ":1", "logs.example.net:30344", ""},
      {{"-sudo-log-server="}, "example.net", ":9443", "", ""},
      {{"-sudo-log-ca", "/x.pem"}, "example.net", ":9443", "logs.example.net:30344", "/x.pem"},
  };
  // Each case gives one flag: a given value wins even when it is empty, and everything not given
  // still comes from the site.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.front());
    Result<config> c = Parse("serve", k.args);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->domain, k.domain);
    EXPECT_EQ(c->listen, k.listen);
    EXPECT_EQ(c->sudoLogServer, k.logServer);
    EXPECT_EQ(c->sudoLogCA, k.logCA);
  }
}

// On macOS the plain server is taken even though a non-empty PEM exists, and the CA stays empty.
TEST_F(ConfigTest, MacOSTakesThePlainLogServer) {
  NeedRoot();
  platform::SetHostOS(platform::OS::kDarwin);
  dir.Write("site", kSite);
  dir.Write("sudo-log-server.pem", "pem\n");
  Result<config> c = Parse("serve", {});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->sudoLogServer, "10.0.0.2:30343");
  EXPECT_EQ(c->sudoLogCA, "");
}

TEST_F(ConfigTest, ApprovalPortZeroKeepsTheDefault) {
  NeedRoot();
  // This site has no ports line, so both ports are zero and the defaults ":8443" and ":8444"
  // stand.
  dir.Write("site", "domain example.net\nnetworks 100.64.0.0/10\nrelay https://relay.example.net\n");
  Result<config> c = Parse("serve", {});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->listen, ":8443");
  EXPECT_EQ(c->reqListen, ":8444");
}

TEST_F(ConfigTest, ReqportDoesNotReadTheSite) {
  // This file is garbage and writable by anyone, yet reqport succeeds because it never opens the
  // site; that is also why this test needs no root.
  dir.Write("site", "garbage\n", 0666);
  Result<config> c = Parse("reqport", {});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->domain, "");
}

TEST_F(ConfigTest, BadSiteFileIsFatal) {
  NeedRoot();
  struct Case {
    std::string content;
    unsigned mode;
    std::string want;
  } cases[] = {
      {kSite, 0664, "serve: policy: writable by group or others"},
      {"domain Example.net\n", 0644, "serve: " + dir.Path("site") + ": line 1: domain must be one DNS name"},
  };
  // The same site path is rewritten with each case's mode: first a group-writable file fails the
  // ownership check, then a mode-0644 file fails to parse.
  for (const auto& k : cases) {
    dir.Write("site", k.content, k.mode);
    Result<config> c = Parse("serve", {});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), k.want);
  }
}

// Each of the six names maps to its fixed path; any other name, here "sh", gives an empty text.
TEST_F(ConfigTest, AccountTools) {
  EXPECT_EQ(accountTool("useradd"), "/usr/sbin/useradd");
  EXPECT_EQ(accountTool("usermod"), "/usr/sbin/usermod");
  EXPECT_EQ(accountTool("passwd"), "/usr/bin/passwd");
  EXPECT_EQ(accountTool("sudo"), "/usr/bin/sudo");
  EXPECT_EQ(accountTool("pw"), "/usr/sbin/pw");
  EXPECT_EQ(accountTool("dscl"), "/usr/bin/dscl");
  EXPECT_EQ(accountTool("sh"), "");
}

}  // namespace
}  // namespace kiv::core
