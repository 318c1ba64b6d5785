// serve's state directory and the two keys in it:
//
//   release_key   the 32-byte Ed25519 seed, raw                     0600
//   tls_key       the ECDSA P-256 private key, PKCS #8 DER           0600
//
// The directory must be a real directory (not a symbolic link) with no
// permission bits for group or others. Only the release-key and tls-key
// commands create keys; serve only reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "base/secret.h"
#include "state/p256.h"

namespace kiv::state {

inline constexpr std::size_t kMaxFileSize = 1 << 20;

// The directory check: lstat of dir; a status error gives "state: <lstat
// error>"; anything but a directory, or any group or other bit set:
//   "state: state directory must be a real directory with mode 0700"
Error checkDir(const std::string& dir);

// A handle on a state directory. Its key operations are serialised by a
// mutex of the handle; handles are cheap and made per use.
class State {
 public:
  // Checks the directory (checkDir) and makes the handle.
  static Result<State> Load(std::string dir);

  const std::string& Dir() const { return dir_; }

  // The 64-byte Ed25519 private key (seed, then public key) from
  // release_key. When the file does not exist and create is set, 32 fresh
  // random bytes are written and used. A file of another size:
  //   "state: release key has the wrong size"
  // The seed buffer is wiped once the key is derived.
  Result<SecretBytes> ReleaseKey(bool create);

  // The TLS key from tls_key. When the file does not exist and create is
  // set, a new P-256 key is generated and written as PKCS #8 (the DER
  // buffer is wiped afterwards). Otherwise the file must hold a P-256 key
  // in PKCS #8: "state: TLS key is not an ECDSA P-256 key".
  Result<P256Key> TLSKey(bool create);

  // Removes tls_key; a missing file is no error.
  Error RemoveTLSKey();

 private:
  explicit State(std::string dir) : dir_(std::move(dir)), mu_(std::make_unique<std::mutex>()) {}
  std::string dir_;
  std::unique_ptr<std::mutex> mu_;
};

// Reads a key file: opened read-only without following a final symbolic
// link, at most 1 MiB. Errors (with the file's base name):
//   "state: open <name>: <open error>"   (a missing file stays
//                                         recognisable as ErrNotExist())
//   "state: read <name>: <read error>"
//   "state: <name> too large"
Result<SecretBytes> readFile(const std::string& path);

// Writes path + ".tmp" (created or truncated, not following a link, mode
// 0600 set again explicitly), flushes it, closes it, renames it onto path
// and flushes the directory, through the one atomic writer (base/files.h);
// on any failure the temporary file is removed. Errors:
//   "state: <open or chmod error>", "state: write: <error>",
//   "state: sync: <error>", "state: rename: <error>",
//   "state: <directory open or sync error>"
Error writeFile(const std::string& path, std::span<const std::uint8_t> data);

}  // namespace kiv::state
