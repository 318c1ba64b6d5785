// The sudo pass of kiv expire: announcing the windows the gate recorded,
// examining open ones again, and the files it keeps.
#include "kiv/expire/sudo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "kiv/core/host_rules.h"
#include "kiv/expire/pass_util.h"
#include "kiv/expire/test_fixture.h"
#include "platform/cgroups.h"
#include "platform/host_os.h"
#include "support/logs.h"
#include "support/temp_dir.h"

namespace kiv::expire {
namespace {

using namespace std::chrono_literals;
using testing::Host;
using testing::LocalUser;
using testing::SudoShape;
using testing::T0;

// Turns an Error into its message, or "ok" when it holds none, so a failed EXPECT_EQ prints the
// text of the error itself.
std::string Msg(const Error& e) { return e ? e.message() : "ok"; }

// Adds a sudo rule for the local user to kPolicy, allowing up to 4h, root and any secret. The "not
// allowed" cases rely on the 4h limit, and extra is appended after the rule.
std::string SudoPolicy(const std::string& extra = "") {
  return std::string(testing::kPolicy) + "sudo:\n  - user: " + LocalUser().name +
         "\n    max_duration: 4h\n    root: true\n    secrets: [\"*\"]\n" + extra;
}

// Keeps the order in which the pass returned the windows, so comparisons check that order as well
// as membership.
std::vector<std::string> IDs(const std::vector<core::liveSudo>& live) {
  std::vector<std::string> out;
  for (const core::liveSudo& w : live) out.push_back(w.G.requestID);
  return out;
}

// Each test gets a fresh Host with its own temporary directories, a seams set that records
// announcements into host.sent, and a log capture that starts with the fixture.
class SudoPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // LocalUser gives an empty name when not root and USER is unset; the policy rule and every
    // grant need a real name.
    if (LocalUser().name.empty()) GTEST_SKIP() << "no name for this account";
    host.WritePolicy(SudoPolicy());
    // Without a sudo log server every window is refused ("no log server" case), so the fixture
    // sets one for all tests.
    host.c.sudoLogServer = "logs.example:30344";
    // FakeSeams captures this Host, so the seams must not outlive host; the member order below
    // keeps host alive longer.
    seams = host.FakeSeams();
  }
  // Undoes the mount table and host OS that the control-group test overrides, so later tests see
  // the build's defaults.
  void TearDown() override {
    platform::SetMountTable("");
    platform::SetHostOS(platform::BuildOS());
  }

  // The default now, one minute after T0, lies inside every window the tests approve at T0.
  // OpenWindowsAreExaminedAgain shows that with ends false an owner's end is recorded but not
  // announced.
  SudoPass Pass(const std::vector<grant::SudoGrant>& offered, bool ends = true, Time now = T0().Add(1min)) {
    return announceSudoPass(host.c, seams, offered, ends, now);
  }

  // On a load failure this records a non-fatal failure and returns an empty file, so the remaining
  // expectations still run.
  core::AnnouncedSudoFile File() {
    Result<core::AnnouncedSudoFile> f = core::loadAnnouncedSudo(host.c);
    EXPECT_TRUE(f.ok()) << f.error();
    return f.ok() ? *f : core::AnnouncedSudoFile{};
  }

  // Flattens each announcement to "kind machine until". The fake sudo announcer stores the request
  // id as machine, so a line reads "sudo granted <id> <expiry>".
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const testing::Sent& s : host.sent) out.push_back(s.kind + " " + s.machine + " " + Stamp(s.until));
    return out;
  }

  Host host;
  core::Seams seams;
  kiv::testing::LogCapture logs;
};

// Two windows approved at T0, one for root lasting 1h and one for two commands lasting 2h, are
// offered together at T0+1min.
TEST_F(SudoPassTest, AnnouncesAVerifiedWindowOnce) {
  grant::SudoGrant root = host.Sudo(T0(), 1h);
  SudoShape two;
  two.root = false;
  two.commands = {{"/usr/bin/systemctl", "restart", "nginx"}, {"/usr/bin/true"}};
  two.secrets = {"DB_PASS"};
  grant::SudoGrant cmds = host.Sudo(T0(), 2h, two);

  SudoPass r = Pass({root, cmds});
  EXPECT_EQ(Msg(r.err), "ok");
  // Live windows come back in the order they were offered.
  EXPECT_EQ(IDs(r.live), (std::vector<std::string>{root.requestID, cmds.requestID}));
  ASSERT_EQ(r.live.size(), 2u);
  EXPECT_TRUE(r.live[0].St.root);
  EXPECT_EQ(r.live[1].St.commands, two.commands);
  const std::string user = LocalUser().name;
  // A root window is logged "with root". Commands are joined with "; " and their arguments with
  // spaces.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "expire: announced sudo " + root.requestID + " for " + user + " until 2026-01-02T17:00:00+01:00, with root",
                "expire: announced sudo " + cmds.requestID + " for " + user +
                    " until 2026-01-02T18:00:00+01:00, for /usr/bin/systemctl restart nginx; /usr/bin/true"}));
  // Each stamp is the window's expiry, T0+1h and T0+2h, written in the host's local zone.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"sudo granted " + root.requestID + " 2026-01-02T17:00:00+01:00",
                                              "sudo granted " + cmds.requestID + " 2026-01-02T18:00:00+01:00"}));
  ASSERT_EQ(host.sent.size(), 2u);
  // The key of a sudo announcement carries the owner's signed statement text.
  EXPECT_EQ(host.sent[0].key, std::string(AsText(root.proof.statement)));

  core::AnnouncedSudoFile f = File();
  EXPECT_EQ(f.live, (std::vector<grant::SudoGrant>{root, cmds}));
  EXPECT_TRUE(f.ended.empty());
  // Both ids get the same forget time, although the windows last 1h and 2h, so that time does not
  // follow the window's length.
  EXPECT_EQ(f.seen, (std::vector<core::seenSudo>{{root.requestID, T0().Add(8h + 1min)},
                                                 {cmds.requestID, T0().Add(8h + 1min)}}));
  // One request id per line, each with a trailing newline.
  EXPECT_EQ(kiv::testing::ReadFile(host.c.sudoLive()), root.requestID + "\n" + cmds.requestID + "\n");
  struct stat st;
  ASSERT_EQ(::stat(host.c.sudoLive().c_str(), &st), 0);
  // sudo-live is world-readable (0644), while the announced-sudo file is kept owner-only (0600).
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(host.c.announcedSudo().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Offered again: nothing new is announced, and the files stay as they
  // are (sudo-live is not even rewritten).
  ASSERT_EQ(::stat(host.c.sudoLive().c_str(), &st), 0);
  // Comparing inodes catches a rewrite even when the rewritten content would be identical.
  const ino_t before = st.st_ino;
  const std::string file = kiv::testing::ReadFile(host.c.announcedSudo());
  r = Pass({root, cmds});
  EXPECT_EQ(Msg(r.err), "ok");
  EXPECT_EQ(IDs(r.live), (std::vector<std::string>{root.requestID, cmds.requestID}));
  EXPECT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(kiv::testing::ReadFile(host.c.announcedSudo()), file);
  ASSERT_EQ(::stat(host.c.sudoLive().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before);

  // After the window: dropped, and its id stays used.
  r = Pass({root, cmds}, true, T0().Add(1h + 1s));
  EXPECT_EQ(IDs(r.live), std::vector<std::string>{cmds.requestID});
  EXPECT_EQ(kiv::testing::ReadFile(host.c.sudoLive()), cmds.requestID + "\n");
  // The same request id is offered with a later expiry, T0+3h. It is still not announced, because
  // the id was recorded as seen.
  grant::SudoGrant again = root;
  again.expiry = T0().Add(3h);
  r = Pass({again}, true, T0().Add(1h + 2s));
  EXPECT_EQ(IDs(r.live), std::vector<std::string>{cmds.requestID});
  EXPECT_EQ(host.sent.size(), 2u);
  // Past its last use (8h1m after its approval) the id is forgotten.
  r = Pass({}, true, T0().Add(8h + 2min));
  EXPECT_TRUE(File().seen.empty());
  EXPECT_EQ(kiv::testing::ReadFile(host.c.sudoLive()), "");
}

// Each case builds its window in a fresh Host and must end with nothing live, an empty sudo-live
// and exactly the expected error text.
TEST_F(SudoPassTest, NewWindowsThatAreNotAnnounced) {
  const std::string user = LocalUser().name;
  struct Case {
    std::string name;
    std::function<grant::SudoGrant(Host&)> make;
    std::string want;  // "%s" stands for the request id; empty: skipped silently
  };
  const std::vector<Case> cases = {
      {"the policy does not allow it",
       [](Host& h) {
         SudoShape s;
         // A 5h window asking for 5h is over the 4h max_duration of SudoPolicy.
         s.requestDuration = "5h0m0s";
         return h.Sudo(T0(), 5h, s);
       },
       "sudo %s for " + user + " refused by the policy, not announced: policy: sudo not allowed"},
      {"the uid is another account",
       [](Host& h) {
         SudoShape s;
         s.user = LocalUser().name;
         // Chooses a uid that is not the local user's: 2 when the local uid is 1, otherwise 1.
         s.uid = LocalUser().uid == 1 ? 2 : 1;
         return h.Sudo(T0(), 1h, s);
       },
       "sudo %s for " + user + " refused by the policy, not announced: uid " +
           std::to_string(LocalUser().uid == 1 ? 2 : 1) + " is not " + user},
      {"no request file",
       [](Host& h) {
         SudoShape s;
         s.requestFile = false;
         return h.Sudo(T0(), 1h, s);
       },
       "sudo %s for " + user + " not announced: the user's request file: open: no such file or directory"},
      {"a request file one byte off",
       [](Host& h) {
         grant::SudoGrant g = h.Sudo(T0(), 1h);
         std::string text(AsText(g.request));
         // Swaps the closing brace for a space and appends a brace. The file still reads as the
         // same JSON object, but its bytes differ from the request stored in the grant.
         text.back() = ' ';
         text += "}";
         h.WriteRequest(g.requestID, text, g.uid);
         return g;
       },
       "sudo %s for " + user + " not announced: the user's request file is not the one approved"},
      {"a request for something else",
       [](Host& h) {
         SudoShape asked;
         asked.root = false;
         asked.commands = {{"/usr/bin/true"}};
         grant::SudoGrant other = h.Sudo(T0(), 1h, asked);
         grant::SudoGrant g = h.Sudo(T0(), 1h);
         // The statement's id, but the commands the user asked for.
         std::string text(AsText(other.request));
         // Moves g's id into the other request and stores the result as both g's request bytes and
         // its file. File and grant then agree, and only the asked-for commands differ from g's
         // root statement.
         const std::size_t at = text.find(other.requestID);
         text.replace(at, other.requestID.size(), g.requestID);
         g.request.assign(text.begin(), text.end());
         h.WriteRequest(g.requestID, text, g.uid);
         return g;
       },
       "sudo %s for " + user + " not announced: the user's request did not ask for this"},
      {"a request shorter than the window",
       [](Host& h) {
         SudoShape s;
         // The request asks for 30m while the approved window is 1h.
         s.requestDuration = "30m0s";
         return h.Sudo(T0(), 1h, s);
       },
       "sudo %s for " + user + " not announced: the user's request did not ask for this"},
      {"a request made 15 minutes before the approval",
       [](Host& h) {
         SudoShape s;
         // The request is dated 15min before the approval, instead of the default 1min.
         s.requestBefore = 15min;
         return h.Sudo(T0(), 1h, s);
       },
       "sudo %s for " + user + " not announced: the user's request is not from just before the approval"},
      {"commands that are not valid",
       [](Host& h) {
         SudoShape s;
         s.root = false;
         // The same command listed twice is rejected when the commands are checked.
         s.commands = {{"/usr/bin/true"}, {"/usr/bin/true"}};
         return h.Sudo(T0(), 1h, s);
       },
       "sudo %s for " + user + " not announced: commands: the same command twice"},
      {"no log server",
       [](Host& h) {
         h.c.sudoLogServer = "";
         return h.Sudo(T0(), 1h);
       },
       "sudo %s for " + user + ": no -sudo-log-server is set: not announced"},
      {"no relay",
       [](Host& h) {
         h.c.pushURL = "";
         return h.Sudo(T0(), 1h);
       },
       "sudo %s for " + user + " not announced, so not usable: no -push-url: grants cannot be announced"},
      {"the relay refuses",
       [](Host& h) {
         // Every announcement returns this error. This is the only case where a "sudo granted" is
         // recorded, yet the window still does not go live.
         h.fail = Error::New("push: relay answered 500 ");
         return h.Sudo(T0(), 1h);
       },
       "sudo %s for " + user + " not announced, so not usable yet: push: relay answered 500 "},
      {"expired", [](Host& h) { return h.Sudo(T0().Add(-2h), 1h); }, ""},
      {"signed by another key",
       [](Host& h) {
         grant::SudoGrant g = h.Sudo(T0(), 1h);
         // Flipping one bit of the signature makes the proof fail to verify, and the window is
         // skipped without any error.
         g.proof.sig[0] ^= 1;
         return g;
       },
       ""},
      {"a window for another host",
       [](Host& h) {
         grant::SudoGrant g = h.Sudo(T0(), 1h);
         // The statement is re-signed by the owner for host db1, so the signature is valid but
         // names a different host; this host skips it silently.
         Result<approval::SudoStatement> st = approval::ParseSudo(AsText(g.proof.statement));
         st->host = "db1";
         g.proof = kiv::testing::SignSudo(h.owner, *st);
         return g;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    h.WritePolicy(SudoPolicy());
    h.c.sudoLogServer = "logs.example:30344";
    grant::SudoGrant g = c.make(h);
    core::Seams s = h.FakeSeams();
    // Called directly rather than through Pass, because each case has its own Host and seams.
    SudoPass r = announceSudoPass(h.c, s, {g}, true, T0().Add(1min));
    EXPECT_TRUE(r.live.empty());
    std::string want = c.want;
    // Only the first "%s" is replaced. An empty want means r.err must carry no error, which prints
    // as "".
    if (const std::size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, g.requestID);
    EXPECT_EQ(r.err ? r.err.message() : "", want);
    EXPECT_EQ(kiv::testing::ReadFile(h.c.sudoLive()), "");
    bool granted = false;
    // Looks for any announcement of kind "sudo granted" among everything the fake announcer
    // recorded for this case.
    for (const testing::Sent& sent : h.sent) granted = granted || sent.kind == "sudo granted";
    EXPECT_EQ(granted, c.name == "the relay refuses");
  }
}

// When the request file is owned by the account set as gateUser, the window is refused, even
// though that account is also the window's user.
TEST_F(SudoPassTest, TheRequestFileOfAServiceAccountIsRefused) {
  grant::SudoGrant g = host.Sudo(T0(), 1h);
  host.c.gateUser = LocalUser().name;
  SudoPass r = Pass({g});
  EXPECT_EQ(Msg(r.err), "sudo " + g.requestID + " for " + g.user + " not announced: the request file belongs to " +
                            LocalUser().name);
}

TEST_F(SudoPassTest, OpenWindowsAreExaminedAgain) {
  // Three windows lasting 1h, 2h and 3h are all announced before the owner's end is added.
  grant::SudoGrant a = host.Sudo(T0(), 1h), b = host.Sudo(T0(), 2h), c = host.Sudo(T0(), 3h);
  ASSERT_EQ(IDs(Pass({a, b, c}).live), (std::vector<std::string>{a.requestID, b.requestID, c.requestID}));
  host.sent.clear();
  // Counts the messages logged so far, so the check below compares only lines logged by the next
  // pass.
  const std::size_t logged = logs.messages().size();

  // The owner ends b early; the first pass records it and leaves the
  // announcement of the end to the second.
  host.End(T0().Add(2min), {b.requestID});
  SudoPass first = Pass({}, false, T0().Add(3min));
  EXPECT_EQ(Msg(first.err), "ok");
  EXPECT_EQ(IDs(first.live), (std::vector<std::string>{a.requestID, c.requestID}));
  std::vector<std::string> lines = logs.messages();
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(logged));
  EXPECT_EQ(lines, std::vector<std::string>{"expire: the owner ended sudo " + b.requestID + " for " + b.user +
                                            " early"});
  EXPECT_TRUE(host.sent.empty());
  // The end is stored in the ended list but marked as not yet announced.
  ASSERT_EQ(File().ended.size(), 1u);
  EXPECT_FALSE(File().ended[0].announced);
  // This pass runs at T0+3min with ends true, and the end announcement carries that pass time (the
  // 16:03 stamp), not the end's T0+2min.
  SudoPass second = Pass({a, b, c}, true, T0().Add(3min));
  EXPECT_EQ(IDs(second.live), (std::vector<std::string>{a.requestID, c.requestID}));
  EXPECT_EQ(Sent(), std::vector<std::string>{"sudo ended " + b.requestID + " 2026-01-02T16:03:00+01:00"});
  EXPECT_TRUE(File().ended[0].announced);
  // Announced once only.
  Pass({}, true, T0().Add(4min));
  EXPECT_EQ(host.sent.size(), 1u);

  // An unreadable policy keeps the open windows, and says so.
  ASSERT_EQ(::chmod(host.c.policy().c_str(), 0666), 0);
  SudoPass unreadable = Pass({}, true, T0().Add(5min));
  EXPECT_EQ(IDs(unreadable.live), (std::vector<std::string>{a.requestID, c.requestID}));
  EXPECT_EQ(Msg(unreadable.err), "policy unreadable: policy file: policy: writable by group or others; "
                                  "policy unreadable: policy file: policy: writable by group or others");

  // A policy that no longer allows a 3-hour window ends c, without an end
  // announcement.
  Host::Write(host.c.policy(), SudoPolicy(), 0644);
  // With a 2h maximum, a (1h) still fits and c (3h) no longer does. c ends without an end
  // announcement, and the ended list still holds only b.
  Host::Write(host.c.policy(),
              std::string(testing::kPolicy) + "sudo:\n  - user: " + LocalUser().name +
                  "\n    max_duration: 2h\n    root: true\n",
              0644);
  SudoPass narrower = Pass({}, true, T0().Add(6min));
  EXPECT_EQ(IDs(narrower.live), std::vector<std::string>{a.requestID});
  EXPECT_EQ(Msg(narrower.err), "sudo " + c.requestID + " for " + c.user +
                                   " no longer allowed: ended (policy: sudo not allowed)");
  EXPECT_EQ(File().ended.size(), 1u);
  EXPECT_EQ(host.sent.size(), 1u);

  // b's ended record goes once its expiry has passed; a window ended after
  // its expiry is simply dropped.
  host.End(T0().Add(61min), {a.requestID});
  // At T0+2h+1s b's expiry of T0+2h has passed, so its ended record goes. a has expired too and
  // leaves no record and no announcement.
  SudoPass later = Pass({}, true, T0().Add(2h + 1s));
  EXPECT_TRUE(later.live.empty());
  EXPECT_TRUE(File().ended.empty());
  EXPECT_EQ(host.sent.size(), 1u);
}

TEST_F(SudoPassTest, HiddenSecretsEndFullRootWindows) {
  SudoShape cmd;
  cmd.root = false;
  cmd.commands = {{"/usr/bin/true"}};
  grant::SudoGrant root = host.Sudo(T0(), 1h), command = host.Sudo(T0(), 1h, cmd);
  ASSERT_EQ(Pass({root, command}).live.size(), 2u);
  // Missing is true when the path does not exist; no marker exists before a bundle arrives.
  EXPECT_TRUE(Missing(host.c.noFullRoot()));
  host.sent.clear();

  // A bundle that holds a hidden secret arrives: the full-root window
  // ends, with an end announcement; the command window stays; the marker
  // tells the gate.
  Host::Write(host.c.splitBundle(), "{}", 0640);
  ASSERT_TRUE(core::fullRootAllowed(host.c).Is(core::ErrNoFullRoot()));
  SudoPass r = Pass({}, true, T0().Add(2min));
  EXPECT_EQ(IDs(r.live), std::vector<std::string>{command.requestID});
  EXPECT_EQ(Msg(r.err), "sudo " + root.requestID + " for " + root.user + " no longer allowed: ended (" +
                            core::ErrNoFullRoot().message() + ")");
  EXPECT_EQ(Sent(), std::vector<std::string>{"sudo ended " + root.requestID + " 2026-01-02T16:02:00+01:00"});
  // The marker holds the error message and a newline, and is world-readable so the gate can read
  // it.
  EXPECT_EQ(kiv::testing::ReadFile(host.c.noFullRoot()), core::ErrNoFullRoot().message() + "\n");
  struct stat st;
  ASSERT_EQ(::stat(host.c.noFullRoot().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A new full-root window is refused by the same rule.
  grant::SudoGrant late = host.Sudo(T0().Add(2min), 1h);
  r = Pass({late}, true, T0().Add(3min));
  EXPECT_EQ(Msg(r.err), "sudo " + late.requestID + " for " + late.user + " refused by the policy, not announced: " +
                            core::ErrNoFullRoot().message());

  // The bundle goes: so does the marker.
  ::unlink(host.c.splitBundle().c_str());
  Pass({}, true, T0().Add(4min));
  EXPECT_TRUE(Missing(host.c.noFullRoot()));
}

TEST_F(SudoPassTest, WithoutAControlGroupTreeEveryWindowEnds) {
  // Root and command windows run their commands as root; without the
  // control-group v2 tree nothing could end them when a window closes
  // early. Open ones end (with an end announcement), new ones are refused.
  kiv::testing::TempDir tables;
  // In the hybrid table, a cgroup2 tree is mounted under /sys/fs/cgroup/unified, and both windows
  // are announced.
  platform::SetHostOS(platform::OS::kLinux);
  platform::SetMountTable(tables.Write("hybrid", "tmpfs /sys/fs/cgroup tmpfs ro 0 0\n"
                                                 "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n"));
  SudoShape cmd;
  cmd.root = false;
  cmd.commands = {{"/usr/bin/true"}};
  grant::SudoGrant root = host.Sudo(T0(), 1h), command = host.Sudo(T0(), 1h, cmd);
  ASSERT_EQ(Pass({root, command}).live.size(), 2u);
  host.sent.clear();

  // The legacy table mounts only a v1 pids controller, so the pass finds no v2 tree.
  platform::SetMountTable(tables.Write("legacy", "tmpfs /sys/fs/cgroup tmpfs ro 0 0\n"
                                                 "cgroup /sys/fs/cgroup/pids cgroup rw,pids 0 0\n"));
  const std::string why = core::ErrNoCgroupTree().message();
  SudoPass r = Pass({}, true, T0().Add(2min));
  EXPECT_TRUE(r.live.empty());
  EXPECT_EQ(Msg(r.err), "sudo " + root.requestID + " for " + root.user + " no longer allowed: ended (" + why +
                            "); sudo " + command.requestID + " for " + command.user +
                            " no longer allowed: ended (" + why + ")");
  // Both ends are announced with the pass time, T0+2min.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"sudo ended " + root.requestID + " 2026-01-02T16:02:00+01:00",
                                              "sudo ended " + command.requestID + " 2026-01-02T16:02:00+01:00"}));
  EXPECT_EQ(kiv::testing::ReadFile(host.c.sudoLive()), "");
  // A command window, not only a root one, is refused while the tree is missing.
  grant::SudoGrant late = host.Sudo(T0().Add(2min), 1h, cmd);
  r = Pass({late}, true, T0().Add(3min));
  EXPECT_EQ(Msg(r.err),
            "sudo " + late.requestID + " for " + late.user + " refused by the policy, not announced: " + why);
  EXPECT_TRUE(r.live.empty());
}

// With a bundle present and a marker already written at 0644, writeNoFullRoot reports no error and
// keeps the marker's existing text.
TEST_F(SudoPassTest, TheMarkerIsLeftWhenTrusted) {
  Host::Write(host.c.splitBundle(), "{}", 0640);
  Host::Write(host.c.noFullRoot(), "an administrator's words\n", 0644);
  EXPECT_FALSE(writeNoFullRoot(host.c));
  EXPECT_EQ(kiv::testing::ReadFile(host.c.noFullRoot()), "an administrator's words\n");
  // One that others may write is replaced.
  ASSERT_EQ(::chmod(host.c.noFullRoot().c_str(), 0666), 0);
  EXPECT_FALSE(writeNoFullRoot(host.c));
  EXPECT_EQ(kiv::testing::ReadFile(host.c.noFullRoot()), core::ErrNoFullRoot().message() + "\n");
}

TEST_F(SudoPassTest, NothingIsLiveWithoutItsFiles) {
  grant::SudoGrant g = host.Sudo(T0(), 1h);
  ASSERT_EQ(Pass({g}).live.size(), 1u);

  // A damaged announced-sudo.json closes every window until it is fixed.
  Host::Write(host.c.announcedSudo(), "{\"v\":1,", 0600);
  SudoPass r = Pass({g});
  EXPECT_TRUE(r.live.empty());
  EXPECT_EQ(Msg(r.err), "announced sudo unreadable (announced-sudo.json is malformed): no sudo window is live and "
                        "none is announced until it is fixed or removed");

  // Without approvers nothing is live.
  ::unlink(host.c.announcedSudo().c_str());
  ::unlink(host.c.approvers().c_str());
  r = Pass({g});
  EXPECT_TRUE(r.live.empty());
  // rfind with position 0 tests only for this prefix; the rest of the message comes from reading
  // approvers.json.
  EXPECT_EQ(Msg(r.err).rfind("no sudo window is live: approvers.json: ", 0), 0u) << Msg(r.err);

  // An unreadable ended.json: open windows stay, nothing new opens.
  host.WriteApprovers({&host.owner});
  // After the approvers file is restored, g is live again.
  ASSERT_EQ(Pass({g}).live.size(), 1u);
  grant::SudoGrant next = host.Sudo(T0(), 1h);
  // An unreadable ended file keeps the window already live (g) but blocks the new one (next).
  Host::Write(host.c.ended(), "x", 0600);
  r = Pass({g, next});
  EXPECT_EQ(IDs(r.live), std::vector<std::string>{g.requestID});
  EXPECT_EQ(Msg(r.err), "ended grants unreadable, no new sudo window announced: ended: malformed");
}

TEST(LocalRules, OpenWindowsWithCheckedPrograms) {
  // Builds a live window with only the fields that localRules reads: user, id, expiry, root and
  // commands.
  auto window = [](std::string user, std::string id, bool root, std::vector<std::vector<std::string>> cmds,
                   Time expiry) {
    core::liveSudo w;
    w.G.user = user;
    w.G.requestID = id;
    w.G.expiry = expiry;
    w.St.root = root;
    w.St.commands = std::move(cmds);
    return w;
  };
  // Three 26-character ids. id a is used twice, by zed's root window and by alice's window.
  const std::string a(26, 'a'), b(26, 'b'), c(26, 'c');
  std::vector<core::liveSudo> live = {
      window("zed", a, true, {}, T0().Add(1h)),
      window("alice", b, false, {{"/usr/bin/true"}, {"/usr/bin/id", "-u"}}, T0().Add(1h)),
      window("alice", a, false, {{"/usr/bin/true"}, {"/opt/bad/tool"}}, T0().Add(1h)),
      window("bob", c, true, {}, T0()),  // over
      window("alic", c, false, {{"/usr/bin/true"}}, T0().Add(2h)),
  };
  // The check fails only for /opt/bad/tool and passes every other path.
  auto check = [](const std::string& path) {
    return path == "/opt/bad/tool" ? Errorf("{} is not root's alone", path) : Error();
  };
  kiv::testing::LogCapture logs;
  // Evaluated at T0, so bob's window, which expires exactly at T0, counts as over.
  std::vector<sudoers::localRule> got = localRules(live, T0(), check);
  // Three rules remain, ordered alic, alice, zed rather than in input order. alice's window with
  // /opt/bad/tool is dropped whole and logged, while her other window stays. The fourth field
  // equals each kept window's command count: 1, 2 and 0.
  EXPECT_EQ(got, (std::vector<sudoers::localRule>{{"alic", c, false, 1, T0().Add(2h)},
                                                  {"alice", b, false, 2, T0().Add(1h)},
                                                  {"zed", a, true, 0, T0().Add(1h)}}));
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"expire: no sudo for alice: /opt/bad/tool is not root's alone"});
}

}  // namespace
}  // namespace kiv::expire
