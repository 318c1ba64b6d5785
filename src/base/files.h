// Trusted files: the root-owned-file check, the directory check, the three
// bounded readers, and the one atomic writer with the three ways of
// replacing a file that are made of it.
//
// Every file that kiv trusts is checked for owner, type and mode before it is
// read (CheckOwnedBy, checkDir), read with a size limit, and every file that
// another process reads is written by AtomicWriteFile: under a temporary name
// in its directory, then renamed (or linked) into place, so a reader sees
// either the old or the new content and never a part.
//
// All descriptors are opened close-on-exec. Errors from the operating system
// are Error::Sys values ("open /path: no such file or directory") and keep
// their errno identity (Is(err, ErrNotExist()) for a missing file).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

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

// readRegular relative to the open directory dirfd: name is opened
// read-only, without following a symbolic link, without blocking and
// close-on-exec (the open error is returned as it is, "open <name>: ...");
// it must be a regular file ("not a regular file"); at most limit bytes are
// read. The file is always closed.
Result<std::string> readRegularAt(int dirfd, const std::string& name, std::size_t limit);

// Reads a file, following symbolic links. More than max bytes:
//   "<path>: larger than <max / 1024> KiB"
Result<std::string> readSmall(const std::string& path, std::size_t max);

// Reads a file without following a final symbolic link and without blocking
// in open. An open or status error is returned as it is (a symbolic link
// gives the open error "too many levels of symbolic links"). Errors:
//   "<path> is not a plain file"
//   "<path> is too large"   (more than max bytes)
Result<std::string> readNoFollow(const std::string& path, std::size_t max);

// The names in a directory, without "." and "..", in the order the system
// gives them. The directory is the open descriptor dirfd (which stays open
// for the caller), or the path; path names it in errors:
//   "open <path>: <reason>", "readdirent <path>: <reason>"
Result<std::vector<std::string>> readDirNames(int dirfd, const std::string& path);
Result<std::vector<std::string>> readDirNames(const std::string& path);

// Removes path and everything below it without following a symbolic link
// anywhere: a link is removed itself, and each directory is entered through
// a descriptor opened without following one, so a tree that others can
// change while it goes (a home directory's ".ssh") never leads the removal
// outside it. Only the components of path before its last are followed. A
// missing path is no error. Errors name what could not be opened or
// removed ("unlinkat <path>/<name>: ...", "open <path>: ..."), or a tree
// nested deeper than 256 directories: "<path>: nested too deeply".
Error removeTree(const std::string& path);

// How AtomicWriteFile names and makes its temporary file.
enum class TempFile {
  kUnique,  // "<dir>/.<base>.<random>" (six letters or digits), created
            // exclusively; the stale ones of earlier runs are removed first
  kFresh,   // AtomicOptions::tempPath: a leftover is removed, then the name
            // is created exclusively (never through a symbolic link)
  kReuse,   // AtomicOptions::tempPath: created, or truncated when it exists
};

// The steps of AtomicWriteFile, in order: a caller that words each failure
// its own way learns where the write stopped.
enum class WriteStep {
  kCreate,   // making the temporary file
  kOwner,    // fchown
  kMode,     // fchmod
  kWrite,    // writing the data
  kTimes,    // futimens
  kSync,     // fsync of the file
  kClose,    // close
  kCheck,    // the check hook
  kPublish,  // rename (or link) into place
  kOpenDir,  // opening the directory to flush it
  kSyncDir,  // fsync of the directory
};

struct AtomicOptions {
  mode_t mode = 0600;  // set on the descriptor whatever the umask says
  TempFile temp = TempFile::kUnique;
  std::string tempPath;   // the temporary for kFresh and kReuse
  bool noFollow = false;  // kReuse: refuse a symbolic link at tempPath
  // Owner and group, set before the mode (a change of owner clears the
  // setuid and setgid bits).
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // Access and modification times, set on the descriptor after the data, so
  // the file has them before its name appears (an output's expiry).
  std::optional<Time> times;
  // Publish without replacing: the temporary is hard-linked to path and then
  // removed, so an existing path (even a dangling symbolic link) fails the
  // write with EEXIST and stays as it was.
  bool noReplace = false;
  // Run on the written, closed temporary file (given its path) before it is
  // published; an error aborts the write and is returned as it is.
  std::function<Error(const std::string& tempPath)> check;
  // kUnique: how long a temporary that an earlier run left beside path
  // (one that was killed before it could remove it) must have lain
  // unchanged before this write removes it.
  Duration staleTemps = std::chrono::minutes(10);
};

// The one writer of files that other processes read. In order: (kUnique)
// remove the stale temporaries of earlier runs for path, make the
// temporary file in path's directory (mode 0600 until the mode is set), set
// owner and mode, write data fully, set the times, flush, close, run the
// check, rename it onto path (or link it, with noReplace), flush the
// directory. The temporary name is removed on every failure. A process that
// is killed can leave it: kFresh and kReuse reuse their one name, and a
// kUnique write first removes what earlier runs left beside the same path.
// Those are only its own temporaries: regular files (never a symbolic link
// or anything else, and nothing is followed) named "." + path's base name +
// "." + six letters or digits, owned by this process's effective uid or by
// how.uid, whose status has not changed for how.staleTemps (a live writer
// keeps changing its temporary until it closes it; one stopped for longer
// than that finds its publish refused, and the old file stays). Failing to
// remove one does not fail the write. Errors are the operating system's,
// naming the temporary file:
//   "open <tmp>: ...", "chown <tmp>: ...", "chmod <tmp>: ...",
//   "write <tmp>: ...", "chtimes <tmp>: ...", "sync <tmp>: ...",
//   "close <tmp>: ...", "rename <tmp> <path>: ...", "link <tmp> <path>: ...",
//   "open <dir>: ...", "sync <dir>: ..."
// (a directory that cannot be flushed, EINVAL, counts as flushed), or the
// check's error. failed, when given, receives the step that failed. A
// failure at kOpenDir or kSyncDir comes after the new file is in place.
// A cut in the atomic writer, for the lifecycle simulator: while a cut is
// set, it is asked with the path just before the rename (or link), and
// true stops the write there as a writer killed at that moment would: the
// temporary stays beside path, path keeps its old content, and the write
// returns "rename <tmp> <path>: cut before the rename" (step kPublish).
// Production code never sets one. nullptr removes it.
using WriteCut = bool (*)(const std::string& path);
void SetWriteCut(WriteCut cut);

Error AtomicWriteFile(const std::string& path, std::span<const std::uint8_t> data,
                      const AtomicOptions& how, WriteStep* failed = nullptr);
Error AtomicWriteFile(const std::string& path, std::string_view data, const AtomicOptions& how,
                      WriteStep* failed = nullptr);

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

// A file of this process's own that a program it runs reads (a signature
// handed to ssh-keygen): removed when the object goes. Movable.
class TempPath {
 public:
  TempPath() = default;
  explicit TempPath(std::string path) : path_(std::move(path)) {}
  ~TempPath();
  TempPath(TempPath&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempPath& operator=(TempPath&& o) noexcept;
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes data to a new file "<dir>/<prefix><random>" in $TMPDIR (when it is
// an absolute path) or /tmp: created exclusively, mode 0600, written fully
// and closed. A failure removes it: "open <path>: ...", "write <path>: ...",
// "close <path>: ...".
Result<TempPath> writeTempFile(std::string_view prefix, std::string_view data);

// Replaces a file that other processes read while it changes: a temporary
// file with a unique name "<dir>/.<base>.<random>", mode set, written,
// flushed, renamed onto path, directory flushed. The temporary name never
// survives the call.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace kiv
