/*
 * Implements the host rules: whether full root is offered, judged from the split bundle where this
 * process can open it and otherwise from kiv expire's marker, and whether root and command windows
 * are allowed, judged from the control-group v2 tree. Each distinguished error is a function-local
 * static, so every call returns the same object and callers match it with Is().
 */
#include "kiv/core/host_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <string>

#include "base/files.h"
#include "platform/cgroups.h"
#include "platform/host_os.h"
#include "split/bundle.h"

namespace kiv::core {

const Error& ErrPolicyUnreadable() {
  static const Error e = Error::New("policy unreadable");
  return e;
}

const Error& ErrNoFullRoot() {
  static const Error e =
      Error::New("no full root on this host: it holds hidden secrets (one command with sudo is possible)");
  return e;
}

Error fullRootAllowed(const config& c) {
  const std::string path = c.splitBundle();
  struct stat st;
  // Only a confirmed ENOENT means there is no bundle; any other lstat failure falls through to the
  // checks below, which then refuse.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Error();
  // A symbolic link, another owner or a loose mode is refused here, before any byte of the bundle
  // is read.
  if (CheckOwnedBy(path, c.ownerUID)) return ErrNoFullRoot();
  Result<std::string> data = readRegular(path, split::kMaxBundleSize);
  if (!data.ok()) return ErrNoFullRoot();
  Result<split::Bundle> b = split::ParseBundle(*data, c.host);
  // The text holds the host's halves.
  OPENSSL_cleanse(data->data(), data->size());
  if (!b.ok() || !b->Hidden.empty()) return ErrNoFullRoot();
  return Error();
}

const Error& ErrNoFullRootOnMacOS() {
  static const Error e =
      Error::New("full root is not offered on macOS yet: ask for one command (kiv-request ssh -command)");
  return e;
}

Error fullRootGate(const config& c) {
  if (platform::HostOS() == platform::OS::kDarwin) return ErrNoFullRootOnMacOS();
  const std::string path = c.splitBundle();
  // O_NONBLOCK keeps a FIFO at this path from blocking the open; the descriptor only probes
  // whether this process may open the bundle and is closed at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Error();
    if (errno == EACCES) {
      struct stat st;
      const std::string marker = c.noFullRoot();
      // Only a marker that is surely absent allows full root; one that exists, or whose lookup
      // fails otherwise (EACCES on its directory), falls through to the refusal.
      if (::lstat(marker.c_str(), &st) != 0 && errno == ENOENT) return Error();
    }
    return ErrNoFullRoot();
  }
  ::close(fd);
  // The open worked, so this process can read the bundle and gets the full check.
  return fullRootAllowed(c);
}

const Error& ErrNoCgroupTree() {
  static const Error e = Error::New(
      "no control-group v2 tree on this host: root and command windows are refused, since what runs in them "
      "could not be ended");
  return e;
}

Result<std::string> cgroupTree() {
  // FreeBSD and macOS need no tree: an empty string and no error, so rootWindowsAllowed passes
  // there.
  if (platform::HostOS() != platform::OS::kLinux) return std::string();
  std::string root = platform::Cgroup2Mount();
  if (root.empty()) return ErrNoCgroupTree();
  return root;
}

Error rootWindowsAllowed() {
  Result<std::string> tree = cgroupTree();
  return tree.ok() ? Error() : tree.error();
}

}  // namespace kiv::core
