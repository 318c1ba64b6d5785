// State files: the gate publishes each request's state in a directory that
// the forwarder reads to answer polls. One file per request, named by the
// request id, holding the state name and a line feed, mode 0640.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::reqport {

// Writes <dir>/<id> with "<state>\n": removes a leftover "<id>.tmp",
// creates it exclusively with mode 0640, writes, sets the mode, flushes,
// renames it to <id>. On a failure the ".tmp" file is removed and the
// error returned. An id not of request-id form or an unknown state:
// "reqport: bad id or state".
Error WriteState(const std::string& dir, std::string_view id, std::string_view state);

// "not found": no state file for the id (or an id not of request-id form).
const Error& ErrStateNotFound();

// Reads the state of id: the file opened without following a link and
// without blocking, a regular file of at most 64 bytes whose content,
// trimmed of white space, is a state name. Errors: ErrStateNotFound(), or
// "bad state file" (wrapping the cause when there is one).
Result<std::string> readState(const std::string& dir, std::string_view id);

// Writes dir/finalName through dir/tmpName with base's atomic writer: a
// leftover temporary file (a crash's) is removed, the temporary is created
// exclusively, written, given mode, flushed and renamed; any failure removes
// it. Shared by the spool and the state files.
Error writeNew(const std::string& dir, const std::string& tmpName, const std::string& finalName,
               std::string_view data, mode_t mode);

}  // namespace kiv::reqport
