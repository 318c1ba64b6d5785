// What kiv-owner takes from the system, as values a test can replace: its
// standard streams, the environment, the clock, the random source and the
// way it reaches hosts.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"
#include "net/client.h"

namespace kiv::owner {

struct Env {
  // Standard output (what was asked for) and standard error (every
  // message). Each call writes one piece whole.
  std::function<void(std::string_view)> Out;
  std::function<void(std::string_view)> Err;
  // Reads standard input up to n bytes.
  std::function<Result<std::string>(std::size_t n)> ReadInput;
  // An environment variable; nullopt when not set.
  std::function<std::optional<std::string>(const char* name)> Getenv;
  // Wall time: statements' issuedAt, the bundle's lastmodified.
  std::function<Time()> Now;
  // n bytes from the cryptographic random source (nonces, halves, one-time
  // keys).
  std::function<Result<SecretBytes>(std::size_t n)> Random;
  // How connections to hosts' approval ports are dialled (the pin check is
  // added on top); empty: the standard TCP dialer.
  net::DialFunc Dial;
  // Whether a person answers at a terminal (standard input and standard
  // error are terminals); empty: no one does.
  std::function<bool()> Interactive;
  // One line of standard input without its line feed (a confirmation).
  std::function<Result<std::string>()> ReadLine;
  // A time as the owner reads it, in the owner's zone; Main sets it from
  // TZ (else /etc/localtime) when it is empty.
  std::function<std::string(Time)> When;
};

// t as the owner reads it: env.When, or the hosts' zone when it is not set.
std::string ShownTime(const Env& env, Time t);

// The real process: file descriptors 0, 1 and 2, the system clock, the
// system's random source.
Env DefaultEnv();

// n random bytes from env.Random, as a plain byte string (for values that
// are not secret: nonces, ids).
Result<Bytes> RandomBytesOf(const Env& env, std::size_t n);

}  // namespace kiv::owner
