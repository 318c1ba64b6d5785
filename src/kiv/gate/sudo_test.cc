// The gate's local sudo windows: the intake of sudo-in with its states,
// and the app's endpoints that show and approve a pending request.
#include "kiv/gate/sudo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "grant/grant.h"
#include "kiv/gate/test_world.h"
#include "platform/cgroups.h"
#include "req/body.h"
#include "reqbody/body.h"
#include "reqport/state.h"
#include "support/logs.h"
#include "support/owner.h"

namespace kiv::gate {
namespace {

using namespace std::chrono_literals;
using kiv::testing::LogCapture;
using testing::HasLine;
using testing::kHost;
using testing::Refusal;
using testing::RunningGate;
using testing::World;

// The local sudo user the tests' files belong to: whoever runs the test,
// known to the gate as alice.
constexpr char kUser[] = "alice";
constexpr char kAgents[] = "kiv-agents";

void SetMTime(const std::string& path, Time t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t.UnixSec());
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The owner of the tests' request files: root's files are no requests, so
// as root they are given to another uid.
uid_t FileUID() { return ::geteuid() == 0 ? 4242 : ::geteuid(); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A World with the sudo spool, the agents group and a policy that lets
// alice have root or commands with secrets for up to 4 hours.
struct SudoWorld : World {
  SudoWorld() {
    EXPECT_EQ(::mkdir(c.sudoSpool().c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(c.sudoStateDir().c_str(), 0755), 0);
    ::chmod(c.sudoSpool().c_str(), 01730);
    ::chmod(c.sudoStateDir().c_str(), 02750);
    WritePolicy(std::string(testing::kPolicy) +
                "sudo:\n  - user: alice\n    max_duration: 4h\n    root: true\n    secrets: [\"*\"]\n");
  }

  Accounts SudoAccounts() const {
    Accounts a = TestAccounts();
    auto groups = a.groupID;
    a.groupID = [groups](const std::string& name) -> std::optional<gid_t> {
      if (name == kAgents) return ::getegid();
      return groups(name);
    };
    a.userName = [](uid_t uid) -> std::optional<std::string> {
      if (uid == FileUID()) return std::string(kUser);
      return std::nullopt;
    };
    return a;
  }
  Options SudoOpts() {
    Options o = Opts();
    o.accounts = SudoAccounts();
    return o;
  }

  // A request of alice's for this host, stamped now: an hour of root.
  req::SudoBody Body() const {
    req::SudoBody b;
    b.Kind = "sudo";
    b.ID = RandomID();
    b.Code = "ABCDE";
    b.Host = kHost;
    b.User = kUser;
    b.Reason = "restart the web server";
    b.Duration = "1h0m0s";
    b.Root = true;
    b.TS = clock.Now();
    return b;
  }
  // A command window of two commands with a secret.
  req::SudoBody CommandBody() const {
    req::SudoBody b = Body();
    b.Root = false;
    b.Commands = {{"/usr/bin/systemctl", "restart", "nginx"}, {"/usr/bin/true"}};
    b.Secrets = {"DB_PASS"};
    b.SecretsRequest = RandomID();
    return b;
  }
  // Writes sudo-in/<name> with the body; returns its path.
  std::string File(const std::string& name, const std::string& body) const {
    const std::string path = tmp.Write("var/run/kiv/sudo-in/" + name, body, 0644);
    if (::geteuid() == 0) {
      EXPECT_EQ(::lchown(path.c_str(), FileUID(), FileUID()), 0);
    }
    return path;
  }
  // Written whole beside sudo-in and renamed into it (kiv-request renames
  // its own temporary file), so that a gate watching sudo-in never reads it
  // half-written.
  std::string Spool(const req::SudoBody& b) const {
    const std::string part = tmp.Write("filing-" + b.ID, json::EncodeCompact(b), 0644);
    if (::geteuid() == 0) {
      EXPECT_EQ(::lchown(part.c_str(), FileUID(), FileUID()), 0);
    }
    const std::string path = c.sudoSpool() + "/" + b.ID + ".req";
    EXPECT_EQ(::rename(part.c_str(), path.c_str()), 0) << part;
    return path;
  }

  std::string SudoState(const std::string& id) const {
    const std::string path = c.sudoStateDir() + "/" + id;
    return Exists(path) ? kiv::testing::ReadFile(path) : "";
  }
  bool WaitSudoState(const std::string& id, const std::string& state, Duration timeout = 10s) const {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
      if (SudoState(id) == state + "\n") return true;
    return false;
  }

  // The owner's statement approving b as asked.
  approval::SudoStatement Statement(const req::SudoBody& b, Time issued) const {
    approval::SudoStatement st = kiv::testing::NewSudo(kHost, kUser, FileUID(), issued, 1h);
    st.requestID = b.ID;
    st.root = b.Root;
    st.commands = b.Commands;
    st.secrets = b.Secrets;
    return st;
  }
  std::string Proof(const approval::SudoStatement& st) const {
    return json::EncodeCompact(kiv::testing::SignSudo(owner, st));
  }
};

// The intake alone, driven scan by scan.
class SudoIntakeTest : public ::testing::Test, public SudoWorld {
 protected:
  SudoIntakeTest()
      : q(req::NewQueue(c.pendingTTL, clock.Fn())),
        intake(c, q, [this](const std::string& type, const std::string& id,
                            const std::string& batch) { rung.push_back(type + " " + id + " " + batch); },
               ::geteuid() + 1, SudoAccounts().userName, clock.Fn(), policySudo(c)) {}

  std::shared_ptr<req::Queue> q;
  std::vector<std::string> rung;
  sudoIntake intake;
  LogCapture log;
};

TEST_F(SudoIntakeTest, QueuesARequestAndPublishesItsState) {
  req::SudoBody b = CommandBody();
  const std::string path = Spool(b);
  intake.run();
  EXPECT_EQ(SudoState(b.ID), "pending\n");
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(rung, std::vector<std::string>{"sudo " + b.ID + " "});
  EXPECT_EQ(log.messages(), std::vector<std::string>{"pending sudo " + b.ID +
                                                     " for alice (/usr/bin/systemctl restart nginx; /usr/bin/true) "
                                                     "for 1h0m0s"});
  std::optional<req::Request> r = q->Pending(b.ID, clock.Now());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Sudo->Body, kiv::testing::ReadFile(path));

  // Taken once: the next scan leaves it alone.
  intake.run();
  EXPECT_EQ(rung.size(), 1u);
  EXPECT_TRUE(Exists(path));
  // Declined: the state follows, and the file goes on the next scan.
  ASSERT_FALSE(q->Finish(b.ID, "declined", clock.Now()));
  intake.run();
  EXPECT_EQ(SudoState(b.ID), "declined\n");
  EXPECT_FALSE(Exists(path));
}

// The loop scans as soon as a request lands in sudo-in, not at its next
// second; without a change there its once-a-second scan still publishes
// what the queue decided.
TEST_F(SudoIntakeTest, ARequestWakesTheLoopAndTheSecondStillComes) {
  core::Shutdown stop;
  const auto started = std::chrono::steady_clock::now();
  std::thread loop([&] { intake.loop(stop); });
  struct Joined {
    core::Shutdown& stop;
    std::thread& t;
    ~Joined() {
      stop.Stop();
      t.join();
    }
  } joined{stop, loop};
  std::this_thread::sleep_for(200ms);

  req::SudoBody b = CommandBody();
  const auto spooled = std::chrono::steady_clock::now();
  Spool(b);
  ASSERT_TRUE(WaitSudoState(b.ID, "pending", 5s));
  const auto at = std::chrono::steady_clock::now();
  EXPECT_LT(at - spooled, 500ms) << "taken at once";
  EXPECT_LT(at - started, 1s) << "before the loop's first second";

  ASSERT_FALSE(q->Finish(b.ID, "declined", clock.Now()));
  EXPECT_TRUE(WaitSudoState(b.ID, "declined", 3s)) << "published by the next second's scan";
}

TEST_F(SudoIntakeTest, RefusedRequests) {
  struct Case {
    std::string name;
    std::function<std::string(SudoWorld&)> spool;  // writes the file; returns the id
    std::string state;                              // empty: no state file
    std::string log;                                // "%s" is the id; empty: none
  };
  const std::string uid = std::to_string(FileUID());
  const std::vector<Case> cases = {
      {"a name that is no request id",
       [](SudoWorld& w) {
         w.File("ABCDEFGHIJKLMNOPQRSTUVWXYZ.req", json::EncodeCompact(w.Body()));
         return std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
       },
       "", ""},
      {"older than the pending lifetime",
       [](SudoWorld& w) {
         req::SudoBody b = w.Body();
         SetMTime(w.Spool(b), w.clock.Now().Add(-10min));
         return b.ID;
       },
       "expired", ""},
      {"named for another id",
       [](SudoWorld& w) {
         req::SudoBody b = w.Body();
         const std::string id = RandomID();
         w.File(id + ".req", json::EncodeCompact(b));
         return id;
       },
       "refused", "sudo intake: %s from uid " + uid + ": the file name and the request ID differ"},
      {"naming another user",
       [](SudoWorld& w) {
         req::SudoBody b = w.Body();
         b.User = "bob";
         w.Spool(b);
         return b.ID;
       },
       "refused", "sudo intake: %s from uid " + uid + ": the request's user is not the file's owner"},
      {"for another host",
       [](SudoWorld& w) {
         req::SudoBody b = w.Body();
         b.Host = "db1";
         w.Spool(b);
         return b.ID;
       },
       "refused", "sudo intake: %s from uid " + uid + ": request for another host"},
      {"longer than the policy allows",
       [](SudoWorld& w) {
         req::SudoBody b = w.Body();
         b.Duration = "5h0m0s";
         w.Spool(b);
         return b.ID;
       },
       "denied", "sudo intake: %s from uid " + uid + ": not allowed by the policy"},
      {"full root on a host with hidden secrets",
       [](SudoWorld& w) {
         w.tmp.Write("usr/local/etc/kiv/split.json", "{}", 0644);
         req::SudoBody b = w.Body();
         w.Spool(b);
         return b.ID;
       },
       "denied", "sudo intake: %s from uid " + uid + ": not allowed by the policy"},
      // Without the control-group v2 tree, what runs as root in a window
      // could not be ended when it closes: no window at all.
      {"root on a host without a control-group tree",
       [](SudoWorld& w) {
         platform::SetMountTable(w.tmp.Write("mounts", "cgroup /sys/fs/cgroup/pids cgroup rw,pids 0 0\n"));
         req::SudoBody b = w.Body();
         w.Spool(b);
         return b.ID;
       },
       "denied", "sudo intake: %s from uid " + uid + ": not allowed by the policy"},
      {"commands on a host without a control-group tree",
       [](SudoWorld& w) {
         platform::SetMountTable(w.tmp.Write("mounts", "cgroup /sys/fs/cgroup/pids cgroup rw,pids 0 0\n"));
         req::SudoBody b = w.CommandBody();
         w.Spool(b);
         return b.ID;
       },
       "denied", "sudo intake: %s from uid " + uid + ": not allowed by the policy"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    platform::SetMountTable("");
    SudoWorld w;
    auto q = req::NewQueue(w.c.pendingTTL, w.clock.Fn());
    sudoIntake in(w.c, q, nullptr, ::geteuid() + 1, w.SudoAccounts().userName, w.clock.Fn(), policySudo(w.c));
    LogCapture log;
    const std::string id = k.spool(w);
    in.run();
    EXPECT_EQ(readDirNames(w.c.sudoSpool())->size(), 0u);
    EXPECT_EQ(w.SudoState(id), k.state.empty() ? "" : k.state + "\n");
    std::string want = k.log;
    if (std::size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, id);
    EXPECT_EQ(log.messages(), want.empty() ? std::vector<std::string>{} : std::vector<std::string>{want});
    // An existing state file is never overwritten by a first state.
    if (!k.state.empty()) {
      in.state(id, "pending");
      EXPECT_EQ(w.SudoState(id), k.state + "\n");
    }
  }
  platform::SetMountTable("");
  // A body that is not a sudo request (the logs caught anew: one capture
  // at a time).
  LogCapture tail;
  const std::string id = RandomID();
  File(id + ".req", "{\"v\":1,\"kind\":\"render\"}");
  intake.run();
  EXPECT_EQ(SudoState(id), "refused\n");
  EXPECT_EQ(tail.messages(), std::vector<std::string>{"sudo intake: " + id + " from uid " + uid +
                                                      ": unsupported request version or kind"});
}

TEST_F(SudoIntakeTest, FloodsAndLeftovers) {
  // 256 files of one uid stay; 257 all go.
  for (int i = 0; i < 256; ++i) File("f" + std::to_string(i) + ".tmp", "x");
  intake.run();
  EXPECT_EQ(readDirNames(c.sudoSpool())->size(), 256u);
  EXPECT_TRUE(log.messages().empty());
  File("f256.tmp", "x");
  intake.run();
  EXPECT_EQ(readDirNames(c.sudoSpool())->size(), 0u);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"sudo intake: uid " + std::to_string(FileUID()) +
                                                     " has 257 files, more than 256: removed them (flooding?)"});

  // A young temporary file stays, an old one and anything else go; an
  // approval stays only while its window is open.
  const std::string young = File("a.tmp", "x"), old = File("b.tmp", "x"), junk = File("notes", "x");
  const std::string ahead = File("c.tmp", "x");
  SetMTime(old, clock.Now().Add(-61s));
  SetMTime(ahead, clock.Now().Add(24h));
  req::SudoBody b = Body();
  const std::string approved = File(b.ID + ".approved", json::EncodeCompact(b));
  const std::string stale = File(RandomID() + ".approved", "x");
  grant::SudoGrant g;
  g.requestID = b.ID;
  g.user = kUser;
  g.uid = FileUID();
  g.expiry = clock.Now().Add(1h);
  approval::SudoStatement st = Statement(b, clock.Now());
  g.proof = kiv::testing::SignSudo(owner, st);
  g.request = {'{', '}'};
  ASSERT_FALSE(grant::AddSudoGrant(c.sudoGrants(), clock.Now(), nullptr, g));
  intake.run();
  EXPECT_TRUE(Exists(young));
  EXPECT_FALSE(Exists(old));
  EXPECT_FALSE(Exists(ahead)) << "dated ahead of the clock";
  EXPECT_FALSE(Exists(junk));
  EXPECT_TRUE(Exists(approved));
  EXPECT_FALSE(Exists(stale));
  // The window ends: its approval goes.
  clock.Advance(1h);
  intake.run();
  EXPECT_FALSE(Exists(approved));
}

// What a restarted gate makes of a sudo state that its last run left
// "pending": settled before the first scan, then that scan.
TEST(SudoSettle, StatesTheLastRunLeftPending) {
  // A recorded approval of b (its grant and its ".approved" file).
  auto approved = [](SudoWorld& w, const req::SudoBody& b) {
    const std::string body = json::EncodeCompact(b);
    w.File(b.ID + ".approved", body);
    grant::SudoGrant g;
    g.requestID = b.ID;
    g.user = kUser;
    g.uid = FileUID();
    g.expiry = w.clock.Now().Add(1h);
    g.proof = kiv::testing::SignSudo(w.owner, w.Statement(b, w.clock.Now()));
    g.request.assign(body.begin(), body.end());
    ASSERT_FALSE(grant::AddSudoGrant(w.c.sudoGrants(), w.clock.Now(), nullptr, g));
  };
  struct Case {
    std::string name;
    std::function<void(SudoWorld&, const req::SudoBody&)> left;  // what else the last run left
    Duration stopped;    // how long the gate was down
    std::string settled;  // as logged
    std::string state;    // after the first scan
  };
  const std::vector<Case> cases = {
      {"unanswered, its file gone", [](SudoWorld&, const req::SudoBody&) {}, 0s, "expired", "expired"},
      {"approved, its state not yet written", approved, 0s, "done", "done"},
      {"approved, its window over since", approved, 2h, "expired", "expired"},
      {"still in the spool", [](SudoWorld& w, const req::SudoBody& b) { w.Spool(b); }, 0s,
       "taken in again", "pending"},
      {"still in the spool, past its time", [](SudoWorld& w, const req::SudoBody& b) { w.Spool(b); },
       11min, "taken in again", "expired"},
      {"still in the spool, no longer allowed",
       [](SudoWorld& w, const req::SudoBody& b) {
         w.Spool(b);
         w.WritePolicy(testing::kPolicy);
       },
       0s, "taken in again", "denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SudoWorld w;
    const req::SudoBody b = w.Body();
    ASSERT_FALSE(reqport::WriteState(w.c.sudoStateDir(), b.ID, "pending"));
    const std::string declined = RandomID();
    ASSERT_FALSE(reqport::WriteState(w.c.sudoStateDir(), declined, "declined"));
    c.left(w, b);
    w.clock.Advance(c.stopped);

    auto q = req::NewQueue(w.c.pendingTTL, w.clock.Fn());
    std::vector<std::string> rung;
    sudoIntake intake(
        w.c, q, [&rung](const std::string&, const std::string& id, const std::string&) { rung.push_back(id); },
        ::geteuid() + 1, w.SudoAccounts().userName, w.clock.Fn(), policySudo(w.c));
    LogCapture log;
    intake.settle();
    EXPECT_EQ(log.messages(), std::vector<std::string>{"sudo intake: " + b.ID +
                                                       " was pending when the gate last stopped: " + c.settled});
    if (c.settled == "taken in again") {
      EXPECT_EQ(w.SudoState(b.ID), "") << "left for the first scan to write";
    } else {
      EXPECT_EQ(w.SudoState(b.ID), c.settled + "\n");
    }
    intake.run();
    EXPECT_EQ(w.SudoState(b.ID), c.state + "\n");
    EXPECT_EQ(w.SudoState(declined), "declined\n");
    EXPECT_EQ(rung, c.state == "pending" ? std::vector<std::string>{b.ID} : std::vector<std::string>{});
  }
}

// The gate restarts while a sudo request waits: the request, still in the
// spool, is taken in again; once the gate has been down longer than a
// request may wait, it is published as expired rather than left pending.
TEST(SudoRestart, ARequestTheLastRunHadPending) {
  SudoWorld w;
  LogCapture log;
  const req::SudoBody b = w.Body();
  const std::string file = w.c.sudoSpool() + "/" + b.ID + ".req";
  {
    RunningGate gate(w, w.SudoOpts());
    w.Spool(b);
    ASSERT_TRUE(w.WaitSudoState(b.ID, "pending"));
  }
  {
    RunningGate gate(w, w.SudoOpts());
    ASSERT_TRUE(w.WaitSudoState(b.ID, "pending"));
    EXPECT_EQ(gate.Get("/app/v1/sudo/" + b.ID).status, 200);
    EXPECT_EQ(w.Rang().size(), 2u);
  }
  w.clock.Advance(w.c.pendingTTL + 1min);
  RunningGate gate(w, w.SudoOpts());
  EXPECT_TRUE(w.WaitSudoState(b.ID, "expired")) << w.SudoState(b.ID);
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(gate.Get("/app/v1/sudo/" + b.ID).status, 404);
}

// A request that was answered is not taken in again when its file comes
// back after a restart of the gate: approved, declined or expired, the
// owner is not asked twice.
TEST(SudoRestart, ARequestTakenBeforeIsNotTakenAgain) {
  struct Case {
    std::string name;
    std::function<void(SudoWorld&, req::Queue&, const req::SudoBody&)> answer;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"declined",
       [](SudoWorld& w, req::Queue& q, const req::SudoBody& b) {
         ASSERT_FALSE(q.Finish(b.ID, "declined", w.clock.Now()));
       },
       "declined"},
      {"approved",
       [](SudoWorld& w, req::Queue& q, const req::SudoBody& b) {
         Result<req::Request> r = q.Claim(b.ID, w.clock.Now());
         ASSERT_TRUE(r.ok()) << r.error();
       },
       "done"},
      {"expired", [](SudoWorld& w, req::Queue&, const req::SudoBody&) { w.clock.Advance(w.c.pendingTTL + 1min); },
       "expired"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SudoWorld w;
    LogCapture log;
    auto q = req::NewQueue(w.c.pendingTTL, w.clock.Fn());
    std::vector<std::string> rung;
    auto bell = [&rung](const std::string& type, const std::string& id, const std::string&) {
      rung.push_back(type + " " + id);
    };
    auto in = std::make_unique<sudoIntake>(w.c, q, bell, ::geteuid() + 1, w.SudoAccounts().userName, w.clock.Fn(),
                                           policySudo(w.c));
    const req::SudoBody b = w.Body();
    const std::string text = json::EncodeCompact(b);
    const std::string path = w.File(b.ID + ".req", text);
    SetMTime(path, w.clock.Now());
    in->run();
    ASSERT_EQ(w.SudoState(b.ID), "pending\n");
    tc.answer(w, *q, b);
    ::unlink(path.c_str());
    in->run();
    ASSERT_EQ(w.SudoState(b.ID), tc.state + "\n");

    // The new run: a fresh queue and intake.
    q = req::NewQueue(w.c.pendingTTL, w.clock.Fn());
    in = std::make_unique<sudoIntake>(w.c, q, bell, ::geteuid() + 1, w.SudoAccounts().userName, w.clock.Fn(),
                                      policySudo(w.c));
    in->settle();

    // The same file again, written now.
    w.File(b.ID + ".req", text);
    SetMTime(path, w.clock.Now());
    in->run();
    EXPECT_FALSE(q->StateOf(b.ID, w.clock.Now())) << "the replay is not queued";
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(w.SudoState(b.ID), tc.state + "\n");
    EXPECT_EQ(rung.size(), 1u) << "the owner is not rung again";
    EXPECT_TRUE(HasLine(log.messages(), "sudo intake: " + b.ID + " from uid " + std::to_string(FileUID()) +
                                            " was taken before; ignored"));
  }
}

// The owner declines a sudo request and the gate stops before its intake
// scans again (the request file is still in the spool): the decline holds
// when the gate starts again.
TEST(SudoRestart, ADeclineHoldsWhenTheGateStopsBeforeTheNextScan) {
  SudoWorld w;
  LogCapture log;
  auto q = req::NewQueue(w.c.pendingTTL, w.clock.Fn());
  auto in = std::make_unique<sudoIntake>(w.c, q, nullptr, ::geteuid() + 1, w.SudoAccounts().userName, w.clock.Fn(),
                                         policySudo(w.c));
  const req::SudoBody b = w.Body();
  const std::string path = w.Spool(b);
  SetMTime(path, w.clock.Now());
  in->run();
  ASSERT_EQ(w.SudoState(b.ID), "pending\n");

  gateDaemon daemon(w.c, q, w.clock.Fn());
  batchHandler h(&w.c, approval::Approvers{}, daemon, LocalTest{}, w.clock.Fn(), false);
  registerSudo(h);
  net::Request r;
  r.method = "POST";
  r.target = r.path = "/app/v1/decline/" + b.ID;
  r.body = json::EncodeCompact(
      kiv::testing::SignDecline(w.owner, kiv::testing::NewDecline(w.clock.Now(), {{kHost, b.ID}})));
  net::Response res;
  h.ServeHTTP(r, res);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(w.SudoState(b.ID), "declined\n") << "written with the decision, before any scan";
  EXPECT_TRUE(Exists(path));

  // The new run.
  q = req::NewQueue(w.c.pendingTTL, w.clock.Fn());
  in = std::make_unique<sudoIntake>(w.c, q, nullptr, ::geteuid() + 1, w.SudoAccounts().userName, w.clock.Fn(),
                                    policySudo(w.c));
  in->settle();
  in->run();
  EXPECT_FALSE(q->StateOf(b.ID, w.clock.Now())) << "the declined request is not pending again";
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(w.SudoState(b.ID), "declined\n");
}

TEST(NewSudoIntake, DisabledWithoutItsGroupOrDirectories) {
  SudoWorld w;
  auto q = req::NewQueue(w.c.pendingTTL, w.clock.Fn());
  LogCapture log;
  EXPECT_TRUE(newSudoIntake(w.c, q, nullptr, w.SudoAccounts(), ::geteuid() + 1, w.clock.Fn()));
  EXPECT_FALSE(newSudoIntake(w.c, q, nullptr, w.TestAccounts(), ::geteuid() + 1, w.clock.Fn()));
  ::chmod(w.c.sudoSpool().c_str(), 0777);
  EXPECT_FALSE(newSudoIntake(w.c, q, nullptr, w.SudoAccounts(), ::geteuid() + 1, w.clock.Fn()));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"local sudo disabled: group kiv-agents not found",
                                      "local sudo disabled: " + w.c.sudoSpool() +
                                          " has the wrong owner, group or mode (run kiv prepare)"}));
}

// The endpoints, on the running gate with its intake.
class SudoEndpointTest : public ::testing::Test, public SudoWorld {
 protected:
  void SetUp() override { gate = std::make_unique<RunningGate>(*this, SudoOpts()); }
  void TearDown() override { gate.reset(); }

  // A request spooled and taken by the gate's intake.
  req::SudoBody Pending(req::SudoBody b) {
    Spool(b);
    EXPECT_TRUE(WaitSudoState(b.ID, "pending"));
    return b;
  }

  LogCapture log;
  std::unique_ptr<RunningGate> gate;
};

TEST_F(SudoEndpointTest, ShowsAndApproves) {
  req::SudoBody b = Pending(CommandBody());
  net::ClientResponse shown = gate->Get("/app/v1/sudo/" + b.ID);
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, "{\"v\":1,\"host\":\"web1\",\"id\":\"" + b.ID + "\",\"code\":\"ABCDE\",\"user\":\"alice\","
                        "\"uid\":" + std::to_string(FileUID()) +
                        ",\"duration\":3600,\"commands\":[[\"/usr/bin/systemctl\",\"restart\",\"nginx\"],"
                        "[\"/usr/bin/true\"]],\"reason\":\"restart the web server\",\"approveKeys\":" +
                        json::EncodeCompact(kiv::testing::ApproversFor(kHost, {&owner}).approveKeys) +
                        ",\"secrets\":[\"DB_PASS\"],\"secretsRequest\":\"" + b.SecretsRequest +
                        "\",\"asked\":\"" + FormatRFC3339(clock.Now().Truncate(1s)) + "\",\"expires\":\"" +
                        FormatRFC3339(clock.Now().Add(c.pendingTTL).Truncate(1s)) + "\"}\n");
  EXPECT_EQ(gate->Get("/app/v1/sudo/" + RandomID()).body, Refusal("no pending sudo request with that ID"));

  const std::string request = kiv::testing::ReadFile(c.sudoSpool() + "/" + b.ID + ".req");
  approval::SudoStatement st = Statement(b, clock.Now());
  net::ClientResponse ok = gate->Post("/app/v1/sudo/" + b.ID, Proof(st));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"result\":\"approved\"}\n");
  EXPECT_TRUE(HasLine(log.messages(), "approved sudo " + b.ID + " for alice in the approval app"));
  Result<std::vector<grant::SudoGrant>> grants = grant::LoadSudoGrants(c.sudoGrants());
  ASSERT_TRUE(grants.ok()) << grants.error();
  ASSERT_EQ(grants->size(), 1u);
  const grant::SudoGrant& g = (*grants)[0];
  EXPECT_EQ(g.requestID, b.ID);
  EXPECT_EQ(g.user, kUser);
  EXPECT_EQ(g.uid, FileUID());
  EXPECT_EQ(g.expiry, clock.Now().Add(1h));
  EXPECT_EQ(AsText(g.request), request);
  EXPECT_EQ(AsText(g.proof.statement), json::EncodeCompact(st));
  EXPECT_FALSE(Exists(c.sudoSpool() + "/" + b.ID + ".req"));
  EXPECT_EQ(kiv::testing::ReadFile(c.sudoSpool() + "/" + b.ID + ".approved"), request);
  EXPECT_TRUE(WaitSudoState(b.ID, "done"));
  // The approval stays while the window is open.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(Exists(c.sudoSpool() + "/" + b.ID + ".approved"));

  // Once approved, it is not pending any more.
  net::ClientResponse again = gate->Post("/app/v1/sudo/" + b.ID, Proof(Statement(b, clock.Now())));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, Refusal("request is not pending"));
}

TEST_F(SudoEndpointTest, RefusedApprovals) {
  req::SudoBody b = Pending(CommandBody());
  struct Case {
    std::string name;
    std::function<std::string(SudoWorld&)> body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"issued 3 minutes ago", [&b](SudoWorld& w) { return w.Proof(w.Statement(b, w.clock.Now().Add(-3min))); },
       403, "the statement is not from now"},
      {"the commands in another order",
       [&b](SudoWorld& w) {
         approval::SudoStatement st = w.Statement(b, w.clock.Now());
         std::swap(st.commands[0], st.commands[1]);
         return w.Proof(st);
       },
       403, "the statement does not match the request"},
      {"another user",
       [&b](SudoWorld& w) {
         approval::SudoStatement st = w.Statement(b, w.clock.Now());
         st.uid += 1;
         return w.Proof(st);
       },
       403, "the statement does not match the request"},
      {"shorter than asked",
       [&b](SudoWorld& w) {
         approval::SudoStatement st = w.Statement(b, w.clock.Now());
         st.notAfter = st.issuedAt.Add(30min);
         return w.Proof(st);
       },
       403, "the statement covers less than the requested duration"},
      {"signed by a stranger",
       [&b](SudoWorld& w) {
         kiv::testing::ApprovalKey stranger = kiv::testing::MakeApprovalKey();
         return json::EncodeCompact(kiv::testing::SignSudo(stranger, w.Statement(b, w.clock.Now())));
       },
       403, ""},
      {"not a proof", [](SudoWorld&) { return std::string("{\"statement\":\"\",\"sig\":\"\",\"x\":1}"); }, 400,
       "bad request"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    net::ClientResponse res = gate->Post("/app/v1/sudo/" + b.ID, k.body(*this));
    EXPECT_EQ(res.status, k.status) << res.body;
    if (!k.error.empty()) {
      EXPECT_EQ(res.body, Refusal(k.error));
    }
  }
  // Still pending, nothing recorded.
  EXPECT_EQ(SudoState(b.ID), "pending\n");
  EXPECT_FALSE(Exists(c.sudoGrants()));
  EXPECT_EQ(gate->Post("/app/v1/sudo/" + RandomID(), Proof(Statement(b, clock.Now()))).status, 409);
}

TEST(RecordSudo, AnIDOfALiveSSHGrantOrAFailedRename) {
  SudoWorld w;
  req::SudoBody b = w.Body();
  Result<req::Request> r = req::ParseSudo(json::EncodeCompact(b), FileUID(), w.clock.Now());
  ASSERT_TRUE(r.ok()) << r.error();
  approval::SudoStatement st = w.Statement(b, w.clock.Now());
  approval::SudoProof proof = kiv::testing::SignSudo(w.owner, st);
  // No request file to rename: the grant is taken back.
  Error err = recordSudo(w.c, st, proof, *r, w.clock.Now());
  EXPECT_EQ(err ? err.message() : "ok", "rename " + w.c.sudoSpool() + "/" + b.ID + ".req: no such file or directory");
  Result<std::vector<grant::SudoGrant>> grants = grant::LoadSudoGrants(w.c.sudoGrants());
  ASSERT_TRUE(grants.ok());
  EXPECT_TRUE(grants->empty());
  // grants.json unreadable: the id counts as used.
  w.tmp.Write("var/db/kiv-gate/grants.json", "{", 0600);
  w.Spool(b);
  err = recordSudo(w.c, st, proof, *r, w.clock.Now());
  EXPECT_EQ(err ? err.message() : "ok", "sudo grants: a live grant has this request ID");
  EXPECT_TRUE(Exists(w.c.sudoSpool() + "/" + b.ID + ".req"));
}

}  // namespace
}  // namespace kiv::gate
