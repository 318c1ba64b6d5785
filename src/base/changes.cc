/*
 * Implements Changes with Linux inotify. The constructor opens a non-blocking inotify descriptor
 * and adds a watch on each directory. Wait polls that descriptor, drains every queued event and
 * reports whether any event concerned a watched name, an entry of a wholly watched directory, a
 * queue overflow or a removed watch. On other systems, or when no watch was added, Wait only
 * sleeps.
 */
#include "base/changes.h"

#include <poll.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <thread>

namespace kiv {

namespace {

#if defined(__linux__)
// IN_ONLYDIR makes a watch on a non-directory fail, so such a path is skipped like a missing one.
// IN_CLOSE_WRITE covers files rewritten in place, and IN_MOVED_TO covers files renamed over a
// watched name.
constexpr std::uint32_t kEvents =
    IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB | IN_ONLYDIR;

// The directory of path ("/" for a name at the root); empty without one.
std::string DirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}
#endif

}  // namespace

Changes::Changes(const std::vector<std::string>& files, const std::vector<std::string>& dirs) {
#if defined(__linux__)
  // Non-blocking, so the drain loop in Wait ends with a failed read once the queue is empty. On
  // failure fd_ stays negative and the object is inactive.
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  // Watching a directory twice gives the same descriptor: a directory
  // watched whole and for some names is watched whole.
  for (const std::string& dir : dirs) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kEvents);
    if (wd < 0) continue;
    whole_.push_back(wd);
    anyIn_ = true;
  }
  std::vector<std::string> watched;
  for (const std::string& p : files) {
    std::string dir = DirOf(p);
    if (dir.empty()) continue;
    if (std::find(watched.begin(), watched.end(), dir) == watched.end()) {
      if (::inotify_add_watch(fd_, dir.c_str(), kEvents) < 0) continue;
      watched.push_back(dir);
    }
    names_.push_back(p.substr(p.rfind('/') + 1));
  }
#else
  (void)files;
  (void)dirs;
#endif
}

Changes::~Changes() {
  if (fd_ >= 0) ::close(fd_);
}

bool Changes::Wait(Duration d) {
  // Negative durations count as zero, and rounding is upward, so a 1ns wait still polls for 1ms.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(d, Duration::zero())).count();
  if (!active()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  }
#if defined(__linux__)
  struct pollfd pfd = {fd_, POLLIN, 0};
  // The timeout is capped at 2^30 ms to fit poll's int. A timeout (0) or an error (-1) returns
  // false without reading anything.
  if (::poll(&pfd, 1, static_cast<int>(std::min<long long>(ms, 1 << 30))) <= 0) return false;
  bool woken = false;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    // Reads until the queue is empty, so events already seen do not wake the next Wait.
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      // Events about a watched directory itself carry no name (len 0) and count only through the
      // overflow and ignored bits.
      if (ev->len > 0) {
        if (std::find(whole_.begin(), whole_.end(), ev->wd) != whole_.end() ||
            std::find(names_.begin(), names_.end(), std::string(ev->name)) != names_.end())
          woken = true;
      }
      // The kernel dropped events, or a watched directory went away:
      // something may have changed.
      if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED)) woken = true;
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  return woken;
#else
  return false;
#endif
}

}  // namespace kiv
