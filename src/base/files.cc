#include "base/files.h"

#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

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

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", path, errno);
    }
    if (n == 0) return Error::Sys("write", path, EIO);
    off += static_cast<std::size_t>(n);
  }
  return Error();
}

// Flushes a directory so that a rename in it is on disk. File systems that
// cannot flush a directory (EINVAL) are taken as they are.
Error SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open", dir, errno);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Error::Sys("sync", dir, errno);
  return Error();
}

// The common end of the three writers: data written to the open temporary
// file, flushed, closed, renamed onto path, directory flushed. The
// temporary name is removed by its owner unless the rename succeeded.
Error WriteSyncRename(Fd& fd, TempName& tmp, std::string_view data, const std::string& path,
                      const std::string& dir) {
  if (Error err = WriteAll(fd.get(), data, tmp.path())) return err;
  if (::fsync(fd.get()) != 0) return Error::Sys("sync", tmp.path(), errno);
  if (fd.Close() != 0) return Error::Sys("close", tmp.path(), errno);
  if (::rename(tmp.path().c_str(), path.c_str()) != 0)
    return Error::Sys("rename", tmp.path() + " " + path, errno);
  tmp.Renamed();
  return SyncDir(dir);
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

Result<std::string> readSmall(const std::string& path, std::size_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open", path, errno);
  Result<std::string> data = ReadUpTo(fd.get(), PlusOne(max), path);
  if (!data.ok()) return data;
  if (data->size() > max) return Errorf("{}: larger than {} KiB", path, max / 1024);
  return data;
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

Error replaceFile(const std::string& path, std::string_view data) {
  PathParts parts = SplitPath(path);
  std::string tmpPath = parts.prefix + "." + parts.base + ".new";
  Fd fd(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return Error::Sys("open", tmpPath, errno);
  TempName tmp(tmpPath);
  // The mode is set on the descriptor too: open leaves an existing file's
  // mode alone and the umask narrows a new one.
  if (::fchmod(fd.get(), 0644) != 0) return Error::Sys("chmod", tmpPath, errno);
  return WriteSyncRename(fd, tmp, data, path, parts.dir);
}

Error replaceFileFor(const std::string& path, std::string_view data, mode_t mode, uid_t uid,
                     gid_t gid) {
  PathParts parts = SplitPath(path);
  std::string tmpPath = parts.prefix + "." + parts.base + ".new";
  // A leftover from an interrupted run; if it cannot be removed the
  // exclusive create below reports it.
  ::unlink(tmpPath.c_str());
  Fd fd(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::Sys("open", tmpPath, errno);
  TempName tmp(tmpPath);
  // Owner first: a change of owner clears the setuid and setgid bits.
  if (::fchown(fd.get(), uid, gid) != 0) return Error::Sys("chown", tmpPath, errno);
  if (::fchmod(fd.get(), mode) != 0) return Error::Sys("chmod", tmpPath, errno);
  return WriteSyncRename(fd, tmp, data, path, parts.dir);
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  PathParts parts = SplitPath(path);
  std::string tmpl = parts.prefix + "." + parts.base + ".XXXXXX";
  // mkostemp creates the name exclusively with mode 0600.
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open", tmpl, errno);
  TempName tmp(tmpl);
  if (::fchmod(fd.get(), mode) != 0) return Error::Sys("chmod", tmpl, errno);
  return WriteSyncRename(fd, tmp, data, path, parts.dir);
}

}  // namespace kiv
