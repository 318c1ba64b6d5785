/*
 * Keeps the release signing seed and the TLS key as files in a state directory, which must be a
 * real directory closed to group and others. Reads go through readFile, which does not follow
 * symlinks and refuses files over kMaxFileSize. Writes go through writeFile, an atomic replace
 * with mode 0600. Each method that touches a key file holds *mu_ across its whole read-or-create,
 * so two calls on the same State cannot both create a key.
 */
#include "state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "crypto/ed25519.h"

namespace kiv::state {

namespace {

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Error checkDir(const std::string& dir) {
  struct stat st;
  // lstat, not stat, so a symlink to a directory is refused as not a real directory.
  if (::lstat(dir.c_str(), &st) != 0) return Error::Wrap("state", Error::Sys("lstat", dir, errno));
  // Any group or other permission bit fails the check: 0700 and 0500 pass, 0750 does not.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0)
    return Error::New("state: state directory must be a real directory with mode 0700");
  return {};
}

Result<State> State::Load(std::string dir) {
  if (Error e = checkDir(dir)) return e;
  return State(std::move(dir));
}

Result<SecretBytes> readFile(const std::string& path) {
  std::string name = BaseName(path);
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::Wrap("state: open " + name, Error::Sys("open", path, errno));
  // One byte more than allowed tells a file that is too large.
  SecretBytes buf(kMaxFileSize + 1);
  Result<std::size_t> got = ReadInto(fd.get(), buf.span(), path);
  if (!got.ok()) return Error::Wrap("state: read " + name, got.error());
  // A file of exactly kMaxFileSize bytes is still accepted.
  if (*got > kMaxFileSize) return Error::New("state: " + name + " too large");
  buf.Resize(*got);
  return buf;
}

Error writeFile(const std::string& path, std::span<const std::uint8_t> data) {
  AtomicOptions how;
  how.mode = 0600;
  how.temp = TempFile::kReuse;
  how.tempPath = path + ".tmp";
  how.noFollow = true;
  WriteStep step;
  Error err = AtomicWriteFile(path, data, how, &step);
  if (!err) return err;
  // Names the step where AtomicWriteFile failed; write and close failures share one wording.
  switch (step) {
    case WriteStep::kWrite:
    case WriteStep::kClose:
      return Error::Wrap("state: write", err);
    case WriteStep::kSync:
      return Error::Wrap("state: sync", err);
    case WriteStep::kPublish:
      return Error::Wrap("state: rename", err);
    default:  // the temporary file, its mode, the directory
      return Error::Wrap("state", err);
  }
}

Result<SecretBytes> State::ReleaseKey(bool create) {
  std::lock_guard<std::mutex> lock(*mu_);
  std::string path = dir_ + "/release_key";
  Result<SecretBytes> seed = readFile(path);
  // Only a missing file with create set leads to a new key. Any other read error is returned as
  // is.
  if (!seed && create && seed.error().Is(ErrNotExist())) {
    Result<SecretBytes> key = crypto::Ed25519GenerateKey();
    if (!key) return key.error();
    // Only the 32-byte seed is stored, and the full key is rebuilt from it on every load.
    if (Error e = writeFile(path, key->span().first(crypto::kEd25519SeedSize))) return e;
    return key;
  }
  if (!seed) return seed.error();
  if (seed->size() != crypto::kEd25519SeedSize)
    return Error::New("state: release key has the wrong size");
  // The seed buffer is wiped when it goes out of scope, right after.
  return crypto::Ed25519KeyFromSeed(seed->span());
}

Result<P256Key> State::TLSKey(bool create) {
  std::lock_guard<std::mutex> lock(*mu_);
  std::string path = dir_ + "/tls_key";
  Result<SecretBytes> der = readFile(path);
  if (!der && create && der.error().Is(ErrNotExist())) {
    Result<P256Key> key = P256Key::Generate();
    if (!key) return key.error();
    Result<SecretBytes> out = key->PKCS8();
    if (!out) return out.error();
    // The new key is returned only once its file is written, so a failed write gives back no key.
    if (Error e = writeFile(path, out->span())) return e;
    return key;
  }
  if (!der) return der.error();
  return P256Key::FromPKCS8(der->span());
}

Error State::RemoveTLSKey() {
  std::lock_guard<std::mutex> lock(*mu_);
  std::string path = dir_ + "/tls_key";
  // A file that is already missing counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error::Wrap("state", Error::Sys("remove", path, errno));
  return {};
}

}  // namespace kiv::state
