#include "base/signed.h"

#include <sys/stat.h>
#include <unistd.h>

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
// Written by root, the guard belongs to the owner of its directory: a
// service's state directory keeps guards its service can read, whichever
// of root's commands loaded the document first.
Error WriteGuard(const std::string& guardPath, std::string_view text) {
  AtomicOptions how;
  how.mode = 0600;
  if (::geteuid() == 0) {
    const std::size_t slash = guardPath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : guardPath.substr(0, slash);
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      how.uid = st.st_uid;
      how.gid = st.st_gid;
    }
  }
  how.temp = TempFile::kReuse;
  how.tempPath = guardPath + ".tmp";
  return AtomicWriteFile(guardPath, text, how);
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
