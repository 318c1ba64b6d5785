/*
 * Decides whether full root may be offered, based on the split bundle file. fullRootGate refuses
 * macOS and probes the bundle with a non-blocking open; when permission is denied, the noFullRoot
 * path decides the answer. When the bundle can be opened, fullRootAllowed checks its ownership,
 * reads it, parses it for this host and allows full root only when no hidden entries remain.
 */
#include "kiv/core/full_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "platform/host_os.h"
#include "split/bundle.h"

namespace kiv::core {

namespace {

// Whether path is there (not followed); any error but "does not exist"
// counts as there.
bool Present(const std::string& path) {
  struct stat st;
  // Only ENOENT after a failed lstat counts as absent. Any other failure, e.g. EACCES, counts as
  // present and so leads to refusal.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

const Error& ErrNoFullRoot() {
  static const Error e = Error::New(
      "no full root on this host: it holds hidden secrets (one command with sudo is possible)");
  return e;
}

const Error& ErrNoFullRootOnMacOS() {
  static const Error e = Error::New(
      "full root is not offered on macOS yet: ask for one command (kiv-request ssh -command)");
  return e;
}

Error fullRootAllowed(const config& c) {
  const std::string path = c.splitBundle();
  if (!Present(path)) return Error();
  if (CheckOwnedBy(path, c.ownerUID)) return ErrNoFullRoot();
  Result<std::string> data = readRegular(path, split::kMaxBundleSize + 1);
  if (!data.ok()) return ErrNoFullRoot();
  // The text holds this host's halves.
  Result<split::Bundle> b = split::ParseBundle(*data, c.host);
  // The raw bundle text is wiped right after parsing, whether or not parsing succeeded.
  OPENSSL_cleanse(data->data(), data->size());
  if (!b.ok() || !b->Hidden.empty()) return ErrNoFullRoot();
  return Error();
}

Error fullRootGate(const config& c) {
  if (platform::HostOS() == platform::OS::kDarwin) return ErrNoFullRootOnMacOS();
  // O_NONBLOCK keeps the open from waiting on a FIFO at the bundle path. The descriptor is only a
  // probe and is closed at once.
  Fd fd(::open(c.splitBundle().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return Error();
    if (errno == EACCES) return Present(c.noFullRoot()) ? ErrNoFullRoot() : Error();
    return ErrNoFullRoot();
  }
  fd.Close();
  return fullRootAllowed(c);
}

}  // namespace kiv::core
