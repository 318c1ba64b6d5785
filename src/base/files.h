// Trusted files: the root-owned-file check, the directory check, the three
// bounded readers and the three ways of replacing a file atomically.
//
// Every file that kiv trusts is checked for owner, type and mode before it is
// read (CheckOwnedBy, checkDir), read with a size limit, and every
// file that another process reads is replaced by a rename within its
// directory, so a reader sees either the old or the new content.
//
// All descriptors are opened close-on-exec. Errors from the operating system
// are Error::Sys values ("open /path: no such file or directory") and keep
// their errno identity (Is(err, ErrNotExist()) for a missing file).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv {

// The root-owned-file check that every trusted file passes before it is
// read. Checks, in this order, that path (not followed) can be examined, is
// a regular file, has an owner, is owned by uid, and is not writable by its
// group or by others. Read permission is not looked at. Errors:
//   "policy: stat: lstat <path>: <reason>"   (the lstat error stays the cause)
//   "policy: not a regular file"             (also for a symbolic link)
//   "policy: cannot determine owner"
//   "policy: not owned by root"              (whatever uid is)
//   "policy: writable by group or others"
Error CheckOwnedBy(const std::string& path, uid_t uid);

// The directory check of a daemon's working directories. The path, not
// followed, must be a directory owned by the effective uid of this process,
// with group gid and with (st_mode & 07777) == mode exactly (so the setuid,
// setgid and sticky bits count). Errors:
//   "<path>: lstat <path>: <reason> (does kiv prepare run before kiv serve?)"
//     (the lstat error stays the cause)
//   "<path> has the wrong owner, group or mode (run kiv prepare)"
Error checkDir(const std::string& path, gid_t gid, mode_t mode);

// Reads a file without following a final symbolic link and without blocking
// in open (a FIFO gives "not a regular file" at once). At most limit bytes
// are read; a longer file is cut at limit without an error. An open error is
// returned as it is.
Result<std::string> readRegular(const std::string& path, std::size_t limit);

// Reads a file, following symbolic links. More than max bytes:
//   "<path>: larger than <max / 1024> KiB"
Result<std::string> readSmall(const std::string& path, std::size_t max);

// Reads a file without following a final symbolic link and without blocking
// in open. An open or status error is returned as it is (a symbolic link
// gives the open error "too many levels of symbolic links"). Errors:
//   "<path> is not a plain file"
//   "<path> is too large"   (more than max bytes)
Result<std::string> readNoFollow(const std::string& path, std::size_t max);

// Replaces a file in a root-owned directory: writes "<dir>/.<base>.new"
// (created or truncated) with mode 0644, flushes it, renames it onto path
// and flushes the directory. Owner and group are the writer's. On a failure
// the temporary file is removed and the old file is left as it was.
Error replaceFile(const std::string& path, std::string_view data);

// Replaces a file that another account must read: removes any leftover
// "<dir>/.<base>.new", creates it exclusively with mode 0600, sets owner uid
// and group gid, then mode, writes, flushes, renames it onto path and
// flushes the directory. On a failure the temporary file is removed and the
// old file is left as it was.
Error replaceFileFor(const std::string& path, std::string_view data, mode_t mode, uid_t uid,
                     gid_t gid);

// Replaces a file that other processes read while it changes: a temporary
// file with a unique name "<dir>/.<base>.<random>", mode set, written,
// flushed, renamed onto path, directory flushed. The temporary name never
// survives the call.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace kiv
