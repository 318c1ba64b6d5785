#include "state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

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
  if (::lstat(dir.c_str(), &st) != 0) return Error::Wrap("state", Error::Sys("lstat", dir, errno));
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
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::Wrap("state: open " + name, Error::Sys("open", path, errno));
  // One byte more than allowed tells a file that is too large.
  SecretBytes buf(kMaxFileSize + 1);
  std::size_t got = 0;
  Error err;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::Wrap("state: read " + name, Error::Sys("read", path, errno));
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err) return err;
  if (got > kMaxFileSize) return Error::New("state: " + name + " too large");
  buf.Resize(got);
  return buf;
}

Error writeFile(const std::string& path, std::span<const std::uint8_t> data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Wrap("state", Error::Sys("open", tmp, errno));
  Error err;
  if (::fchmod(fd, 0600) != 0) err = Error::Wrap("state", Error::Sys("chmod", tmp, errno));
  for (std::size_t off = 0; !err && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = Error::Wrap("state: write", Error::Sys("write", tmp, n < 0 ? errno : EIO));
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = Error::Wrap("state: sync", Error::Sys("sync", tmp, errno));
  if (::close(fd) != 0 && !err) err = Error::Wrap("state: write", Error::Sys("close", tmp, errno));
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0)
    err = Error::Wrap("state: rename", Error::Sys("rename", tmp + " " + path, errno));
  if (err) ::unlink(tmp.c_str());
  return err;
}

Result<SecretBytes> State::ReleaseKey(bool create) {
  std::lock_guard<std::mutex> lock(*mu_);
  std::string path = dir_ + "/release_key";
  Result<SecretBytes> seed = readFile(path);
  if (!seed && create && seed.error().Is(ErrNotExist())) {
    Result<SecretBytes> key = crypto::Ed25519GenerateKey();
    if (!key) return key.error();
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
    if (Error e = writeFile(path, out->span())) return e;
    return key;
  }
  if (!der) return der.error();
  return P256Key::FromPKCS8(der->span());
}

Error State::RemoveTLSKey() {
  std::lock_guard<std::mutex> lock(*mu_);
  std::string path = dir_ + "/tls_key";
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error::Wrap("state", Error::Sys("remove", path, errno));
  return {};
}

}  // namespace kiv::state
