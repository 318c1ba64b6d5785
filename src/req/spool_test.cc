#include "req/spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kiv::req {
namespace {

using testing::ReadFile;
using testing::TempDir;

// A uid that owns nothing here: the daemon's own uid in tests that do not
// look at ownership.
const std::uint32_t kOtherUID = 4242424;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void SetMTime(const std::string& path, Time t) {
  struct timespec ts[2] = {{t.UnixSec(), 0}, {t.UnixSec(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> Messages(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const Error& e : errs) out.push_back(e.message());
  return out;
}

std::set<std::string> Names(const std::vector<Raw>& files) {
  std::set<std::string> out;
  for (const Raw& r : files) out.insert(r.Name);
  return out;
}

bool IsRoot() { return ::geteuid() == 0; }

TEST(Take, Table) {
  enum Kind { kFile, kSymlink, kFifo, kDir, kHardLink, kMissing };
  struct {
    const char* what;
    Kind kind;
    std::size_t size;
    bool own;  // owned by the daemon's uid
    std::string err;
  } cases[] = {
      {"regular file", kFile, 100, false, ""},
      {"empty file", kFile, 0, false, ""},
      {"81920 bytes", kFile, 81920, false, ""},
      {"81921 bytes", kFile, 81921, false, "request too large"},
      {"owned by the daemon", kFile, 10, true, "request owned by kiv itself"},
      {"symbolic link to a good file", kSymlink, 10, false,
       "open: too many levels of symbolic links"},
      {"FIFO", kFifo, 0, false, "not a regular file"},
      {"directory", kDir, 0, false, "not a regular file"},
      {"second hard link", kHardLink, 10, false, "file has more than one link"},
      {"missing", kMissing, 0, false, "open: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.Path("x.req");
    const std::string content(c.size, 'r');
    switch (c.kind) {
      case kFile:
        dir.Write("x.req", content);
        break;
      case kSymlink:
        ASSERT_EQ(::symlink(dir.Write("target", content).c_str(), path.c_str()), 0);
        break;
      case kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
      case kDir:
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        break;
      case kHardLink:
        ASSERT_EQ(::link(dir.Write("original", content).c_str(), path.c_str()), 0);
        break;
      case kMissing:
        break;
    }
    std::uint32_t self = c.own ? ::geteuid() : kOtherUID;
    auto raw = Read(path, self);
    EXPECT_EQ(raw.ok() ? "" : raw.error().message(), c.err);
    if (raw.ok()) {
      EXPECT_EQ(raw->Name, "x.req");
      EXPECT_EQ(raw->UID, ::geteuid());
      EXPECT_EQ(raw->Body, content);
      EXPECT_TRUE(Exists(path)) << "Read leaves the file for the caller to delete";
    }
    if (c.kind == kMissing) {
      EXPECT_TRUE(raw.error().Is(ErrNotExist()));
    }
    if (c.size == 81921) {
      EXPECT_TRUE(raw.error().Is(ErrTooLarge()));
    }
  }
}

TEST(Take, NameIsTheBaseName) {
  TempDir dir;
  dir.Write("abc.req", "{}");
  auto t = take(dir.Path("abc.req"), kOtherUID);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->Name, "");
  auto r = Read(dir.Path("abc.req"), kOtherUID);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Name, "abc.req");
}

// One sweep over a spool holding one of everything.
TEST(ScanN, SweepsEverythingOnce) {
  TempDir dir;
  TempDir outside;
  const Time now = Time::Unix(1800000000);
  auto clock = [now] { return now; };

  dir.Write("good.req", R"({"kind":"render"})");
  dir.Write("empty.req", "");
  dir.Write("big.req", std::string(81921, 'b'));
  dir.Write("max.req", std::string(81920, 'm'));
  const std::string target = outside.Write("secret", "untouched");
  ASSERT_EQ(::symlink(target.c_str(), dir.Path("link.req").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Path("fifo.req").c_str(), 0644), 0);
  const std::string original = outside.Write("other-account", "theirs");
  ASSERT_EQ(::link(original.c_str(), dir.Path("hard.req").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Path("emptydir.req").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Path("fulldir.req").c_str(), 0755), 0);
  dir.Write("fulldir.req/inside", "x");
  // Other names: removed once last modified more than a minute ago.
  SetMTime(dir.Write("young.tmp", "{"), now.Add(-std::chrono::seconds(59)));
  SetMTime(dir.Write("minute.tmp", "{"), now.Add(-std::chrono::seconds(60)));
  SetMTime(dir.Write("old.tmp", "{"), now.Add(-std::chrono::seconds(61)));
  SetMTime(dir.Write("stray", "x"), now.Add(-std::chrono::hours(1)));
  ASSERT_EQ(::mkdir(dir.Path("olddir").c_str(), 0755), 0);
  SetMTime(dir.Path("olddir"), now.Add(-std::chrono::hours(1)));
  ASSERT_EQ(::symlink("/nonexistent", dir.Path("oldlink").c_str()), 0);
  SetMTime(dir.Path("oldlink"), now.Add(-std::chrono::hours(1)));
  ASSERT_EQ(::symlink("/nonexistent", dir.Path("younglink").c_str()), 0);
  SetMTime(dir.Path("younglink"), now);

  ScanResult res = ScanN(dir.path(), kOtherUID, -1, clock);

  EXPECT_EQ(Names(res.Files), (std::set<std::string>{"good.req", "empty.req", "max.req"}));
  for (const Raw& r : res.Files) {
    EXPECT_EQ(r.UID, ::geteuid());
    if (r.Name == "good.req") {
      EXPECT_EQ(r.Body, R"({"kind":"render"})");
    }
    if (r.Name == "max.req") {
      EXPECT_EQ(r.Body.size(), 81920u);
    }
  }
  auto msgs = Messages(res.Errors);
  std::sort(msgs.begin(), msgs.end());
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "big.req: request too large",
                      "fifo.req: not a regular file",
                      "hard.req: file has more than one link",
                      "link.req: open: too many levels of symbolic links",
                  }));

  // Every request name is gone but the directory that holds something.
  for (const char* gone : {"good.req", "empty.req", "big.req", "max.req", "link.req", "fifo.req",
                           "hard.req", "emptydir.req", "old.tmp", "stray", "olddir", "oldlink"})
    EXPECT_FALSE(Exists(dir.Path(gone))) << gone;
  for (const char* kept : {"fulldir.req", "young.tmp", "minute.tmp", "younglink"})
    EXPECT_TRUE(Exists(dir.Path(kept))) << kept;
  // What the links pointed at is untouched.
  EXPECT_EQ(ReadFile(target), "untouched");
  EXPECT_EQ(ReadFile(original), "theirs");

  // Scan is ScanN without a limit; nothing is left to take.
  ScanResult again = Scan(dir.path(), kOtherUID, clock);
  EXPECT_TRUE(again.Files.empty());
  EXPECT_TRUE(again.Errors.empty());
}

TEST(ScanN, FifoDoesNotBlock) {
  // A FIFO with no writer would block a plain open forever; the test would
  // hang rather than fail.
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Path("x.req").c_str(), 0644), 0);
  ScanResult res = Scan(dir.path(), kOtherUID);
  EXPECT_EQ(Messages(res.Errors), std::vector<std::string>{"x.req: not a regular file"});
  EXPECT_FALSE(Exists(dir.Path("x.req")));
}

TEST(ScanN, LimitLeavesTheRestForTheNextSweep) {
  TempDir dir;
  for (int i = 0; i < 20; ++i) dir.Write(fmt::format("r{:02}.req", i), "{}");
  ScanResult first = ScanN(dir.path(), kOtherUID, 16);
  EXPECT_EQ(first.Files.size(), 16u);
  EXPECT_TRUE(first.Errors.empty());
  int left = 0;
  for (int i = 0; i < 20; ++i) left += Exists(dir.Path(fmt::format("r{:02}.req", i)));
  EXPECT_EQ(left, 4);

  ScanResult second = ScanN(dir.path(), kOtherUID, 16);
  EXPECT_EQ(second.Files.size(), 4u);
  std::set<std::string> all = Names(first.Files);
  for (const Raw& r : second.Files)
    EXPECT_TRUE(all.insert(r.Name).second) << "taken twice: " << r.Name;
  EXPECT_EQ(all.size(), 20u);
}

TEST(ScanN, ErrorsCountTowardTheLimit) {
  TempDir dir;
  for (int i = 0; i < 4; ++i) dir.Write(fmt::format("big{}.req", i), std::string(81921, 'x'));
  for (int i = 0; i < 4; ++i) dir.Write(fmt::format("ok{}.req", i), "{}");
  ScanResult res = ScanN(dir.path(), kOtherUID, 5);
  EXPECT_EQ(res.Files.size() + res.Errors.size(), 5u);

  ScanResult none = ScanN(dir.path(), kOtherUID, 0);
  EXPECT_TRUE(none.Files.empty());
  EXPECT_TRUE(none.Errors.empty());
  ScanResult rest = ScanN(dir.path(), kOtherUID, -1);
  EXPECT_EQ(rest.Files.size() + rest.Errors.size(), 3u);
}

TEST(ScanN, DirectoryThatCannotBeListed) {
  TempDir dir;
  dir.Write("a.req", "{}");
  ScanResult res = Scan(dir.Path("missing"), kOtherUID);
  EXPECT_TRUE(res.Files.empty());
  ASSERT_EQ(res.Errors.size(), 1u);
  EXPECT_TRUE(res.Errors[0].Is(ErrNotExist()));
  EXPECT_EQ(res.Errors[0].message(), "open " + dir.Path("missing") + ": no such file or directory");
  // A file where the directory should be.
  ScanResult file = Scan(dir.Path("a.req"), kOtherUID);
  EXPECT_TRUE(file.Files.empty());
  EXPECT_EQ(file.Errors.size(), 1u);
}

// ScanEach hands each file over before it takes the next in: while one is
// handed over, the files after it in sweep order are still in the spool,
// and errors arrive in the same order as files.
TEST(ScanEach, HandsOverOneAtATime) {
  TempDir dir;
  for (int i = 0; i < 6; ++i) dir.Write(fmt::format("r{}.req", i), "{}");
  dir.Write("big.req", std::string(81921, 'x'));
  // At each hand-over the spool holds exactly the files not yet handed.
  auto waiting = [&] { return testing::ListDir(dir.path()).size(); };
  std::vector<std::string> order;
  std::size_t n = ScanEach(
      dir.path(), kOtherUID, -1, Now,
      [&](Raw& r) {
        EXPECT_EQ(waiting(), 7 - order.size() - 1) << r.Name;
        order.push_back(r.Name);
      },
      [&](const Error& e) {
        EXPECT_EQ(waiting(), 7 - order.size() - 1) << e;
        order.push_back("error " + e.message());
      });
  EXPECT_EQ(n, 7u);
  ASSERT_EQ(order.size(), 7u);
  EXPECT_NE(std::find(order.begin(), order.end(), "error big.req: request too large"), order.end());
  EXPECT_EQ(waiting(), 0u);
}

// A request that was read but cannot be deleted is dropped, not served: the
// next sweep would read it again.
TEST(ScanN, UndeletableRequestIsDropped) {
  TempDir dir;
  const std::string spool = dir.Path("spool");
  ASSERT_EQ(::mkdir(spool.c_str(), 0755), 0);
  const std::string req = spool + "/x.req";
  const std::string bad = spool + "/y.req";
  int fd = ::open(req.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "{}", 2), 2);
  ::close(fd);
  ASSERT_EQ(::mkfifo(bad.c_str(), 0644), 0);

  const bool root = IsRoot();
  std::uint32_t daemon = kOtherUID;
  if (root) {
    // Root may delete anywhere: sweep as nobody in a directory nobody owns
    // but may not write.
    daemon = 65534;
    ASSERT_EQ(::chown(spool.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(spool.c_str(), 0555), 0);
  if (root) {
    ASSERT_EQ(::seteuid(65534), 0);
  }
  ScanResult res = Scan(spool, daemon);
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  ASSERT_EQ(::chmod(spool.c_str(), 0755), 0);

  EXPECT_TRUE(res.Files.empty());
  auto msgs = Messages(res.Errors);
  std::sort(msgs.begin(), msgs.end());
  // The refused file keeps its own error; only a taken request turns into
  // the unlink error.
  EXPECT_EQ(msgs, (std::vector<std::string>{"x.req: unlink: permission denied",
                                            "y.req: not a regular file"}));
}

// --- with files of other accounts: root only ---

TEST(ScanNAsRoot, OwnersAndLinks) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give files to other accounts";
  TempDir dir;
  TempDir home;
  const std::uint32_t self = 0;  // as `kiv expire` reads users' files
  auto give = [](const std::string& p, uid_t uid) { ASSERT_EQ(::chown(p.c_str(), uid, uid), 0); };

  give(dir.Write("alice.req", "from alice"), 1001);
  give(dir.Write("bob.req", "from bob"), 1002);
  dir.Write("self.req", "from the daemon's own account");  // root's
  // A hard link to another account's file must not pass as that account's
  // request (nor as the linker's).
  const std::string victim = home.Write("victim-request", "signed by carol");
  give(victim, 1003);
  ASSERT_EQ(::link(victim.c_str(), dir.Path("carol.req").c_str()), 0);

  ScanResult res = Scan(dir.path(), self);
  std::map<std::string, std::pair<std::uint32_t, std::string>> got;
  for (const Raw& r : res.Files) got[r.Name] = {r.UID, r.Body};
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got["alice.req"], std::make_pair(1001u, std::string("from alice")));
  EXPECT_EQ(got["bob.req"], std::make_pair(1002u, std::string("from bob")));
  auto msgs = Messages(res.Errors);
  std::sort(msgs.begin(), msgs.end());
  EXPECT_EQ(msgs, (std::vector<std::string>{"carol.req: file has more than one link",
                                            "self.req: request owned by kiv itself"}));
  for (const char* gone : {"alice.req", "bob.req", "self.req", "carol.req"})
    EXPECT_FALSE(Exists(dir.Path(gone))) << gone;
  EXPECT_EQ(ReadFile(victim), "signed by carol");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST(ScanNAsRoot, OwnedByTheDaemonAccount) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give files to other accounts";
  // The gate's spool: files of the daemon's account are refused, files of
  // the forwarder's account taken.
  TempDir dir;
  const std::uint32_t gate = 1500;
  const std::string mine = dir.Write("mine.req", "x");
  const std::string theirs = dir.Write("theirs.req", "y");
  ASSERT_EQ(::chown(mine.c_str(), gate, gate), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 1501, 1501), 0);
  ScanResult res = Scan(dir.path(), gate);
  ASSERT_EQ(res.Files.size(), 1u);
  EXPECT_EQ(res.Files[0].Name, "theirs.req");
  EXPECT_EQ(res.Files[0].UID, 1501u);
  EXPECT_EQ(Messages(res.Errors),
            std::vector<std::string>{"mine.req: request owned by kiv itself"});
}

}  // namespace
}  // namespace kiv::req
