// Makes the files that `kiv authorized-keys` reads, for the whole-process
// benchmark (bench/authorized_keys.sh):
//
//   <root>/etc/kiv/pinned_keys                 one machine, "builder", with a fresh key
//   <root>/etc/kiv/approvers.json              a fresh approval key for host "bench"
//   <root>/var/db/kiv-expire/announced.json    <count> announced grants
//
// Every grant is for the account agent-ci with builder's key, each from its
// own signed batch, with ends one minute apart in file order, so that the
// command must verify each of them: the worst case for one account and key.
// Prints the machine key's fingerprint, the argument sshd would pass.
//
//   make_grants <root> [count]
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "approval/approval.h"
#include "approvekey/approvekey.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/time.h"
#include "crypto/ed25519.h"
#include "grant/grant.h"
#include "sshsig/public_key.h"
#include "signed_grant.h"

namespace {

using namespace std::chrono_literals;
using namespace kiv;

constexpr char kHost[] = "bench";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "make_grants: %s\n", what.c_str());
  std::exit(1);
}

void WriteFile(const std::string& path, const std::string& data) {
  if (Error e = grant::writeAtomic(path, data, 0644)) Die(e.message());
}

void MakeDirs(const std::string& root, const std::vector<std::string>& parts) {
  std::string p = root;
  for (const std::string& part : parts) {
    p += "/" + part;
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir " + p);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) Die("usage: make_grants <root> [count]");
  std::string root = argv[1];
  int count = argc == 3 ? std::atoi(argv[2]) : 100;
  if (count < 1 || count > 400) Die("count must be 1 to 400");
  MakeDirs(root, {"etc", "kiv"});
  MakeDirs(root, {"var", "db", "kiv-expire"});

  // The owner's approval key, pinned for the host.
  bench::Owner owner = bench::NewOwner("make_grants", kHost);
  const SecretBytes& approval = owner.key;
  const approval::Approvers& approvers = owner.approvers;
  WriteFile(root + "/etc/kiv/approvers.json", json::EncodeIndent(approvers));

  // The agent machine: only its public key is needed here.
  bench::Machine machine = bench::NewMachine("make_grants");
  const std::string& fingerprint = machine.fingerprint;
  WriteFile(root + "/etc/kiv/pinned_keys", "# the benchmark's machine\n" + machine.pinLine + " benchmark\n");

  Time issued = Now().Truncate(1s);
  std::vector<grant::Grant> grants;
  for (int i = 0; i < count; ++i) {
    const Time notAfter = issued.Add(std::chrono::minutes(10 + i));
    grants.push_back(bench::SignedGrant("make_grants", approval, approvers, fingerprint, issued, notAfter, notAfter));
  }
  if (Error e = grant::SaveGrants(root + "/var/db/kiv-expire/announced.json", grants, 0644))
    Die(e.message());
  std::printf("%s\n", fingerprint.c_str());
  return 0;
}
