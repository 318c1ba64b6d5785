// One pass of kiv expire, with the world outside replaced: the order of its
// phases, the lock, the passwd file, the standing-key warnings and how the
// phases' errors make the result.
#include "kiv/expire/expire.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "kiv/expire/grants.h"
#include "kiv/expire/test_fixture.h"
#include "support/logs.h"
#include "support/program.h"

namespace kiv::expire {
namespace {

using namespace std::chrono_literals;
using testing::GrantShape;
using testing::Host;
using testing::T0;

// Maps an empty Error to "ok" so that each expectation compares one plain string, whether the pass
// succeeded or failed.
std::string Msg(const Error& e) { return e ? e.message() : "ok"; }

// The fixture mixes accepted and rejected lines. root and alice lack the prefix, "agent-" has
// nothing after it, and "agent-CI" has upper case. The overlong name, the comment line, the line
// without colons and the blank line are also dropped. The last line has no trailing newline and is
// still read.
TEST(AgentAccounts, FromThePasswdFile) {
  kiv::testing::TempDir d;
  const std::string passwd = d.Write("passwd",
                                     "root:x:0:0:root:/root:/bin/bash\n"
                                     "agent-ci:x:1001:1001::/home/agent-ci:/bin/sh\n"
                                     "alice:x:1002:1002::/home/alice:/bin/sh\n"
                                     "agent-:x:1003:1003::/:/bin/sh\n"
                                     "agent-CI:x:1004:1004::/:/bin/sh\n"
                                     "agent-a-very-long-name-that-is-too-long:x:1005:1005::/:/bin/sh\n"
                                     "# agent-comment\n"
                                     "agent-nocolon\n"
                                     "\n"
                                     "agent-b-2:x:1006:1006::/:/bin/sh\n"
                                     "agent-last:x:1007:1007::/:/bin/sh");
  Result<std::vector<std::string>> got = agentAccounts(passwd);
  ASSERT_TRUE(got.ok()) << got.error();
  // The accounts come back in file order, not sorted.
  EXPECT_EQ(*got, (std::vector<std::string>{"agent-ci", "agent-b-2", "agent-last"}));
  // A passwd path that does not exist is an error carrying the open call and errno text, not an
  // empty list.
  Result<std::vector<std::string>> missing = agentAccounts(d.Path("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + d.Path("none") + ": no such file or directory");
}

// With now at T0 plus one minute, agent-ci's grant from T0 for 1h is live. agent-b's grant from T0
// minus 2h for 1h ended at T0 minus 1h. agent-z has no grant at all. alice is not an agent
// account.
TEST(ExpiredPrincipals, AccountsWithoutALiveGrant) {
  Host h;
  const Time now = T0().Add(1min);
  grant::Grant ci = h.Grant(T0(), 1h);
  GrantShape b;
  b.principal = "agent-b";
  grant::Grant endedB = h.Grant(T0().Add(-2h), 1h, b);
  EXPECT_EQ(expiredPrincipals({"agent-ci", "agent-b", "agent-z", "alice"}, {ci, endedB}, now),
            (std::vector<std::string>{"agent-b", "agent-z"}));
  // At exactly ci.expiry the grant no longer counts as live, so the expiry instant itself is
  // expired.
  EXPECT_EQ(expiredPrincipals({"agent-ci"}, {ci}, ci.expiry), std::vector<std::string>{"agent-ci"});
  EXPECT_TRUE(expiredPrincipals({}, {ci}, now).empty());
}

// Each pinned key gets one warning for each file it appears in. A command= option in front of the
// key still matches, and the stranger's unpinned key gives no warning. In alice's file, other's
// key comes first, yet builder's warning is logged first.
TEST(WarnStandingKeys, OneWarningPerKeyAndFile) {
  Host h;
  const testing::Machine& builder = h.M("builder");
  const testing::Machine& other = h.M("other");
  std::vector<core::keyFile> files = {
      {"/root/.ssh/authorized_keys", "command=\"x\" " + builder.key.public_key + " builder\n"},
      {"/home/alice/.ssh/authorized_keys2", other.key.public_key + "\n" + builder.key.public_key + "\n"},
      {"/home/bob/.ssh/authorized_keys", h.stranger.key.public_key + "\n"},
  };
  kiv::testing::LogCapture logs;
  warnStandingKeys(h.c, files);
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "expire: WARNING builder's pinned key is in /root/.ssh/authorized_keys: it bypasses kiv's "
                "approvals; remove it",
                "expire: WARNING builder's pinned key is in /home/alice/.ssh/authorized_keys2: it bypasses "
                "kiv's approvals; remove it",
                "expire: WARNING other's pinned key is in /home/alice/.ssh/authorized_keys2: it bypasses kiv's "
                "approvals; remove it",
            }));
  // Without pins, nothing.
  ::unlink(h.c.pins().c_str());
  // A fresh capture, so the messages from the first call do not count toward this check.
  kiv::testing::LogCapture none;
  warnStandingKeys(h.c, files);
  EXPECT_TRUE(none.messages().empty());
}

// A pass with everything outside replaced; events record what it did, in
// order.
struct PassWorld {
  // Each replaced seam appends its name to events and then returns the matching error field. A
  // test can set announceErr, endErr or listErr before Pass to make that phase fail. The passwd
  // holds two agent accounts, agent-ci and agent-b.
  PassWorld() {
    passwd = dir.Write("passwd",
                       "root:x:0:0::/root:/bin/sh\n"
                       "agent-ci:x:1001:1001::/:/bin/sh\n"
                       "agent-b:x:1002:1002::/:/bin/sh\n"
                       "alice:x:1003:1003::/:/bin/sh\n");
    // FakeSeams is assigned before the single members are replaced; assigning it afterwards would
    // overwrite those replacements.
    env.seams = host.FakeSeams();
    // The clock is fixed at T0 plus one minute, so a grant made at T0 for 1h is live during the
    // pass.
    env.seams.clock = [] { return T0().Add(1min); };
    // The lambdas capture this, so a PassWorld must stay where it was built. A copy would keep
    // recording events into the original object.
    env.seams.announce.grant = [this](const core::config&, const core::AnnouncedGrant& g, net::Deadline) {
      events.push_back("announce " + g.principal);
      return announceErr;
    };
    env.seams.endAccount = [this](std::string_view a) {
      events.push_back("end " + std::string(a));
      return endErr;
    };
    env.sessions.listSSH = [this](net::Deadline, int) -> Result<platform::SSHConns> {
      events.push_back("sessions");
      if (listErr) return listErr;
      return platform::SSHConns{};
    };
    env.seams.scanKeyFiles = [this] {
      events.push_back("keys");
      return std::vector<core::keyFile>{};
    };
    env.passwd = passwd;
    env.sudoersMain = dir.Path("sudoers");
    env.routeOutgoing = [this](const core::config&) { events.push_back("route"); };
  }

  Error Pass() { return expire(host.c, env); }

  kiv::testing::TempDir dir;
  Host host;
  std::string passwd;
  Env env;
  std::vector<std::string> events;
  // Default-constructed Errors are empty, so by default every seam succeeds.
  Error announceErr, endErr, listErr;
};

// Each test gets its own PassWorld and a log capture that lives for the whole test.
class PassTest : public ::testing::Test, public PassWorld {
 protected:
  kiv::testing::LogCapture logs;
};

TEST_F(PassTest, WithdrawalComesBeforeAnythingNew) {
  grant::Grant ci = host.Grant(T0(), 1h);
  GrantShape b;
  b.principal = "agent-b";
  grant::Grant forB = host.Grant(T0(), 1h, b);
  // ci is already announced and agent-b's grant is only offered. At withdrawal time agent-b has no
  // live grant.
  host.Announce({ci});
  host.Offer({ci, forB});
  EXPECT_EQ(Msg(Pass()), "ok");
  // agent-b has no live grant yet: its processes end before its new grant
  // is announced.
  EXPECT_EQ(events, (std::vector<std::string>{"route", "end agent-b", "sessions", "keys", "announce agent-b"}));
  EXPECT_EQ(host.Announced(), (std::vector<grant::Grant>{ci, forB}));
  EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                 "expire: announced the grant for agent-b from builder until 2026-01-02T17:00:00+01:00"});
  // The lock file stays, root's alone.
  struct stat st;
  // lstat checks the lock path itself rather than anything it might point to.
  ASSERT_EQ(::lstat(host.c.expireLock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PassTest, ASecondPassSkips) {
  const std::string lock = host.c.expireLock();
  // A separate open file description holds the flock. The pass's own non-blocking flock on the
  // same file therefore fails, even though it runs in this same process.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  host.Offer({host.Grant(T0(), 1h)});
  EXPECT_EQ(Msg(Pass()), "ok");
  // Routing runs before the lock is taken. Nothing after the lock runs, and skipping is not an
  // error.
  EXPECT_EQ(events, std::vector<std::string>{"route"});
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"expire: another run is active; skipping this one"});
  ::close(fd);
  // Released: the next pass runs.
  EXPECT_EQ(Msg(Pass()), "ok");
  EXPECT_EQ(events.back(), "announce agent-ci");
}

TEST_F(PassTest, TheLockIsNeverALink) {
  // The link's target does not exist. The next lines check that the pass fails with ELOOP and that
  // the target is never created.
  ASSERT_EQ(::symlink(dir.Path("elsewhere").c_str(), host.c.expireLock().c_str()), 0);
  EXPECT_EQ(Msg(Pass()), "lock: open " + host.c.expireLock() + ": too many levels of symbolic links");
  EXPECT_EQ(events, std::vector<std::string>{"route"});
  struct stat st;
  EXPECT_NE(::lstat(dir.Path("elsewhere").c_str(), &st), 0);
  // The lock lives at expireState plus "/.lock", and a missing state directory fails the open. The
  // error carries the "lock: " prefix.
  host.c.expireState = dir.Path("missing");
  EXPECT_EQ(Msg(Pass()), "lock: open " + dir.Path("missing") + "/.lock: no such file or directory");
}

TEST_F(PassTest, AnUnreadablePasswdStopsThePass) {
  // An unreadable passwd ends the pass before any account ends or any session is listed. The error
  // is returned without a prefix.
  env.passwd = dir.Path("none");
  EXPECT_EQ(Msg(Pass()), "open " + dir.Path("none") + ": no such file or directory");
  EXPECT_EQ(events, std::vector<std::string>{"route"});
}

TEST_F(PassTest, DamagedGrantsFileStillWithdraws) {
  grant::Grant ci = host.Grant(T0(), 1h);
  host.Announce({ci});
  // The grants file holds truncated JSON that cannot be parsed.
  Host::Write(host.c.grants(), "{\"v\":1,", 0600);
  Error err = Pass();
  EXPECT_EQ(Msg(err).rfind("grants: parse: ", 0), 0u) << Msg(err);
  EXPECT_EQ(events, (std::vector<std::string>{"route", "end agent-b", "sessions", "keys"}));
  ASSERT_FALSE(logs.messages().empty());
  EXPECT_EQ(logs.messages()[0], "expire: the gate's grants are unreadable (" + Msg(err) + "); announcing nothing new");
  EXPECT_EQ(host.Announced(), std::vector<grant::Grant>{ci});
  // A failure to end processes comes first.
  endErr = Error::New("pkill agent-b: exit status 2");
  EXPECT_EQ(Msg(Pass()), "pkill agent-b: exit status 2");
  // A missing grants file is no error.
  ::unlink(host.c.grants().c_str());
  // endErr is reset so that the third pass tests only the missing grants file.
  endErr = Error();
  EXPECT_EQ(Msg(Pass()), "ok");
}

// Each case builds its own PassWorld, so one case's setup cannot leak into the next.
TEST_F(PassTest, ResultRules) {
  struct Case {
    std::string name;
    std::function<void(PassWorld&)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sessions fail", [](PassWorld& t) { t.listErr = Error::New("sockstat: exit status 1"); },
       "sockstat: exit status 1"},
      {"ending an account fails first",
       [](PassWorld& t) {
         t.listErr = Error::New("sockstat: exit status 1");
         t.endErr = Error::New("pkill agent-b: exit status 2");
       },
       "pkill agent-b: exit status 2"},
      {"the first grant pass fails",
       [](PassWorld& t) { Host::Write(t.host.c.stopped(), "x", 0600); },
       "stopped grants unreadable, no new grant announced: stopped grants: malformed"},
      {"only the closing pass fails",
       [](PassWorld& t) {
         t.host.Offer({t.host.Grant(T0(), 1h)});
         t.announceErr = Error::New("push: relay answered 500 ");
       },
       "grant for agent-ci from builder not announced, so not usable yet: push: relay answered 500 "},
      {"no approvers: nothing is live, every agent's processes end",
       [](PassWorld& t) { ::unlink(t.host.c.approvers().c_str()); },
       "prefix:no grant is live: approvers.json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassWorld t;
    c.setup(t);
    std::string got = Msg(t.Pass());
    // A want that begins with "prefix:" is matched only on its start: substr(7) strips those seven
    // characters. This is used where the rest of the message comes from a file error.
    if (c.want.rfind("prefix:", 0) == 0) {
      EXPECT_EQ(got.rfind(c.want.substr(7), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    // Only the approvers case checks events. With no approvers, both agent accounts end before
    // sessions are listed.
    if (c.name.rfind("no approvers", 0) == 0) {
      EXPECT_EQ(t.events, (std::vector<std::string>{"route", "end agent-ci", "end agent-b", "sessions", "keys"}));
    }
  }
}

TEST_F(PassTest, AnnouncedGrantsKeepTheirAccountsAlive) {
  grant::Grant ci = host.Grant(T0(), 1h);
  GrantShape b;
  b.principal = "agent-b";
  grant::Grant forB = host.Grant(T0(), 1h, b);
  host.Announce({ci, forB});
  EXPECT_EQ(Msg(Pass()), "ok");
  EXPECT_EQ(events, (std::vector<std::string>{"route", "sessions", "keys"}));
  // Once the owner ends agent-b's, its processes end in the same pass.
  host.End(T0().Add(1min), {forB.statement->requestID});
  // events is cleared so the second pass's list is checked on its own.
  events.clear();
  EXPECT_EQ(Msg(Pass()), "ok");
  EXPECT_EQ(events, (std::vector<std::string>{"route", "end agent-b", "sessions", "keys"}));
}

// Sudo windows take part in both halves: open ones are examined and root
// brought in line during withdrawal, new ones are announced only in the
// closing, and root is brought in line again at the end.
TEST_F(PassTest, SudoWindowsOpenAfterWithdrawal) {
  // A real local account name is needed for the sudo policy entry. The test is skipped when none
  // can be found.
  const testing::LocalAccount user = testing::LocalUser();
  if (user.name.empty()) GTEST_SKIP() << "no name for this account";
  host.WritePolicy(std::string(testing::kPolicy) + "sudo:\n  - user: " + user.name +
                   "\n    max_duration: 4h\n    root: true\n");
  // The sudoers line is expected to name kivBin, so /usr/bin/true stands in for it.
  host.c.sudoLogServer = "logs.example:30344";
  host.c.kivBin = "/usr/bin/true";
  // Joins the ids, each preceded by a space. An empty set therefore records just "close".
  auto names = [](const std::set<std::string>& ids) {
    std::string s;
    for (const std::string& id : ids) s += " " + id;
    return s;
  };
  env.seams.announce.sudo = [this](const core::config&, std::string_view prefix, Time, const core::AnnouncedSudo& a,
                                   net::Deadline) {
    events.push_back(std::string(prefix) + " " + a.requestID);
    return Error();
  };
  env.seams.closeSudoWindows = [this, names](const std::set<std::string>& open) {
    events.push_back("close" + names(open));
    return Error();
  };
  // Every user is reported in wheel, which triggers the group warning checked below.
  env.groups = [](const std::string&) { return Result<std::vector<std::string>>(std::vector<std::string>{"wheel"}); };
  grant::Grant ci = host.Grant(T0(), 1h);
  host.Announce({ci});
  grant::SudoGrant w = host.Sudo(T0(), 1h);
  host.OfferSudo({w});

  EXPECT_EQ(Msg(Pass()), "ok");
  // The first close during withdrawal gets an empty set. The window opens only after keys: it is
  // announced, then closed over with its id.
  EXPECT_EQ(events, (std::vector<std::string>{"route", "end agent-b", "sessions", "close", "keys",
                                              "kiv-granted v1 " + w.requestID, "close " + w.requestID}));
  EXPECT_NE(kiv::testing::ReadFile(host.c.sudoers).find("/usr/bin/true sudo-run " + w.requestID + " *"),
            std::string::npos);
  bool warned = false;
  // Scans every captured message for the exact wheel warning, since other log lines come before
  // and after it.
  for (const std::string& m : logs.messages())
    warned = warned || m == "expire: WARNING " + user.name + " is in group wheel: it has root, or what its sudo "
                                                             "windows keep from it, without kiv's approval";
  EXPECT_TRUE(warned);

  // Ended by the owner: the first pass closes it before anything else
  // happens; the second announces the end.
  host.End(T0().Add(1min), {w.requestID});
  events.clear();
  EXPECT_EQ(Msg(Pass()), "ok");
  // After the owner ends the window, the closing step announces the end and closes with an empty
  // set.
  EXPECT_EQ(events, (std::vector<std::string>{"route", "end agent-b", "sessions", "close", "keys",
                                              "kiv-ended v1 " + w.requestID, "close"}));
  // With no open window left, the sudoers file is removed.
  EXPECT_FALSE(::access(host.c.sudoers.c_str(), F_OK) == 0);
}

TEST(ExpireCommand, NeedsRoot) {
  // The test runs kiv as uid 65534, which only root can do.
  if (::geteuid() != 0) GTEST_SKIP() << "runs kiv as another account, which needs root";
  kiv::testing::TempDir d;
  // The directory is made world-writable so that an empty listing afterwards shows the root check
  // came first, not a permission failure.
  ASSERT_EQ(::chmod(d.path().c_str(), 0777), 0);
  kiv::testing::RunOptions opts;
  opts.uid = 65534;
  kiv::testing::Outcome out = kiv::testing::RunKiv({"expire", "-expire-state", d.path(), "-etc", d.path()}, opts);
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.output, "kiv: kiv expire must run as root (kiv-expire.service)\n");
  // Before any file is touched: no lock file.
  EXPECT_TRUE(kiv::testing::ListDir(d.path()).empty());
}

}  // namespace
}  // namespace kiv::expire
