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

namespace {

using namespace std::chrono_literals;
using namespace kiv;

constexpr char kHost[] = "bench";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "make_grants: %s\n", what.c_str());
  std::exit(1);
}

SecretBytes NewKey() {
  Result<SecretBytes> k = crypto::Ed25519GenerateKey();
  if (!k.ok()) Die(k.error().message());
  return std::move(*k);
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
  SecretBytes approval = NewKey();
  approvekey::RawKey pub{};
  std::copy(approval.data() + 32, approval.data() + 64, pub.begin());
  approval::Approvers approvers;
  approvers.host = kHost;
  approvers.approveKeys = {approvekey::AuthorizedKey(pub)};
  WriteFile(root + "/etc/kiv/approvers.json", json::EncodeIndent(approvers));

  // The agent machine: only its public key is needed here.
  SecretBytes machine = NewKey();
  Result<sshsig::PublicKey> key = sshsig::NewEd25519PublicKey(machine.span().subspan(32));
  if (!key.ok()) Die(key.error().message());
  std::string fingerprint = sshsig::Fingerprint(*key);
  WriteFile(root + "/etc/kiv/pinned_keys",
            "# the benchmark's machine\nbuilder 100.64.0.7 fd7a:115c:a1e0::7 " +
                sshsig::AuthorizedKeyText(*key) + " benchmark\n");

  Time issued = Now().Truncate(1s);
  std::vector<grant::Grant> grants;
  for (int i = 0; i < count; ++i) {
    approval::BatchGrant bg;
    bg.host = kHost;
    bg.machine = "builder";
    bg.fingerprint = fingerprint;
    bg.principal = "agent-ci";
    bg.requestID = RandomID();
    approval::BatchStatement b;
    b.v = 1;
    b.kind = "ssh-batch";
    b.batch = RandomID();
    b.grants = {bg};
    b.issuedAt = issued;
    b.notAfter = issued.Add(std::chrono::minutes(10 + i));
    b.nonce = RandomBytes(approval::kNonceSize);
    std::string statement = json::EncodeCompact(b);
    std::string signedData = std::string(approval::kBatchTag) + '\0' + statement;
    Result<Bytes> sig = crypto::Ed25519Sign(approval.span(), AsBytes(signedData));
    if (!sig.ok()) Die(sig.error().message());

    grant::Grant g;
    g.batch = approval::BatchProof{Bytes(statement.begin(), statement.end()), *sig};
    Result<approval::VerifiedBatch> v = approvers.VerifyBatch(*g.batch);
    if (!v.ok()) Die(v.error().message());
    g.statement = v->statement;
    g.fingerprint = fingerprint;
    g.principal = "agent-ci";
    g.machine = "builder";
    g.expiry = b.notAfter;
    grants.push_back(std::move(g));
  }
  if (Error e = grant::SaveGrants(root + "/var/db/kiv-expire/announced.json", grants, 0644))
    Die(e.message());
  std::printf("%s\n", fingerprint.c_str());
  return 0;
}
