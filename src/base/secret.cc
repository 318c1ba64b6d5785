/*
 * Heap buffers for secret bytes, sized exactly, that never leave an unwiped copy behind. Every
 * path that drops an allocation goes through Wipe: Clear and the destructor call it directly,
 * while Resize and Append build a fresh buffer and then move-assign it, so Clear wipes the old
 * one. Moves hand over the pointer and leave the source empty.
 */
#include "base/secret.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace kiv {

namespace {
// Atomic so that setting the hook and reading it during a wipe on another thread is not a data
// race.
std::atomic<SecretBytes::WipeHook> wipe_hook{nullptr};
}  // namespace

void SecretBytes::SetWipeHookForTest(WipeHook hook) { wipe_hook.store(hook); }

void SecretBytes::Wipe(std::uint8_t* p, std::size_t n) {
  if (!p) return;
  OPENSSL_cleanse(p, n);
  // Runs after the cleanse and before the delete, so the hook sees zeroed bytes that are still
  // valid memory.
  if (WipeHook hook = wipe_hook.load()) hook(p, n);
  delete[] p;
}

SecretBytes::SecretBytes(std::size_t n) {
  if (n == 0) return;
  // The trailing () value-initializes, so a grown Resize gets zero bytes past the old size.
  data_ = new std::uint8_t[n]();
  size_ = n;
}

SecretBytes SecretBytes::CopyOf(std::span<const std::uint8_t> b) {
  SecretBytes s(b.size());
  if (!b.empty()) std::memcpy(s.data_, b.data(), b.size());
  return s;
}

SecretBytes SecretBytes::CopyOf(std::string_view t) {
  return CopyOf(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t.data()),
                                              t.size()));
}

SecretBytes::SecretBytes(SecretBytes&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    // Wipes the secret this object held before taking over o's buffer.
    Clear();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void SecretBytes::Clear() {
  Wipe(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

void SecretBytes::Resize(std::size_t n) {
  if (n == size_) return;
  SecretBytes next(n);
  // Growing 4 bytes to 6 copies 4 and leaves bytes 4 and 5 zero; shrinking 11 to 4 copies the
  // first 4.
  if (size_ && n) std::memcpy(next.data_, data_, std::min(n, size_));
  *this = std::move(next);
}

void SecretBytes::Append(std::span<const std::uint8_t> b) {
  if (b.empty()) return;
  SecretBytes next(size_ + b.size());
  if (size_) std::memcpy(next.data_, data_, size_);
  std::memcpy(next.data_ + size_, b.data(), b.size());
  *this = std::move(next);
}

}  // namespace kiv
