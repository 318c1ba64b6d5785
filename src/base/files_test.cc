/*
 * Tests the file helpers of kiv against real files, with a fresh TempDir for each case: the
 * bounded readers, the owner and directory checks, the replacing writers, AtomicWriteFile,
 * readDirNames and removeTree. Most tests are tables of cases run in a loop under SCOPED_TRACE.
 * They compare exact error texts and, through Is, the errno identity those texts keep. Cases that
 * need another owner or group are skipped unless the test runs as root, and a few run differently
 * as root. Some tests change process-wide state (umask, working directory, file size limit, the
 * SIGXFSZ action) and set it back before they end.
 */
#include "base/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::ListDir;
using testing::ReadFile;
using testing::TempDir;

// The lstat of path, not followed. A failure is recorded without stopping the test, and the
// value-initialised stat that comes back then fails the comparisons that follow.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Runs fn and fails the test if it does not return within 5 seconds. A call
// stuck in opening the FIFO is released by opening its write end.
template <typename Fn>
void WithoutBlocking(const std::string& fifo, Fn fn) {
  // std::launch::async runs fn on its own thread, so a call stuck in open cannot stall the
  // wait_for below.
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    done.get();
    return;
  }
  ADD_FAILURE() << "blocked on the FIFO " << fifo;
  // A non-blocking open for writing succeeds only while some reader has the FIFO open, and the
  // stuck call is that reader. Once this open succeeds, the stuck open returns and the thread can
  // finish.
  int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // wait, not get: the result of a call that has already failed the test is not looked at.
  done.wait();
  if (w >= 0) ::close(w);
}

// ---------------------------------------------------------------- readers

using Reader = std::function<Result<std::string>(const std::string&, std::size_t)>;

// One size case for any of the three readers. max is passed as the limit, and size is how many
// bytes the file holds.
struct SizeCase {
  const char* name;
  Reader read;
  std::size_t max;
  std::size_t size;
  bool ok;
  std::size_t want_len;  // when ok
  const char* error;     // when not ok; "{}" is replaced by the path
};

TEST(Readers, SizeLimits) {
  // readSmall and readNoFollow read up to max + 1 bytes and fail when more than max came. With max
  // 16384, a 16385-byte file fails and a 16384-byte one passes. The KiB figure is max / 1024
  // rounded down, so 65536 gives 64. readRegular has no size error at all: it returns the first
  // max bytes, so limit 0 gives an empty string from a 10-byte file.
  const SizeCase cases[] = {
      {"readSmall at the limit", readSmall, 16384, 16384, true, 16384, ""},
      {"readSmall one over", readSmall, 16384, 16385, false, 0, "{}: larger than 16 KiB"},
      {"readSmall far over", readSmall, 65536, 200000, false, 0, "{}: larger than 64 KiB"},
      {"readSmall empty", readSmall, 16384, 0, true, 0, ""},
      {"readNoFollow at the limit", readNoFollow, 16384, 16384, true, 16384, ""},
      {"readNoFollow one over", readNoFollow, 16384, 16385, false, 0, "{} is too large"},
      {"readNoFollow empty", readNoFollow, 16384, 0, true, 0, ""},
      {"readRegular under the limit", readRegular, 100, 99, true, 99, ""},
      {"readRegular at the limit", readRegular, 100, 100, true, 100, ""},
      {"readRegular over the limit is cut", readRegular, 100, 70000, true, 100, ""},
      {"readRegular limit 0", readRegular, 0, 10, true, 0, ""},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string data;
    // A repeating a..z pattern makes a cut at the wrong offset show up as different bytes, not
    // only as a different length.
    for (std::size_t i = 0; i < c.size; ++i) data += static_cast<char>('a' + i % 26);
    std::string p = dir.Write("f", data);
    Result<std::string> got = c.read(p, c.max);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, data.substr(0, c.want_len));
    } else {
      ASSERT_FALSE(got.ok());
      // The table strings are not compile-time formats, hence fmt::runtime; "{}" becomes the
      // file's path.
      EXPECT_EQ(got.error().message(), fmt::format(fmt::runtime(c.error), p));
    }
  }
}

// The kinds of object the readers are tried on. kMissing makes nothing.
enum class Kind { kFile, kSymlink, kFifo, kDirectory, kMissing };

// Makes one object of the kind under dir and returns its path. Regular files
// and the target of the link hold "content".
std::string Make(const TempDir& dir, Kind kind) {
  // The target file is written for every kind, so a symbolic link always points at an existing
  // file holding "content". kMissing only names "obj" without making it.
  std::string target = dir.Write("target", "content");
  std::string p = dir.Path("obj");
  switch (kind) {
    case Kind::kFile:
      return dir.Write("obj", "content");
    case Kind::kSymlink:
      EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0);
      return p;
    case Kind::kFifo:
      // A FIFO with no writer: a reader that opened it blocking would wait there, which
      // WithoutBlocking detects.
      EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
      return p;
    case Kind::kDirectory:
      EXPECT_EQ(::mkdir(p.c_str(), 0755), 0);
      return p;
    case Kind::kMissing:
      return p;
  }
  return p;
}

// not_exist says whether the error must match ErrNotExist. It defaults to false, so only the
// missing cases set it.
struct KindCase {
  const char* name;
  Reader read;
  Kind kind;
  const char* want;   // content, when error is empty
  const char* error;  // "{}" is replaced by the path
  bool not_exist = false;
};

// ReadUpTo takes a small regular file in one read of its size and a byte
// more, and a larger one chunk by chunk: either way it returns the file up
// to the limit, and one byte past a limit shows a file that is too large.
TEST(Readers, ReadUpToWholeFilesAndLimits) {
  TempDir dir;
  struct Case {
    // want is how many bytes ReadUpTo must return: the smaller of size and limit. {70000, 65537}
    // gives 65537, one past 65536, which is how a caller with max 65536 sees a file that is too
    // large. {200000, 150001} checks the same at a larger limit.
    std::size_t size, limit, want;
  } cases[] = {
      {0, 10, 0},          {10, 100, 10},         {10, 10, 10},         {10, 5, 5},
      {65535, 65537, 65535}, {65536, 65537, 65536}, {65537, 65537, 65537}, {70000, 65537, 65537},
      {200000, 1 << 20, 200000}, {200000, 150001, 150001},
  };
  for (const Case& c : cases) {
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>('a' + i % 26);
    const std::string path = dir.Write("f" + std::to_string(c.size), data);
    // The descriptor is opened here rather than by a reader, so ReadUpTo is tested apart from the
    // type checks. It is closed before the result is asserted, so a failing case does not leak it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Result<std::string> got = ReadUpTo(fd, c.limit, path);
    ::close(fd);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, data.substr(0, c.want)) << c.size << " " << c.limit;
  }
  // What is not a regular file is read the same way.
  int fds[2];
  // The three bytes are written and the write end is closed, so the read sees end of file after
  // "abc" and ReadUpTo stops there.
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  Result<std::string> piped = ReadUpTo(fds[0], 100, "pipe");
  ::close(fds[0]);
  ASSERT_TRUE(piped.ok());
  EXPECT_EQ(*piped, "abc");
  // The kernel's files show a size of zero, and a sysctl answers only a
  // read from its start: all of it comes in the first read.
  const char* kSysctl = "/proc/sys/kernel/pid_max";
  char whole[64];
  int sfd = ::open(kSysctl, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(sfd, 0);
  // The reference is one plain read of up to 64 bytes from offset 0. readSmall with max 64 must
  // return the same bytes.
  ssize_t n = ::read(sfd, whole, sizeof whole);
  ::close(sfd);
  ASSERT_GT(n, 1);
  Result<std::string> sysctl = readSmall(kSysctl, 64);
  ASSERT_TRUE(sysctl.ok()) << sysctl.error();
  EXPECT_EQ(*sysctl, std::string(whole, static_cast<std::size_t>(n)));
}

TEST(Readers, KindsOfFile) {
  // Both symbolic link cases fail in open, because O_NOFOLLOW gives ELOOP ("too many levels of
  // symbolic links"). The FIFO and directory cases fail after fstat. readSmall opens a directory
  // like any file, so its failure comes from the read and is worded "read <path>: ..." by
  // ReadUpTo. readSmall has no FIFO case: it opens without O_NONBLOCK.
  const KindCase cases[] = {
      {"readRegular file", readRegular, Kind::kFile, "content", ""},
      {"readRegular symlink", readRegular, Kind::kSymlink, "",
       "open {}: too many levels of symbolic links"},
      {"readRegular FIFO", readRegular, Kind::kFifo, "", "not a regular file"},
      {"readRegular directory", readRegular, Kind::kDirectory, "", "not a regular file"},
      {"readRegular missing", readRegular, Kind::kMissing, "",
       "open {}: no such file or directory", true},
      {"readNoFollow file", readNoFollow, Kind::kFile, "content", ""},
      {"readNoFollow symlink", readNoFollow, Kind::kSymlink, "",
       "open {}: too many levels of symbolic links"},
      {"readNoFollow FIFO", readNoFollow, Kind::kFifo, "", "{} is not a plain file"},
      {"readNoFollow directory", readNoFollow, Kind::kDirectory, "", "{} is not a plain file"},
      {"readNoFollow missing", readNoFollow, Kind::kMissing, "",
       "open {}: no such file or directory", true},
      {"readSmall file", readSmall, Kind::kFile, "content", ""},
      {"readSmall follows a symlink", readSmall, Kind::kSymlink, "content", ""},
      {"readSmall directory", readSmall, Kind::kDirectory, "", "read {}: is a directory"},
      {"readSmall missing", readSmall, Kind::kMissing, "",
       "open {}: no such file or directory", true},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string p = Make(dir, c.kind);
    // Every case runs under WithoutBlocking, named with the object's path. Only the FIFO could
    // make an open wait.
    WithoutBlocking(p, [&] {
      // Every reader gets a limit of 1024, far above the seven bytes of "content".
      Result<std::string> got = c.read(p, 1024);
      if (*c.error == '\0') {
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, c.want);
        return;
      }
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), fmt::format(fmt::runtime(c.error), p));
      // Is must agree with not_exist both ways: only a missing file carries ErrNotExist, not an
      // ELOOP or a type error.
      EXPECT_EQ(Is(got.error(), ErrNotExist()), c.not_exist);
    });
  }
}

TEST(Readers, RegularAtADirectory) {
  // The same kinds of file, named relative to an open directory: only a
  // regular file is read, and only up to the limit.
  struct Case {
    const char* name;
    Kind kind;
    std::size_t limit;
    const char* want;
    const char* error;
  };
  // readRegularAt names the file by its relative name, so the open errors say "obj" and the table
  // needs no "{}". The limit-3 case returns "con", the first three bytes of "content".
  const Case cases[] = {
      {"file", Kind::kFile, 1024, "content", ""},
      {"file cut at the limit", Kind::kFile, 3, "con", ""},
      {"symlink", Kind::kSymlink, 1024, "", "open obj: too many levels of symbolic links"},
      {"FIFO", Kind::kFifo, 1024, "", "not a regular file"},
      {"directory", Kind::kDirectory, 1024, "", "not a regular file"},
      {"missing", Kind::kMissing, 1024, "", "open obj: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string p = Make(dir, c.kind);
    // Make put "obj" directly inside dir, so the name passed below is relative to this descriptor.
    Fd d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(d.valid());
    WithoutBlocking(p, [&] {
      Result<std::string> got = readRegularAt(d.get(), "obj", c.limit);
      if (*c.error == '\0') {
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, c.want);
        return;
      }
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    });
  }
}

TEST(Readers, FifoWithAWriterIsRefusedToo) {
  // A FIFO that has a writer must not be read as if it were a file.
  TempDir dir;
  std::string p = Make(dir, Kind::kFifo);
  // The reader is opened first, because a non-blocking open for writing of a FIFO without a reader
  // fails.
  int r = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(r, 0);
  int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(w, 0);
  // The FIFO now has a writer and four bytes waiting, so opening it would not block and a read
  // would return data. Only the S_ISREG check after fstat refuses it.
  ASSERT_EQ(::write(w, "data", 4), 4);
  WithoutBlocking(p, [&] {
    EXPECT_EQ(readRegular(p, 1024).error().message(), "not a regular file");
    EXPECT_EQ(readNoFollow(p, 1024).error().message(), p + " is not a plain file");
  });
  ::close(w);
  ::close(r);
}

// ---------------------------------------------------------------- checkDir

enum class OwnedKind { kFile, kSymlinkToGoodFile, kDirectory, kFifo, kMissing };

// An empty error means CheckOwnedBy must return no error.
struct OwnedCase {
  const char* name;
  OwnedKind kind;
  mode_t mode;
  const char* error;  // empty: passes
};

// The root-owned-file check.
TEST(CheckOwnedBy, TypeAndMode) {
  // Every case asks for the test's own euid, so only type and mode decide. Only the bits 020 and
  // 002 fail a file: 0620 and 0602 each have one of them. 0444 and 0755 pass because the read
  // bits, the execute bits and the owner's write bit are not looked at.
  const OwnedCase cases[] = {
      {"0644 passes", OwnedKind::kFile, 0644, ""},
      {"0640 passes (group-readable)", OwnedKind::kFile, 0640, ""},
      {"0600 passes", OwnedKind::kFile, 0600, ""},
      {"0444 passes", OwnedKind::kFile, 0444, ""},
      {"0755 passes", OwnedKind::kFile, 0755, ""},
      {"0664 group-writable", OwnedKind::kFile, 0664, "policy: writable by group or others"},
      {"0646 world-writable", OwnedKind::kFile, 0646, "policy: writable by group or others"},
      {"0620 group-writable only", OwnedKind::kFile, 0620, "policy: writable by group or others"},
      {"0602 world-writable only", OwnedKind::kFile, 0602, "policy: writable by group or others"},
      {"symlink to a good file", OwnedKind::kSymlinkToGoodFile, 0644, "policy: not a regular file"},
      {"directory", OwnedKind::kDirectory, 0755, "policy: not a regular file"},
      {"FIFO", OwnedKind::kFifo, 0644, "policy: not a regular file"},
  };
  for (const OwnedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string p = dir.Path("obj");
    switch (c.kind) {
      case OwnedKind::kFile:
        // The file gets the case's mode, and its owner is the test's euid, the uid CheckOwnedBy is
        // asked for.
        dir.Write("obj", "x", c.mode);
        break;
      case OwnedKind::kSymlinkToGoodFile: {
        std::string good = dir.Write("good", "x", c.mode);
        // The target passes on its own first, so the link case fails only because lstat looks at
        // the link and not at what it points to.
        ASSERT_FALSE(CheckOwnedBy(good, ::geteuid()));
        ASSERT_EQ(::symlink(good.c_str(), p.c_str()), 0);
        break;
      }
      case OwnedKind::kDirectory:
        ASSERT_EQ(::mkdir(p.c_str(), c.mode), 0);
        break;
      case OwnedKind::kFifo:
        ASSERT_EQ(::mkfifo(p.c_str(), c.mode), 0);
        break;
      case OwnedKind::kMissing:
        break;
    }
    Error err = CheckOwnedBy(p, ::geteuid());
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
  }
}

TEST(CheckOwnedBy, MissingKeepsNotExist) {
  TempDir dir;
  std::string p = dir.Path("policy");
  Error err = CheckOwnedBy(p, ::geteuid());
  // The lstat error is wrapped twice, first by "lstat <path>: " and then by "policy: stat: ". Is
  // still finds ENOENT as ErrNotExist through both wraps.
  EXPECT_EQ(err.message(), "policy: stat: lstat " + p + ": no such file or directory");
  EXPECT_TRUE(Is(err, ErrNotExist()));
}

TEST(CheckOwnedBy, OwnerComesBeforeMode) {
  // The file is ours; asking for another uid fails on the owner, even when
  // the mode is wrong too. The text says root whatever uid is asked for.
  TempDir dir;
  // A uid that is not the test's: 65534, or 65533 when the test runs as 65534.
  uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  std::string good = dir.Write("good", "x", 0644);
  std::string loose = dir.Write("loose", "x", 0666);
  EXPECT_EQ(CheckOwnedBy(good, other).message(), "policy: not owned by root");
  EXPECT_EQ(CheckOwnedBy(loose, other).message(), "policy: not owned by root");
  // The same loose file, asked for its real owner, gets past the owner check and fails on the
  // mode.
  EXPECT_EQ(CheckOwnedBy(loose, ::geteuid()).message(), "policy: writable by group or others");
}

TEST(CheckOwnedBy, FileOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  TempDir dir;
  std::string p = dir.Write("policy", "x", 0644);
  // Root gives the file to 65534, so CheckOwnedBy then passes only for that uid.
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  EXPECT_EQ(CheckOwnedBy(p, 0).message(), "policy: not owned by root");
  EXPECT_FALSE(CheckOwnedBy(p, 65534));

  // Root's file with another group passes: only the owner counts.
  std::string q = dir.Write("policy2", "x", 0640);
  // Group 65534 with mode 0640 passes, which shows the group is ignored; only a group write bit
  // would count.
  ASSERT_EQ(::chown(q.c_str(), 0, 65534), 0);
  EXPECT_FALSE(CheckOwnedBy(q, 0));
}

TEST(CheckDir, Modes) {
  struct Case {
    // have is the directory's exact mode, want the mode checkDir is asked for, and ok says whether
    // the check must pass.
    mode_t have;
    mode_t want;
    bool ok;
  };
  // The comparison is exact on all twelve bits. 0730 lacks the sticky bit that 01730 asks for,
  // 01770 adds group write, 03730 adds setgid, and 02755 adds others' read and execute. Every
  // difference fails with the same message.
  const Case cases[] = {
      {01730, 01730, true},  {0730, 01730, false},  {01770, 01730, false},
      {02750, 02750, true},  {0750, 02750, false},  {02755, 02750, false},
      {01770, 01770, true},  {03730, 01730, false}, {0700, 0700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("have {:o} want {:o}", c.have, c.want));
    TempDir tmp;
    std::string d = tmp.Path("d");
    // The directory is made 0700 and then given its mode by chmod, so the mode under test is exact
    // whatever the umask.
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(d.c_str(), c.have), 0);
    // The expected group is the one the directory really has, so only the mode is tested here.
    gid_t gid = Lstat(d).st_gid;
    Error err = checkDir(d, gid, c.want);
    if (c.ok) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), d + " has the wrong owner, group or mode (run kiv prepare)");
    }
  }
}

TEST(CheckDir, NotADirectoryOrAnotherGroup) {
  TempDir tmp;
  std::string d = tmp.Path("real");
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(d.c_str(), 01730), 0);
  gid_t gid = Lstat(d).st_gid;
  ASSERT_FALSE(checkDir(d, gid, 01730));

  std::string link = tmp.Path("link");
  ASSERT_EQ(::symlink(d.c_str(), link.c_str()), 0);
  std::string file = tmp.Write("file", "x", 0644);
  // The file gets the directory's mode bits, so only its type can fail it.
  ASSERT_EQ(::chmod(file.c_str(), 01730), 0);

  struct Case {
    std::string path;
    gid_t gid;
  };
  // Each case has exactly one thing wrong: the type for the first two, the expected group for the
  // third.
  const Case cases[] = {
      {link, gid},     // a link to a correct directory
      {file, gid},     // a file with the right mode
      {d, gid + 1},    // the directory, another group expected
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(checkDir(c.path, c.gid, 01730).message(),
              c.path + " has the wrong owner, group or mode (run kiv prepare)");
  }
}

TEST(CheckDir, OwnerAndGroupSetByChown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory another owner or group";
  TempDir tmp;
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    bool ok;
  };
  const Case cases[] = {
      {"own uid, group 65534", 0, 65534, true},
      {"another owner", 65534, 65534, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = tmp.Path(c.name);
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    // chown comes before chmod, so the directory has the 02750 the check asks for when it is
    // checked.
    ASSERT_EQ(::chown(d.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(d.c_str(), 02750), 0);
    // The owner must be the test's euid, which is 0 here; group 65534 is passed as the expected
    // one.
    Error err = checkDir(d, 65534, 02750);
    EXPECT_EQ(!err, c.ok) << err.message();
    // The group the directory really has is what counts.
    EXPECT_EQ(checkDir(d, 0, 02750).message(),
              d + " has the wrong owner, group or mode (run kiv prepare)");
  }
}

TEST(CheckDir, Missing) {
  TempDir tmp;
  std::string d = tmp.Path("requests");
  // An lstat failure puts the path first and the hint last, and keeps ENOENT for Is.
  Error err = checkDir(d, 0, 01730);
  EXPECT_EQ(err.message(), d + ": lstat " + d +
                               ": no such file or directory (does kiv prepare run before kiv serve?)");
  EXPECT_TRUE(Is(err, ErrNotExist()));
}

// ---------------------------------------------------------------- writers

struct Writer {
  const char* name;
  std::function<Error(const std::string&, std::string_view)> write;
  // mode is st_mode & 07777 of the file after the write, whatever it was before.
  mode_t mode;  // the mode it gives the file
};

std::vector<Writer> Writers() {
  // replaceFile and replaceFileFor write through the fixed ".<base>.new", and writeFileAtomic
  // through a unique name. replaceFileFor is given the test's own euid and egid, so its fchown
  // needs no privilege.
  return {
      {"replaceFile", [](const std::string& p, std::string_view d) { return replaceFile(p, d); },
       0644},
      {"replaceFileFor",
       [](const std::string& p, std::string_view d) {
         return replaceFileFor(p, d, 0640, ::geteuid(), ::getegid());
       },
       0640},
      {"writeFileAtomic 0600",
       [](const std::string& p, std::string_view d) { return writeFileAtomic(p, d, 0600); },
       0600},
      {"writeFileAtomic 0644",
       [](const std::string& p, std::string_view d) { return writeFileAtomic(p, d, 0644); },
       0644},
  };
}

TEST(Writers, CreateAndReplace) {
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    std::string p = dir.Path("target");
    ASSERT_FALSE(w.write(p, "first\n"));
    EXPECT_EQ(ReadFile(p), "first\n");
    // The first write creates target, and its mode must be the writer's from the start.
    EXPECT_EQ(Lstat(p).st_mode & 07777, w.mode);

    // An existing file of another mode and a longer content.
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
    ino_t old = Lstat(p).st_ino;
    // The seven-byte literal keeps its NUL byte; as a plain C string it would stop at "se".
    ASSERT_FALSE(w.write(p, std::string("se\0cond", 7)));
    EXPECT_EQ(ReadFile(p), std::string("se\0cond", 7));
    EXPECT_EQ(Lstat(p).st_mode & 07777, w.mode);
    // A new inode shows that the old file was replaced, not rewritten in place.
    EXPECT_NE(Lstat(p).st_ino, old) << "replaced by a rename, not rewritten in place";

    // Empty data still replaces the file, leaving it empty.
    ASSERT_FALSE(w.write(p, ""));
    EXPECT_EQ(ReadFile(p), "");
    // target is the only entry left, so no temporary name survives with either kind of writer.
    EXPECT_THAT(ListDir(dir.path()), ElementsAre("target"));
  }
}

TEST(Writers, ModeIsExactDespiteUmask) {
  // With umask 077, a new file asked for 0644 would be created 0600. The writers' fchmod must
  // still give the exact mode. The old umask is set back at the end.
  mode_t old = ::umask(077);
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    std::string p = dir.Path("target");
    ASSERT_FALSE(w.write(p, "x"));
    EXPECT_EQ(Lstat(p).st_mode & 07777, w.mode);
  }
  ::umask(old);
}

TEST(Writers, RelativePath) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // From inside dir, "target" has no slash, so the temporary is made in the working directory and
  // the directory that is flushed is ".".
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    EXPECT_FALSE(w.write("target", w.name));
    // Each writer writes its own name, so the content shows which writer wrote last.
    EXPECT_EQ(ReadFile(dir.Path("target")), w.name);
  }
  // The working directory is set back before the listing and before anything else runs in this
  // process.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_THAT(ListDir(dir.path()), ElementsAre("target"));
}

TEST(Writers, LeftoverTemporaryFile) {
  // A ".<base>.new" left by an interrupted run, even one with another mode
  // and owner, does not stop the next replacement and does not survive it.
  struct Case {
    const char* name;
    std::function<Error(const std::string&)> write;
    mode_t mode;
  };
  const Case cases[] = {
      {"replaceFile", [](const std::string& p) { return replaceFile(p, "new"); }, 0644},
      {"replaceFileFor",
       [](const std::string& p) { return replaceFileFor(p, "new", 0640, ::geteuid(), ::getegid()); },
       0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string p = dir.Write("target", "old");
    // The leftover is longer than "new" and has mode 0666. replaceFile truncates and reuses it,
    // while replaceFileFor removes it and creates the name anew. Either way target must hold just
    // "new" with the writer's mode.
    dir.Write(".target.new", "leftover from a crash, longer than the new content", 0666);
    ASSERT_FALSE(c.write(p));
    EXPECT_EQ(ReadFile(p), "new");
    EXPECT_EQ(Lstat(p).st_mode & 07777, c.mode);
    // The leftover name is gone, because it was renamed onto target.
    EXPECT_THAT(ListDir(dir.path()), ElementsAre("target"));
  }
}

TEST(Writers, ReplaceFileForSetsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  const Case cases[] = {
      {0640, 0, 65534},
      {0600, 65534, 65534},
      {02750, 0, 65534},  // the mode is set after the owner, so setgid stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:o} {}:{}", c.mode, c.uid, c.gid));
    TempDir dir;
    std::string p = dir.Write("target", "old", 0644);
    // target starts as the test's own file with mode 0644 and is replaced by one with the case's
    // owner, group and mode.
    ASSERT_FALSE(replaceFileFor(p, "new", c.mode, c.uid, c.gid));
    struct stat st = Lstat(p);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(ReadFile(p), "new");
  }
}

TEST(Writers, ReplaceFileForKeepsGroupGivenMinusOne) {
  TempDir dir;
  std::string p = dir.Path("target");
  // (gid_t)-1 reaches fchown as "leave the group", so the file keeps the group it was created
  // with. The test expects that group to be the directory's.
  ASSERT_FALSE(replaceFileFor(p, "x", 0640, ::geteuid(), static_cast<gid_t>(-1)));
  EXPECT_EQ(Lstat(p).st_gid, Lstat(dir.path()).st_gid);
}

TEST(Writers, TargetIsADirectory) {
  // The rename fails; the directory stays and no temporary name is left.
  // The messages show the temporary names.
  const char* want[] = {
      R"(rename .*/\.target\.new .*/target: is a directory)",
      R"(rename .*/\.target\.new .*/target: is a directory)",
      R"(rename .*/\.target\.[A-Za-z0-9]{6} .*/target: is a directory)",
      R"(rename .*/\.target\.[A-Za-z0-9]{6} .*/target: is a directory)",
  };
  // want follows the order of Writers(): the first two writers use ".target.new", the last two a
  // six-character unique name.
  std::vector<Writer> writers = Writers();
  for (std::size_t i = 0; i < writers.size(); ++i) {
    SCOPED_TRACE(writers[i].name);
    TempDir dir;
    std::string p = dir.Path("target");
    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
    dir.Write("target/inside", "kept");
    // Renaming a file onto a directory fails with EISDIR after the temporary has been fully
    // written, and the temporary is then removed.
    Error err = writers[i].write(p, "data");
    EXPECT_THAT(err.message(), MatchesRegex(want[i]));
    EXPECT_EQ(ReadFile(p + "/inside"), "kept");
    EXPECT_THAT(ListDir(dir.path()), ElementsAre("target"));
  }
}

TEST(Writers, MissingDirectory) {
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    // The directory "none" does not exist, so the first step, making the temporary, fails. The
    // message names the temporary inside "none".
    Error err = w.write(dir.Path("none/target"), "data");
    EXPECT_THAT(err.message(), MatchesRegex(R"(open .*/none/\.target\..*: no such file or directory)"));
    EXPECT_TRUE(Is(err, ErrNotExist()));
  }
}

// Lets writes beyond limit bytes fail with EFBIG while it lives.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored so that a write past the limit returns EFBIG instead of ending the process.
  explicit FileSizeLimit(rlim_t limit) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Only the soft limit is lowered. The hard limit is kept, so the destructor can raise the soft
    // one back.
    struct rlimit lim = old_;
    lim.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_;
  sighandler_t old_handler_;
};

TEST(Writers, FailedWriteLeavesOldFileAndNoTemporary) {
  // A write that fails half way (here: the file size limit) leaves the old
  // file as it was and nothing half-written behind.
  std::string big(4096, 'n');
  // The 4096-byte content is four times the 1024-byte limit, so the write stops part way.
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    std::string p = dir.Write("target", "old content", 0644);
    Error err;
    {
      // The limit lives only for the write, and it is lifted before the old file is read back.
      FileSizeLimit limit(1024);
      err = w.write(p, big);
    }
    // "file too large" is EFBIG. The message names the temporary, not target.
    EXPECT_THAT(err.message(), MatchesRegex(R"(write .*/\.target\..*: file too large)"));
    EXPECT_EQ(ReadFile(p), "old content");
    EXPECT_THAT(ListDir(dir.path()), ElementsAre("target"));
  }
}

TEST(Writers, UnwritableDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    std::string p = dir.Write("target", "old", 0644);
    // 0500 keeps the directory readable but lets no name be created in it. The first step
    // therefore fails with EACCES, which matches ErrPermission.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    Error err = w.write(p, "new");
    EXPECT_TRUE(Is(err, ErrPermission())) << err.message();
    // Write permission is given back before the content check, so the directory's entries can be
    // removed afterwards.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(ReadFile(p), "old");
  }
}

TEST(Writers, ReplacesASymlinkItself) {
  // The rename replaces a symbolic link at the path; its target is untouched.
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    std::string target = dir.Write("elsewhere", "keep");
    std::string p = dir.Path("target");
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    ASSERT_FALSE(w.write(p, "new"));
    // S_ISREG on lstat shows that the link was replaced by a regular file, not written through.
    EXPECT_TRUE(S_ISREG(Lstat(p).st_mode));
    EXPECT_EQ(ReadFile(p), "new");
    EXPECT_EQ(ReadFile(target), "keep");
  }
}

// ---------------------------------------------------------------- the one writer

TEST(AtomicWriteFile, CheckRunsOnTheWrittenTemporaryBeforeThePath) {
  // refused is what the check returns, and it must come back from AtomicWriteFile as the same
  // error.
  const Error refused = Error::New("visudo: syntax error");
  for (bool pass : {true, false}) {
    SCOPED_TRACE(pass ? "check passes" : "check fails");
    TempDir dir;
    std::string p = dir.Write("target", "old", 0644);
    std::string seen;
    AtomicOptions how;
    how.mode = 0440;
    // The times are set before the check runs, so the check sees them on the temporary.
    how.times = Time::Unix(2000000000, 123456789);
    how.check = [&](const std::string& tmp) {
      // Beside the path, complete, with its mode and times, the path as it was.
      seen = tmp;
      // rfind at position 0 is a prefix test: the temporary starts with ".target." in the same
      // directory as target.
      EXPECT_EQ(tmp.rfind(dir.Path(".target."), 0), 0u) << tmp;
      EXPECT_EQ(ReadFile(tmp), "new rules\n");
      struct stat st = Lstat(tmp);
      EXPECT_EQ(st.st_mode & 07777, 0440u);
      EXPECT_EQ(Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), *how.times);
      EXPECT_EQ(ReadFile(p), "old");
      return pass ? Error() : refused;
    };
    // step starts at kCreate, and a failing check must move it to kCheck.
    WriteStep step = WriteStep::kCreate;
    Error err = AtomicWriteFile(p, "new rules\n", how, &step);
    // seen shows that the check ran in both cases.
    EXPECT_FALSE(seen.empty());
    if (pass) {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(ReadFile(p), "new rules\n");
    } else {
      EXPECT_TRUE(Is(err, refused)) << err;
      EXPECT_EQ(step, WriteStep::kCheck);
      EXPECT_EQ(ReadFile(p), "old");
    }
    // Whether the check passed or not, no temporary name is left.
    EXPECT_THAT(ListDir(dir.path()), ElementsAre("target"));
  }
}

TEST(AtomicWriteFile, TimesAreTheFilesWhenItsNameAppears) {
  TempDir dir;
  std::string p = dir.Path("out");
  // 2100000000 seconds and 5 nanoseconds, set as both the access and the modification time.
  Time expiry = Time::Unix(2100000000, 5);
  AtomicOptions how;
  how.mode = 0640;
  how.times = expiry;
  // noReplace publishes with link and then removes the temporary name. target does not exist, so
  // the link succeeds.
  how.noReplace = true;
  ASSERT_FALSE(AtomicWriteFile(p, std::string(100000, 'x'), how));
  struct stat st = Lstat(p);
  EXPECT_EQ(Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), expiry);
  EXPECT_EQ(Time::Unix(st.st_atim.tv_sec, st.st_atim.tv_nsec), expiry);
  // A link count of one means the temporary's name was removed after the link.
  EXPECT_EQ(st.st_nlink, 1u) << "the temporary name is gone";
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THAT(ListDir(dir.path()), ElementsAre("out"));
}

TEST(AtomicWriteFile, NoReplaceLeavesAnyExistingNameAlone) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::string&)> make;
  };
  // Each case leaves some entry at target. link never replaces one, even a dangling symbolic link
  // or a directory.
  const Case cases[] = {
      {"file", [](const TempDir& d, const std::string&) { d.Write("target", "kept"); }},
      {"symbolic link",
       [](const TempDir& d, const std::string& p) {
         ASSERT_EQ(::symlink(d.Write("elsewhere", "kept").c_str(), p.c_str()), 0);
       }},
      {"dangling symbolic link",
       [](const TempDir& d, const std::string& p) {
         ASSERT_EQ(::symlink(d.Path("nowhere").c_str(), p.c_str()), 0);
       }},
      {"directory", [](const TempDir&, const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string p = dir.Path("target");
    c.make(dir, p);
    std::vector<std::string> before = ListDir(dir.path());
    // was records the inode, which must be the same afterwards.
    struct stat was = Lstat(p);
    AtomicOptions how;
    how.noReplace = true;
    WriteStep step = WriteStep::kCreate;
    Error err = AtomicWriteFile(p, "new", how, &step);
    // EEXIST from link matches ErrExist and is worded "file exists" in the message.
    EXPECT_TRUE(Is(err, ErrExist())) << err;
    EXPECT_THAT(err.message(), MatchesRegex(R"(link .*/\.target\.[A-Za-z0-9]{6} .*/target: file exists)"));
    EXPECT_EQ(step, WriteStep::kPublish);
    EXPECT_EQ(Lstat(p).st_ino, was.st_ino);
    // The same listing before and after shows that the temporary was removed after the failed
    // link.
    EXPECT_EQ(ListDir(dir.path()), before);
  }
}

TEST(AtomicWriteFile, RemovesOnlyItsOwnStaleTemporaries) {
  // A writer killed between making its temporary and publishing it leaves
  // ".<base>.<six letters or digits>" (for example .zz-kiv-root.Ab12Cd
  // beside the generated sudoers file). The next unique write for the same
  // path removes those that have lain unchanged long enough, and nothing
  // else.
  TempDir dir;
  const std::string p = dir.Write("target", "old");
  const std::string victim = dir.Write("victim", "kept");
  std::vector<std::string> gone = {".target.Ab12Cd", ".target.zzzzzz"};
  // Each kept name differs from the unique form in one way, or is of a type that the removal
  // skips.
  std::vector<std::string> kept = {
      "target", "victim",
      ".target.Ab12C",   // not the unique form: five
      ".target.Ab12Cde", // seven
      ".target.Ab-2Cd",  // a character mkostemp never makes
      ".other.Ab12Cd",   // another target's
      "target.Ab12Cd",   // no leading dot
      ".target.new",     // the fixed name of the other writers
      ".target.LnkLnk",  // a symbolic link is never followed nor removed
      ".target.DirDir",  // nor a directory
      ".target.FifoFi",  // nor a FIFO
  };
  // The stale ones are written before the sleep, so their status change time is at least 1.2
  // seconds old at the write.
  for (const std::string& n : gone) dir.Write(n, "secret part of an interrupted write", 0600);
  for (const char* n : {".target.Ab12C", ".target.Ab12Cde", ".target.Ab-2Cd", ".other.Ab12Cd", "target.Ab12Cd",
                        ".target.new"})
    dir.Write(n, "not a leftover of this writer");
  ASSERT_EQ(::symlink(victim.c_str(), dir.Path(".target.LnkLnk").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Path(".target.DirDir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.Path(".target.FifoFi").c_str(), 0600), 0);
  AtomicOptions how;
  how.mode = 0644;
  // One second of staleness, so the 1200 ms sleep below makes every file written before it stale.
  how.staleTemps = std::chrono::seconds(1);
  // As root the writer is given uid 23456. Files owned by 23456 then count as this writer's, as
  // root's own do, while 12345's do not.
  if (::geteuid() == 0) {
    // Another account's file is not this writer's; the owner the writer
    // gives its temporaries is.
    how.uid = 23456;
    const std::string other = dir.Write(".target.Other1", "x", 0600);
    ASSERT_EQ(::chown(other.c_str(), 12345, 12345), 0);
    kept.push_back(".target.Other1");
    const std::string given = dir.Write(".target.Given1", "x", 0600);
    ASSERT_EQ(::chown(given.c_str(), 23456, 23456), 0);
    gone.push_back(".target.Given1");
  }
  // The sleep is longer than staleTemps, so everything written above has aged past it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // One a live writer may still own: changed just now.
  dir.Write(".target.Fresh1", "being written", 0600);
  kept.push_back(".target.Fresh1");

  ASSERT_FALSE(AtomicWriteFile(p, "new", how));
  EXPECT_EQ(ReadFile(p), "new");
  // The link .target.LnkLnk points at victim, and victim must be unchanged.
  EXPECT_EQ(ReadFile(victim), "kept");
  std::vector<std::string> left = ListDir(dir.path());
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  // The exact sorted listing: every kept name is there and nothing else, not even a temporary of
  // this write.
  EXPECT_EQ(left, kept);
  for (const std::string& n : gone) EXPECT_EQ(std::count(left.begin(), left.end(), n), 0) << n;

  // The writers with a fixed temporary name leave the unique form alone.
  const std::string stale = dir.Write(".target.Xy98Zw", "x", 0600);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // replaceFile uses a kReuse name and removes no stale temporaries, so .target.Xy98Zw survives
  // although it has lain 1.2 seconds.
  ASSERT_FALSE(replaceFile(p, "fixed"));
  EXPECT_EQ(ReadFile(stale), "x");
}

TEST(AtomicWriteFile, TheStepThatFailed) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> path;
    std::function<void(AtomicOptions&)> set;
    // sizeLimit is in bytes and is handed to FileSizeLimit.
    rlim_t sizeLimit;  // 0: none
    WriteStep step;
    const char* error;  // a pattern
  };
  // Each case fails at its own step. Two fail at kCreate: a missing directory, and a symbolic link
  // at a kReuse temporary with noFollow. One fails at kWrite under the size limit and one at
  // kPublish onto a directory.
  const Case cases[] = {
      {"missing directory", [](const TempDir& d) { return d.Path("none/target"); },
       [](AtomicOptions&) {}, 0, WriteStep::kCreate,
       R"(open .*/none/\.target\.[A-Za-z0-9]{6}: no such file or directory)"},
      {"temporary is a link, not followed",
       [](const TempDir& d) {
         // target.tmp is a link to victim. With O_NOFOLLOW the open fails with ELOOP, and victim
         // keeps "kept".
         EXPECT_EQ(::symlink(d.Write("victim", "kept").c_str(), d.Path("target.tmp").c_str()), 0);
         return d.Path("target");
       },
       [](AtomicOptions& how) {
         how.temp = TempFile::kReuse;
         how.noFollow = true;
       },
       0, WriteStep::kCreate, R"(open .*/target\.tmp: too many levels of symbolic links)"},
      {"file size limit", [](const TempDir& d) { return d.Path("target"); }, [](AtomicOptions&) {},
       1024, WriteStep::kWrite, R"(write .*/\.target\.[A-Za-z0-9]{6}: file too large)"},
      {"a directory in the way",
       [](const TempDir& d) {
         EXPECT_EQ(::mkdir(d.Path("target").c_str(), 0700), 0);
         return d.Path("target");
       },
       [](AtomicOptions&) {}, 0, WriteStep::kPublish,
       R"(rename .*/\.target\.[A-Za-z0-9]{6} .*/target: is a directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string p = c.path(dir);
    std::vector<std::string> before = ListDir(dir.path());
    AtomicOptions how;
    // tempPath is set for every case but is read only by kReuse, which only the second case uses.
    how.tempPath = p + ".tmp";
    c.set(how);
    // step starts at kSyncDir, the last step, so a value that is never written cannot pass for any
    // expected earlier step.
    WriteStep step = WriteStep::kSyncDir;
    Error err;
    {
      std::optional<FileSizeLimit> limit;
      // The limit is made only when a case asks for one, and it ends with the block, right after
      // the write.
      if (c.sizeLimit != 0) limit.emplace(c.sizeLimit);
      err = AtomicWriteFile(p, std::string(4096, 'd'), how, &step);
    }
    EXPECT_THAT(err.message(), MatchesRegex(c.error));
    EXPECT_EQ(step, c.step);
    // The listing was taken after the path function ran, so the failed write must add and remove
    // nothing. In the link case the open failed, so nothing was created and the link and victim
    // stay.
    EXPECT_EQ(ListDir(dir.path()), before) << "nothing left behind";
  }
}

TEST(ReadDirNames, NamesWithoutDots) {
  kiv::testing::TempDir dir;
  dir.Write("a", "");
  dir.Write(".hidden", "");
  ASSERT_EQ(::mkdir(dir.Path("sub").c_str(), 0755), 0);
  // The order is the system's, so the names are sorted before they are compared.
  Result<std::vector<std::string>> names = readDirNames(dir.path());
  ASSERT_TRUE(names.ok()) << names.error();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a", "sub"}));

  // By descriptor, which stays open and can be listed again.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // readDirNames rewinds before reading, so a descriptor already read to its end lists all three
  // names again. fd stays open for the caller.
  EXPECT_EQ(readDirNames(fd, dir.path())->size(), 3u);
  EXPECT_EQ(readDirNames(fd, dir.path())->size(), 3u);
  ::close(fd);

  EXPECT_EQ(readDirNames(dir.Path("missing")).error().message(),
            "open " + dir.Path("missing") + ": no such file or directory");
  EXPECT_TRUE(Is(readDirNames(dir.Path("missing")).error(), ErrNotExist()));
  // A regular file opened with O_DIRECTORY gives "not a directory".
  EXPECT_EQ(readDirNames(dir.Path("a")).error().message(),
            "open " + dir.Path("a") + ": not a directory");
}

// ---------------------------------------------------------------- removeTree

TEST(RemoveTree, RemovesWithoutFollowingLinks) {
  TempDir dir;
  // What the links point at must survive.
  const std::string outside = dir.Path("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  dir.Write("outside/keep", "kept");

  const std::string tree = dir.Path("home/.ssh");
  ASSERT_EQ(::mkdir(dir.Path("home").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
  dir.Write("home/.ssh/authorized_keys", "ssh-ed25519 AAAA\n", 0600);
  ASSERT_EQ(::mkdir(dir.Path("home/.ssh/sub").c_str(), 0500), 0);  // not writable: still emptied
  dir.Write("home/.ssh/sub/x", "x");
  ASSERT_EQ(::chmod(dir.Path("home/.ssh/sub").c_str(), 0500), 0);
  // to-outside links to a directory outside the tree and to-file to a file in it. removeTree must
  // remove both links and leave outside/keep.
  ASSERT_EQ(::symlink(outside.c_str(), dir.Path("home/.ssh/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep").c_str(), dir.Path("home/.ssh/to-file").c_str()), 0);

  if (::geteuid() == 0) {
    // Root removes the entries inside the 0500 directory, so the tree goes in one call and home is
    // left empty.
    EXPECT_FALSE(removeTree(tree));
    EXPECT_EQ(ListDir(dir.Path("home")), std::vector<std::string>{});
  } else {
    // Without root the unwritable directory keeps its file.
    EXPECT_TRUE(removeTree(tree));
    ASSERT_EQ(::chmod(dir.Path("home/.ssh/sub").c_str(), 0700), 0);
    // With write permission back, a second call removes what the first one left.
    EXPECT_FALSE(removeTree(tree));
  }
  EXPECT_EQ(ReadFile(outside + "/keep"), "kept");

  // A link in place of the tree is removed itself.
  ASSERT_EQ(::symlink(outside.c_str(), tree.c_str()), 0);
  EXPECT_FALSE(removeTree(tree));
  EXPECT_EQ(ListDir(dir.Path("home")), std::vector<std::string>{});
  EXPECT_EQ(ListDir(outside), std::vector<std::string>{"keep"});

  // A plain file, a missing name and a missing parent are all fine.
  dir.Write("home/.ssh", "a file");
  // The file goes with the first unlinkat. In the next two calls, the ENOENT of the entry and of
  // the parent both count as nothing to do.
  EXPECT_FALSE(removeTree(tree));
  EXPECT_EQ(ListDir(dir.Path("home")), std::vector<std::string>{});
  EXPECT_FALSE(removeTree(tree));
  EXPECT_FALSE(removeTree(dir.Path("nothing/.ssh")));
}

TEST(RemoveTree, TooDeep) {
  TempDir dir;
  std::string path = dir.Path("top");
  // 300 nested directories: top, then 299 levels of "d" below it.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << i;
    if (i < 299) path += "/d";
  }
  Error err = removeTree(dir.Path("top"));
  ASSERT_TRUE(err);
  // RemoveTreeAt goes one level deeper for each directory, with top at depth 0. At depth 256, top
  // followed by 256 "/d", it stops before opening anything, and the error climbs back up. Nothing
  // has been removed, so top still stands.
  EXPECT_THAT(err.message(), MatchesRegex(".*/top(/d)+: nested too deeply"));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"top"});
}

}  // namespace
}  // namespace kiv
