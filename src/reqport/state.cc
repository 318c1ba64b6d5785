/*
 * Writes and reads the per-request state files. WriteState checks the id and state before writing
 * through writeNew. readState turns a missing file or a malformed id into ErrStateNotFound, and
 * any other problem into "bad state file".
 */
#include "reqport/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "reqbody/validate.h"
#include "reqport/client/protocol.h"

namespace kiv::reqport {

namespace {

// Passed to readNoFollow as the size limit: a 64-byte file is read and a 65-byte one is refused.
constexpr std::size_t kMaxStateFile = 64;

}  // namespace

Error writeNew(const std::string& dir, const std::string& tmpName, const std::string& finalName,
               std::string_view data, mode_t mode) {
  AtomicOptions how;
  how.mode = mode;
  how.temp = TempFile::kFresh;
  how.tempPath = dir + "/" + tmpName;
  return AtomicWriteFile(dir + "/" + finalName, data, how);
}

Error WriteState(const std::string& dir, std::string_view id, std::string_view state) {
  if (!ValidID(id) || !validState(state)) return Error::New("reqport: bad id or state");
  const std::string name(id);
  std::string data(state);
  data += '\n';
  return writeNew(dir, name + ".tmp", name, data, 0640);
}

const Error& ErrStateNotFound() {
  // A function-local static gives every caller the same Error object.
  static const Error e = Error::New("not found");
  return e;
}

Result<std::string> readState(const std::string& dir, std::string_view id) {
  if (!ValidID(id)) return ErrStateNotFound();
  Result<std::string> data = readNoFollow(dir + "/" + std::string(id), kMaxStateFile);
  if (!data.ok()) {
    if (Is(data.error(), ErrNotExist())) return ErrStateNotFound();
    return Error::Wrap("bad state file", data.error());
  }
  // Surrounding blanks, tabs, CR and extra line feeds are trimmed before the state name is
  // checked.
  std::string_view state = TrimSpace(*data);
  if (!validState(state)) return Error::New("bad state file");
  return std::string(state);
}

}  // namespace kiv::reqport
