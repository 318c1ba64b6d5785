// One sweep of the spool shares its loads: the bundle (whose signature the
// real ssh-keygen checks) and the policy are loaded once however many files
// come, and one requester's flood costs the other requesters of the sweep
// a cheap refusal per file, never a bundle load each.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "base/encoding.h"
#include "kiv/core/spool_sweep.h"
#include "kiv/serve/test_fixture.h"

namespace kiv::serve::testing {
namespace {

constexpr char kBusy[] = "this requester already has a pending request";

class SweepTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    // ssh-keygen as the bundle's check runs it, each run counted.
    runs_ = tmp.Path("keygen-runs");
    c.sshKeygen = tmp.Write("keygen", "#!/bin/sh\necho run >>" + runs_ + "\nexec " + kiv::testing::kSshKeygen + " \"$@\"\n",
                            0755);
    InstallBundle(DefaultCreds());
    InstallPolicy("render:\n  - group: agents\n    names: [DB_PASS]\n    max_ttl: 15m\n");
    daemon_ = std::make_unique<Daemon>(c, opts);
  }

  // One sweep of the daemon's spool, as a pass of its loop makes it.
  void Sweep() {
    core::SpoolSweep s{c.requestSpool(), selfUID, -1, "intake", clock.Fn()};
    const auto start = std::chrono::steady_clock::now();
    daemon_->sweep(s);
    lastSweep_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // ssh-keygen runs since the last call.
  int Runs() {
    const std::string lines = Exists(runs_) ? kiv::testing::ReadFile(runs_) : "";
    const int n = static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
    ::unlink(runs_.c_str());
    return n;
  }

  // A request file of the account uid asking for the template; its id.
  std::string File(std::uint32_t owner, const std::string& tmpl = "{{ secret \"DB_PASS\" }}") {
    const std::string id = RandomID();
    const std::string path = Spool(id.substr(0, 10), RenderBody(id, tmpl));
    if (owner != uid) {
      EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
    return id;
  }

  // The refusal told for each id, by text.
  std::map<std::string, int> Told(const std::vector<std::string>& ids) {
    std::map<std::string, int> texts;
    for (const std::string& id : ids) ++texts[Exists(Err(id)) ? kiv::testing::ReadFile(Err(id)) : "(nothing)"];
    return texts;
  }

  Daemon& d() { return *daemon_; }
  double lastSweep_ = 0;

 private:
  std::string runs_;
  std::unique_ptr<Daemon> daemon_;
};

// One account floods the spool while another asks once: the flood is
// refused with the queue's own text without loading the bundle again, and
// the other account's request is queued in the same sweep.
TEST_F(SweepTest, AFloodCostsTheOthersNoBundleLoads) {
  const bool root = ::geteuid() == 0;
  // bob: another account (files of his need root to make).
  const std::uint32_t bob = 70001;
  accts->Add({bob, "alice", gid, {"alice", "agents"}});

  const std::string first = File(uid);
  Sweep();
  ASSERT_TRUE(d().queue().Pending(first, clock.Now()));
  EXPECT_EQ(Runs(), 1);

  std::vector<std::string> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(File(uid));
  const std::string bobs = root ? File(bob) : "";
  Sweep();
  std::printf("a sweep of %zu files: %.1f ms\n", flood.size() + (root ? 1 : 0), lastSweep_ * 1e3);
  EXPECT_EQ(Told(flood), (std::map<std::string, int>{{std::string(kBusy) + "\n", 40}}));
  // The bundle is loaded for bob's request alone: none of the flood's
  // files got that far.
  EXPECT_EQ(Runs(), root ? 1 : 0);
  if (root) {
    EXPECT_TRUE(d().queue().Pending(bobs, clock.Now()));
    EXPECT_FALSE(Exists(Err(bobs)));
  }
  EXPECT_TRUE(kiv::testing::ListDir(c.requestSpool()).empty());
  EXPECT_TRUE(d().queue().Pending(first, clock.Now()));
}

// A requester with nothing pending has one file of a sweep checked in full;
// the rest of its files in that sweep are refused as its pending request
// would refuse them, whatever became of the first. The next sweep checks
// one again.
TEST_F(SweepTest, OneFileOfARequesterIsCheckedInFullPerSweep) {
  // DB_USER is not the group's: each request would be refused by the
  // policy, after the bundle's load.
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(File(uid, "{{ secret \"DB_USER\" }}"));
  Sweep();
  EXPECT_EQ(Told(ids),
            (std::map<std::string, int>{{"not allowed by policy\n", 1}, {std::string(kBusy) + "\n", 19}}));
  EXPECT_EQ(Runs(), 1);

  // Files that do not get so far are told their own faults, and do not use
  // up the requester's one check.
  const std::string broken = RandomID();
  Spool("broken", RenderBody(broken, "{{ secret \"DB_PASS\" "));
  const std::string none = RandomID();
  Spool("none", RenderBody(none, "just text"));
  const std::string good = File(uid);
  Sweep();
  EXPECT_EQ(kiv::testing::ReadFile(Err(broken)), "render: template syntax error or unsupported construct\n");
  EXPECT_EQ(kiv::testing::ReadFile(Err(none)), "template references no secret\n");
  EXPECT_TRUE(d().queue().Pending(good, clock.Now()));
  EXPECT_EQ(Runs(), 1);

  // Once the pending request is declined, the next sweep takes one again.
  ASSERT_FALSE(d().queue().Finish(good, "declined", clock.Now()));
  const std::string again = File(uid);
  Sweep();
  EXPECT_TRUE(d().queue().Pending(again, clock.Now()));
  EXPECT_EQ(Runs(), 1);
}

}  // namespace
}  // namespace kiv::serve::testing
