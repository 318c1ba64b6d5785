// The dispatcher, run as the real program.
#include "kiv/dispatch.h"
#include "version/version.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kiv::cli {
namespace {

using namespace std::chrono_literals;
using testing::Outcome;
using testing::RunKiv;

// Each usage failure prints kUsage and then one newline on the output, and the cases compare the
// whole output with this.
const std::string kUsageLine = std::string(kUsage) + "\n";

TEST(DispatchTest, UsageForMissingOrUnknownSubcommands) {
  // None of these names is in the table. Find matches names exactly, so "Serve" and "serve-x"
  // miss, and with no arguments argv has fewer than two entries, so every case ends with 64.
  std::vector<std::vector<std::string>> cases = {{}, {""}, {"Serve"}, {"serve-x"}, {"help"}};
  for (const auto& args : cases) {
    // The case without arguments has no args[0] to label its trace.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    Outcome o = RunKiv(args);
    EXPECT_EQ(o.code, 64);
    EXPECT_EQ(o.output, kUsageLine);
  }
}

TEST(DispatchTest, Version) {
  for (const char* v : {"version", "-version", "--version"}) {
    // The version names parse nothing (kNone), so "ignored" is handed to PrintVersion, which never
    // reads it, and the status stays 0.
    Outcome o = RunKiv({v, "ignored"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.output, "kiv 1.3.0 (031d98efcc4a, 2026-11-06T15:30:27Z)\n");
  }
}

TEST(DispatchTest, ExtraArgumentsAreFatal) {
  testing::TempDir dir;
  // serve parses with kFlags, so "extra", which is left over once the flags are read, is fatal:
  // status 1, with the leftovers quoted in the logged error.
  Outcome o = RunKiv({"serve", "-etc", dir.path(), "extra"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.output, "kiv: serve: unexpected arguments [\"extra\"]\n");
}

TEST(DispatchTest, FlagErrorsAndHelp) {
  // An undefined flag gives status 2 and the flag listing. The rfind(..., 0) == 0 test checks only
  // that the output starts with this text.
  Outcome bad = RunKiv({"serve", "-bogus"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.output.rfind("flag provided but not defined: -bogus\nUsage of serve:\n", 0), 0u)
      << bad.output;

  Outcome help = RunKiv({"gate", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.output.find("Usage of gate:\n"), std::string::npos);
  // The listing is sorted by name.
  std::vector<std::string> order = {"-agents-group", "-domain",       "-etc",       "-expire-state",
                                    "-gate-state",   "-gate-user",    "-host",      "-kiv-bin",
                                    "-kiv-user",     "-listen",       "-pending-ttl", "-push-url",
                                    "-reqport",      "-reqport-group", "-reqport-user", "-run",
                                    "-ssh-keygen",   "-ssh-port",     "-state",     "-sudo-log-ca",
                                    "-sudo-log-server", "-sudoers"};
  // Each name is searched from just past the previous match, so a flag that is listed earlier than
  // its place in order is not found and fails the assertion.
  std::size_t at = 0;
  for (const auto& name : order) {
    std::size_t p = help.output.find("  " + name + " ", at);
    // A flag's name is followed by a space when it takes a value and by a newline when it does
    // not, so both endings are tried.
    if (p == std::string::npos) p = help.output.find("  " + name + "\n", at);
    ASSERT_NE(p, std::string::npos) << name << " missing or out of order";
    at = p + 1;
  }
  // The help of one flag, with its default duration in the form Go prints it.
  EXPECT_NE(help.output.find("how long a request may wait for approval (default 10m0s)"),
            std::string::npos);
}

TEST(DispatchTest, ExpireRunsItsPass) {
  // Its state directory missing: the pass stops at its lock.
  testing::TempDir dir;
  // As root, creating .lock in a directory that does not exist fails, so the pass stops at the
  // lock. Otherwise the root check comes first and reports itself.
  Outcome o = RunKiv({"expire", "-etc", dir.path(), "-expire-state", dir.Path("missing")});
  EXPECT_EQ(o.code, 1);
  if (::geteuid() == 0)
    EXPECT_EQ(o.output, "kiv: lock: open " + dir.Path("missing") + "/.lock: no such file or directory\n");
  else
    EXPECT_EQ(o.output, "kiv: kiv expire must run as root (kiv-expire.service)\n");
}

TEST(DispatchTest, StatusOfAHostWithNothingInstalled) {
  testing::TempDir dir;
  // With an empty etc directory, status still succeeds: its handler prints and always returns 0.
  Outcome o = RunKiv({"status", "-etc", dir.path(), "-host", "hosta"});
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(o.output, "kiv " + version::Build().version +
                          " on hosta\nnot enrolled: run kiv enroll\nports: they come with the host's part of the "
                          "policy\n");
}

TEST(DispatchTest, PrepareLooksUpItsAccounts) {
  testing::TempDir dir;
  // As root, the kiv user that does not exist is the first failure. Otherwise the root check stops
  // the command before any lookup.
  Outcome o = RunKiv({"prepare", "-etc", dir.path(), "-run", dir.path(), "-kiv-user", "kivt-nobody"});
  EXPECT_EQ(o.code, 1);
  if (::geteuid() == 0)
    EXPECT_EQ(o.output, "kiv: kiv user: user: unknown user kivt-nobody\n");
  else
    EXPECT_EQ(o.output, "kiv: kiv prepare must run as root (ExecStartPre=+)\n");
}

TEST(DispatchTest, WatchRunsOnlyAsRoot) {
  // As root, the test runs it as nobody.
  testing::RunOptions opts;
  // Running as uid 65534 makes the root check fail even when the test itself runs as root.
  if (::geteuid() == 0) opts.uid = 65534;
  // The etc path does not exist, and the output shows the root check failing first.
  Outcome o = RunKiv({"watch", "-etc", "/nonexistent/kivt-etc"}, opts);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.output, "kiv: kiv watch must run as root (rc.d kiv_watch)\n");
}

TEST(DispatchTest, ServeWithoutARelayStops) {
  testing::TempDir dir;
  Outcome o = RunKiv({"serve", "-etc", dir.path(), "-run", dir.path()});
  EXPECT_EQ(o.code, 1);
  // serve refuses to start without -push-url before it uses its directories.
  EXPECT_EQ(o.output, "kiv: no -push-url: grants cannot be announced: no device would hear of a request\n");
}

TEST(DispatchTest, AuthorizedKeysNeverFailsLoudly) {
  // Its fixed paths are made this test's own: empty directories bound over
  // /usr/local/etc and /var, whatever this machine has installed there.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Path("var").c_str(), 0755), 0);
  // Empty directories are bound over the two fixed paths, so the command finds no policy whatever
  // the machine has installed there.
  testing::NamespacedOutcome ak = testing::RunInMountNamespace(
      KIV_BIN_PATH, {"authorized-keys", "agent-x", "SHA256:abc"},
      {{dir.Path("etc"), "/usr/local/etc"}, {dir.Path("var"), "/var"}});
  // Without a mount namespace the binds cannot be made, so the test is skipped rather than failed.
  if (!ak.ran) GTEST_SKIP() << "no mount namespace on this system";
  // Its complaint, no key, status 0.
  EXPECT_EQ(ak.code, 0);
  EXPECT_EQ(ak.out, "");
  EXPECT_EQ(ak.err,
            "kiv authorized-keys: policy: stat: lstat /usr/local/etc/kiv/pinned_keys: no such "
            "file or directory\n");
}

TEST(DispatchTest, TlsKeyTakesNewOnlyFirst) {
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  // As the first argument, -new is taken off by kFlagsNew and handed to tls-key. The shared flags
  // then parse the rest, and the new key's line starts with "p256/".
  Outcome first = RunKiv({"tls-key", "-new", "-state", dir.path(), "-etc", dir.path()});
  EXPECT_EQ(first.code, 0) << first.output;
  EXPECT_EQ(first.output.rfind("p256/", 0), 0u) << first.output;
  // Anywhere else -new is no flag of the shared set: refused.
  Outcome later = RunKiv({"tls-key", "-state", dir.path(), "-etc", dir.path(), "-new"});
  EXPECT_EQ(later.code, 2);
  EXPECT_EQ(later.output.rfind("flag provided but not defined: -new\n", 0), 0u) << later.output;
  // After "--", -new is a plain leftover argument, which is fatal under kFlags: status 1.
  Outcome after = RunKiv({"tls-key", "-state", dir.path(), "-etc", dir.path(), "--", "-new"});
  EXPECT_EQ(after.code, 1);
  EXPECT_EQ(after.output, "kiv: tls-key: unexpected arguments [\"-new\"]\n");
}

TEST(DispatchTest, SiteCommand) {
  // site parses nothing itself, so without a path its own handler picks the usage status 64.
  EXPECT_EQ(RunKiv({"site"}).code, 64);
  testing::TempDir dir;
  std::string path = dir.Write("site",
                               "domain example.net\nnetworks 100.64.0.0/10 fd7a:115c:a1e0::/48\n"
                               "relay https://relay.example.net/\n");
  Outcome o = RunKiv({"site", path});
  EXPECT_EQ(o.code, 0);
  // The file is read and printed back, with the trailing slash of the relay URL dropped.
  EXPECT_EQ(o.output,
            "domain example.net\nnetworks 100.64.0.0/10 fd7a:115c:a1e0::/48\n"
            "relay https://relay.example.net\n");
}

}  // namespace
}  // namespace kiv::cli
