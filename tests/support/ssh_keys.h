// SSH keys and signatures made at test time by the real ssh-keygen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace kiv::testing {

// The host's ssh-keygen that the fixtures and the tests run.
inline constexpr char kSshKeygen[] = "/usr/bin/ssh-keygen";

struct SshKey {
  std::string path;        // the private key file (the public one is path + ".pub")
  std::string public_key;  // "ssh-ed25519 AAAA...", without a comment
};

// A fresh Ed25519 key without passphrase, made by
// `ssh-keygen -t ed25519 -N '' -f <dir>/<name> -q`. Fails the test on error.
SshKey MakeEd25519Key(const TempDir& dir, std::string_view name);

// Writes an allowed-signers file <dir>/<name> with one line
// "<principal> <public key>" per key (mode 0644); returns its path.
std::string WriteAllowedSigners(const TempDir& dir, std::string_view name,
                                std::string_view principal, const std::vector<SshKey>& keys);

// The armored SSH signature of data under namespace ns, made by
// `ssh-keygen -Y sign -f <key> -n <ns> <file>`. Fails the test on error.
std::string SshSign(const TempDir& dir, const SshKey& key, std::string_view ns,
                    std::string_view data);

// SshSign written to <dir>/<name>; returns its path.
std::string WriteSshSignature(const TempDir& dir, std::string_view name, const SshKey& key,
                              std::string_view ns, std::string_view data);

}  // namespace kiv::testing
