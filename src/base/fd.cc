#include "base/fd.h"

#include <algorithm>
#include <cerrno>

namespace kiv {

Result<std::string> ReadUpTo(int fd, std::size_t n, const std::string& path) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string out;
  while (out.size() < n) {
    std::size_t want = std::min(n - out.size(), kChunk);
    std::size_t old = out.size();
    out.resize(old + want);
    ssize_t got = ::read(fd, out.data() + old, want);
    if (got < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return Error::Sys("read", path, errno);
    }
    out.resize(old + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return out;
}

}  // namespace kiv
