// A buffer for secret material: released halves, derived keys, decrypted
// values, rendered outputs.
//
// The buffer is allocated with exactly the size asked for and never grows
// in place: every change of size copies into a new allocation and wipes the
// old one with OPENSSL_cleanse before freeing it, so no stale copy is left
// on the heap. The contents are wiped the same way on Clear() and on
// destruction. Move-only: a copy would be a second secret to wipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kiv {

class SecretBytes {
 public:
  SecretBytes() = default;
  // n zero bytes.
  explicit SecretBytes(std::size_t n);
  // A copy of b (the caller wipes its own copy).
  static SecretBytes CopyOf(std::span<const std::uint8_t> b);
  static SecretBytes CopyOf(std::string_view s);

  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Clear(); }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  // The bytes as text (for secrets that are text, e.g. rendered output).
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Wipes and frees the contents; the buffer becomes empty.
  void Clear();
  // Changes the size to n: the first min(n, size()) bytes are kept, new
  // bytes are zero. Reallocates exactly; the old allocation is wiped.
  void Resize(std::size_t n);
  // Appends b. Reallocates exactly; the old allocation is wiped.
  void Append(std::span<const std::uint8_t> b);

  // Test hook: called with each allocation's address and size right after
  // it was wiped and before it is freed, so a test can see that the bytes
  // are zero. Pass nullptr to remove it. Not for use outside tests.
  using WipeHook = void (*)(const std::uint8_t* p, std::size_t n);
  static void SetWipeHookForTest(WipeHook hook);

 private:
  static void Wipe(std::uint8_t* p, std::size_t n);
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kiv
