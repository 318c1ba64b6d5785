/*
 * Wraps ssh-keygen runs so tests get key files, allowed-signers files and signatures. Each helper
 * reports a failed run as a test failure and returns what it has, such as a key without public_key
 * or an empty signature.
 */
#include "support/ssh_keys.h"

#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "base/process.h"

namespace kiv::testing {

namespace {

// Runs ssh-keygen with an empty environment; returns whether it exited 0.
bool RunKeygen(std::vector<std::string> args, std::string* output) {
  Command cmd;
  cmd.path = kSshKeygen;
  cmd.args = std::move(args);
  cmd.timeout = std::chrono::seconds(30);
  Error err = Run(cmd, output);
  if (err) ADD_FAILURE() << "ssh-keygen: " << err.message() << "\n" << *output;
  return !err;
}

}  // namespace

SshKey MakeEd25519Key(const TempDir& dir, std::string_view name) {
  SshKey key;
  key.path = dir.Path(name);
  std::string out;
  // On failure the key comes back with an empty public_key.
  if (!RunKeygen({"-t", "ed25519", "-N", "", "-C", "kiv-test", "-f", key.path, "-q"}, &out))
    return key;
  std::string pub = ReadFile(key.path + ".pub");
  // "ssh-ed25519 <base64> <comment>\n": keep the type and the key.
  std::size_t first = pub.find(' ');
  // For "ssh-ed25519 AAAA kiv-test\n", first is 11 and second is the next space, leaving
  // "ssh-ed25519 AAAA".
  std::size_t second = first == std::string::npos ? first : pub.find_first_of(" \n", first + 1);
  EXPECT_NE(second, std::string::npos) << "public key " << pub;
  key.public_key = pub.substr(0, second);
  return key;
}

// Keys are written in the given order; an empty list writes an empty file.
std::string WriteAllowedSigners(const TempDir& dir, std::string_view name,
                                std::string_view principal, const std::vector<SshKey>& keys) {
  std::string text;
  for (const SshKey& k : keys) {
    text += principal;
    text += ' ';
    text += k.public_key;
    text += '\n';
  }
  return dir.Write(name, text, 0644);
}

std::string SshSign(const TempDir& dir, const SshKey& key, std::string_view ns,
                    std::string_view data) {
  // The counter is atomic, so concurrent calls still get distinct input names in the shared
  // directory.
  static std::atomic<int> counter{0};
  std::string input = dir.Write("ssh-sign-input-" + std::to_string(counter++), data, 0600);
  std::string out;
  std::string sig;
  // ssh-keygen writes the signature beside the input as input + ".sig"; both files are removed
  // whether or not signing worked.
  if (RunKeygen({"-Y", "sign", "-f", key.path, "-n", std::string(ns), input}, &out))
    sig = ReadFile(input + ".sig");
  ::unlink(input.c_str());
  ::unlink((input + ".sig").c_str());
  return sig;
}

std::string WriteSshSignature(const TempDir& dir, std::string_view name, const SshKey& key,
                              std::string_view ns, std::string_view data) {
  // A failed signing writes an empty file.
  return dir.Write(name, SshSign(dir, key, ns, data), 0644);
}

}  // namespace kiv::testing
