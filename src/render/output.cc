// Output files: rendered templates and refusals in the users' output
// directories, the secrets of sudo command windows, and the sweeps that
// remove them once their modification time (their expiry) has passed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/text.h"
#include "render/render.h"

namespace kiv::render {

namespace {

Time MTime(const struct stat& st) { return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// The names in an open directory (without "." and ".."); the descriptor
// stays open for the caller.
Result<std::vector<std::string>> List(int dirfd, const std::string& path) {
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
      break;
    }
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

int OpenDir(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int OpenSubdir(int dirfd, const std::string& name) {
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes an entry of an open directory, whatever its type (an empty
// directory included), as a plain remove does.
bool RemoveAt(int dirfd, const std::string& name) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return true;
  if (errno == EISDIR || errno == EPERM) return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0;
  return false;
}

// Removes a request directory of sudo secrets with the files in it.
void RemoveAll(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (Result<std::vector<std::string>> names = List(fd, dir))
      for (const std::string& n : *names) RemoveAt(fd, n);
    ::close(fd);
  }
  ::rmdir(dir.c_str());
}

Error WriteAll(int fd, std::span<const std::uint8_t> data, const std::string& path) {
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::Sys("write", path, n < 0 ? errno : EIO);
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// One file of sudo secrets: created exclusively with mode 0600, written,
// its times set to expiry, closed.
Error WriteSecretFile(int dirfd, const std::string& dir, const std::string& name,
                      std::span<const std::uint8_t> data, Time expiry) {
  std::string path = dir + "/" + name;
  int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Sys("open", path, errno);
  Error err;
  if (::fchmod(fd, 0600) != 0) err = Error::Sys("chmod", path, errno);
  if (!err) err = WriteAll(fd, data, path);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(expiry.UnixSec());
  times[0].tv_nsec = times[1].tv_nsec = expiry.Nanos();
  if (!err && ::futimens(fd, times) != 0) err = Error::Sys("chtimes", path, errno);
  if (::close(fd) != 0 && !err) err = Error::Sys("close", path, errno);
  return err;
}

}  // namespace

Error writeNew(const std::string& path, std::span<const std::uint8_t> data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) return Error::Wrap("render: create output", Error::Sys("open", path, errno));
  Error err;
  if (::fchmod(fd, 0640) != 0)
    err = Error::Wrap("render: chmod output", Error::Sys("chmod", path, errno));
  if (!err) {
    if (Error e = WriteAll(fd, data, path)) err = Error::Wrap("render: write output", e);
  }
  if (::close(fd) != 0 && !err)
    err = Error::Wrap("render: close output", Error::Sys("close", path, errno));
  if (err) ::unlink(path.c_str());
  return err;
}

Result<std::string> WriteNamed(const std::string& dir, std::string_view name,
                               std::span<const std::uint8_t> data) {
  if (!ValidOutputName(name)) return Error::New("render: invalid output name");
  std::string path = dir + "/" + std::string(name);
  if (Error e = writeNew(path, data)) return e;
  return path;
}

Swept Sweep(const std::string& run, Duration grace, Time now) {
  Swept s;
  Time cutoff = now.Add(-grace);
  std::string out = run + "/out";
  int fd = OpenDir(out);
  if (fd < 0) {
    if (errno != ENOENT) s.err = Error::Wrap("render: read out dir", Error::Sys("open", out, errno));
    return s;
  }
  auto keep = [&](Error e) {
    if (!s.err) s.err = std::move(e);
  };
  Result<std::vector<std::string>> users = List(fd, out);
  if (!users) {
    ::close(fd);
    s.err = Error::Wrap("render: read out dir", users.error());
    return s;
  }
  for (const std::string& user : *users) {
    struct stat st;
    if (::fstatat(fd, user.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string dir = out + "/" + user;
    int ufd = OpenSubdir(fd, user);
    if (ufd < 0) {
      keep(Error::Wrap("render: read user dir", Error::Sys("open", dir, errno)));
      continue;
    }
    Result<std::vector<std::string>> files = List(ufd, dir);
    if (!files) {
      keep(Error::Wrap("render: read user dir", files.error()));
      ::close(ufd);
      continue;
    }
    for (const std::string& f : *files) {
      struct stat fst;
      if (::fstatat(ufd, f.c_str(), &fst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(fst.st_mode) ||
          !MTime(fst).Before(cutoff))
        continue;
      if (::unlinkat(ufd, f.c_str(), 0) == 0)
        ++s.count;
      else if (errno != ENOENT)
        keep(Error::Wrap("render: remove", Error::Sys("remove", dir + "/" + f, errno)));
    }
    ::close(ufd);
  }
  ::close(fd);
  return s;
}

Error WriteSudoSecrets(const std::string& run, std::string_view sudoID, uid_t uid,
                       const Values& values, Time expiry) {
  if (!ValidID(sudoID) || values.empty() || values.size() > kMaxSudoSecrets)
    return Error::New("render: bad sudo request id or secrets");
  std::string base = run + "/sudo-secrets";
  struct stat st;
  if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700)
    return Error::New("render: " + base + " missing or not 0700 (kiv prepare)");
  std::string dir = base + "/" + std::string(sudoID);
  // Secrets go to a window once: the exclusive creation of its directory
  // decides between two deliveries.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST)
      return Error::New("render: secrets for this sudo request were delivered already");
    return Error::Sys("mkdir", dir, errno);
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Error e = Error::Sys("open", dir, errno);
    RemoveAll(dir);
    return e;
  }
  Error err;
  for (const auto& [name, value] : values) {
    if (!ValidSecretName(name) || name == "uid") {
      err = Errorf("render: bad secret name {}", Quote(name));
      break;
    }
    if ((err = WriteSecretFile(fd, dir, name, value.span(), expiry))) break;
  }
  if (!err) {
    std::string text = std::to_string(uid);
    err = WriteSecretFile(fd, dir, "uid", AsBytes(text), expiry);
  }
  ::close(fd);
  if (err) RemoveAll(dir);
  return err;
}

Swept SweepSudoSecrets(const std::string& run, Time now, const WindowOver& over) {
  Swept s;
  std::string base = run + "/sudo-secrets";
  int fd = OpenDir(base);
  if (fd < 0) {
    if (errno != ENOENT) s.err = Error::Sys("open", base, errno);
    return s;
  }
  Result<std::vector<std::string>> entries = List(fd, base);
  if (!entries) {
    ::close(fd);
    s.err = entries.error();
    return s;
  }
  for (const std::string& name : *entries) {
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(fd, name.c_str(), 0);
      continue;
    }
    std::string dir = base + "/" + name;
    int dfd = OpenSubdir(fd, name);
    if (dfd < 0) continue;
    struct stat dst;
    bool ended = false;
    if (over && ::fstat(dfd, &dst) == 0) ended = over(name, MTime(dst));
    int kept = 0;
    if (Result<std::vector<std::string>> files = List(dfd, dir)) {
      for (const std::string& f : *files) {
        struct stat fst;
        bool statOK = ::fstatat(dfd, f.c_str(), &fst, AT_SYMLINK_NOFOLLOW) == 0;
        if (!ended && statOK && S_ISREG(fst.st_mode) && MTime(fst).After(now)) {
          ++kept;
          continue;
        }
        if (RemoveAt(dfd, f)) ++s.count;
      }
    } else {
      ++kept;  // unreadable: leave the directory
    }
    ::close(dfd);
    if (kept == 0) ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  ::close(fd);
  return s;
}

}  // namespace kiv::render
