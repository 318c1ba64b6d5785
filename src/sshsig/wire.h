// The SSH wire encoding (RFC 4251, section 5): big-endian 32-bit integers
// and "strings", a 32-bit length followed by that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/encoding.h"

namespace kiv::sshsig {

// Reads values from a buffer without copying. Every read is bounds-checked;
// a reader that has failed once stays failed and returns empty values (0
// and the empty span) for every later read, so a run of reads can be
// checked once at the end.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> in) : in_(in) {}

  // n raw bytes.
  std::span<const std::uint8_t> Raw(std::size_t n);
  std::uint32_t Uint32();
  std::uint64_t Uint64();
  std::span<const std::uint8_t> String();

  bool failed() const { return failed_; }
  // The bytes not read yet (none once failed).
  std::size_t remaining() const { return failed_ ? 0 : in_.size(); }
  // Read to the end without failure.
  bool done() const { return !failed_ && in_.empty(); }

 private:
  std::span<const std::uint8_t> in_;
  bool failed_ = false;
};

// Appends the wire forms to out.
void AppendUint32(Bytes& out, std::uint32_t v);
void AppendString(Bytes& out, std::span<const std::uint8_t> s);
void AppendString(Bytes& out, std::string_view s);

// Whether a string read from the wire equals a text.
inline bool Equals(std::span<const std::uint8_t> b, std::string_view s) { return AsText(b) == s; }

}  // namespace kiv::sshsig
