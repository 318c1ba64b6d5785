#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/fd.h"

namespace kiv {

namespace {

// Removes a temporary file when it goes out of scope, unless it was renamed
// into place.
class TempName {
 public:
  explicit TempName(std::string path) : path_(std::move(path)) {}
  ~TempName() {
    if (!done_) ::unlink(path_.c_str());
  }
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;

  const std::string& path() const { return path_; }
  void Renamed() { done_ = true; }

 private:
  std::string path_;
  bool done_ = false;
};

// The directory of path (for flushing it) and the text before the base name
// (for building temporary names beside it).
struct PathParts {
  std::string dir;
  std::string prefix;  // "" or the directory with its trailing "/"
  std::string base;
};

PathParts SplitPath(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return PathParts{std::string(1, '.'), std::string(), path};
  return PathParts{slash == 0 ? std::string(1, '/') : path.substr(0, slash), path.substr(0, slash + 1),
                   path.substr(slash + 1)};
}

std::size_t PlusOne(std::size_t n) {
  return n == std::numeric_limits<std::size_t>::max() ? n : n + 1;
}

// Makes the temporary file; its path is left in *tmp also on failure (for
// the message).
// Whether name is one of the unique temporaries of base: "." + base + "." +
// six letters or digits, the form mkostemp fills in.
bool UniqueTempOf(std::string_view name, std::string_view base) {
  constexpr std::size_t kRandom = 6;
  if (name.size() != base.size() + 2 + kRandom || name[0] != '.' || name.substr(1, base.size()) != base ||
      name[1 + base.size()] != '.')
    return false;
  for (char ch : name.substr(base.size() + 2))
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) return false;
  return true;
}

// Removes what earlier kUnique writes for the same path left behind (see
// AtomicWriteFile). Best effort: whatever cannot be looked at or removed
// stays.
void RemoveStaleTemps(const PathParts& parts, const AtomicOptions& how) {
  Fd dir(::open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  Result<std::vector<std::string>> names = readDirNames(dir.get(), parts.dir);
  if (!names.ok()) return;
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return;
  const uid_t self = ::geteuid();
  for (const std::string& name : *names) {
    if (!UniqueTempOf(name, parts.base)) continue;
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_uid != self && !(how.uid && st.st_uid == *how.uid)) continue;
    // The status change time: a writer's every step moves it, and no one
    // can set it back.
    const Duration age = std::chrono::seconds(now.tv_sec - st.st_ctim.tv_sec) +
                         std::chrono::nanoseconds(now.tv_nsec - st.st_ctim.tv_nsec);
    if (age < how.staleTemps) continue;
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

Fd CreateTemp(const PathParts& parts, const AtomicOptions& how, std::string* tmp) {
  constexpr int kWrite = O_WRONLY | O_CLOEXEC;
  switch (how.temp) {
    case TempFile::kUnique:
      RemoveStaleTemps(parts, how);
      *tmp = parts.prefix + "." + parts.base + ".XXXXXX";
      // mkostemp creates the name exclusively with mode 0600.
      return Fd(::mkostemp(tmp->data(), O_CLOEXEC));
    case TempFile::kFresh:
      *tmp = how.tempPath;
      // A leftover from an interrupted run; if it cannot be removed the
      // exclusive create reports it.
      ::unlink(tmp->c_str());
      return Fd(::open(tmp->c_str(), kWrite | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    case TempFile::kReuse:
      *tmp = how.tempPath;
      return Fd(::open(tmp->c_str(), kWrite | O_CREAT | O_TRUNC | (how.noFollow ? O_NOFOLLOW : 0),
                       0600));
  }
  return Fd();
}

}  // namespace

Error CheckOwnedBy(const std::string& path, uid_t uid) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return Error::Wrap("policy: stat", Error::Sys("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Error::New("policy: not a regular file");
  // The status always carries an owner; (uid_t)-1 is the value that names
  // no one, so it counts as an owner that cannot be determined.
  if (st.st_uid == static_cast<uid_t>(-1)) return Error::New("policy: cannot determine owner");
  if (st.st_uid != uid) return Error::New("policy: not owned by root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Error::New("policy: writable by group or others");
  return Error();
}

Error checkDir(const std::string& path, gid_t gid, mode_t mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    Error cause = Error::Sys("lstat", path, errno);
    return Error::WithCause(
        fmt::format("{}: {} (does kiv prepare run before kiv serve?)", path, cause.message()), cause);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || st.st_gid != gid ||
      (st.st_mode & 07777) != mode) {
    return Errorf("{} has the wrong owner, group or mode (run kiv prepare)", path);
  }
  return Error();
}

Result<std::string> readRegular(const std::string& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::Sys("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("not a regular file");
  return ReadUpTo(fd.get(), limit, path);
}

Result<std::string> readRegularAt(int dirfd, const std::string& name, std::size_t limit) {
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open", name, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::Sys("stat", name, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("not a regular file");
  return ReadUpTo(fd.get(), limit, name);
}

Result<std::string> readSmall(const std::string& path, std::size_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open", path, errno);
  Result<std::string> data = ReadUpTo(fd.get(), PlusOne(max), path);
  if (!data.ok()) return data;
  if (data->size() > max) return Errorf("{}: larger than {} KiB", path, max / 1024);
  return data;
}

Result<std::vector<std::string>> readDirNames(int dirfd, const std::string& path) {
  int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error::Sys("open", path, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Error::Sys("open", path, e);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return Error::Sys("readdirent", path, e);
      return names;
    }
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

Result<std::vector<std::string>> readDirNames(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open", path, errno);
  return readDirNames(fd.get(), path);
}

Result<std::string> readNoFollow(const std::string& path, std::size_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::Sys("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a plain file", path);
  Result<std::string> data = ReadUpTo(fd.get(), PlusOne(max), path);
  if (!data.ok()) return data;
  if (data->size() > max) return Errorf("{} is too large", path);
  return data;
}

namespace {

// The depth removeTree goes to; each level holds one descriptor.
constexpr int kMaxTreeDepth = 256;

// Removes name in the open directory dirfd and, for a directory, what is
// in it first. path names name in errors.
Error RemoveTreeAt(int dirfd, const std::string& name, const std::string& path, int depth) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return Error::Sys("unlinkat", path, errno);
  if (depth >= kMaxTreeDepth) return Errorf("{}: nested too deeply", path);
  Fd dir(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!dir.valid()) {
    if (errno == ENOENT) return {};
    // Not a directory after all (replaced by a file or a link meanwhile):
    // removed as the entry it is now.
    if ((errno == ENOTDIR || errno == ELOOP) && ::unlinkat(dirfd, name.c_str(), 0) == 0) return {};
    return Error::Sys("open", path, errno);
  }
  // Entries are removed until a listing finds none, so that names added
  // meanwhile go too; after a few rounds the removal of the directory says
  // what is left.
  for (int round = 0; round < 8; ++round) {
    Result<std::vector<std::string>> names = readDirNames(dir.get(), path);
    if (!names) return names.error();
    if (names->empty()) break;
    for (const std::string& n : *names)
      if (Error err = RemoveTreeAt(dir.get(), n, path + "/" + n, depth + 1)) return err;
  }
  dir.Close();
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return Error::Sys("unlinkat", path, errno);
}

}  // namespace

Error removeTree(const std::string& path) {
  std::string parent = ".", base = path;
  if (std::size_t slash = path.find_last_of('/'); slash != std::string::npos) {
    parent = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  if (base.empty() || base == "." || base == "..") return Errorf("{}: not a name to remove", path);
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return {};
    return Error::Sys("open", parent, errno);
  }
  return RemoveTreeAt(dir.get(), base, path, 0);
}

namespace {
std::atomic<WriteCut> writeCut{nullptr};
}  // namespace

void SetWriteCut(WriteCut cut) { writeCut.store(cut, std::memory_order_release); }

Error AtomicWriteFile(const std::string& path, std::span<const std::uint8_t> data,
                      const AtomicOptions& how, WriteStep* failed) {
  WriteStep ignored;
  WriteStep& step = failed != nullptr ? *failed : ignored;
  PathParts parts = SplitPath(path);
  std::string tmpPath;
  step = WriteStep::kCreate;
  Fd fd = CreateTemp(parts, how, &tmpPath);
  if (!fd.valid()) return Error::Sys("open", tmpPath, errno);
  TempName tmp(tmpPath);

  if (how.uid || how.gid) {
    step = WriteStep::kOwner;
    if (::fchown(fd.get(), how.uid.value_or(static_cast<uid_t>(-1)),
                 how.gid.value_or(static_cast<gid_t>(-1))) != 0)
      return Error::Sys("chown", tmpPath, errno);
  }
  // The mode is set on the descriptor: open leaves an existing file's mode
  // alone and the umask narrows a new one.
  step = WriteStep::kMode;
  if (::fchmod(fd.get(), how.mode) != 0) return Error::Sys("chmod", tmpPath, errno);
  step = WriteStep::kWrite;
  if (Error err = WriteAll(fd.get(), data, tmpPath)) return err;
  if (how.times) {
    // After the last write, which would move the modification time again.
    step = WriteStep::kTimes;
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(how.times->UnixSec());
    ts[0].tv_nsec = ts[1].tv_nsec = how.times->Nanos();
    if (::futimens(fd.get(), ts) != 0) return Error::Sys("chtimes", tmpPath, errno);
  }
  step = WriteStep::kSync;
  if (::fsync(fd.get()) != 0) return Error::Sys("sync", tmpPath, errno);
  step = WriteStep::kClose;
  if (fd.Close() != 0) return Error::Sys("close", tmpPath, errno);
  if (how.check) {
    step = WriteStep::kCheck;
    if (Error err = how.check(tmpPath)) return err;
  }

  step = WriteStep::kPublish;
  if (WriteCut cut = writeCut.load(std::memory_order_acquire); cut != nullptr && cut(path)) {
    tmp.Renamed();  // a killed writer leaves its temporary behind
    return Errorf("rename {} {}: cut before the rename", tmpPath, path);
  }
  if (how.noReplace) {
    // link never replaces a name; the temporary name goes with tmp.
    if (::link(tmpPath.c_str(), path.c_str()) != 0)
      return Error::Sys("link", tmpPath + " " + path, errno);
  } else {
    if (::rename(tmpPath.c_str(), path.c_str()) != 0)
      return Error::Sys("rename", tmpPath + " " + path, errno);
    tmp.Renamed();
  }

  // Flushes the directory so that the new name is on disk. File systems
  // that cannot flush a directory (EINVAL) are taken as they are.
  step = WriteStep::kOpenDir;
  Fd dir(::open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Error::Sys("open", parts.dir, errno);
  step = WriteStep::kSyncDir;
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return Error::Sys("sync", parts.dir, errno);
  return Error();
}

Error AtomicWriteFile(const std::string& path, std::string_view data, const AtomicOptions& how,
                      WriteStep* failed) {
  return AtomicWriteFile(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
      how, failed);
}

Error replaceFile(const std::string& path, std::string_view data) {
  PathParts parts = SplitPath(path);
  AtomicOptions how;
  how.mode = 0644;
  how.temp = TempFile::kReuse;
  how.tempPath = parts.prefix + "." + parts.base + ".new";
  return AtomicWriteFile(path, data, how);
}

Error replaceFileFor(const std::string& path, std::string_view data, mode_t mode, uid_t uid,
                     gid_t gid) {
  PathParts parts = SplitPath(path);
  AtomicOptions how;
  how.mode = mode;
  how.temp = TempFile::kFresh;
  how.tempPath = parts.prefix + "." + parts.base + ".new";
  how.uid = uid;
  how.gid = gid;
  return AtomicWriteFile(path, data, how);
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  AtomicOptions how;
  how.mode = mode;
  return AtomicWriteFile(path, data, how);
}

TempPath::~TempPath() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

TempPath& TempPath::operator=(TempPath&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

Result<TempPath> writeTempFile(std::string_view prefix, std::string_view data) {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && env[0] == '/' ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string name = dir + "/" + std::string(prefix) + "XXXXXX";
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open", name, errno);
  TempPath tmp(name);
  if (::fchmod(fd.get(), 0600) != 0) return Error::Sys("chmod", name, errno);
  if (Error err = WriteAll(fd.get(), data, name)) return err;
  if (fd.Close() != 0) return Error::Sys("close", name, errno);
  return tmp;
}

}  // namespace kiv
