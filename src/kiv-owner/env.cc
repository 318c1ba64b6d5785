/*
 * Builds the Env the real process uses, binding its hooks to file descriptors 0, 1 and 2, the
 * process environment, the system clock and the system random source, and adds two helpers that
 * read through whichever Env they are given, so tests that replace the hooks get the same
 * behaviour.
 */
#include "kiv-owner/env.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/encoding.h"
#include "base/fd.h"

namespace kiv::owner {

Env DefaultEnv() {
  Env env;
  env.Out = [](std::string_view s) { (void)WriteAll(STDOUT_FILENO, s, "standard output"); };
  env.Err = [](std::string_view s) { (void)WriteAll(STDERR_FILENO, s, "standard error"); };
  env.ReadInput = [](std::size_t n) { return ReadUpTo(STDIN_FILENO, n, "standard input"); };
  env.Getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  env.Now = [] { return kiv::Now(); };
  // Copies the random bytes into secret storage and wipes the plain buffer before it is dropped.
  env.Random = [](std::size_t n) -> Result<SecretBytes> {
    Result<Bytes> b = ReadRandom(n);
    if (!b) return b.error();
    SecretBytes s = SecretBytes::CopyOf(*b);
    OPENSSL_cleanse(b->data(), b->size());
    return s;
  };
  env.Interactive = [] { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1; };
  // Reads one byte at a time so nothing past the line feed is taken from standard input; an
  // interrupted read is retried, end of input returns what was read so far, and bytes beyond 256
  // are dropped.
  env.ReadLine = []() -> Result<std::string> {
    std::string line;
    for (;;) {
      char c;
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::Sys("read", "standard input", errno);
      if (n == 0 || c == '\n') return line;
      if (line.size() < 256) line += c;
    }
  };
  return env;
}

std::string ShownTime(const Env& env, Time t) { return env.When ? env.When(t) : Stamp(t); }

Result<Bytes> RandomBytesOf(const Env& env, std::size_t n) {
  Result<SecretBytes> s = env.Random(n);
  if (!s) return s.error();
  return Bytes(s->span().begin(), s->span().end());
}

}  // namespace kiv::owner
