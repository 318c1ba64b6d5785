#include "reqport/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/ids.h"
#include "base/text.h"
#include "reqbody/validate.h"
#include "reqport/client/protocol.h"

namespace kiv::reqport {

namespace {

constexpr std::size_t kMaxStateFile = 64;

}  // namespace

Error writeNew(const std::string& dir, const std::string& tmpName, const std::string& finalName,
               std::string_view data, mode_t mode, bool removeFirst) {
  const std::string tmp = dir + "/" + tmpName;
  const std::string dst = dir + "/" + finalName;
  if (removeFirst) ::unlink(tmp.c_str());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  Error err;
  if (!fd.valid()) {
    err = Error::Sys("open", tmp, errno);
  } else {
    for (std::string_view rest = data; !rest.empty() && !err;) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        err = Error::Sys("write", tmp, n < 0 ? errno : EIO);
      else
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!err && ::fchmod(fd.get(), mode) != 0) err = Error::Sys("chmod", tmp, errno);
    if (!err && ::fsync(fd.get()) != 0) err = Error::Sys("sync", tmp, errno);
    if (!err && fd.Close() != 0) err = Error::Sys("close", tmp, errno);
    if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0) err = Error::Sys("rename", tmp, errno);
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

Error WriteState(const std::string& dir, std::string_view id, std::string_view state) {
  if (!ValidID(id) || !validState(state)) return Error::New("reqport: bad id or state");
  const std::string name(id);
  std::string data(state);
  data += '\n';
  return writeNew(dir, name + ".tmp", name, data, 0640, true);
}

const Error& ErrStateNotFound() {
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
  std::string_view state = TrimSpace(*data);
  if (!validState(state)) return Error::New("bad state file");
  return std::string(state);
}

}  // namespace kiv::reqport
