#include "base/fd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace kiv {

Result<std::size_t> ReadInto(int fd, std::span<std::uint8_t> buf, const std::string& path) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<std::string> ReadUpTo(int fd, std::size_t n, const std::string& path) {
  // Grown a chunk at a time, so a large limit costs nothing for a small file.
  // A regular file's first chunk is its size and one byte more (the byte
  // that shows whether it grew), so that a short-lived process reading a
  // few small files does not clear a whole chunk for each. Not for a size
  // of zero: the kernel's files under /proc show that size, and some of
  // them answer only a read from their start (a first read of one byte
  // would be all there is).
  constexpr std::size_t kChunk = 64 * 1024;
  std::size_t first = kChunk;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) < kChunk)
    first = static_cast<std::size_t>(st.st_size) + 1;
  std::string out;
  while (out.size() < n) {
    std::size_t want = std::min(n - out.size(), out.empty() ? first : kChunk);
    std::size_t old = out.size();
    out.resize(old + want);
    Result<std::size_t> got = ReadInto(
        fd, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()) + old, want), path);
    if (!got.ok()) return got.error();
    out.resize(old + *got);
    if (*got < want) break;  // the end of the file
  }
  return out;
}

Error WriteAll(int fd, std::span<const std::uint8_t> data, const std::string& path) {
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

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  return WriteAll(
      fd, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
      path);
}

}  // namespace kiv
