#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "render/render.h"
#include "support/temp_dir.h"

namespace kiv::render {
namespace {

using namespace std::chrono_literals;

const std::string kID = "abcdefghijklmnopqrstuvwxyz";
const std::string kID2 = "bbcdefghijklmnopqrstuvwxy2";

struct stat Stat(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Time MTimeOf(const std::string& path) {
  struct stat st = Stat(path);
  return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

void SetMTime(const std::string& path, Time t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t.UnixSec());
  ts[0].tv_nsec = ts[1].tv_nsec = t.Nanos();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string MakeDir(const testing::TempDir& tmp, const std::string& name, mode_t mode) {
  std::string p = tmp.Path(name);
  EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
  EXPECT_EQ(::chmod(p.c_str(), mode), 0);
  return p;
}

Values Of(std::initializer_list<std::pair<std::string, std::string>> list) {
  Values v;
  for (const auto& [k, x] : list) v[k] = SecretBytes::CopyOf(x);
  return v;
}

TEST(OutputTest, WriteNamedCreatesA0640File) {
  testing::TempDir tmp;
  mode_t old = ::umask(077);
  Time expiry = Time::Unix(2000000000, 250000000);
  Result<std::string> path = WriteNamed(tmp.path(), kID, AsBytes("rendered"), expiry);
  Result<std::string> err = WriteNamed(tmp.path(), kID + ".err", AsBytes("refused\n"), expiry);
  ::umask(old);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, tmp.Path(kID));
  EXPECT_EQ(testing::ReadFile(*path), "rendered");
  EXPECT_EQ(Stat(*path).st_mode & 07777, 0640u);
  EXPECT_EQ(MTimeOf(*path), expiry);
  ASSERT_TRUE(err.ok()) << err.error();
  EXPECT_EQ(Stat(*err).st_mode & 07777, 0640u);
  EXPECT_EQ(MTimeOf(*err), expiry);
  // No temporary file is left beside them.
  EXPECT_EQ(testing::ListDir(tmp.path()), (std::vector<std::string>{kID, kID + ".err"}));

  // An existing file is neither replaced nor touched.
  Result<std::string> again = WriteNamed(tmp.path(), kID, AsBytes("other"), expiry);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "render: create output: open " + tmp.Path(kID) + ": file exists");
  EXPECT_EQ(testing::ReadFile(*path), "rendered");

  // A symbolic link in the output's place is not followed.
  std::string target = tmp.Write("target", "keep");
  ASSERT_EQ(::symlink(target.c_str(), tmp.Path(kID2).c_str()), 0);
  EXPECT_FALSE(WriteNamed(tmp.path(), kID2, AsBytes("x"), expiry).ok());
  EXPECT_EQ(testing::ReadFile(target), "keep");
  EXPECT_EQ(testing::ListDir(tmp.path()), (std::vector<std::string>{kID, kID + ".err", kID2, "target"}));
}

TEST(OutputTest, OutputNames) {
  testing::TempDir tmp;
  for (std::string bad : {std::string("abc"), kID.substr(1), kID + "a", kID + ".txt", kID + ".er",
                          std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
                          std::string("abcdefghijklmnopqrstuvwxy1"), std::string("../") + kID,
                          std::string(".err"), std::string("")}) {
    SCOPED_TRACE(bad);
    Result<std::string> r = WriteNamed(tmp.path(), bad, AsBytes("x"), Now());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "render: invalid output name");
  }
  EXPECT_EQ(writeNew(tmp.Path("missing/x"), AsBytes("x"), Now()).message(),
            "render: create output: open " + tmp.Path("missing/x") + ": no such file or directory");
}

TEST(OutputTest, SweepRemovesWhatExpired) {
  testing::TempDir tmp;
  std::string run = tmp.path();
  MakeDir(tmp, "out", 0755);
  MakeDir(tmp, "out/alice", 02750);
  MakeDir(tmp, "out/bob", 02750);
  Time now = Now();
  std::string past = tmp.Write("out/alice/" + kID, "x");
  SetMTime(past, now.Add(-1s));
  std::string future = tmp.Write("out/alice/" + kID + ".err", "x");
  SetMTime(future, now.Add(1s));
  std::string pastBob = tmp.Write("out/bob/" + kID2, "x");
  SetMTime(pastBob, now.Add(-1h));
  // Left alone: a stray file at the first level, a link and a directory at
  // the second.
  std::string stray = tmp.Write("out/stray", "x");
  SetMTime(stray, now.Add(-1h));
  std::string link = tmp.Path("out/bob/link");
  ASSERT_EQ(::symlink(past.c_str(), link.c_str()), 0);
  SetMTime(link, now.Add(-1h));
  std::string sub = MakeDir(tmp, "out/bob/sub", 0700);
  SetMTime(sub, now.Add(-1h));
  // A link to a directory at the first level is not followed.
  std::string elsewhere = MakeDir(tmp, "elsewhere", 0700);
  std::string victim = tmp.Write("elsewhere/" + kID, "x");
  SetMTime(victim, now.Add(-1h));
  ASSERT_EQ(::symlink(elsewhere.c_str(), tmp.Path("out/carol").c_str()), 0);

  Swept s = Sweep(run, 0s, now);
  EXPECT_FALSE(s.err) << s.err;
  EXPECT_EQ(s.count, 2);
  EXPECT_FALSE(Exists(past));
  EXPECT_FALSE(Exists(pastBob));
  EXPECT_TRUE(Exists(future));
  EXPECT_TRUE(Exists(stray));
  EXPECT_TRUE(Exists(link));
  EXPECT_TRUE(Exists(sub));
  EXPECT_TRUE(Exists(victim));
  EXPECT_TRUE(Exists(tmp.Path("out/alice")));

  // With a grace, a file must be older still.
  std::string recent = tmp.Write("out/alice/" + kID2, "x");
  SetMTime(recent, now.Add(-30s));
  s = Sweep(run, 1min, now);
  EXPECT_EQ(s.count, 0);
  s = Sweep(run, 0s, now.Add(2s));
  EXPECT_EQ(s.count, 2);  // recent, and future once its time passed
}

TEST(OutputTest, SweepWithoutOrWithABadOutDir) {
  testing::TempDir tmp;
  Swept s = Sweep(tmp.path(), 0s, Now());
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.count, 0);
  tmp.Write("out", "not a directory");
  s = Sweep(tmp.path(), 0s, Now());
  EXPECT_EQ(s.err.message(),
            "render: read out dir: open " + tmp.Path("out") + ": not a directory");
}

class SudoSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { base = MakeDir(tmp, "sudo-secrets", 0700); }
  testing::TempDir tmp;
  std::string base;
};

TEST_F(SudoSecretsTest, WritesOneFilePerSecret) {
  Time expiry = Time::Unix(2000000000, 500000000);
  ASSERT_FALSE(WriteSudoSecrets(tmp.path(), kID, 1234, Of({{"DB_PASS", "pw"}, {"TOKEN", "t\n"}}),
                                expiry));
  std::string dir = base + "/" + kID;
  EXPECT_EQ(Stat(dir).st_mode & 07777, 0700u);
  EXPECT_EQ(testing::ReadFile(dir + "/DB_PASS"), "pw");
  EXPECT_EQ(testing::ReadFile(dir + "/TOKEN"), "t\n");
  EXPECT_EQ(testing::ReadFile(dir + "/uid"), "1234");
  for (const char* f : {"DB_PASS", "TOKEN", "uid"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(Stat(dir + "/" + f).st_mode & 07777, 0600u);
    EXPECT_EQ(MTimeOf(dir + "/" + f), expiry);
  }
}

TEST_F(SudoSecretsTest, SecondDeliveryIsRefusedAndTheFirstKept) {
  Time expiry = Now().Add(1h);
  ASSERT_FALSE(WriteSudoSecrets(tmp.path(), kID, 1, Of({{"A", "first"}}), expiry));
  Error again = WriteSudoSecrets(tmp.path(), kID, 2, Of({{"A", "second"}, {"B", "b"}}), expiry);
  EXPECT_EQ(again.message(), "render: secrets for this sudo request were delivered already");
  EXPECT_EQ(testing::ReadFile(base + "/" + kID + "/A"), "first");
  EXPECT_EQ(testing::ReadFile(base + "/" + kID + "/uid"), "1");
  EXPECT_FALSE(Exists(base + "/" + kID + "/B"));
}

TEST_F(SudoSecretsTest, Refusals) {
  Time expiry = Now().Add(1h);
  Values five = Of({{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}});
  struct Case {
    const char* name;
    std::string id;
    Values values;
    std::string want;
    bool dirMade;
  } cases[] = {
      {"bad id", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", Of({{"A", "1"}}),
       "render: bad sudo request id or secrets", false},
      {"no values", kID, Of({}), "render: bad sudo request id or secrets", false},
      {"five values", kID, std::move(five), "render: bad sudo request id or secrets", false},
      {"name uid", kID, Of({{"A", "1"}, {"uid", "0"}}), "render: bad secret name \"uid\"", true},
      {"bad name", kID, Of({{"1A", "1"}, {"B", "2"}}), "render: bad secret name \"1A\"", true},
      {"path in name", kID, Of({{"../x", "1"}}), "render: bad secret name \"../x\"", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteSudoSecrets(tmp.path(), c.id, 1, c.values, expiry).message(), c.want);
    // Nothing is left behind, so nothing half-written reaches a window.
    EXPECT_FALSE(Exists(base + "/" + c.id));
  }
}

TEST(SudoSecretsBaseTest, BaseDirectoryMustBe0700) {
  testing::TempDir tmp;
  std::string want = "render: " + tmp.Path("sudo-secrets") + " missing or not 0700 (kiv prepare)";
  EXPECT_EQ(WriteSudoSecrets(tmp.path(), kID, 1, Of({{"A", "1"}}), Now()).message(), want);
  MakeDir(tmp, "sudo-secrets", 0750);
  EXPECT_EQ(WriteSudoSecrets(tmp.path(), kID, 1, Of({{"A", "1"}}), Now()).message(), want);
  ASSERT_EQ(::chmod(tmp.Path("sudo-secrets").c_str(), 0700), 0);
  EXPECT_FALSE(WriteSudoSecrets(tmp.path(), kID, 1, Of({{"A", "1"}}), Now()));
}

TEST_F(SudoSecretsTest, SweepByExpiryAndWindow) {
  Time now = Now();
  ASSERT_FALSE(WriteSudoSecrets(tmp.path(), kID, 1, Of({{"A", "1"}}), now.Add(-1s)));
  ASSERT_FALSE(WriteSudoSecrets(tmp.path(), kID2, 1, Of({{"A", "1"}, {"B", "2"}}), now.Add(1h)));
  std::string live = "cbcdefghijklmnopqrstuvwxyz";
  ASSERT_FALSE(WriteSudoSecrets(tmp.path(), live, 1, Of({{"A", "1"}}), now.Add(1h)));
  std::string stray = tmp.Write("sudo-secrets/stray", "x");

  // Without a predicate only expiry counts.
  Swept s = SweepSudoSecrets(tmp.path(), now, nullptr);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.count, 2);  // A and uid of the expired request
  EXPECT_FALSE(Exists(base + "/" + kID));
  EXPECT_FALSE(Exists(stray));
  EXPECT_TRUE(Exists(base + "/" + kID2 + "/B"));

  // A window that is over loses everything before its files expire.
  std::vector<std::pair<std::string, Time>> asked;
  Time kID2Start = MTimeOf(base + "/" + kID2);
  s = SweepSudoSecrets(tmp.path(), now, [&](const std::string& id, Time start) {
    asked.emplace_back(id, start);
    return id == kID2;
  });
  EXPECT_EQ(s.count, 3);
  EXPECT_FALSE(Exists(base + "/" + kID2));
  EXPECT_TRUE(Exists(base + "/" + live + "/A"));
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& [id, start] : asked)
    if (id == kID2) {
      EXPECT_EQ(start, kID2Start);
    }

  // Files that are not regular go too, and then their directory.
  std::string link = base + "/" + live + "/L";
  ASSERT_EQ(::symlink("/etc/passwd", link.c_str()), 0);
  s = SweepSudoSecrets(tmp.path(), now, nullptr);
  EXPECT_EQ(s.count, 1);
  EXPECT_FALSE(Exists(link));
  EXPECT_TRUE(Exists(base + "/" + live));
}

// A writer's temporary file (any name that is not an output's) gets its
// expiry only just before it is linked into place, so the sweep leaves it
// while it changed within kTempGrace, whatever its modification time says;
// one left behind goes after that.
TEST(OutputTest, SweepGivesAWriterTimeToFinish) {
  testing::TempDir tmp;
  MakeDir(tmp, "out", 0755);
  MakeDir(tmp, "out/alice", 02750);
  Time now = Now();
  std::string temp = tmp.Write("out/alice/." + kID + ".Ab12Cd", "half");
  SetMTime(temp, now.Add(-1h));
  std::string output = tmp.Write("out/alice/" + kID2, "x");
  SetMTime(output, now.Add(-1h));

  Swept s = Sweep(tmp.path(), 0s, now);
  EXPECT_EQ(s.count, 1);
  EXPECT_FALSE(Exists(output));
  EXPECT_TRUE(Exists(temp));

  s = Sweep(tmp.path(), 0s, now.Add(kTempGrace + 1s));
  EXPECT_EQ(s.count, 1);
  EXPECT_FALSE(Exists(temp));
}

TEST_F(SudoSecretsTest, SweepGivesADeliveryTimeToFinish) {
  Time now = Now();
  // A delivery that has just made its directory, and one that is writing
  // a file under a temporary name.
  std::string made = MakeDir(tmp, "sudo-secrets/" + kID, 0700);
  std::string writing = MakeDir(tmp, "sudo-secrets/" + kID2, 0700);
  std::string temp = tmp.Write("sudo-secrets/" + kID2 + "/.A.Ab12Cd", "half", 0600);
  SetMTime(temp, now.Add(-1h));

  Swept s = SweepSudoSecrets(tmp.path(), now, nullptr);
  EXPECT_EQ(s.count, 0);
  EXPECT_TRUE(Exists(made));
  EXPECT_TRUE(Exists(temp));

  // Unless the window is over: then nothing of it is wanted any more.
  s = SweepSudoSecrets(tmp.path(), now,
                       [&](const std::string& id, Time) { return id == kID2; });
  EXPECT_EQ(s.count, 1);
  EXPECT_FALSE(Exists(writing));
  EXPECT_TRUE(Exists(made));

  // Left behind: it goes once it has not changed for kTempGrace.
  s = SweepSudoSecrets(tmp.path(), now.Add(kTempGrace + 1s), nullptr);
  EXPECT_FALSE(Exists(made));
}

// The rounds of a race test: at least kMin, and more until a second has
// passed (at most kMax), so a writer that is fast gives the race as many
// chances as one that flushes every file to disk.
class StressLoop {
 public:
  bool Next() {
    ++count_;
    if (count_ <= kMin) return true;
    return count_ <= kMax && std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1);
  }
  // The rounds begun (while looping: the current round's number).
  int count() const { return count_ - 1; }

 private:
  static constexpr int kMin = 100;
  static constexpr int kMax = 100000;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int count_ = 0;
};

// Runs a sweep in a tight loop on a thread of its own until stopped, and
// counts the passes and the files they removed.
class BackgroundSweep {
 public:
  explicit BackgroundSweep(std::function<Swept()> sweep)
      : thread_([this, sweep = std::move(sweep)] {
          while (!stop_.load()) {
            removed_ += sweep().count;
            ++passes_;
          }
        }) {}
  ~BackgroundSweep() { Stop(); }
  BackgroundSweep(const BackgroundSweep&) = delete;
  BackgroundSweep& operator=(const BackgroundSweep&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int passes() const { return passes_.load(); }
  int removed() const { return removed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> passes_{0};
  std::atomic<int> removed_{0};
  std::thread thread_;  // last: it starts once the counters are made
};

// The verdict of a race: the sweeper ran, no write failed, nothing written
// was missing and the sweeps removed nothing.
void ExpectNothingTaken(const StressLoop& loop, BackgroundSweep& sweeper, int failed, int missing) {
  sweeper.Stop();
  ::testing::Test::RecordProperty("rounds", loop.count());
  ::testing::Test::RecordProperty("sweeps", sweeper.passes());
  EXPECT_GT(sweeper.passes(), 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(sweeper.removed(), 0);
}

// A sweep that runs while outputs are written never takes one of them: a
// thread sweeps the output directory in a tight loop with the real sweep
// while this one writes outputs that expire in an hour, for a second (and
// at least a hundred outputs). Every write succeeds and its output is
// there when the write returns (and stays: its expiry is an hour away).
// Each output is removed once checked, so the directory stays small and the
// sweeper passes often.
TEST(OutputRaceTest, ConcurrentSweepNeverTakesAFreshOutput) {
  testing::TempDir tmp;
  MakeDir(tmp, "out", 0755);
  std::string dir = MakeDir(tmp, "out/alice", 02750);
  BackgroundSweep sweeper([&] { return Sweep(tmp.path(), 0s, Now()); });
  const std::string content(4096, 'x');
  int failed = 0, missing = 0;
  StressLoop loop;
  while (loop.Next()) {
    int i = loop.count();
    std::string name = RandomID() + (i % 2 == 0 ? "" : ".err");
    Result<std::string> path = WriteNamed(dir, name, AsBytes(content), Now().Add(1h));
    if (!path.ok()) {
      if (failed++ == 0) ADD_FAILURE() << "output " << i << ": " << path.error();
      continue;
    }
    if (!Exists(*path)) ++missing;
    ::unlink(path->c_str());
  }
  ExpectNothingTaken(loop, sweeper, failed, missing);
  EXPECT_TRUE(testing::ListDir(dir).empty());  // no temporary file left behind
}

// The same for the secrets of sudo windows: deliveries while a sweep runs
// all succeed with every file in place, and the directory a delivery has
// just made is not taken away from it.
TEST(OutputRaceTest, ConcurrentSweepNeverTakesFreshSudoSecrets) {
  testing::TempDir tmp;
  std::string base = MakeDir(tmp, "sudo-secrets", 0700);
  BackgroundSweep sweeper([&] { return SweepSudoSecrets(tmp.path(), Now(), nullptr); });
  const std::string value(4096, 'v');
  int failed = 0, missing = 0;
  StressLoop loop;
  while (loop.Next()) {
    int i = loop.count();
    std::string id = RandomID();
    Error err = WriteSudoSecrets(tmp.path(), id, 1000, Of({{"A", value}, {"B", value}}), Now().Add(1h));
    if (err) {
      if (failed++ == 0) ADD_FAILURE() << "delivery " << i << ": " << err;
      continue;
    }
    std::string dir = base + "/" + id;
    for (const char* f : {"A", "B", "uid"}) {
      std::string p = dir + "/" + f;
      if (!Exists(p)) ++missing;
      ::unlink(p.c_str());
    }
    ::rmdir(dir.c_str());
  }
  ExpectNothingTaken(loop, sweeper, failed, missing);
}

TEST(SudoSecretsBaseTest, SweepWithoutDirectory) {
  testing::TempDir tmp;
  Swept s = SweepSudoSecrets(tmp.path(), Now(), nullptr);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.count, 0);
}

}  // namespace
}  // namespace kiv::render
