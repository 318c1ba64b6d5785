// The owner's side of approvals, as the approval app does it: approval key
// pairs, statements of each kind, and their signatures over the tag, one
// zero byte and the statement bytes. For the tests of every reader of
// approvals and for the approval-app double.
//
// The agent's side (SSH keys and signatures made by the real ssh-keygen)
// is in ssh_keys.h; SignRequest below builds on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval.h"
#include "approvekey/approvekey.h"
#include "base/duration.h"
#include "base/encoding.h"
#include "base/secret.h"
#include "base/time.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::testing {

// An approval key pair: the 64-byte Ed25519 private key (seed, then public
// key) and its public half.
struct ApprovalKey {
  SecretBytes priv;
  approvekey::RawKey pub{};

  // The text form pinned in the approvers file: "ssh-ed25519 AAAA... kiv-approve".
  std::string text() const { return approvekey::AuthorizedKey(pub); }
};

// A fresh key pair. Fails the test on error.
ApprovalKey MakeApprovalKey();

// The approval app's signature: Ed25519 over tag || 0x00 || statement.
// Fails the test on error.
Bytes SignStatement(const ApprovalKey& key, std::string_view tag, std::string_view statement);

// 16 fresh random bytes.
Bytes NewNonce();

// Statements with everything a valid one needs; tests change fields after.
// Times are taken as given (sub-second parts and offsets kept).

// One grant of a batch: machine "builder", fingerprint of a fixed key,
// principal "agent-ci", a fresh request id.
approval::BatchGrant NewBatchGrant(std::string_view host);

// A batch with a fresh batch id and nonce, window [issuedAt, issuedAt + window].
approval::BatchStatement NewBatch(Time issuedAt, Duration window,
                                  std::vector<approval::BatchGrant> grants);

approval::EndStatement NewEnd(Time issuedAt, std::vector<approval::HostRequest> ends);
approval::ExtendStatement NewExtend(Time issuedAt, std::vector<approval::ExtendEntry> extends);
approval::DeclineStatement NewDecline(Time issuedAt, std::vector<approval::HostRequest> requests);

// A full-root sudo window for user (uid) on host with a fresh request id;
// set root false and commands for a command window.
approval::SudoStatement NewSudo(std::string_view host, std::string_view user, std::uint32_t uid,
                                Time issuedAt, Duration window);

// Encodes a statement (compact JSON) and signs it under its kind's tag.
approval::BatchProof SignBatch(const ApprovalKey& key, const approval::BatchStatement& s);
approval::EndProof SignEnd(const ApprovalKey& key, const approval::EndStatement& s);
approval::ExtendProof SignExtend(const ApprovalKey& key, const approval::ExtendStatement& s);
approval::DeclineProof SignDecline(const ApprovalKey& key, const approval::DeclineStatement& s);
approval::SudoProof SignSudo(const ApprovalKey& key, const approval::SudoStatement& s);

// A proof over statement bytes written by hand, signed under any tag.
template <class S>
approval::Proof<S> SignBytes(const ApprovalKey& key, std::string_view tag,
                             std::string_view statement) {
  approval::Proof<S> p;
  p.statement.assign(statement.begin(), statement.end());
  p.sig = SignStatement(key, tag, statement);
  return p;
}

// An approvers record pinning keys for host.
approval::Approvers ApproversFor(std::string_view host,
                                 const std::vector<const ApprovalKey*>& keys);

// Writes the approvers file <dir>/approvers.json for host with the keys,
// two-space indented, mode 0644, owned by the writer; returns its path.
std::string WriteApprovers(const TempDir& dir, std::string_view host,
                           const std::vector<const ApprovalKey*>& keys);

// The agent's side of an SSH grant: body signed by the machine key under
// namespace "kiv-ssh" with the real ssh-keygen.
approval::SignedRequest SignRequest(const TempDir& dir, const SshKey& machine,
                                    std::string_view body);

}  // namespace kiv::testing
