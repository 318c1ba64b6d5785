// An owned file descriptor, the one bounded read from a descriptor and the
// one loop that writes a buffer fully.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kiv {

// Owns one descriptor and closes it when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; the result of close, or 0 when nothing was open.
  int Close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Reads from fd until n bytes have come or the end of the file. A read error
// is "read <path>: <reason>". Pass n one past a limit to tell a file that is
// too large.
Result<std::string> ReadUpTo(int fd, std::size_t n, const std::string& path);

// ReadUpTo into a buffer the caller owns (a SecretBytes, for one): reads
// until buf is full or the file ends and returns how many bytes came.
Result<std::size_t> ReadInto(int fd, std::span<std::uint8_t> buf, const std::string& path);

// Writes all of data to fd, going on after short writes and interruptions.
// An error is "write <path>: <reason>" (a write that takes nothing is EIO).
Error WriteAll(int fd, std::span<const std::uint8_t> data, const std::string& path);
Error WriteAll(int fd, std::string_view data, const std::string& path);

}  // namespace kiv
