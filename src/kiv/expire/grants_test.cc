// The grant pass: new grants announced only after the strict checks,
// announced grants examined again (ended, expired, no longer verifying or
// allowed, extended), stopped records and their end announcements, and
// the two files written back.
#include "kiv/expire/grants.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kiv/core/host_rules.h"
#include "kiv/expire/test_fixture.h"
#include "platform/cgroups.h"
#include "platform/host_os.h"
#include "support/logs.h"
#include "support/relay_double.h"

namespace kiv::expire {
namespace {

using namespace std::chrono_literals;
using testing::GrantShape;
using testing::Host;
using testing::T0;

// Turns an Error into its message, or "ok" when the Error is empty, so that a success and every
// kind of failure can be compared as one plain string in EXPECT_EQ.
std::string Msg(const Error& e) { return e ? e.message() : "ok"; }

// Now, in the tests: a minute after the grants were approved at T0.
Time Now0() { return T0().Add(1min); }

// Each test gets its own Host, fake seams built from that Host, and a log capture. What the pass
// announces through the seams shows up in host.sent, and setting host.fail makes those
// announcements fail.
class GrantPassTest : public ::testing::Test {
 protected:
  // SetHostOS and SetMountTable stay in effect after a test ends. Putting back the build's OS and
  // an empty mount table keeps tests that use them, such as the macOS and control-group ones, from
  // changing the results of later tests.
  void TearDown() override {
    platform::SetHostOS(platform::BuildOS());
    platform::SetMountTable("");
  }

  // Runs one grant pass with the fixture's config and fake seams. `now` defaults to Now0, a minute
  // after T0, so a one-hour grant approved at T0 is still inside its window.
  GrantPass Pass(const std::vector<grant::Grant>& offered, Time now = Now0()) {
    return announceGrants(host.c, seams, offered, now);
  }

  // Gives one "kind principal machine" string for each announcement sent, in the order sent, for
  // example "ended agent-ci builder". A test can then check the whole sequence of announcements
  // with one comparison.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const testing::Sent& s : host.sent) out.push_back(s.kind + " " + s.principal + " " + s.machine);
    return out;
  }

  // Holds the test's config and files. It records each announcement the fake seams send and fails
  // them while host.fail is set.
  Host host;
  core::Seams seams = host.FakeSeams();
  // Collects the log lines written during the test, so a test can require exact lines or none at
  // all.
  kiv::testing::LogCapture logs;
};

TEST_F(GrantPassTest, ANewGrantIsAnnouncedAndWritten) {
  grant::Grant g = host.Grant(T0(), 1h);
  // Taken before the pass. The shared deadline must then fall between this moment plus 10 seconds
  // and the moment after the pass plus 10 seconds.
  const auto before = std::chrono::steady_clock::now();
  GrantPass r = Pass({g});
  EXPECT_EQ(Msg(r.err), "ok");
  ASSERT_EQ(r.live.size(), 1u);
  EXPECT_EQ(r.live[0], g);
  ASSERT_EQ(host.sent.size(), 1u);
  const testing::Sent& s = host.sent[0];
  EXPECT_EQ(s.kind, "granted");
  EXPECT_EQ(s.key, grantKey(g));
  EXPECT_EQ(s.until, g.expiry);
  // Every announcement of a pass shares one deadline, 10 seconds out.
  EXPECT_GE(s.deadline, before + 10s);
  EXPECT_LE(s.deadline, std::chrono::steady_clock::now() + 10s);
  // A single log line for the single announcement. A root grant would add ", with root" at the
  // end.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                 "expire: announced the grant for agent-ci from builder until "
                                 "2026-01-02T17:00:00+01:00"});
  EXPECT_EQ(host.Announced(), std::vector<grant::Grant>{g});
  struct stat st;
  ASSERT_EQ(::stat(host.c.announced().c_str(), &st), 0);
  // Checks the exact permission bits of the written file, with the file-type bits masked off.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Offered again: already live, nothing sent, nothing written.
  ASSERT_EQ(::unlink(host.c.announced().c_str()), 0);
  // Writes announced.json again and records its inode. If the second pass replaced the file, the
  // inode would differ; the same inode and no second send show the pass left the file alone.
  host.Announce({g});
  ASSERT_EQ(::stat(host.c.announced().c_str(), &st), 0);
  const ino_t ino = st.st_ino;
  r = Pass({g});
  EXPECT_EQ(Msg(r.err), "ok");
  EXPECT_EQ(r.live, std::vector<grant::Grant>{g});
  EXPECT_EQ(host.sent.size(), 1u);
  ASSERT_EQ(::stat(host.c.announced().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, ino);
}

// The key comes from the statement's challenge and nothing else, so changing the expiry, as an
// extension does, keeps the same identity.
TEST_F(GrantPassTest, GrantKeyIsTheChallenge) {
  grant::Grant g = host.Grant(T0(), 1h);
  EXPECT_EQ(grantKey(g), Base64URLEncode(g.statement->Challenge()));
  // The test requires an encoding without padding, so no '=' may appear anywhere in the key.
  EXPECT_EQ(grantKey(g).find('='), std::string::npos);
  grant::Grant longer = g;
  longer.expiry = g.expiry.Add(1h);
  EXPECT_EQ(grantKey(longer), grantKey(g));
  // With no statement there is no challenge to encode, and the key is the empty string.
  g.statement.reset();
  EXPECT_EQ(grantKey(g), "");
}

// Grants that must never be announced. Either silently or with a problem;
// in no case does anything reach announced.json.
TEST_F(GrantPassTest, OfferedGrantsThatAreNotAnnounced) {
  // A case builds the offered grant and may also change the host's files or config first. The
  // problem text is either "ok" for a silent skip, the exact error, or "prefix:" plus the start of
  // an error whose end comes from a parser or the OS. The markers {etc} and {expire} are replaced
  // with the host's directories before comparing.
  struct Case {
    std::string name;
    std::function<grant::Grant(Host&)> make;  // may change the host too
    std::string problem;                      // "ok": skipped silently
  };
  const std::vector<Case> cases = {
      {"expired", [](Host& h) { return h.Grant(T0().Add(-2h), 1h); }, "ok"},
      {"tampered statement",
       [](Host& h) {
         grant::Grant g = h.Grant(T0(), 1h);
         // Changed after signing, so the grant no longer verifies. Such grants are dropped with no
         // error at all.
         g.statement->root = true;
         return g;
       },
       "ok"},
      {"tampered principal",
       [](Host& h) {
         grant::Grant g = h.Grant(T0(), 1h);
         g.principal = "agent-b";
         return g;
       },
       "ok"},
      {"another host's statement",
       [](Host& h) {
         grant::Grant g = h.Grant(T0(), 1h);
         g.statement->host = "db1";
         return g;
       },
       "ok"},
      {"longer than its approval",
       [](Host& h) {
         grant::Grant g = h.Grant(T0(), 1h);
         // One second past the window the approval signed is enough for the grant to be dropped.
         g.expiry = g.expiry.Add(1s);
         return g;
       },
       "ok"},
      {"approved in the future", [](Host& h) { return h.Grant(T0().Add(10min), 1h); }, "ok"},
      {"approved by another key",
       [](Host& h) {
         grant::Grant g = h.Grant(T0(), 1h);
         kiv::testing::ApprovalKey other = kiv::testing::MakeApprovalKey();
         h.WriteApprovers({&other});
         return g;
       },
       "ok"},
      {"no statement",
       [](Host& h) {
         grant::Grant g = h.Grant(T0(), 1h);
         g.statement.reset();
         return g;
       },
       "ok"},
      {"ended by the owner",
       [](Host& h) {
         grant::Grant g = h.Grant(T0(), 1h);
         // The owner's end is recorded before the grant was ever announced, so it is skipped
         // silently and gets no stopped record.
         h.End(T0(), {g.statement->requestID});
         return g;
       },
       "ok"},
      {"a key that is not pinned",
       [](Host& h) {
         // A machine name that has no pin, unlike the cases above, is reported as a problem rather
         // than skipped silently.
         GrantShape s;
         s.machine = "stranger";
         return h.Grant(T0(), 1h, s);
       },
       "grant for agent-ci from stranger is for a machine and key that are not pinned: not announced"},
      {"a pinned machine with another key",
       [](Host& h) {
         // Keeps the machine's name in pinned_keys but swaps in the stranger's key. The pin check
         // matches machine and key together, so this fails the same way as an unknown machine.
         grant::Grant g = h.Grant(T0(), 1h);
         std::vector<testing::Machine> ms = h.machines;
         ms[0].key = h.stranger.key;
         ms[0].fingerprint = h.stranger.fingerprint;
         h.WritePins(ms);
         return g;
       },
       "grant for agent-ci from builder is for a machine and key that are not pinned: not announced"},
      {"not allowed by the policy",
       [](Host& h) {
         GrantShape s;
         s.machine = "other";
         s.principal = "agent-b";
         return h.Grant(T0(), 1h, s);
       },
       "grant for agent-b from other refused by the policy, not announced: policy: grant not allowed"},
      {"from this host to itself",
       [](Host& h) {
         // The expected message shows that the host under test is web1, so this grant is from the
         // host to itself.
         GrantShape s;
         s.machine = "web1";
         return h.Grant(T0(), 1h, s);
       },
       "grant for agent-ci from web1 refused by the policy, not announced: an SSH grant from a host to "
       "itself (local sudo is the way, plan B.23)"},
      {"no policy file",
       [](Host& h) {
         ::unlink(h.c.policy().c_str());
         return h.Grant(T0(), 1h);
       },
       "grant for agent-ci from builder refused by the policy, not announced: policy unreadable: lstat "
       "{etc}/policy: no such file or directory"},
      {"a policy that does not parse",
       [](Host& h) {
         // A policy that does not parse. Only the start of the message is compared, because the
         // rest is the parser's text.
         h.WritePolicy("ssh: [");
         return h.Grant(T0(), 1h);
       },
       "prefix:grant for agent-ci from builder refused by the policy, not announced: policy unreadable: "},
      {"root without a sudo log server",
       [](Host& h) {
         // Root asked for while the Host's config has no sudoLogServer. The root tests further
         // down set one first.
         GrantShape s;
         s.root = true;
         return h.Grant(T0(), 1h, s);
       },
       "grant for agent-ci from builder asks for root, but no -sudo-log-server is set: not announced"},
      {"a command without a sudo log server",
       [](Host& h) {
         // A command grant gives the same "asks for root" message as a root grant, so both need
         // the sudo log server.
         GrantShape s;
         s.command = {"/usr/bin/systemctl", "restart", "web"};
         return h.Grant(T0(), 1h, s);
       },
       "grant for agent-ci from builder asks for root, but no -sudo-log-server is set: not announced"},
      {"no relay",
       [](Host& h) {
         h.c.pushURL.clear();
         return h.Grant(T0(), 1h);
       },
       "grant for agent-ci from builder not announced, so not usable: no -push-url: grants cannot be "
       "announced"},
      {"an announce key others can read",
       [](Host& h) {
         ::chmod(h.c.announceKey().c_str(), 0640);
         return h.Grant(T0(), 1h);
       },
       "grant for agent-ci from builder not announced, so not usable: announce key (run kiv announce-key "
       "as root) {expire}/announce_key must be readable by its owner only (mode -rw-r-----)"},
      {"no announce key",
       [](Host& h) {
         ::unlink(h.c.announceKey().c_str());
         return h.Grant(T0(), 1h);
       },
       "prefix:grant for agent-ci from builder not announced, so not usable: announce key (run kiv "
       "announce-key as root): policy: stat: lstat {expire}/announce_key: no such file or directory"},
      {"the relay refuses",
       [](Host& h) {
         // Makes the fake announcement fail. This is the only case where the grant is really sent,
         // so the check below that nothing "granted" was sent leaves it out.
         h.fail = Error::New("push: relay answered 500 ");
         return h.Grant(T0(), 1h);
       },
       "grant for agent-ci from builder not announced, so not usable yet: push: relay answered 500 "},
      {"ended grants unreadable",
       [](Host& h) {
         // An ended file that does not parse stops every new announcement, even though the offered
         // grant itself is valid.
         Host::Write(h.c.ended(), "{", 0600);
         return h.Grant(T0(), 1h);
       },
       "ended grants unreadable, no new grant announced: ended: malformed"},
      {"stopped grants unreadable",
       [](Host& h) {
         // The pass reports this content as malformed. Like a damaged ended file, it blocks all
         // new grants.
         Host::Write(h.c.stopped(), "[]", 0600);
         return h.Grant(T0(), 1h);
       },
       "stopped grants unreadable, no new grant announced: stopped grants: malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Host for each case, so one case's file changes (approvers, pins, policy, keys)
    // cannot reach the next case.
    Host h;
    core::Seams s = h.FakeSeams();
    grant::Grant g = c.make(h);
    GrantPass r = announceGrants(h.c, s, {g}, Now0());
    std::string want = c.problem;
    // Replaces only the first {etc} and the first {expire} in each expected text. Each expected
    // text holds at most one of each.
    for (auto [from, to] : {std::pair<std::string, std::string>{"{etc}", h.c.etc}, {"{expire}", h.c.expireState}})
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    // rfind(x, 0) == 0 is a "starts with" test: it matches only when x is found at position 0.
    if (want.rfind("prefix:", 0) == 0) {
      EXPECT_EQ(Msg(r.err).rfind(want.substr(7), 0), 0u) << Msg(r.err);
    } else {
      EXPECT_EQ(Msg(r.err), want);
    }
    EXPECT_TRUE(r.live.empty());
    if (c.name != "the relay refuses") {
      for (const testing::Sent& sent : h.sent) EXPECT_NE(sent.kind, "granted");
    }
    // announced.json must not exist at all. None of these cases may create it, not even as an
    // empty list.
    struct stat st;
    EXPECT_NE(::lstat(h.c.announced().c_str(), &st), 0) << "announced.json was written";
  }
}

TEST_F(GrantPassTest, NoApproversNothingIsLive) {
  grant::Grant g = host.Grant(T0(), 1h);
  host.Announce({g});
  // Without approvers.json nothing can be verified. The grant announced earlier is dropped too,
  // and nothing is sent, not even its end.
  ASSERT_EQ(::unlink(host.c.approvers().c_str()), 0);
  GrantPass r = Pass({g});
  EXPECT_EQ(Msg(r.err).rfind("no grant is live: approvers.json: ", 0), 0u) << Msg(r.err);
  EXPECT_TRUE(r.live.empty());
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(GrantPassTest, ARequestIDIsUsedOnce) {
  grant::Grant live = host.Grant(T0(), 1h);
  host.Announce({live});
  // Another statement with the same request id, from another batch.
  grant::Grant again = host.Grant(T0(), 2h);
  // The statement takes the live grant's request ID. The batch is parsed, given the same ID for
  // this host's entry, and signed again by the owner, so the new grant verifies and only the reuse
  // check can refuse it.
  again.statement->requestID = live.statement->requestID;
  approval::BatchStatement b = *approval::ParseBatch(AsText(again.batch->statement));
  for (approval::BatchGrant& bg : b.grants)
    if (bg.host == testing::kHost) bg.requestID = live.statement->requestID;
  again.batch = kiv::testing::SignBatch(host.owner, b);
  GrantPass r = Pass({again});
  EXPECT_EQ(Msg(r.err), "grant for agent-ci from builder reuses a request ID: not announced");
  // The grant that was live before keeps its place. Only the new grant is refused.
  EXPECT_EQ(r.live, std::vector<grant::Grant>{live});
  EXPECT_TRUE(host.sent.empty());
  // The same holds for a stopped grant's id.
  grant::Grant stoppedOne = host.Grant(T0(), 1h);
  // A stopped record holds the grant, the time it stopped, and whether its end was announced.
  // EXPECT_FALSE means the save returned no error.
  EXPECT_FALSE(grant::SaveStopped(host.c.stopped(), {{stoppedOne, T0(), true}}));
  grant::Grant reuse = host.Grant(T0(), 1h);
  b = *approval::ParseBatch(AsText(reuse.batch->statement));
  for (approval::BatchGrant& bg : b.grants)
    if (bg.host == testing::kHost) bg.requestID = stoppedOne.statement->requestID;
  reuse.batch = kiv::testing::SignBatch(host.owner, b);
  // The request ID is changed in both the batch and the statement, as above, so the stopped
  // grant's ID is the only conflict.
  reuse.statement->requestID = stoppedOne.statement->requestID;
  r = Pass({reuse});
  EXPECT_EQ(Msg(r.err), "grant for agent-ci from builder reuses a request ID: not announced");
}

TEST_F(GrantPassTest, RootAndCommandGrants) {
  struct Case {
    std::string name;
    GrantShape shape;
    std::function<void(Host&, grant::Grant&)> change;
    std::string problem;
    std::string logged;  // the announcement's line, when announced
  };
  GrantShape root;
  root.root = true;
  GrantShape command;
  command.command = {"/usr/bin/systemctl", "restart", "web"};
  // requestBefore moves when the agent signed its request relative to the approval. 15 minutes
  // before is too early, and -3 minutes, signed after the approval, is also refused.
  GrantShape late = root;
  late.requestBefore = 15min;
  GrantShape early = root;
  early.requestBefore = -3min;
  GrantShape shortRequest = root;
  // Asks for 30 minutes while the grant runs an hour, so the signed request does not match what
  // was approved.
  shortRequest.requestDuration = "30m0s";
  GrantShape unsigned_ = root;
  unsigned_.request = false;
  // Root grants are logged with ", with root" at the end. A command grant's log line has no such
  // suffix.
  const std::string announcedRoot =
      "expire: announced the grant for agent-ci from builder until 2026-01-02T17:00:00+01:00, with root";
  const std::vector<Case> cases = {
      {"root, asked for by the agent", root, nullptr, "ok", announcedRoot},
      {"a command, asked for by the agent", command, nullptr, "ok",
       "expire: announced the grant for agent-ci from builder until 2026-01-02T17:00:00+01:00"},
      {"signed 15 minutes before the approval", late, nullptr,
       "grant for agent-ci from builder refused by the policy, not announced: root: the agent's signed "
       "request is not from just before the approval",
       ""},
      {"signed after the approval", early, nullptr,
       "grant for agent-ci from builder refused by the policy, not announced: root: the agent's signed "
       "request is not from just before the approval",
       ""},
      {"asked for less time", shortRequest, nullptr,
       "grant for agent-ci from builder refused by the policy, not announced: root: the agent's signed "
       "request did not ask for this",
       ""},
      {"asked for another command", command,
       [](Host&, grant::Grant& g) { g.request = grant::Grant().request; },
       "grant for agent-ci from builder refused by the policy, not announced: root: no signed request", ""},
      {"no signed request", unsigned_, nullptr,
       "grant for agent-ci from builder refused by the policy, not announced: root: no signed request", ""},
      {"a request signed by another key", root,
       [](Host& h, grant::Grant& g) { g.request = h.SignAs(g, h.stranger); },
       "prefix:grant for agent-ci from builder refused by the policy, not announced: root: signed request: ",
       ""},
      {"root where the policy gives a command only", root,
       [](Host& h, grant::Grant&) {
         // The policy still allows builder and agent-ci, but with sudo limited to one command, so
         // a root grant is refused.
         h.WritePolicy("ssh:\n  - machine: builder\n    principals: [agent-ci]\n    max_duration: 8h\n"
                       "    sudo: command\n");
       },
       "grant for agent-ci from builder refused by the policy, not announced: policy: grant not allowed", ""},
      {"root on a host whose bundle hides secrets", root,
       [](Host& h, grant::Grant&) { Host::Write(h.c.splitBundle(), "{}", 0640); },
       "grant for agent-ci from builder refused by the policy, not announced: no full root on this host: it "
       "holds hidden secrets (one command with sudo is possible)",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    // Set for every case so that the sudo log server check passes and the checks after it can be
    // reached.
    h.c.sudoLogServer = "logs.example:30344";
    core::Seams s = h.FakeSeams();
    grant::Grant g = h.Grant(T0(), 1h, c.shape);
    if (c.change) c.change(h, g);
    // Replaces the agent's request with one validly signed for "stop" instead of "restart". The
    // signature then verifies but does not match the grant, so the override below expects "did not
    // ask for this".
    if (c.name == "asked for another command") {
      GrantShape other = c.shape;
      other.command = {"/usr/bin/systemctl", "stop", "web"};
      grant::Grant signedOther = h.Grant(T0(), 1h, other);
      g.request = signedOther.request;
    }
    kiv::testing::LogCapture lines;
    GrantPass r = announceGrants(h.c, s, {g}, Now0());
    if (c.problem.rfind("prefix:", 0) == 0) {
      EXPECT_EQ(Msg(r.err).rfind(c.problem.substr(7), 0), 0u) << Msg(r.err);
    } else if (c.name == "asked for another command") {
      EXPECT_EQ(Msg(r.err),
                "grant for agent-ci from builder refused by the policy, not announced: root: the agent's "
                "signed request did not ask for this");
    } else {
      EXPECT_EQ(Msg(r.err), c.problem);
    }
    // A grant is live exactly when a log line is expected. Refused grants log nothing.
    EXPECT_EQ(r.live.size(), c.logged.empty() ? 0u : 1u);
    EXPECT_EQ(lines.messages(), c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
  }
}

TEST_F(GrantPassTest, MacOSOffersNoFullRoot) {
  // On macOS full root is refused with its own message before any other root check. The command
  // grant afterwards on the same host is announced.
  platform::SetHostOS(platform::OS::kDarwin);
  host.c.sudoLogServer = "logs.example:30344";
  GrantShape root;
  root.root = true;
  GrantPass r = Pass({host.Grant(T0(), 1h, root)});
  EXPECT_EQ(Msg(r.err),
            "grant for agent-ci from builder asks for full root, which macOS hosts do not offer yet: not "
            "announced");
  GrantShape command;
  command.command = {"/usr/bin/true"};
  r = Pass({host.Grant(T0(), 1h, command)});
  EXPECT_EQ(Msg(r.err), "ok");
  EXPECT_EQ(r.live.size(), 1u);
}

TEST_F(GrantPassTest, TheOwnerEndsAGrantEarly) {
  grant::Grant g = host.Grant(T0(), 1h);
  host.Announce({g});
  // The owner's end is recorded at Now0, and the relay then fails while the end is being
  // announced.
  host.End(Now0(), {g.statement->requestID});
  host.fail = Error::New("push: post: dial tcp relay.invalid:443: i/o timeout");
  GrantPass r = Pass({g});
  EXPECT_EQ(Msg(r.err),
            "grant for agent-ci from builder ended, but not announced yet: push: post: dial tcp "
            "relay.invalid:443: i/o timeout");
  EXPECT_TRUE(r.live.empty());
  // The ended grant leaves announced.json even though its end could not be announced. This removal
  // does not depend on the relay.
  EXPECT_TRUE(host.Announced().empty());
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"expire: the owner ended the grant for agent-ci from builder early"});
  std::vector<grant::Stopped> stopped = host.Stopped();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].grant, g);
  // The record's time is Now0, when the end was recorded, and announced stays false until a send
  // succeeds.
  EXPECT_EQ(stopped[0].at, Now0());
  EXPECT_FALSE(stopped[0].announced);
  ASSERT_EQ(Kinds(), std::vector<std::string>{"ended agent-ci builder"});
  // The end announcement gives the stop time as the grant's new "until".
  EXPECT_EQ(host.sent[0].until, Now0());

  // The next pass tries the end announcement again (with the time it was
  // stopped) and does not offer the grant again.
  host.fail = Error();
  // A minute later the relay works again. The retry still carries Now0, the stop time, and not
  // this pass's time.
  r = Pass({g}, Now0().Add(1min));
  EXPECT_EQ(Msg(r.err), "ok");
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"ended agent-ci builder", "ended agent-ci builder"}));
  EXPECT_EQ(host.sent[1].until, Now0());
  stopped = host.Stopped();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(stopped[0].announced);
  // Once announced, never again; the record goes when the grant would have
  // expired.
  r = Pass({g}, Now0().Add(2min));
  EXPECT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.Stopped().size(), 1u);
  // At exactly the expiry the record is dropped, and the retired grant sends nothing more.
  r = Pass({g}, g.expiry);
  EXPECT_TRUE(host.Stopped().empty());
  EXPECT_EQ(host.sent.size(), 2u);
}

TEST_F(GrantPassTest, RootSuffixOnTheOwnersEnd) {
  host.c.sudoLogServer = "logs.example:30344";
  GrantShape root;
  root.root = true;
  grant::Grant g = host.Grant(T0(), 1h, root);
  host.Announce({g});
  host.End(Now0(), {g.statement->requestID});
  // No grant is offered. The end comes only from re-examining what was announced, and its log line
  // carries the root suffix.
  Pass({});
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"expire: the owner ended the grant for agent-ci from builder early, with root"});
}

TEST_F(GrantPassTest, EndedAfterItsExpiryIsDroppedQuietly) {
  grant::Grant g = host.Grant(T0(), 1h);
  host.Announce({g});
  // The end is recorded at T0 plus one hour, which is the grant's expiry, and the pass runs a
  // second after that.
  host.End(T0().Add(1h), {g.statement->requestID});
  GrantPass r = Pass({}, g.expiry.Add(1s));
  EXPECT_EQ(Msg(r.err), "ok");
  EXPECT_TRUE(r.live.empty());
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_TRUE(host.Announced().empty());
  struct stat st;
  // No stopped.json is created: a grant whose expiry has passed needs no record and no end
  // announcement.
  EXPECT_NE(::lstat(host.c.stopped().c_str(), &st), 0);
}

TEST_F(GrantPassTest, AnnouncedGrantsLeaveQuietly) {
  struct Case {
    std::string name;
    std::function<void(Host&)> change;
    Time now;
  };
  const std::vector<Case> cases = {
      {"expired", [](Host&) {}, T0().Add(1h)},
      {"approval key withdrawn",
       [](Host& h) {
         kiv::testing::ApprovalKey other = kiv::testing::MakeApprovalKey();
         h.WriteApprovers({&other});
       },
       Now0()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    core::Seams s = h.FakeSeams();
    grant::Grant g = h.Grant(T0(), 1h);
    grant::Grant keep = h.Grant(T0(), 2h);
    // Two grants announced together, so each case shows which one the pass keeps.
    h.Announce({g, keep});
    c.change(h);
    kiv::testing::LogCapture lines;
    GrantPass r = announceGrants(h.c, s, {}, c.now);
    EXPECT_TRUE(lines.messages().empty());
    EXPECT_TRUE(h.sent.empty());
    // When the approval key is withdrawn, both grants stop verifying and neither is live. The pass
    // still sends no end and logs nothing.
    if (c.name == "expired") {
      EXPECT_EQ(Msg(r.err), "ok");
      EXPECT_EQ(r.live, std::vector<grant::Grant>{keep});
      EXPECT_EQ(h.Announced(), std::vector<grant::Grant>{keep});
    } else {
      EXPECT_TRUE(r.live.empty());
      EXPECT_TRUE(h.Announced().empty());
    }
  }
}

TEST_F(GrantPassTest, PolicyChanges) {
  grant::Grant g = host.Grant(T0(), 1h);
  host.Announce({g});
  // An unreadable policy keeps what was announced, and says so.
  host.WritePolicy("ssh: [");
  GrantPass r = Pass({});
  EXPECT_EQ(Msg(r.err).rfind("policy unreadable: policy file: ", 0) == 0 ||
                Msg(r.err).rfind("policy unreadable: policy: ", 0) == 0,
            true)
      << Msg(r.err);
  EXPECT_EQ(r.live, std::vector<grant::Grant>{g});
  // A policy that no longer allows it ends it: a stopped record, and its
  // end announced.
  host.WritePolicy("ssh:\n  - machine: builder\n    principals: [agent-b]\n    max_duration: 8h\n");
  r = Pass({});
  EXPECT_EQ(Msg(r.err),
            "grant for agent-ci from builder no longer allowed by the policy: ended (policy: grant not allowed)");
  EXPECT_TRUE(r.live.empty());
  EXPECT_TRUE(host.Announced().empty());
  std::vector<grant::Stopped> stopped = host.Stopped();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].grant, g);
  EXPECT_EQ(stopped[0].at, Now0());
  EXPECT_TRUE(stopped[0].announced);
  EXPECT_EQ(Kinds(), std::vector<std::string>{"ended agent-ci builder"});
}

// A machine whose pin is withdrawn loses its grants with the next pass,
// so that the pass ends its account's sessions; a grant of a machine still
// pinned stays, and so does everything while the pins cannot be read.
TEST_F(GrantPassTest, AWithdrawnPinEndsTheMachinesGrants) {
  GrantShape otherShape;
  otherShape.machine = "other";
  otherShape.principal = "agent-o";
  grant::Grant fromBuilder = host.Grant(T0(), 1h);
  grant::Grant fromOther = host.Grant(T0(), 1h, otherShape);
  host.Announce({fromBuilder, fromOther});

  ::unlink(host.c.pins().c_str());
  GrantPass r = Pass({});
  EXPECT_EQ(Msg(r.err).rfind("policy unreadable: pins: ", 0), 0u) << Msg(r.err);
  EXPECT_EQ(r.live, (std::vector<grant::Grant>{fromBuilder, fromOther}));

  // "other" is no longer pinned. Only its grant ends, and its end is announced.
  host.WritePins({host.M("builder"), host.M("web1")});
  r = Pass({});
  EXPECT_EQ(Msg(r.err),
            "grant for agent-o from other no longer allowed by the policy: ended (the grant's machine and key "
            "are no longer pinned)");
  EXPECT_EQ(r.live, std::vector<grant::Grant>{fromBuilder});
  EXPECT_EQ(host.Announced(), std::vector<grant::Grant>{fromBuilder});
  EXPECT_EQ(Kinds(), std::vector<std::string>{"ended agent-o other"});

  // Pinned again, with the same key, the ended grant does not come back.
  host.WritePins(host.machines);
  // With the pin back, offering the same grant again does not revive it. Its stopped record keeps
  // it out until it expires.
  r = Pass({fromOther});
  EXPECT_EQ(r.live, std::vector<grant::Grant>{fromBuilder});

  // A new key pinned under the old name does not revive a grant of the old key.
  grant::Grant oldKey = host.Grant(T0(), 1h, otherShape);
  host.Announce({fromBuilder, oldKey});
  std::string text;
  for (const testing::Machine& m : {host.M("builder"), host.M("web1")}) text += m.PinLine();
  // Pins "other" under the stranger's key. The old key's grant no longer matches any pin and is
  // ended.
  text += "other 100.64.0.8 fd7a:115c::8 " + host.stranger.key.public_key + "\n";
  Host::Write(host.c.pins(), text, 0644);
  r = Pass({});
  EXPECT_EQ(r.live, std::vector<grant::Grant>{fromBuilder});
}

// A pass reads pinned_keys once, at its first decision, and decides every
// grant under what it read then: a change in the middle of a pass waits
// for the next one.
TEST_F(GrantPassTest, APassReadsThePinsOnce) {
  GrantShape otherShape;
  otherShape.machine = "other";
  otherShape.principal = "agent-o";
  grant::Grant fromBuilder = host.Grant(T0(), 1h);
  grant::Grant fromOther = host.Grant(T0(), 1h, otherShape);

  PassPins pins(host.c);
  // The first get loads pinned_keys. Every later get returns that same result, whether it was a
  // success or an error.
  ASSERT_TRUE(pins.get().ok()) << Msg(pins.get().error());
  EXPECT_EQ(pins.get()->size(), host.machines.size());
  EXPECT_EQ(Msg(policyAllowsAt(host.c, Now0(), fromOther, pins)), "ok");

  // Rewrites the file without "other", but the same PassPins still returns the cached list of the
  // old size and still allows the grant.
  host.WritePins({host.M("builder"), host.M("web1")});
  EXPECT_EQ(pins.get()->size(), host.machines.size());
  EXPECT_EQ(Msg(policyAllowsAt(host.c, Now0(), fromOther, pins)), "ok");

  // A new PassPins, as a new pass would create, reads the new file and refuses "other" while still
  // allowing builder.
  PassPins next(host.c);
  EXPECT_EQ(Msg(policyAllowsAt(host.c, Now0(), fromOther, next)), "the grant's machine and key are no longer pinned");
  EXPECT_EQ(Msg(policyAllowsAt(host.c, Now0(), fromBuilder, next)), "ok");

  ::unlink(host.c.pins().c_str());
  PassPins none(host.c);
  EXPECT_EQ(Msg(policyAllowsAt(host.c, Now0(), fromBuilder, none)).rfind("policy unreadable: pins: ", 0), 0u);
  // After the file is removed, `none` fails to load, while `next` still holds the list it read
  // before.
  EXPECT_EQ(Msg(policyAllowsAt(host.c, Now0(), fromBuilder, next)), "ok");
}

// The gate keeps offering a grant from grants.json until it expires: one
// that the policy ended stays ended when a later policy allows it again,
// and its end is announced once, also when the first try fails.
TEST_F(GrantPassTest, AGrantThePolicyEndedDoesNotComeBack) {
  grant::Grant g = host.Grant(T0(), 1h);
  // The first pass announces the grant, so Kinds starts with "granted".
  ASSERT_EQ(Msg(Pass({g}).err), "ok");
  ASSERT_EQ(Kinds(), std::vector<std::string>{"granted agent-ci builder"});

  host.WritePolicy("ssh:\n  - machine: builder\n    principals: [agent-b]\n    max_duration: 8h\n");
  host.fail = Error::New("push: post: dial tcp relay.invalid:443: i/o timeout");
  // Two problems in one pass, joined with "; " in the order they happened: first the policy's end,
  // then the failed announcement of that end.
  GrantPass r = Pass({g}, Now0().Add(1min));
  EXPECT_EQ(Msg(r.err),
            "grant for agent-ci from builder no longer allowed by the policy: ended (policy: grant not allowed); "
            "grant for agent-ci from builder ended, but not announced yet: push: post: dial tcp relay.invalid:443: "
            "i/o timeout");
  EXPECT_TRUE(r.live.empty());
  EXPECT_TRUE(host.Announced().empty());
  host.fail = Error();

  // The policy allows it again while the gate still offers it.
  host.WritePolicy(testing::kPolicy);
  // The gate keeps offering the grant and the policy allows it again. None of these passes makes
  // it live, and only the first one, at two minutes, sends the end again.
  for (Duration later : {2min, 3min, 30min}) {
    SCOPED_TRACE(DurationString(later));
    r = Pass({g}, Now0().Add(later));
    EXPECT_EQ(Msg(r.err), "ok");
    EXPECT_TRUE(r.live.empty());
    EXPECT_TRUE(host.Announced().empty());
  }
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"granted agent-ci builder", "ended agent-ci builder",
                                               "ended agent-ci builder"}));
  // The retried end carries the time the grant was stopped, a minute after Now0, and not the time
  // of the retry.
  EXPECT_EQ(host.sent[2].until, Now0().Add(1min));
  std::vector<grant::Stopped> stopped = host.Stopped();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(stopped[0].announced);

  // Remembered until the grant's expiry, then forgotten with it.
  r = Pass({g}, g.expiry);
  EXPECT_TRUE(r.live.empty());
  EXPECT_TRUE(host.Stopped().empty());
  EXPECT_EQ(host.sent.size(), 3u);
  // A new approval for the same machine and account is announced as usual.
  grant::Grant again = host.Grant(Now0().Add(40min), 1h);
  r = Pass({again}, Now0().Add(41min));
  EXPECT_EQ(Msg(r.err), "ok");
  EXPECT_EQ(r.live, std::vector<grant::Grant>{again});
}

TEST_F(GrantPassTest, TheFullRootRuleEndsRootGrantsWithARecord) {
  host.c.sudoLogServer = "logs.example:30344";
  GrantShape root;
  root.root = true;
  grant::Grant g = host.Grant(T0(), 1h, root);
  grant::Grant plain = host.Grant(T0(), 1h);
  host.Announce({g, plain});
  // The bundle appears after the grants were announced. The root grant is ended with a record and
  // an announced end, and the plain grant stays.
  Host::Write(host.c.splitBundle(), "{}", 0640);
  GrantPass r = Pass({});
  EXPECT_EQ(Msg(r.err),
            "grant for agent-ci from builder no longer allowed by the policy: ended (no full root on this host: "
            "it holds hidden secrets (one command with sudo is possible))");
  EXPECT_EQ(r.live, std::vector<grant::Grant>{plain});
  std::vector<grant::Stopped> stopped = host.Stopped();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].grant, g);
  EXPECT_TRUE(stopped[0].announced);
  EXPECT_EQ(Kinds(), std::vector<std::string>{"ended agent-ci builder"});
}

TEST_F(GrantPassTest, WithoutAControlGroupTreeRootAndCommandGrantsEnd) {
  // What an agent runs with sudo in a root or command grant runs as root,
  // outside its uid: without the control-group v2 tree ending the account
  // would leave it running. Such grants end with a record; a plain login
  // stays; new ones are refused.
  kiv::testing::TempDir tables;
  platform::SetHostOS(platform::OS::kLinux);
  // The mount table has no cgroup2 entry, only a tmpfs and one pids hierarchy, so the pass finds
  // no control-group v2 tree.
  platform::SetMountTable(tables.Write("legacy", "tmpfs /sys/fs/cgroup tmpfs ro 0 0\n"
                                                 "cgroup /sys/fs/cgroup/pids cgroup rw,pids 0 0\n"));
  host.c.sudoLogServer = "logs.example:30344";
  GrantShape root;
  root.root = true;
  GrantShape command;
  command.command = {"/usr/bin/systemctl", "restart", "web"};
  grant::Grant r1 = host.Grant(T0(), 1h, root), c1 = host.Grant(T0(), 1h, command);
  grant::Grant plain = host.Grant(T0(), 1h);
  host.Announce({r1, c1, plain});
  const std::string ended = "grant for agent-ci from builder no longer allowed by the policy: ended (" +
                            core::ErrNoCgroupTree().message() + ")";
  GrantPass r = Pass({});
  // Both the root grant and the command grant end, each with the same message, joined with "; ".
  EXPECT_EQ(Msg(r.err), ended + "; " + ended);
  EXPECT_EQ(r.live, std::vector<grant::Grant>{plain});
  std::vector<grant::Stopped> stopped = host.Stopped();
  ASSERT_EQ(stopped.size(), 2u);
  // Records follow the order of announced.json.
  EXPECT_EQ(stopped[0].grant, r1);
  EXPECT_EQ(stopped[1].grant, c1);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"ended agent-ci builder", "ended agent-ci builder"}));

  // A new command grant is refused with the same error at announcement.
  grant::Grant r2 = host.Grant(T0(), 1h, command);
  r = Pass({r2});
  EXPECT_EQ(Msg(r.err), "grant for agent-ci from builder refused by the policy, not announced: " +
                            core::ErrNoCgroupTree().message());
}

TEST_F(GrantPassTest, Extensions) {
  // All times count from T0. A grant approved at T0 for `window` gets an extension approved at
  // `extended` (which is also the pass's now) up to `extendTo`. `want` is the expiry expected
  // after the pass.
  struct Case {
    std::string name;
    Duration window;    // of the grant approved at T0
    Duration extended;  // when the extension was approved, after T0 (and now)
    Duration extendTo;  // after T0
    std::function<void(Host&)> change;
    Duration want;  // the expiry after the pass, after T0
    std::string problem;
    bool announced;
  };
  const std::vector<Case> cases = {
      {"extended", 1h, 1min, 3h, nullptr, 3h, "ok", true},
      {"capped 8h1m after the approval", 6h, 5h, 12h, nullptr, 8h + 1min, "ok", true},
      {"not later: nothing happens", 1h, 1min, 30min, nullptr, 1h, "ok", false},
      {"capped, not later: nothing happens", 8h + 1min, 5h, 12h, nullptr, 8h + 1min, "ok", false},
      {"refused by the policy", 1h, 1min, 3h,
       [](Host& h) {
         h.WritePolicy("ssh:\n  - machine: builder\n    principals: [agent-ci]\n    max_duration: 2h\n");
       },
       1h, "extension of the grant for agent-ci from builder refused", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    core::Seams s = h.FakeSeams();
    grant::Grant g = h.Grant(T0(), c.window);
    h.Announce({g});
    const Time now = T0().Add(c.extended);
    // Records the owner's extension for this request ID at `now`, with its new expiry.
    h.Extend(now, g.statement->requestID, T0().Add(c.extendTo));
    if (c.change) c.change(h);
    kiv::testing::LogCapture lines;
    GrantPass r = announceGrants(h.c, s, {}, now);
    EXPECT_EQ(Msg(r.err), c.problem);
    ASSERT_EQ(r.live.size(), 1u);
    EXPECT_EQ(r.live[0].expiry, T0().Add(c.want));
    // announced.json always ends up the same as what the pass reports live, whether or not the
    // grant was extended.
    EXPECT_EQ(h.Announced(), r.live);
    if (!c.announced) {
      EXPECT_TRUE(h.sent.empty());
      EXPECT_TRUE(lines.messages().empty());
      // When no extension applied, the live grant carries no extension.
      EXPECT_FALSE(r.live[0].extension.has_value());
      continue;
    }
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0].kind, "extended");
    EXPECT_EQ(h.sent[0].until, T0().Add(c.want));
    EXPECT_EQ(lines.messages(),
              std::vector<std::string>{"expire: the owner extended the grant for agent-ci from builder until " +
                                       Stamp(T0().Add(c.want))});
    EXPECT_TRUE(r.live[0].extension.has_value());
    // The extended grant verifies; the next pass leaves it as it is.
    Result<approval::Approvers> ap = approval::Load(h.c.approvers());
    ASSERT_TRUE(ap.ok());
    EXPECT_FALSE(grant::VerifyGrant(&*ap, now, r.live[0]));
    // A second pass a minute later changes nothing and sends nothing, so the extension is
    // announced only once.
    GrantPass again = announceGrants(h.c, s, {}, now.Add(1min));
    EXPECT_EQ(Msg(again.err), "ok");
    EXPECT_EQ(again.live, r.live);
    EXPECT_EQ(h.sent.size(), 1u);
  }
}

TEST_F(GrantPassTest, AnExtensionNotAnnouncedStillCounts) {
  grant::Grant g = host.Grant(T0(), 1h);
  host.Announce({g});
  host.Extend(Now0(), g.statement->requestID, T0().Add(2h));
  // The relay refuses the extension's announcement. The grant is live with the new expiry all the
  // same, and the failure is reported.
  host.fail = Error::New("push: relay answered 503 busy");
  GrantPass r = Pass({});
  EXPECT_EQ(Msg(r.err), "grant for agent-ci from builder extended, but not announced: push: relay answered 503 busy");
  ASSERT_EQ(r.live.size(), 1u);
  EXPECT_EQ(r.live[0].expiry, T0().Add(2h));
}

TEST_F(GrantPassTest, UnreadableFiles) {
  grant::Grant g = host.Grant(T0(), 1h);
  // A damaged announced.json starts afresh; the offered grant is announced.
  Host::Write(host.c.announced(), "garbage", 0644);
  GrantPass r = Pass({g});
  EXPECT_EQ(Msg(r.err).rfind("announced grants unreadable, starting afresh: grants: parse: ", 0), 0u)
      << Msg(r.err);
  EXPECT_EQ(host.Announced(), std::vector<grant::Grant>{g});

  // An announced.json of another owner is unreadable too, and replaced.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(host.c.announced().c_str(), 65534, 65534), 0);
    r = Pass({});
    EXPECT_EQ(Msg(r.err), "announced grants unreadable, starting afresh: policy: not owned by root");
    EXPECT_TRUE(host.Announced().empty());
  }

  // A damaged stopped.json is never overwritten, while announced grants
  // are still examined.
  host.Announce({g});
  host.End(Now0(), {g.statement->requestID});
  // With stopped.json damaged, the pass reports it, writes nothing over it, and still ends the
  // grant the owner ended.
  Host::Write(host.c.stopped(), "not json", 0600);
  r = Pass({});
  EXPECT_EQ(Msg(r.err), "stopped grants unreadable, no new grant announced: stopped grants: malformed");
  EXPECT_TRUE(r.live.empty());
  EXPECT_EQ(kiv::testing::ReadFile(host.c.stopped()), "not json");

  // A damaged extended.json only loses the extensions.
  ::unlink(host.c.stopped().c_str());
  ::unlink(host.c.ended().c_str());
  host.Announce({g});
  Host::Write(host.c.extended(), "x", 0600);
  r = Pass({});
  EXPECT_EQ(Msg(r.err), "extended grants unreadable: extended: malformed");
  EXPECT_EQ(r.live, std::vector<grant::Grant>{g});
}

TEST(CheckRootOnly, Modes) {
  // One character for file type, then three for owner, three for group and three for others, with
  // '-' for every bit that is off.
  EXPECT_EQ(ModeString(0600), "-rw-------");
  EXPECT_EQ(ModeString(0640), "-rw-r-----");
  EXPECT_EQ(ModeString(0755), "-rwxr-xr-x");
  EXPECT_EQ(ModeString(0), "----------");
  Host h;
  const std::string key = h.c.announceKey();
  EXPECT_EQ(Msg(checkAlertToken(h.c)), "ok");
  // Any read or other bit for group or others is refused, and the message shows the mode that was
  // found.
  for (unsigned mode : {0604u, 0640u, 0601u}) {
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    EXPECT_EQ(Msg(checkRootOnly(h.c, key, "label")),
              "label " + key + " must be readable by its owner only (mode " + ModeString(mode) + ")");
  }
  // Read for the owner only is accepted. The check forbids group and other access and does not
  // require write.
  ASSERT_EQ(::chmod(key.c_str(), 0400), 0);
  EXPECT_EQ(Msg(checkRootOnly(h.c, key, "label")), "ok");
  // An ownerUID that does not match the file's owner fails the ownership check, reported with the
  // label before it.
  h.c.ownerUID = ::geteuid() + 1;
  EXPECT_EQ(Msg(checkRootOnly(h.c, key, "label")), "label: policy: not owned by root");
  EXPECT_EQ(Msg(checkRootOnly(h.c, key + ".missing", "label")),
            "label: policy: stat: lstat " + key + ".missing: no such file or directory");
  // Without a push URL, checkAlertToken returns ErrNoPushURL, which can be matched with Is.
  h.c.pushURL.clear();
  EXPECT_TRUE(checkAlertToken(h.c).Is(core::ErrNoPushURL()));
}

// Through the real announcer and the relay double: a retry after a
// refusal repeats the message id, and the end of a grant has its own.
TEST(GrantPassRelay, RetriesRepeatTheMessageID) {
  Host h;
  // Loads the announce key, then uses the 32 bytes after its first 32 as the Ed25519 public key.
  // The relay double accepts only posts signed with this key.
  Result<SecretBytes> key = core::pushKey(h.c.announceKey(), false);
  ASSERT_TRUE(key.ok()) << key.error();
  Result<sshsig::PublicKey> pub = sshsig::NewEd25519PublicKey(key->span().subspan(32, 32));
  ASSERT_TRUE(pub.ok());
  kiv::testing::RelayDouble relay({*pub});
  // Routes all requests through the relay double. The default transport is put back once the three
  // passes are done.
  net::Transport saved = net::DefaultTransport();
  net::SetDefaultTransport(relay.Trusting());
  h.c.pushURL = relay.URL();
  // Default seams, so announcements go through the real announcer instead of host.sent.
  core::Seams s = core::Seams::Defaults();
  kiv::testing::LogCapture lines;

  grant::Grant g = h.Grant(T0(), 1h);
  // The first post is refused, so the grant is not announced. The error includes the relay's
  // status and its error text.
  relay.SetAnswer(500, R"({"error":"try later"})");
  GrantPass r = announceGrants(h.c, s, {g}, Now0());
  EXPECT_EQ(Msg(r.err), "grant for agent-ci from builder not announced, so not usable yet: push: relay answered 500 try later");
  relay.SetAnswer(200);
  r = announceGrants(h.c, s, {g}, Now0());
  EXPECT_EQ(Msg(r.err), "ok");
  h.End(Now0(), {g.statement->requestID});
  // The owner's end is recorded at Now0, and this pass a minute later announces it.
  r = announceGrants(h.c, s, {g}, Now0().Add(1min));
  EXPECT_EQ(Msg(r.err), "ok");
  net::SetDefaultTransport(saved);

  std::vector<kiv::testing::RelayPost> posts = relay.Posts();
  // Exactly three posts: the refused granted, its retry, and the end. Each one verified and
  // carried a message.
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& p : posts) {
    ASSERT_TRUE(p.verified) << p.refusal;
    ASSERT_TRUE(p.message.has_value());
  }
  // The message ID depends only on the kind and the grant's key, so a retry repeats the same ID.
  EXPECT_EQ(posts[0].message->id, posts[1].message->id);
  EXPECT_EQ(posts[0].message->id, core::announceID("kiv-granted v1", grantKey(g)));
  EXPECT_EQ(posts[2].message->id, core::announceID("kiv-ended v1", grantKey(g)));
  EXPECT_EQ(posts[0].message->request, g.statement->requestID);
  EXPECT_EQ(posts[0].message->until, g.expiry);
  // The end gives this pass's time, a minute after the owner's end was recorded, as its "until".
  EXPECT_EQ(posts[2].message->until, Now0().Add(1min));
}

}  // namespace
}  // namespace kiv::expire
