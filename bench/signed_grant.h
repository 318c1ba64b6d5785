// A grant as the gate records it, for the benchmarks' files: a one-grant
// batch for host signed with the owner's approval key, and this host's
// statement from it. Ends the program with a message on any failure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "approval/approval.h"
#include "approvekey/approvekey.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "crypto/ed25519.h"
#include "grant/grant.h"
#include "sshsig/public_key.h"

namespace kiv::bench {

[[noreturn]] inline void Die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

inline SecretBytes NewKey(const char* program) {
  Result<SecretBytes> k = crypto::Ed25519GenerateKey();
  if (!k.ok()) Die(program, k.error().message());
  return std::move(*k);
}

// The owner: a fresh approval key, pinned for host.
struct Owner {
  SecretBytes key;
  approval::Approvers approvers;
};
inline Owner NewOwner(const char* program, const std::string& host) {
  Owner o{NewKey(program), {}};
  approvekey::RawKey pub{};
  std::copy(o.key.data() + 32, o.key.data() + 64, pub.begin());
  o.approvers.host = host;
  o.approvers.approveKeys = {approvekey::AuthorizedKey(pub)};
  return o;
}

// The agent machine: only its public key is needed; its pinned_keys line
// (machine "builder") and fingerprint.
struct Machine {
  std::string pinLine;
  std::string fingerprint;
};
inline Machine NewMachine(const char* program) {
  SecretBytes machine = NewKey(program);
  Result<sshsig::PublicKey> key = sshsig::NewEd25519PublicKey(machine.span().subspan(32));
  if (!key.ok()) Die(program, key.error().message());
  return {"builder 100.64.0.7 fd7a:115c:a1e0::7 " + sshsig::AuthorizedKeyText(*key), sshsig::Fingerprint(*key)};
}

// agent-ci from builder (with the key of fingerprint), approved at issued
// until notAfter, with expiry.
inline grant::Grant SignedGrant(const char* program, const SecretBytes& approvalKey,
                                const approval::Approvers& approvers, const std::string& fingerprint,
                                Time issued, Time notAfter, Time expiry) {
  approval::BatchGrant bg;
  bg.host = approvers.host;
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
  b.notAfter = notAfter;
  b.nonce = RandomBytes(approval::kNonceSize);
  const std::string statement = json::EncodeCompact(b);
  const std::string signedData = std::string(approval::kBatchTag) + '\0' + statement;
  Result<Bytes> sig = crypto::Ed25519Sign(approvalKey.span(), AsBytes(signedData));
  if (!sig.ok()) Die(program, sig.error().message());
  grant::Grant g;
  g.batch = approval::BatchProof{Bytes(statement.begin(), statement.end()), *sig};
  Result<approval::VerifiedBatch> v = approvers.VerifyBatch(*g.batch);
  if (!v.ok()) Die(program, v.error().message());
  g.statement = v->statement;
  g.fingerprint = fingerprint;
  g.principal = "agent-ci";
  g.machine = "builder";
  g.expiry = expiry;
  return g;
}

}  // namespace kiv::bench
