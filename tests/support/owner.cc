/*
 * Builds the owner's side of approvals for tests: a fresh Ed25519 key pair, statements of each
 * kind prefilled with version 1, their kind string, a fresh nonce and, where they carry one, a
 * fresh request or batch id, and signatures over them. The Sign* functions encode a statement as
 * compact JSON and pass those bytes to SignBytes, which signs tag, one zero byte and the bytes
 * through SignStatement. A proof's statement is therefore exactly what was signed. Failures of key
 * generation or signing mark the test failed and return a value of the usual shape instead of
 * stopping it.
 */
#include "support/owner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "crypto/ed25519.h"

namespace kiv::testing {

// A failed generation returns the default-made key; the test is already marked failed by then.
ApprovalKey MakeApprovalKey() {
  ApprovalKey key;
  Result<SecretBytes> priv = crypto::Ed25519GenerateKey();
  if (!priv.ok()) {
    ADD_FAILURE() << "approval key: " << priv.error();
    return key;
  }
  key.priv = std::move(*priv);
  // The generated 64 bytes are the seed followed by the public key, so bytes 32 through 63 are the
  // public half copied into pub.
  std::copy(key.priv.data() + 32, key.priv.data() + 64, key.pub.begin());
  return key;
}

Bytes SignStatement(const ApprovalKey& key, std::string_view tag, std::string_view statement) {
  // The bytes themselves, not approvekey::Sign: the tests also sign what a
  // real signer refuses to (no tag at all, a tag holding a zero byte) to
  // show that hosts refuse it too.
  std::string data(tag);
  // For tag "x" and statement "{}" the signed bytes are x, 0x00, {, }: four in all. An empty tag
  // leaves the zero byte first.
  data.push_back('\0');
  data.append(statement);
  Result<Bytes> sig = crypto::Ed25519Sign(key.priv.span(), AsBytes(data));
  if (!sig.ok()) {
    ADD_FAILURE() << "signing a statement: " << sig.error();
    // Keeps the 64-byte length of an Ed25519 signature, so a proof built from it still has the
    // usual shape after the recorded failure.
    return Bytes(64);
  }
  return std::move(*sig);
}

Bytes NewNonce() { return RandomBytes(approval::kNonceSize); }

approval::BatchGrant NewBatchGrant(std::string_view host) {
  approval::BatchGrant g;
  g.host = std::string(host);
  g.machine = "builder";
  g.fingerprint = "SHA256:2dIuOwkhlgwnQ8tTa3Dq7m9M1QH+q7Z7lsZ4+3U3B0E";
  g.principal = "agent-ci";
  g.requestID = RandomID();
  return g;
}

// notAfter is issuedAt plus window: a window of 300 seconds ends 300 seconds after issuedAt, and
// the statement carries both ends.
approval::BatchStatement NewBatch(Time issuedAt, Duration window,
                                  std::vector<approval::BatchGrant> grants) {
  approval::BatchStatement b;
  b.v = 1;
  b.kind = "ssh-batch";
  b.batch = RandomID();
  b.grants = std::move(grants);
  b.issuedAt = issuedAt;
  b.notAfter = issuedAt.Add(window);
  b.nonce = NewNonce();
  return b;
}

approval::EndStatement NewEnd(Time issuedAt, std::vector<approval::HostRequest> ends) {
  approval::EndStatement s;
  s.v = 1;
  s.kind = "ssh-end";
  s.ends = std::move(ends);
  s.issuedAt = issuedAt;
  s.nonce = NewNonce();
  return s;
}

approval::ExtendStatement NewExtend(Time issuedAt, std::vector<approval::ExtendEntry> extends) {
  approval::ExtendStatement s;
  s.v = 1;
  s.kind = "ssh-extend";
  s.extends = std::move(extends);
  s.issuedAt = issuedAt;
  s.nonce = NewNonce();
  return s;
}

approval::DeclineStatement NewDecline(Time issuedAt, std::vector<approval::HostRequest> requests) {
  approval::DeclineStatement s;
  s.v = 1;
  s.kind = "decline";
  s.requests = std::move(requests);
  s.issuedAt = issuedAt;
  s.nonce = NewNonce();
  return s;
}

approval::SudoStatement NewSudo(std::string_view host, std::string_view user, std::uint32_t uid,
                                Time issuedAt, Duration window) {
  approval::SudoStatement s;
  s.v = 1;
  s.kind = "sudo";
  s.host = std::string(host);
  s.user = std::string(user);
  s.uid = uid;
  s.requestID = RandomID();
  s.issuedAt = issuedAt;
  s.notAfter = issuedAt.Add(window);
  s.nonce = NewNonce();
  s.root = true;
  return s;
}

namespace {

// Encoding inside the signer keeps the proof's statement bytes identical to the bytes that were
// signed.
template <class S>
approval::Proof<S> SignRecord(const ApprovalKey& key, std::string_view tag, const S& s) {
  return SignBytes<S>(key, tag, json::EncodeCompact(s));
}

}  // namespace

approval::BatchProof SignBatch(const ApprovalKey& key, const approval::BatchStatement& s) {
  return SignRecord(key, approval::kBatchTag, s);
}
approval::EndProof SignEnd(const ApprovalKey& key, const approval::EndStatement& s) {
  return SignRecord(key, approval::kEndTag, s);
}
approval::ExtendProof SignExtend(const ApprovalKey& key, const approval::ExtendStatement& s) {
  return SignRecord(key, approval::kExtendTag, s);
}
approval::DeclineProof SignDecline(const ApprovalKey& key, const approval::DeclineStatement& s) {
  return SignRecord(key, approval::kDeclineTag, s);
}
approval::SudoProof SignSudo(const ApprovalKey& key, const approval::SudoStatement& s) {
  return SignRecord(key, approval::kSudoTag, s);
}

approval::Approvers ApproversFor(std::string_view host,
                                 const std::vector<const ApprovalKey*>& keys) {
  approval::Approvers a;
  a.host = std::string(host);
  // Each key goes in as its text form, in the order given; an empty list yields a record pinning
  // no keys.
  for (const ApprovalKey* k : keys) a.approveKeys.push_back(k->text());
  return a;
}

std::string WriteApprovers(const TempDir& dir, std::string_view host,
                           const std::vector<const ApprovalKey*>& keys) {
  return dir.Write("approvers.json", json::EncodeIndent(ApproversFor(host, keys)), 0644);
}

approval::SignedRequest SignRequest(const TempDir& dir, const SshKey& machine,
                                    std::string_view body) {
  approval::SignedRequest r;
  r.body.assign(body.begin(), body.end());
  // The body is kept as given next to its signature, so a verifier checks the signature over
  // exactly these bytes.
  r.sig = SshSign(dir, machine, "kiv-ssh", body);
  return r;
}

}  // namespace kiv::testing
