// Admin signatures and the rollback guard of signed documents.
//
// A document is signed by an admin when ssh-keygen verifies its detached
// SSH signature against the admin signers file for the principal "admin"
// and the document's namespace ("kiv-split", "kiv-policy"). A signed
// document carries a last-modified time that may only move forward on a
// host; the rollback guard file keeps the newest one accepted.
#pragma once

#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace kiv {

// How long the verifier may run before it is killed.
inline constexpr Duration kVerifyTimeout = std::chrono::seconds(5);

// Runs program with exactly the arguments
//   -Y verify -f <signersFile> -I <principal> -n <ns> -s <sigFile>
// with data on its standard input, an empty environment and a limit of
// kVerifyTimeout. Anything but exit status 0 (another status, a signal, the
// time limit, a failure to start) is
//   "not signed by an admin key (<first line of the output, trimmed>)"
// where the output is standard output and standard error together.
Error verifySigned(const std::string& program, const std::string& signersFile,
                   const std::string& principal, const std::string& ns,
                   const std::string& sigFile, std::string_view data);

// The text up to (not including) the first "\n", cut to at most 120 bytes.
std::string firstLine(std::string_view output);

// Accepts a signed document only if lastModified is not before the time kept
// in the guard file at guardPath; a later time is written to the guard
// (guardPath + ".tmp", mode 0600, renamed onto guardPath). One lock, shared
// by every guard file of the process, is held for the whole call. Errors:
//   "<guardPath> is unreadable; refusing until it is fixed"
//   "<label> is older (lastmodified <Stamp>) than one already used (<Stamp>):
//    refusing a rollback"
// and the errors of reading or writing the guard. A guard that cannot be
// parsed is never replaced here: an administrator fixes or removes it.
Error checkNotRolledBack(const std::string& guardPath, std::string_view label,
                         Time lastModified);

}  // namespace kiv
