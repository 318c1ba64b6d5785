// The SSH intake on its own: what it takes from the spool, what it
// refuses, what it publishes, and when state files go.
#include "kiv/gate/intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "kiv/core/host_rules.h"
#include "kiv/gate/test_world.h"
#include "platform/cgroups.h"
#include "support/logs.h"

namespace kiv::gate {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ListDir;
using kiv::testing::LogCapture;
using testing::HasLine;
using testing::Rung;
using testing::World;

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    q = req::NewQueue(w.c.pendingTTL, w.clock.Fn());
    Options o = w.Opts();
    Result<std::unique_ptr<sshIntake>> made =
        newSSHIntake(w.c, q, o.bell, o.accounts, *o.selfUID, o.clock);
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_NE(*made, nullptr);
    in = std::move(*made);
  }

  World w;
  std::shared_ptr<req::Queue> q;
  std::unique_ptr<sshIntake> in;
};

TEST_F(IntakeTest, QueuesAVerifiedRequestAndRingsTheOwner) {
  LogCapture log;
  reqport::signedBody b = w.Body();
  b.batch = req::Batch{RandomID(), {"db1", testing::kHost}};
  const std::string id = w.Spool(b, w.builder);
  in->run();

  EXPECT_TRUE(ListDir(w.c.sshSpool()).empty()) << "the spool file is taken";
  std::optional<req::Request> r = q->Pending(id, w.clock.Now());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, "ssh");
  EXPECT_EQ(r->Code, b.code);
  EXPECT_EQ(r->Requester, "builder");
  ASSERT_TRUE(r->Grant);
  EXPECT_EQ(r->Grant->Fingerprint, w.builder.pin.Fingerprint);
  EXPECT_EQ(r->Grant->Principal, "agent-ci");
  EXPECT_EQ(r->Grant->Duration, kiv::Duration(1h));
  EXPECT_EQ(w.State(id), "pending\n");
  EXPECT_EQ(w.Rang(), (std::vector<Rung>{{"ssh", id, b.batch->ID}}));
  EXPECT_TRUE(HasLine(log.messages(), "reqport: verified machine=builder"));
  EXPECT_TRUE(HasLine(log.messages(), "pending ssh " + id + " from builder as agent-ci for 1h0m0s"));
  EXPECT_EQ(in->written().at(id), "pending");

  // A request without a batch rings with an empty batch.
  reqport::signedBody other = w.Body("laptop");
  const std::string id2 = w.Spool(other, w.laptop);
  in->run();
  EXPECT_EQ(w.Rang().back(), (Rung{"ssh", id2, ""}));
}

// Signatures made by the real ssh-keygen: only the pinned key under
// "kiv-ssh" verifies; everything else is refused without a state.
TEST_F(IntakeTest, OnlyThePinnedKeyUnderItsNamespaceVerifies) {
  struct Case {
    std::string name;
    std::string machine;  // named in the body
    const reqport::testing::Machine* signer;
    std::string ns;
    std::string logged;
  };
  reqport::testing::Machine stranger(w.tmp, "stranger");
  const std::vector<Case> cases = {
      {"another namespace", "builder", &w.builder, "kiv-push",
       "reqport: refused (bad signature) machine=builder"},
      {"a key not pinned for the machine", "builder", &w.laptop, "kiv-ssh",
       "reqport: refused (bad signature) machine=builder"},
      {"an unpinned key and machine", "stranger", &stranger, "kiv-ssh",
       "reqport: refused (unknown machine)"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    reqport::signedBody b = w.Body(c.machine);
    const std::string id = w.Spool(b, *c.signer, c.ns);
    in->run();
    EXPECT_FALSE(q->StateOf(id, w.clock.Now())) << c.name;
    EXPECT_EQ(w.State(id), "") << c.name;
    EXPECT_TRUE(HasLine(log.messages(), c.logged)) << c.name;
  }
  EXPECT_TRUE(w.Rang().empty());

  reqport::signedBody good = w.Body();
  const std::string id = w.Spool(good, w.builder, "kiv-ssh");
  in->run();
  EXPECT_EQ(w.State(id), "pending\n");
}

TEST_F(IntakeTest, RefusalsThatAreToldAndThoseThatAreNot) {
  struct Case {
    std::string name;
    reqport::signedBody body;
    const reqport::testing::Machine* signer;
    std::string state;  // published; empty: none
  };
  reqport::signedBody tooLong = w.Body("laptop");  // laptop may have 2 hours
  tooLong.duration = "3h0m0s";
  reqport::signedBody rootless = w.Body("laptop");
  rootless.root = true;
  reqport::signedBody fromItself = w.Body(testing::kHost);
  reqport::signedBody old = w.Body();
  old.ts = reqport::formatUTC(w.clock.Now().Add(-3min));
  reqport::signedBody elsewhere = w.Body();
  elsewhere.target = "db1";
  const std::vector<Case> cases = {
      {"longer than the policy allows", tooLong, &w.laptop, "denied"},
      {"root the policy does not give", rootless, &w.laptop, "denied"},
      {"a machine named like this host", fromItself, &w.self, "denied"},
      {"three minutes old", old, &w.builder, ""},
      {"for another host", elsewhere, &w.builder, ""},
  };
  for (const Case& c : cases) {
    const std::string id = w.Spool(c.body, *c.signer);
    in->run();
    EXPECT_FALSE(q->StateOf(id, w.clock.Now())) << c.name;
    EXPECT_EQ(w.State(id), c.state.empty() ? "" : c.state + "\n") << c.name;
  }
  EXPECT_TRUE(w.Rang().empty());
  EXPECT_TRUE(in->written().empty());
}

TEST_F(IntakeTest, FullRootIsDeniedWhereTheHostKeepsHiddenSecrets) {
  // The bundle cannot be read here (it is a directory): no full root.
  ASSERT_EQ(::mkdir(w.c.splitBundle().c_str(), 0755), 0);
  LogCapture log;
  reqport::signedBody root = w.Body();
  root.root = true;
  const std::string id = w.Spool(root, w.builder);
  in->run();
  EXPECT_EQ(w.State(id), "denied\n");
  EXPECT_TRUE(HasLine(log.messages(),
                      "reqport: refused (no full root on this host) machine=builder"));

  // A command is still possible.
  reqport::signedBody command = w.Body();
  command.command = {"/usr/bin/systemctl", "restart", "web"};
  const std::string id2 = w.Spool(command, w.builder);
  in->run();
  EXPECT_EQ(w.State(id2), "pending\n");
}

TEST_F(IntakeTest, RootAndCommandsAreDeniedWithoutAControlGroupTree) {
  // A host whose mount table has no cgroup2 tree could not end what runs
  // as root in the window: root and commands are denied, a plain login
  // is not.
  platform::SetMountTable(w.tmp.Write("mounts", "cgroup /sys/fs/cgroup/pids cgroup rw,pids 0 0\n"));
  LogCapture log;
  reqport::signedBody root = w.Body();
  root.root = true;
  const std::string rootID = w.Spool(root, w.builder);
  in->run();
  reqport::signedBody command = w.Body();
  command.command = {"/usr/bin/systemctl", "restart", "web"};
  const std::string commandID = w.Spool(command, w.builder);
  in->run();
  reqport::signedBody login = w.Body();
  const std::string loginID = w.Spool(login, w.builder);
  in->run();
  EXPECT_EQ(w.State(rootID), "denied\n");
  EXPECT_EQ(w.State(commandID), "denied\n");
  EXPECT_EQ(w.State(loginID), "pending\n");
  EXPECT_TRUE(HasLine(log.messages(), "reqport: refused (policy) machine=builder"));
  EXPECT_TRUE(allowSSH(w.c, "builder", "agent-ci", 1h, policy::Level::kRoot).Is(core::ErrNoCgroupTree()));
  EXPECT_TRUE(allowSSH(w.c, "builder", "agent-ci", 1h, policy::Level::kCommand).Is(core::ErrNoCgroupTree()));
  EXPECT_FALSE(allowSSH(w.c, "builder", "agent-ci", 1h, policy::Level::kNone));
  // With the tree where a hybrid host has it, root is taken again.
  platform::SetMountTable(w.tmp.Write("mounts", "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n"));
  EXPECT_FALSE(allowSSH(w.c, "builder", "agent-ci", 1h, policy::Level::kRoot));
  platform::SetMountTable("");
}

TEST_F(IntakeTest, ASecondRequestOfOneMachineIsRefused) {
  LogCapture log;
  const std::string first = w.Spool(w.Body(), w.builder);
  in->run();
  const std::string second = w.Spool(w.Body(), w.builder);
  in->run();
  EXPECT_EQ(w.State(first), "pending\n");
  EXPECT_EQ(w.State(second), "refused\n");
  EXPECT_TRUE(HasLine(log.messages(), "ssh intake: " + second +
                                          " from builder: this requester already has a pending "
                                          "request"));
  EXPECT_EQ(w.Rang().size(), 1u);
}

// The gate restarts within the second the request was signed in: its
// nonce memory went with the old run and the time stamp is not older than
// the new run's start, but the state file the old run wrote remembers the
// id, so the same envelope posted again is not queued a second time.
TEST_F(IntakeTest, ARequestTakenBeforeARestartIsNotTakenAgain) {
  LogCapture log;
  const reqport::signedBody b = w.Body();
  const std::string envelope = reqport::testing::SignedEnvelope(w.tmp, w.builder.key, b);
  const std::string id = w.SpoolBytes(b.id, envelope);
  in->run();
  ASSERT_EQ(w.State(id), "pending\n");

  // The new run: a fresh queue and verifier, started at the same instant.
  q = req::NewQueue(w.c.pendingTTL, w.clock.Fn());
  Options o = w.Opts();
  Result<std::unique_ptr<sshIntake>> made = newSSHIntake(w.c, q, o.bell, o.accounts, *o.selfUID, o.clock);
  ASSERT_TRUE(made.ok()) << made.error();
  in = std::move(*made);
  in->settle();
  EXPECT_EQ(w.State(id), "expired\n");

  w.SpoolBytes(b.id, envelope);
  in->run();
  EXPECT_FALSE(q->StateOf(id, w.clock.Now())) << "the replay is not queued";
  EXPECT_EQ(w.State(id), "expired\n");
  EXPECT_TRUE(HasLine(log.messages(), "ssh intake: " + id + " from builder was taken before; ignored"));
  EXPECT_EQ(w.Rang().size(), 1u) << "the owner is not rung again";
}

TEST_F(IntakeTest, SpoolFilesOfAnotherAccountAreIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  LogCapture log;
  const std::string id = w.Spool(w.Body(), w.builder);
  const std::string path = w.c.sshSpool() + "/" + id + ".req";
  ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
  in->run();
  EXPECT_TRUE(ListDir(w.c.sshSpool()).empty()) << "gone after the round";
  EXPECT_FALSE(q->StateOf(id, w.clock.Now()));
  EXPECT_TRUE(HasLine(log.messages(),
                      "ssh intake: " + id + ".req not written by kiv-test-reqport; ignored"));
}

TEST_F(IntakeTest, AFloodedSpoolIsDroppedUnread) {
  // 1024 entries are taken 16 a round; 1025 are all dropped at once.
  for (int i = 0; i < 1024; ++i) w.tmp.Write("var/run/kiv/ssh-in/f" + std::to_string(i) + ".req", "x");
  {
    LogCapture log;
    in->run();
    EXPECT_EQ(ListDir(w.c.sshSpool()).size(), 1024u - 16u);
  }
  for (int i = 0; i < 17; ++i) w.tmp.Write("var/run/kiv/ssh-in/g" + std::to_string(i) + ".req", "x");
  ASSERT_EQ(ListDir(w.c.sshSpool()).size(), 1025u);
  LogCapture log;
  in->run();
  EXPECT_TRUE(ListDir(w.c.sshSpool()).empty());
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "ssh intake: 1025 spooled entries, more than 1024: dropped all (forwarder flooding?)"});
}

// The rounds of one pass (the one at its second and those woken early by
// the spool before it) take 16 files together; a plain round takes 16 of
// its own.
TEST_F(IntakeTest, TheRoundsOfOnePassShareSixteenFiles) {
  LogCapture log;
  for (int i = 0; i < 60; ++i) w.tmp.Write("var/run/kiv/ssh-in/f" + std::to_string(i) + ".req", "x");
  struct Step {
    std::uint64_t pass;  // 0: a plain round
    std::size_t left;    // spool entries after it
  } steps[] = {
      {1, 44}, {1, 44}, {1, 44},  // an early round after the pass's 16 takes nothing
      {2, 28}, {2, 28},           // the next second has 16 again
      {0, 12},                    // a plain round: 16
      {2, 12},                    // ... which leaves the pass's spent budget as it was
      {3, 0},
  };
  int n = 0;
  for (const Step& st : steps) {
    if (st.pass == 0)
      in->run();
    else
      in->run(st.pass);
    EXPECT_EQ(ListDir(w.c.sshSpool()).size(), st.left) << "step " << n << ", pass " << st.pass;
    ++n;
  }
}

// The loop takes a spooled request as soon as it arrives, not at its next
// second; without a change in the spool its once-a-second pass still runs
// (a decision made in the queue is published by it).
TEST_F(IntakeTest, ASpooledRequestWakesTheLoopAndTheSecondStillComes) {
  core::Shutdown stop;
  const auto started = std::chrono::steady_clock::now();
  std::thread loop([&] { in->loop(stop); });
  struct Joined {
    core::Shutdown& stop;
    std::thread& t;
    ~Joined() {
      stop.Stop();
      t.join();
    }
  } joined{stop, loop};
  std::this_thread::sleep_for(200ms);

  const auto spooled = std::chrono::steady_clock::now();
  const std::string id = w.Spool(w.Body(), w.builder);
  bool taken = false;
  auto at = spooled;
  for (auto end = spooled + 5s; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms)) {
    if (q->Pending(id, w.clock.Now())) {
      at = std::chrono::steady_clock::now();
      taken = true;
      break;
    }
  }
  ASSERT_TRUE(taken);
  EXPECT_LT(at - spooled, 500ms) << "taken at once";
  EXPECT_LT(at - started, 1s) << "before the loop's first second";

  ASSERT_TRUE(w.WaitState(id, "pending"));
  ASSERT_FALSE(q->Finish(id, "declined", w.clock.Now()));
  EXPECT_TRUE(w.WaitState(id, "declined", 3s)) << "published by the next second's pass";
}

TEST_F(IntakeTest, PublishesEveryChangeOnceAndForgetsFinalStates) {
  const std::string declined = w.Spool(w.Body(), w.builder);
  const std::string expires = w.Spool(w.Body("laptop"), w.laptop);
  in->run();
  ASSERT_EQ(w.State(declined), "pending\n");
  ASSERT_EQ(w.State(expires), "pending\n");

  ASSERT_FALSE(q->Finish(declined, "declined", w.clock.Now()));
  in->publish();
  EXPECT_EQ(w.State(declined), "declined\n");
  EXPECT_EQ(in->written().count(declined), 0u);

  // Unanswered for its time to live: expired on the next round.
  w.clock.Advance(w.c.pendingTTL);
  in->run();
  EXPECT_EQ(w.State(expires), "expired\n");
  EXPECT_TRUE(in->written().empty());

  // A state file the intake no longer watches is not written again.
  w.tmp.Write("var/run/kiv/ssh-state/" + declined, "done\n", 0640);
  in->run();
  EXPECT_EQ(w.State(declined), "done\n");
}

// An approval claims the request ("done") before its grant is written; a
// grant that cannot be written turns it "failed", and the agent is told.
TEST_F(IntakeTest, AClaimThatFailsIsPublishedAsFailed) {
  const std::string id = w.Spool(w.Body(), w.builder);
  in->run();
  ASSERT_TRUE(q->Claim(id, w.clock.Now()).ok());
  in->publish();
  EXPECT_EQ(w.State(id), "done\n");
  q->Fail(id);
  in->publish();
  EXPECT_EQ(w.State(id), "failed\n");
  EXPECT_EQ(in->written().count(id), 0u);
}

TEST_F(IntakeTest, AFailedStateWriteIsTriedAgain) {
  LogCapture log;
  const std::string id = w.Spool(w.Body(), w.builder);
  // The temporary name is taken by a directory: the write fails.
  const std::string blocker = w.c.sshStateDir() + "/" + id + ".tmp";
  ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
  in->run();
  EXPECT_EQ(w.State(id), "");
  EXPECT_EQ(in->written().at(id), "");
  bool logged = false;
  for (const std::string& m : log.messages()) logged |= m.rfind("ssh state " + id + ": ", 0) == 0;
  EXPECT_TRUE(logged);
  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
  in->run();
  EXPECT_EQ(w.State(id), "pending\n");
}

TEST_F(IntakeTest, StateFilesGoADayAfterTheirLastChange) {
  auto aged = [&](const std::string& name, Duration age) {
    std::string path = w.tmp.Write("var/run/kiv/ssh-state/" + name, "done\n", 0640);
    Time t = w.clock.Now().Add(-age);
    timespec ts[2] = {{t.UnixSec(), 0}, {t.UnixSec(), 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  };
  const std::string oldID = RandomID(), youngID = RandomID();
  aged(oldID, 24h + 1s);
  aged(youngID, 23h);
  ASSERT_EQ(::mkdir((w.c.sshStateDir() + "/olddir").c_str(), 0755), 0);
  in->run();
  std::vector<std::string> left = {"olddir", youngID};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(ListDir(w.c.sshStateDir()), left);
}

TEST_F(IntakeTest, RefuseUnknownWritesOnlyWhatIsNew) {
  const std::string queued = w.Spool(w.Body(), w.builder);
  in->run();
  const std::string fresh = RandomID(), known = RandomID();
  w.tmp.Write("var/run/kiv/ssh-state/" + known, "declined\n", 0640);
  in->refuseUnknown(fresh, "denied");
  in->refuseUnknown(known, "denied");
  in->refuseUnknown(queued, "denied");
  in->refuseUnknown("not-an-id", "denied");
  EXPECT_EQ(w.State(fresh), "denied\n");
  EXPECT_EQ(w.State(known), "declined\n");
  EXPECT_EQ(w.State(queued), "pending\n");
  EXPECT_EQ(w.State("not-an-id"), "");
}

TEST(NewSSHIntake, AccountsAndDirectories) {
  World w;
  auto q = req::NewQueue(w.c.pendingTTL, w.clock.Fn());
  Accounts accounts = World::TestAccounts();
  auto make = [&] { return newSSHIntake(w.c, q, nullptr, accounts, 1, w.clock.Fn()); };

  ASSERT_TRUE(make().ok());

  {
    LogCapture log;
    w.c.reqportGroup = "kiv-no-group";
    Result<std::unique_ptr<sshIntake>> none = make();
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, nullptr);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"ssh grants disabled: group kiv-no-group not found"});
    w.c.reqportGroup = testing::kReqport;
  }

  w.c.reqportUser = "kiv-no-user";
  EXPECT_EQ(make().error().message(), "reqport user: unknown user kiv-no-user");
  w.c.reqportUser = testing::kReqport;

  for (const auto& [dir, mode] : std::vector<std::pair<std::string, mode_t>>{
           {w.c.sshSpool(), 01770}, {w.c.sshStateDir(), 02750}}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
    EXPECT_EQ(make().error().message(), dir + " has the wrong owner, group or mode (run kiv prepare)");
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  }
  ASSERT_EQ(::rmdir(w.c.sshStateDir().c_str()), 0);
  EXPECT_EQ(make().error().message(), w.c.sshStateDir() + ": lstat " + w.c.sshStateDir() +
                                          ": no such file or directory (does kiv prepare run "
                                          "before kiv serve?)");
}

TEST(AllowSSH, ThePolicyHook) {
  World w;
  struct Case {
    std::string machine;
    kiv::Duration d;
    policy::Level level;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"builder", 8h, policy::Level::kRoot, ""},
      {"laptop", 2h, policy::Level::kNone, ""},
      {"laptop", 2h, policy::Level::kCommand, "policy: grant not allowed"},
      {"laptop", 2h + 1s, policy::Level::kNone, "policy: grant not allowed"},
      {testing::kHost, 1h, policy::Level::kNone,
       "an SSH grant from a host to itself is not allowed; use kiv-request sudo"},
  };
  for (const Case& c : cases) {
    Error err = allowSSH(w.c, c.machine, testing::PrincipalOf(c.machine), c.d, c.level);
    EXPECT_EQ(err ? err.message() : "", c.err) << c.machine;
  }
  ASSERT_EQ(::chmod(w.c.policy().c_str(), 0666), 0);
  EXPECT_EQ(allowSSH(w.c, "builder", "agent-ci", 1h, policy::Level::kNone).message(),
            "policy file: policy: writable by group or others");
}

}  // namespace
}  // namespace kiv::gate
