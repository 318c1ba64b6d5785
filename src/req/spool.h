// The request spool: a directory into which requesters drop one file per
// request, and which one daemon thread sweeps.
//
// The owner of a request file identifies the requester, so taking a file in
// is careful: it is opened without following a final symbolic link and
// without blocking (a FIFO cannot stall the daemon), and every check is made
// on the opened descriptor, so the file that is checked is the file that is
// read. A request file is named "<something>.req"; the writer writes
// "<something>.tmp" first and renames it when complete.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "req/request.h"
#include "reqbody/body.h"  // ErrTooLarge

namespace kiv::req {

// The largest request file taken in.
inline constexpr std::size_t kMaxRequestFile = 81920;

// One request file as taken in.
struct Raw {
  std::string Name;       // the file's base name
  std::uint32_t UID = 0;  // the owner of the file: the requester
  std::string Body;       // the whole content, at most kMaxRequestFile bytes
};

// Takes in one file: opened read-only, without following a final symbolic
// link and without blocking; then, on the descriptor: a regular file with
// exactly one link, at most kMaxRequestFile bytes, not owned by selfUID (the
// daemon's own effective uid: a file it could have written itself is never
// a request). Name is left empty. Errors, in the order checked:
//   "open: <reason>", "fstat: <reason>", "not a regular file",
//   "file has more than one link", "request too large",
//   "request owned by kiv itself", "read: <reason>", "request too large"
Result<Raw> take(const std::string& path, std::uint32_t selfUID);

// take, with Name set to the path's base name. The file stays; the caller
// deletes it.
Result<Raw> Read(const std::string& path, std::uint32_t selfUID);

struct ScanResult {
  std::vector<Raw> Files;     // taken in, in sweep order
  std::vector<Error> Errors;  // "<name>: <error>", in sweep order
};

// Sweeps dir once. Every "*.req" file is taken in and deleted whatever the
// outcome (a directory of that name is removed when empty and otherwise
// skipped); with n >= 0 the sweep stops once n files and errors have been
// collected, leaving the rest for the next sweep (n < 0: no limit). Any
// other name is a file being written or left behind: it is removed once it
// was last modified more than a minute before clock(). A request that was
// read but could not be deleted is dropped with the error "unlink: <reason>"
// rather than served twice. When dir cannot be listed the result is that
// single error and no files.
ScanResult ScanN(const std::string& dir, std::uint32_t selfUID, int n, const Clock& clock = Now);

// ScanN handing each outcome over as it comes, in sweep order, instead of
// collecting them: a sweep of any number of files holds one body at a time.
// file receives each request taken in (Name set), error each error
// ("<name>: <error>", or the single error of a directory that cannot be
// listed). Returns how many files and errors were handed over.
std::size_t ScanEach(const std::string& dir, std::uint32_t selfUID, int n, const Clock& clock,
                     const std::function<void(Raw&)>& file,
                     const std::function<void(const Error&)>& error);

// ScanN without a limit.
ScanResult Scan(const std::string& dir, std::uint32_t selfUID, const Clock& clock = Now);

// The body's top-level "kind" member, when the body is one JSON object that
// has it as a string; the empty text otherwise. Other members are not
// looked at: the full, strict parse comes later.
std::string PeekKind(std::string_view body);

// The body's top-level "id" member, read as leniently as PeekKind: for
// telling the requester about a body that does not parse.
std::string PeekID(std::string_view body);

}  // namespace kiv::req
