#include "base/signed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace kiv {

namespace {

constexpr std::size_t kFirstLineMax = 120;

// A guard file holds one time stamp; anything much longer is not a guard.
constexpr std::size_t kGuardMax = 4096;

// The rollback lock: one for every guard file of the process.
std::mutex& RollbackLock() {
  static std::mutex mu;
  return mu;
}

Error NotSigned(std::string_view output, const Error& cause = Error()) {
  std::string text =
      fmt::format("not signed by an admin key ({})", TrimSpace(firstLine(output)));
  if (cause) return Error::WithCause(std::move(text), cause);
  return Error::New(std::move(text));
}

// Writes the guard text to guardPath + ".tmp" (mode 0600), flushes it and
// renames it onto guardPath; the directory is flushed after the rename so
// the new guard survives a crash. A failed write leaves no temporary file.
Error WriteGuard(const std::string& guardPath, std::string_view text) {
  std::string tmp = guardPath + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Sys("open", tmp, errno);
  Error err;
  if (::fchmod(fd, 0600) != 0) err = Error::Sys("chmod", tmp, errno);
  for (std::size_t off = 0; !err && off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = Error::Sys("write", tmp, n < 0 ? errno : EIO);
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = Error::Sys("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = Error::Sys("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), guardPath.c_str()) != 0)
    err = Error::Sys("rename", tmp + " " + guardPath, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  std::size_t slash = guardPath.rfind('/');
  std::string dir = slash == std::string::npos ? "."
                    : slash == 0               ? "/"
                                               : guardPath.substr(0, slash);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Error::Sys("open", dir, errno);
  if (::fsync(dfd) != 0 && errno != EINVAL) err = Error::Sys("sync", dir, errno);
  ::close(dfd);
  return err;
}

}  // namespace

std::string firstLine(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  if (line.size() > kFirstLineMax) line = line.substr(0, kFirstLineMax);
  return std::string(line);
}

Error verifySigned(const std::string& program, const std::string& signersFile,
                   const std::string& principal, const std::string& ns,
                   const std::string& sigFile, std::string_view data) {
  Command cmd;
  cmd.path = program;
  cmd.args = {"-Y", "verify", "-f", signersFile, "-I", principal, "-n", ns, "-s", sigFile};
  cmd.env = {};
  cmd.stdin_data = std::string(data);
  cmd.timeout = kVerifyTimeout;
  Result<ProcessResult> r = RunProcess(cmd);
  if (!r.ok()) return NotSigned("", r.error());
  if (r->exited && r->exit_code == 0) return Error();
  return NotSigned(r->output, Error::New(ProcessStatusText(*r)));
}

Error checkNotRolledBack(const std::string& guardPath, std::string_view label,
                         Time lastModified) {
  std::lock_guard<std::mutex> hold(RollbackLock());
  Result<std::string> stored = readSmall(guardPath, kGuardMax);
  if (!stored.ok() && !Is(stored.error(), ErrNotExist())) return stored.error();
  if (stored.ok()) {
    Result<Time> prev = ParseRFC3339(TrimSpace(*stored));
    if (!prev.ok()) {
      return Error::WithCause(fmt::format("{} is unreadable; refusing until it is fixed", guardPath),
                              prev.error());
    }
    if (lastModified.Before(*prev)) {
      return Errorf("{} is older (lastmodified {}) than one already used ({}): refusing a rollback",
                    label, Stamp(lastModified), Stamp(*prev));
    }
    if (lastModified.Equal(*prev)) return Error();
  }
  return WriteGuard(guardPath, FormatRFC3339Nano(lastModified.UTC()) + "\n");
}

}  // namespace kiv
