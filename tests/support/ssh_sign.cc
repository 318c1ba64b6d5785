/*
 * Builds ssh-keygen command lines and runs them with a fixed PATH and a 60-second limit, then
 * turns their files or output into strings the tests compare. Key making, certifying and
 * fingerprinting go through RunKeygen, which fails the test on error. SshVerify runs the process
 * itself, so a rejected signature is a result rather than a test failure.
 */
#include "support/ssh_sign.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/text.h"

namespace kiv::testing {

namespace {

Command Keygen(std::vector<std::string> args) {
  Command cmd;
  cmd.path = kSshKeygen;
  cmd.args = std::move(args);
  cmd.env = {"PATH=/usr/bin:/bin"};
  cmd.timeout = std::chrono::seconds(60);
  return cmd;
}

// Runs ssh-keygen; a failure to start or a non-zero exit fails the test.
bool RunKeygen(std::vector<std::string> args, std::string* output = nullptr) {
  std::string out;
  Error err = Run(Keygen(std::move(args)), &out);
  if (err) ADD_FAILURE() << "ssh-keygen: " << err.message() << "\n" << out;
  if (output) *output = std::move(out);
  return !err;
}

// Numbers are shared across all prefixes in the process, so each name is distinct.
std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(counter++);
}

// "<type> <base64>" of a public key file's first line.
std::string KeyPart(const std::string& line) {
  std::size_t first = line.find(' ');
  // A line without a space, or an empty file, is returned whole.
  if (first == std::string::npos) return line;
  std::size_t second = line.find_first_of(" \n", first + 1);
  // For "ssh-rsa AAAAB3 kiv-test\n" this gives "ssh-rsa AAAAB3"; with no second separator, substr
  // keeps the rest of the line.
  return line.substr(0, second);
}

}  // namespace

SshKey MakeSshKey(const TempDir& dir, std::string_view name, std::string_view type, int bits,
                  std::string_view comment) {
  SshKey key;
  key.path = dir.Path(name);
  std::vector<std::string> args = {"-t", std::string(type)};
  // Only a positive bits adds -b.
  if (bits > 0) args.insert(args.end(), {"-b", std::to_string(bits)});
  args.insert(args.end(), {"-N", "", "-C", std::string(comment), "-f", key.path, "-q"});
  if (!RunKeygen(std::move(args))) return key;
  key.public_key = KeyPart(ReadFile(key.path + ".pub"));
  return key;
}

std::string PublicKeyLine(const SshKey& key) { return ReadFile(key.path + ".pub"); }

std::string SshCertify(const TempDir& dir, const SshKey& ca, const SshKey& key,
                       std::string_view principal) {
  // ssh-keygen writes the certificate beside the key as <path>-cert.pub; on failure the result is
  // empty.
  if (!RunKeygen({"-s", ca.path, "-I", "kiv-test", "-n", std::string(principal), "-q",
                  key.path + ".pub"}))
    return "";
  return ReadFile(key.path + "-cert.pub");
}

std::string SshFingerprint(const std::string& public_key_file) {
  std::string out;
  if (!RunKeygen({"-l", "-E", "sha256", "-f", public_key_file}, &out)) return "";
  // "256 SHA256:... comment (ED25519)"
  std::size_t at = out.find("SHA256:");
  if (at == std::string::npos) return "";
  // From "256 SHA256:abc kiv-test (ED25519)" this takes "SHA256:abc".
  return out.substr(at, out.find(' ', at) - at);
}

SshVerifyResult SshVerify(const TempDir& dir, const std::string& signers,
                          std::string_view principal, std::string_view ns,
                          std::string_view signature, std::string_view data) {
  // Each call writes its signature to a newly numbered file.
  std::string sig_file = dir.Write(UniqueName("ssh-verify-sig-"), signature, 0644);
  Command cmd = Keygen({"-Y", "verify", "-f", signers, "-I", std::string(principal), "-n",
                        std::string(ns), "-s", sig_file});
  cmd.stdin_data = std::string(data);
  SshVerifyResult result;
  Result<ProcessResult> run = RunProcess(cmd);
  if (!run.ok()) {
    ADD_FAILURE() << "ssh-keygen: " << run.error().message();
    return result;
  }
  // ok needs a normal exit with status 0; a signal or any other status leaves it false.
  result.ok = run->exited && run->exit_code == 0;
  result.output = run->output;
  return result;
}

}  // namespace kiv::testing
