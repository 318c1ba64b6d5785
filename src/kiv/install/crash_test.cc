// kiv apply-incoming killed at random points: every installed file holds
// the bytes of one whole publication, never a mix or a cut, and the
// installed version never moves backwards; after the kills an installation
// still goes through. Run as root in a host of the test's own with the
// built kiv, the real useradd and ssh-keygen and a stand-in systemctl.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "kiv/install/inbox.h"
#include "kiv/install/test_hosts.h"
#include "kiv/install/test_parts.h"
#include "support/namespace_host.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::install {
namespace {

using namespace std::chrono_literals;

// Read prefixes this directory to bare file names inside the host.
constexpr char kEtc[] = "/usr/local/etc/kiv/";
// Each round's hand writes this file, and apply-incoming takes it away.
constexpr char kIncoming[] = "/var/db/kiv/policy-incoming.json";

// Runs the built kiv apply-incoming inside the host (the caller is in its
// namespaces), silent; its pid.
pid_t StartApply() {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child's output goes to /dev/null; 127 is the child's exit status if execve fails.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    char* argv[] = {const_cast<char*>(KIV_BIN_PATH), const_cast<char*>("apply-incoming"),
                    const_cast<char*>("-host"), const_cast<char*>("hosta"), nullptr};
    // An empty environment, so no run depends on anything inherited from the test.
    char* envp[] = {nullptr};
    ::execve(KIV_BIN_PATH, argv, envp);
    ::_exit(127);
  }
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  // Retries only on EINTR; the raw status is returned for WIFEXITED and WIFSIGNALED.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string Read(const std::string& name) {
  Result<std::string> r = readNoFollow(kEtc + name, 1 << 20);
  return r.ok() ? *r : std::string("<none>");
}

TEST(ApplyIncomingKilled, NoTornFileAndNoStepBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: installing makes accounts, in a host of its own";
  kiv::testing::TempDir dir;
  kiv::testing::NamespaceHost host(testing::InstallHostOptions(dir));
  if (!host.ok()) GTEST_SKIP() << host.why();
  ASSERT_EQ(testing::PrepareInstallHost(host), "");
  const kiv::testing::SshKey owner = kiv::testing::MakeEd25519Key(dir, "owner");
  const kiv::testing::SshKey bundle = kiv::testing::MakeEd25519Key(dir, "bundle");
  ASSERT_FALSE(replaceFile(host.Path(std::string(kEtc) + "admin_signers"),
                           testing::SignersLine("kiv-split,kiv-policy", owner.public_key)));

  // One publication a minute, each newer than the one before.
  constexpr int kRounds = 40;
  std::vector<testing::Published> pubs;
  std::vector<std::string> versions;
  for (int i = 0; i < kRounds; ++i) {
    testing::PartFields s;
    // i=0 gives T10:00:00 and i=39 gives T10:39:00, so versions strictly increase with i.
    s.version = fmt::format("2026-03-01T{:02}:{:02}:00+01:00", 10 + i / 60, i % 60);
    s.owner = owner.public_key;
    s.bundle = bundle.public_key;
    versions.push_back(s.version);
    pubs.push_back(testing::Publish(dir, owner, s));
  }
  // The seed is printed on failure so the same kill delays can be replayed.
  const unsigned seed = std::random_device{}();

  kiv::testing::ChildEnd end = testing::RunInHost(
      host.init(),
      [&]() -> std::string {
        std::string report;
        auto complain = [&](const std::string& what) {
          // The report is capped near 4000 characters so a badly broken run cannot flood the
          // output.
          if (report.size() < 4000) report += what + "\n";
        };
        auto hand = [&](int i) {
          appwire::incomingPolicy in{pubs[i].part, pubs[i].list, pubs[i].sig};
          // A failed write is only recorded; the round still runs.
          if (Error err = replaceFile(kIncoming, json::EncodeCompact(in))) complain(err.message());
        };
        auto runWhole = [&](int i) {
          hand(i);
          const auto began = std::chrono::steady_clock::now();
          int status = Reap(StartApply());
          if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) complain(fmt::format("round {}: status {}", i, status));
          return std::chrono::steady_clock::now() - began;
        };

        // Two whole installations: the reference bytes, then the time one
        // takes when the services need no restart.
        runWhole(0);
        // Round 0 must install, because its files become the reference bytes.
        if (Read("policy.applied") != versions[0] + "\n") return "round 0 did not install: " + Read("policy.result");
        const std::string policy0 = Read("policy");
        // The header is two lines. For "# a\n# b\nX", the first '\n' is at 3 and the second at 7,
        // so headerEnd is 8 and the body is "X".
        const std::size_t headerEnd = policy0.find('\n', policy0.find('\n') + 1) + 1;
        const std::string policyBody = policy0.substr(headerEnd);
        std::map<std::string, std::set<std::string>> allowed;
        // These files are the same in every publication, so only round 0's bytes are allowed for
        // them.
        for (const char* same : {"site", "admin_signers", "pinned_keys", "agent_users", "sudo-log-server.pem",
                                 "approvers.json"})
          allowed[same].insert(Read(same));
        for (int i = 0; i < kRounds; ++i) {
          allowed["policy.part"].insert(pubs[i].part);
          allowed["policy.list"].insert(pubs[i].list);
          allowed["policy.list.sig"].insert(pubs[i].sig);
          allowed["policy.applied"].insert(versions[i] + "\n");
          // Rebuilds each version's policy file: the two header lines naming the version, then the
          // shared body.
          allowed["policy"].insert("# kiv-policy-signed " + versions[i] +
                                   "\n# This host's part of the policy, from the kiv app; replaced by the next "
                                   "one.\n" +
                                   policyBody);
        }
        // Round 1 is timed after round 0, so it excludes the first restart.
        const Duration whole = runWhole(1);

        std::mt19937 rng(seed);
        // Kill delays range over 0 to 1.2 times a whole run, in microseconds. For example, a 50 ms
        // run gives 0 to 60000 µs, so some kills land after the run has finished.
        std::uniform_int_distribution<long> delay(0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count() * 6 / 5);
        // Versions are checked against round 1's version onward.
        Time last = *ParseRFC3339(versions[1]);
        int killed = 0;
        for (int i = 2; i < kRounds; ++i) {
          // The last round runs whole, to show that an installation still goes through after the
          // kills.
          if (i == kRounds - 1) {
            runWhole(i);
          } else {
            hand(i);
            pid_t pid = StartApply();
            std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
            ::kill(pid, SIGKILL);
            int status = Reap(pid);
            // Only runs that the signal actually ended are counted; runs that finished first are
            // not.
            if (WIFSIGNALED(status)) ++killed;
          }
          // After each round, every watched file must equal one whole publication's bytes.
          for (const auto& [name, set] : allowed) {
            const std::string got = Read(name);
            if (!set.contains(got)) complain(fmt::format("round {}: {} is torn: {}", i, name, Quote(got.substr(0, 200))));
          }
          Result<Time> applied = ParseRFC3339(TrimSpace(Read("policy.applied")));
          if (!applied.ok()) {
            complain(fmt::format("round {}: policy.applied: {}", i, applied.error()));
          } else {
            // Only a strictly earlier version fails. A kill before the install leaves the previous
            // version in place, and that is allowed.
            if (applied->Before(last))
              complain(fmt::format("round {}: the version went back from {} to {}", i, FormatRFC3339(last),
                                   FormatRFC3339(*applied)));
            last = *applied;
          }
          const std::string result = Read("policy.result");
          // A missing policy.result is accepted, but one that is present must decode.
          if (result != "<none>" && !json::Decode<appwire::policyResult>(result).ok())
            complain(fmt::format("round {}: policy.result is torn", i));
        }
        if (Read("policy.applied") != versions[kRounds - 1] + "\n")
          complain("the last round did not install: " + Read("policy.result"));
        // Rounds 2 through kRounds-2 are killed, which is kRounds-3 (37) rounds.
        return report + fmt::format("killed {} of {}\n", killed, kRounds - 3);
      },
      300s);
  // Problems come back as the child's output text; the child itself must exit 0.
  ASSERT_TRUE(end.exited && end.code == 0) << end.code << " " << end.output;
  // Only the count of kills is left when nothing went wrong.
  EXPECT_EQ(end.output.rfind("killed ", 0), 0u) << "seed " << seed << "\n" << end.output;
  RecordProperty("apply_incoming_killed", end.output);
}

}  // namespace
}  // namespace kiv::install
