// Errors as values.
//
// An Error is either empty (no error) or a message with an optional cause.
// Wrapping prints "context: cause" and keeps the cause recognisable: Is()
// walks the whole chain. Distinguished errors are made once with
// Error::New and compared by identity, never by text. Errors made from an
// errno value match the distinguished error of that errno (ENOENT matches
// ErrNotExist(), EEXIST ErrExist(), EACCES and EPERM ErrPermission()).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kiv {

class Error {
 public:
  // The empty error: no error.
  Error() = default;

  // A new distinguished error with a fixed text. Two calls with the same text
  // make two different errors: keep the result and compare with Is().
  static Error New(std::string text);

  // "context: cause", keeping cause recognisable. An empty cause gives an
  // empty error.
  static Error Wrap(std::string_view context, const Error& cause);

  // An operating-system error: "op path: reason" (or "op: reason" when path
  // is empty), with the reason in lower case ("no such file or directory").
  static Error Sys(std::string_view op, std::string_view path, int errnum);

  // A message that wraps cause but prints as text alone (for %w placed
  // somewhere other than the end of a format).
  static Error WithCause(std::string text, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full message; "<nil>" for the empty error.
  const std::string& message() const;

  // The errno this error or one of its causes was made from, or 0.
  int errnum() const;

  // True when target is this error or any error in its chain of causes.
  bool Is(const Error& target) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Streams the message (for test failure output and the like).
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

// errors.Is: does err, or any cause it wraps, match target?
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// The distinguished errors of file access.
const Error& ErrNotExist();    // "file does not exist"
const Error& ErrExist();       // "file already exists"
const Error& ErrPermission();  // "permission denied"

// Errorf-style construction: the text is fmt-formatted. Use Wrap for "%w" at
// the end of a message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// A result or an error. The value is present exactly when the error is
// empty.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace kiv

// An Error formats as its message ("<nil>" when empty), as %v does.
template <>
struct fmt::formatter<kiv::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kiv::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
