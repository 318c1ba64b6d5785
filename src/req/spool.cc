#include "req/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <tuple>
#include <utility>

#include "base/fd.h"
#include "base/json.h"

namespace kiv::req {

namespace {


bool EndsWith(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

Time ModTime(const struct stat& st) {
#ifdef __APPLE__
  return Time::Unix(st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec);
#else
  return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
#endif
}

// take, relative to a directory descriptor (AT_FDCWD for a plain path).
Result<Raw> TakeAt(int dirfd, const char* path, std::uint32_t selfUID) {
  int raw = ::openat(dirfd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return Error::Sys("open", "", errno);
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::Sys("fstat", "", errno);
  if (!S_ISREG(st.st_mode)) return Error::New("not a regular file");
  if (st.st_nlink != 1) return Error::New("file has more than one link");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxRequestFile)
    return ErrTooLarge();
  if (st.st_uid == selfUID) return Error::New("request owned by kiv itself");

  // One byte more than allowed tells a file that grew since fstat.
  Result<std::string> body = ReadUpTo(fd.get(), kMaxRequestFile + 1, "");
  if (!body.ok()) return body.error();
  if (body->size() > kMaxRequestFile) return ErrTooLarge();
  return Raw{"", static_cast<std::uint32_t>(st.st_uid), std::move(*body)};
}

// Removes a name of the spool: a directory only when empty.
int RemoveAt(int dirfd, const char* name, bool is_dir) {
  return ::unlinkat(dirfd, name, is_dir ? AT_REMOVEDIR : 0);
}

// Records of one member each, read leniently: the body must be one JSON
// object and the member a string; other members are skipped whatever their
// type, so a malformed "id" does not hide the kind and the other way round.
struct KindOnly {
  std::string value;
  static constexpr auto JsonFields() { return std::tuple{json::Field("kind", &KindOnly::value)}; }
};
struct IDOnly {
  std::string value;
  static constexpr auto JsonFields() { return std::tuple{json::Field("id", &IDOnly::value)}; }
};

template <class Record>
std::string Peek(std::string_view body) {
  Record rec;
  if (json::Decode(body, &rec, json::Unknown::kIgnore)) return "";
  return rec.value;
}

}  // namespace

Result<Raw> take(const std::string& path, std::uint32_t selfUID) {
  return TakeAt(AT_FDCWD, path.c_str(), selfUID);
}

Result<Raw> Read(const std::string& path, std::uint32_t selfUID) {
  auto raw = take(path, selfUID);
  if (!raw.ok()) return raw;
  std::size_t slash = path.find_last_of('/');
  raw->Name = slash == std::string::npos ? path : path.substr(slash + 1);
  return raw;
}

std::size_t ScanEach(const std::string& dir, std::uint32_t selfUID, int n, const Clock& clock,
                     const std::function<void(Raw&)>& file,
                     const std::function<void(const Error&)>& error) {
  std::size_t handed = 0;
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    error(Error::Sys("open", dir, errno));
    return 1;
  }
  Fd dirfd(raw);

  // All names first, in the order the directory yields them.
  std::vector<std::string> names;
  {
    int listfd = ::dup(dirfd.get());
    if (listfd < 0) {
      error(Error::Sys("readdir", dir, errno));
      return 1;
    }
    DIR* d = ::fdopendir(listfd);
    if (d == nullptr) {
      int err = errno;
      ::close(listfd);
      error(Error::Sys("readdir", dir, err));
      return 1;
    }
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        int err = errno;
        if (err != 0) {
          ::closedir(d);
          error(Error::Sys("readdir", dir, err));
          return 1;
        }
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    ::closedir(d);
  }

  const Time now = clock();
  for (const std::string& name : names) {
    struct stat st {};
    bool have_stat = ::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!EndsWith(name, ".req")) {
      // A file being written, or left behind by a writer that died.
      if (have_stat && now.Sub(ModTime(st)) > std::chrono::minutes(1))
        RemoveAt(dirfd.get(), name.c_str(), S_ISDIR(st.st_mode));
      continue;
    }
    if (have_stat && S_ISDIR(st.st_mode)) {
      RemoveAt(dirfd.get(), name.c_str(), true);
      continue;
    }
    if (n >= 0 && handed >= static_cast<std::size_t>(n)) break;
    auto taken = TakeAt(dirfd.get(), name.c_str(), selfUID);
    // Removed whatever the outcome; a request that stays would be served
    // again by the next sweep, so it is dropped instead.
    if (RemoveAt(dirfd.get(), name.c_str(), false) != 0) {
      int err = errno;
      if (err != ENOENT && taken.ok()) taken = Error::Sys("unlink", "", err);
    }
    ++handed;
    if (!taken.ok()) {
      error(Error::Wrap(name, taken.error()));
      continue;
    }
    taken->Name = name;
    file(*taken);
  }
  return handed;
}

ScanResult ScanN(const std::string& dir, std::uint32_t selfUID, int n, const Clock& clock) {
  ScanResult out;
  ScanEach(
      dir, selfUID, n, clock, [&out](Raw& r) { out.Files.push_back(std::move(r)); },
      [&out](const Error& e) { out.Errors.push_back(e); });
  return out;
}

ScanResult Scan(const std::string& dir, std::uint32_t selfUID, const Clock& clock) {
  return ScanN(dir, selfUID, -1, clock);
}

std::string PeekKind(std::string_view body) { return Peek<KindOnly>(body); }

std::string PeekID(std::string_view body) { return Peek<IDOnly>(body); }

}  // namespace kiv::req
