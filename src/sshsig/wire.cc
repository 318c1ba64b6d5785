/*
 * Implements WireReader's bounds-checked reads and the writers of the SSH wire encoding. Every
 * read goes through Raw, where a failure becomes sticky.
 */
#include "sshsig/wire.h"

namespace kiv::sshsig {

std::span<const std::uint8_t> WireReader::Raw(std::size_t n) {
  // A short buffer also drops what is left, so remaining() and done() report nothing after a
  // failure.
  if (failed_ || n > in_.size()) {
    failed_ = true;
    in_ = {};
    return {};
  }
  std::span<const std::uint8_t> out = in_.first(n);
  in_ = in_.subspan(n);
  return out;
}

std::uint32_t WireReader::Uint32() {
  std::span<const std::uint8_t> b = Raw(4);
  // A failed read gives 0, so a String after a failed length asks Raw for 0 bytes and stays
  // failed.
  if (b.empty()) return 0;
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::uint64_t WireReader::Uint64() {
  // High word first. If either half fails the value is meaningless, and failed() tells.
  std::uint64_t hi = Uint32();
  std::uint64_t lo = Uint32();
  return hi << 32 | lo;
}

std::span<const std::uint8_t> WireReader::String() {
  std::uint32_t n = Uint32();
  return Raw(n);
}

void AppendUint32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void AppendString(Bytes& out, std::span<const std::uint8_t> s) {
  AppendUint32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void AppendString(Bytes& out, std::string_view s) { AppendString(out, AsBytes(s)); }

}  // namespace kiv::sshsig
