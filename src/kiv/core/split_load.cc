/*
 * Loads the host's split bundle; a missing bundle file gives an empty optional rather than an
 * error. Otherwise the owner, mode, signature, parse and rollback checks run in that order, and
 * the bundle's text is cleansed on every return.
 */
#include "kiv/core/loaders.h"

#include <sys/stat.h>

#include <openssl/crypto.h>

#include <cerrno>

#include "base/files.h"
#include "base/signed.h"
#include "base/text.h"

namespace kiv::core {

namespace {

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The bundle's text holds the host's halves: wiped when the load ends.
struct Wiped {
  std::string& s;
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace

Result<std::optional<split::Bundle>> loadSplit(const config& c) {
  const std::string path = c.splitBundle();
  struct stat st;
  // Only ENOENT means there is no bundle; any other lstat failure goes on to the owner checks
  // below.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<split::Bundle>();
  for (const std::string& f : {path, c.splitSig(), c.adminSigners()})
    if (Error e = CheckOwnedBy(f, c.ownerUID)) return Error::Wrap(BaseName(f), e);
  if (::stat(path.c_str(), &st) != 0) return Error::Sys("stat", path, errno);
  // 004 is the read bit for others: mode 0644 is refused, while 0640 passes.
  if (st.st_mode & 004)
    return Errorf("{} is readable by every account (mode {}): it must be root:kiv 0640", path,
                  Octal(st.st_mode & 0777));

  Result<std::string> data = readRegular(path, split::kMaxBundleSize + 1);
  if (!data) return data.error();
  // Declared right after the read, so every later return, including a failed verification or
  // parse, cleanses the text.
  Wiped wipe{*data};
  if (Error e = verifySigned(c.sshKeygen, c.adminSigners(), "admin", "kiv-split", c.splitSig(),
                             *data))
    return Error::Wrap("split bundle signature", e);
  Result<split::Bundle> b = split::ParseBundle(*data, c.host);
  if (!b) return b.error();
  if (Error e = checkNotRolledBack(c.splitGuard(), "split bundle", b->LastModified)) return e;
  return std::optional<split::Bundle>(std::move(*b));
}

}  // namespace kiv::core
