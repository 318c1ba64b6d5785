// Output files: rendered templates and refusals in the users' output
// directories, the secrets of sudo command windows, and the sweeps that
// remove them once their modification time (their expiry) has passed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "render/render.h"

namespace kiv::render {

namespace {

Time MTime(const struct stat& st) { return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// The last change of a file's status: its writer's last step (creating,
// writing, setting the mode or the times). Unlike the modification time it
// cannot be set to another moment.
Time CTime(const struct stat& st) { return Time::Unix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec); }

// Whether a writer may still be at work, at now, on an entry whose status is
// st (a temporary file, or a request directory it has just made): it has
// kTempGrace from the entry's last change, since the entry gets its expiry
// as its modification time only just before it is linked into place.
bool WriterAtWork(const struct stat& st, Time now) { return CTime(st).After(now.Add(-kTempGrace)); }

// The names in an open directory (without "." and ".."); the descriptor
// stays open for the caller.
Result<std::vector<std::string>> List(int dirfd, const std::string& path) {
  return readDirNames(dirfd, path);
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

// The writer's error in the words of the file at path, as if it had been
// written in place: the failed operation on path with the same cause. A
// link refused because path exists reads as the exclusive create it stands
// for; errors about the directory stay as they are.
Error OnOutput(const Error& err, WriteStep step, const std::string& path) {
  int e = err.errnum();
  switch (step) {
    case WriteStep::kCreate:
      return Error::Sys("open", path, e);
    case WriteStep::kPublish:
      return e == EEXIST ? Error::Sys("open", path, e) : err;
    case WriteStep::kMode:
      return Error::Sys("chmod", path, e);
    case WriteStep::kWrite:
      return Error::Sys("write", path, e);
    case WriteStep::kTimes:
      return Error::Sys("chtimes", path, e);
    case WriteStep::kSync:
      return Error::Sys("sync", path, e);
    case WriteStep::kClose:
      return Error::Sys("close", path, e);
    default:
      return err;
  }
}

// A new file at path that has its mode and its times before its name
// appears. With step set, the error is the writer's, as it came.
Error WriteExpiring(const std::string& path, std::span<const std::uint8_t> data, mode_t mode,
                    Time expiry, WriteStep* step) {
  AtomicOptions how;
  how.mode = mode;
  how.times = expiry;
  how.noReplace = true;
  return AtomicWriteFile(path, data, how, step);
}

// One file of sudo secrets: mode 0600, its times set to expiry.
Error WriteSecretFile(const std::string& dir, const std::string& name,
                      std::span<const std::uint8_t> data, Time expiry) {
  std::string path = dir + "/" + name;
  WriteStep step;
  if (Error err = WriteExpiring(path, data, 0600, expiry, &step)) return OnOutput(err, step, path);
  return {};
}

}  // namespace

Error writeNew(const std::string& path, std::span<const std::uint8_t> data, Time expiry) {
  WriteStep step;
  Error err = WriteExpiring(path, data, 0640, expiry, &step);
  if (!err) return err;
  switch (step) {
    case WriteStep::kCreate:
    case WriteStep::kPublish:
      return Error::Wrap("render: create output", OnOutput(err, step, path));
    case WriteStep::kMode:
      return Error::Wrap("render: chmod output", OnOutput(err, step, path));
    case WriteStep::kClose:
      return Error::Wrap("render: close output", OnOutput(err, step, path));
    case WriteStep::kOpenDir:
    case WriteStep::kSyncDir:
      // The output is in place already; a delivery that failed leaves none.
      ::unlink(path.c_str());
      return Error::Wrap("render: write output", err);
    default:
      return Error::Wrap("render: write output", OnOutput(err, step, path));
  }
}

Result<std::string> WriteNamed(const std::string& dir, std::string_view name,
                               std::span<const std::uint8_t> data, Time expiry) {
  if (!ValidOutputName(name)) return Error::New("render: invalid output name");
  std::string path = dir + "/" + std::string(name);
  if (Error e = writeNew(path, data, expiry)) return e;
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
          !MTime(fst).Before(cutoff) || (!ValidOutputName(f) && WriterAtWork(fst, now)))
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
  Error err;
  for (const auto& [name, value] : values) {
    if (!ValidSecretName(name) || name == "uid") {
      err = Errorf("render: bad secret name {}", Quote(name));
      break;
    }
    if ((err = WriteSecretFile(dir, name, value.span(), expiry))) break;
  }
  if (!err) {
    std::string text = std::to_string(uid);
    err = WriteSecretFile(dir, "uid", AsBytes(text), expiry);
  }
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
    bool empty = false;
    if (Result<std::vector<std::string>> files = List(dfd, dir)) {
      empty = files->empty();
      for (const std::string& f : *files) {
        struct stat fst;
        bool statOK = ::fstatat(dfd, f.c_str(), &fst, AT_SYMLINK_NOFOLLOW) == 0;
        if (!ended && statOK && S_ISREG(fst.st_mode) &&
            (MTime(fst).After(now) || (!ValidSecretName(f) && WriterAtWork(fst, now)))) {
          ++kept;
          continue;
        }
        if (RemoveAt(dfd, f)) ++s.count;
      }
    } else {
      ++kept;  // unreadable: leave the directory
    }
    ::close(dfd);
    // A directory made a moment ago and still empty is a delivery about to
    // write into it.
    bool delivering = empty && !ended && WriterAtWork(st, now);
    if (kept == 0 && !delivering) ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  ::close(fd);
  return s;
}

}  // namespace kiv::render
