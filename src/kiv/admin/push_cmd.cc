/*
 * Prints a host's push key as a public authorized-keys line. gateKey and announceKeyCmd each load
 * or create their key through pushKey, then hand its bytes to printKey, which derives the Ed25519
 * public half and writes the line followed by the key's fingerprint.
 */
#include "kiv/admin/push_cmd.h"

#include <unistd.h>

#include "base/encoding.h"
#include "crypto/ed25519.h"
#include "kiv/core/push_relay.h"
#include "sshsig/public_key.h"

namespace kiv::admin {

using core::config;
using core::pushKey;

Error printKey(std::ostream& out, std::span<const std::uint8_t> key, std::string_view comment) {
  Result<Bytes> pub = crypto::Ed25519PublicKey(key);
  if (!pub.ok()) return pub.error();
  Result<sshsig::PublicKey> k = sshsig::NewEd25519PublicKey(*pub);
  if (!k.ok()) return k.error();
  out << sshsig::AuthorizedKeyText(*k) << " " << comment << "\n" << sshsig::Fingerprint(*k) << "\n";
  out.flush();
  return {};
}

Error gateKey(std::ostream& out, const config& c) {
  Result<SecretBytes> key = pushKey(c.gatePushKey(), true);
  if (!key.ok()) return key.error();
  return printKey(out, key->span(), "kiv-gate@" + c.host);
}

// Root is required only when the configured owner is root. With another owner (ownerUID 1000, euid
// 1000) the check passes, and it runs before any key file is touched.
Error announceKeyCmd(std::ostream& out, const config& c, uid_t euid) {
  if (euid != 0 && c.ownerUID == 0) return Error::New("run kiv announce-key as root");
  Result<SecretBytes> key = pushKey(c.announceKey(), true);
  if (!key.ok()) return key.error();
  return printKey(out, key->span(), "kiv-announce@" + c.host);
}

Error announceKeyCmd(std::ostream& out, const config& c) {
  return announceKeyCmd(out, c, ::geteuid());
}

}  // namespace kiv::admin
