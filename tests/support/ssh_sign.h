// Owner-side and peer-side helpers around the real ssh-keygen: keys of any
// type, certificates, fingerprints and signature checks, for the tests of
// the SSH signature and key code.
#pragma once

#include <string>
#include <string_view>

#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::testing {

// A fresh key of the given type (ed25519, ecdsa, rsa, dsa) without
// passphrase: `ssh-keygen -t <type> [-b <bits>] -N '' -C <comment> -f
// <dir>/<name> -q`. bits 0 leaves the size to ssh-keygen. Fails the test on
// error. public_key is "<type> <base64>".
SshKey MakeSshKey(const TempDir& dir, std::string_view name, std::string_view type, int bits = 0,
                  std::string_view comment = "kiv-test");

// The whole public key file of a key, "<type> <base64> <comment>\n".
std::string PublicKeyLine(const SshKey& key);

// The certificate of key signed by ca (`ssh-keygen -s <ca> -I kiv-test -n
// <principal> <key>.pub`), as the text of the -cert.pub file.
std::string SshCertify(const TempDir& dir, const SshKey& ca, const SshKey& key,
                       std::string_view principal);

// The SHA-256 fingerprint that `ssh-keygen -l -E sha256 -f <file>` prints
// for a public key file ("SHA256:..."), empty on failure.
std::string SshFingerprint(const std::string& public_key_file);

struct SshVerifyResult {
  bool ok = false;     // ssh-keygen exited with status 0
  std::string output;  // its standard output and error
};

// `ssh-keygen -Y verify -f <signers> -I <principal> -n <ns> -s <sig file>`
// with data on standard input. signers is the path of an allowed-signers
// file; the signature text is written to a file of its own.
SshVerifyResult SshVerify(const TempDir& dir, const std::string& signers,
                          std::string_view principal, std::string_view ns,
                          std::string_view signature, std::string_view data);

}  // namespace kiv::testing
