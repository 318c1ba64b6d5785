// Whether stored grants are still backed by the owner's signatures.
#include <chrono>

#include "grant/grant.h"

namespace kiv::grant {

namespace {

using namespace std::chrono_literals;

// Truncating to whole seconds lets a stored expiry carry a fraction past the signed end: an expiry
// of notAfter + 999ms truncates to notAfter, which is not After it, so it passes.
Time Seconds(Time t) { return t.Truncate(1s); }

}  // namespace

// The checks run in a fixed order, and the first failure is the message returned. The browser
// proof is checked first, then that the pieces are present, then field equality and the time
// rules; the batch signature is checked last. An empty Error means the grant is backed.
Error VerifyGrant(const approval::Approvers* approvers, Time now, const Grant& g) {
  if (!g.proof.empty())
    return Error::New("grant was approved in a browser, which is no longer accepted");
  if (approvers == nullptr || !g.statement || !g.batch)
    return Error::New("grant carries no approval");
  const approval::Statement& st = *g.statement;
  if (st.machine != g.machine || st.fingerprint != g.fingerprint || st.principal != g.principal)
    return Error::New("approval is for another grant");

  // The end starts at the signed notAfter and is only ever raised by a matching extension, never
  // lowered.
  Time end = Seconds(st.notAfter);
  if (g.extension) {
    Result<approval::VerifiedExtend> ext = approvers->VerifyExtend(*g.extension);
    if (!ext.ok()) return ext.error();
    // The extension must name this statement's request ID. It must also be issued no earlier than
    // the approval minus the clock allowance, and no later than now plus the allowance.
    auto it = ext->until.find(st.requestID);
    Time issued = ext->statement.issuedAt;
    if (it == ext->until.end() ||
        issued.Before(st.issuedAt.Add(-approval::kClockAllowance)) ||
        issued.After(now.Add(approval::kClockAllowance)))
      return Error::New("extension is not for this grant, or not from its time");
    if (it->second.After(end)) end = it->second;
  }
  if (Seconds(g.expiry).After(end)) return Error::New("grant outlives its approval");
  if (st.issuedAt.After(now.Add(approval::kClockAllowance)))
    return Error::New("approval is dated in the future");
  // This cap uses the untruncated expiry and applies even with an extension, so an extension
  // cannot push the end past the approval time plus kMaxWindow.
  if (g.expiry.After(st.issuedAt.Add(approval::kMaxWindow)))
    return Error::New("grant ends too long after its approval");

  Result<approval::VerifiedBatch> batch = approvers->VerifyBatch(*g.batch);
  if (!batch.ok()) return batch.error();
  // Comparing challenges catches a stored statement that was edited, or taken from another batch,
  // even when the batch signature itself verifies.
  if (batch->statement.Challenge() != st.Challenge())
    return Error::New("grant is not this host's entry of its batch");
  return Error();
}

// Proofs that fail verification or are not current are skipped silently. The result is the union
// of their request IDs, so duplicates collapse, and a null approvers pointer gives an empty set.
std::set<std::string> EndedRequests(const approval::Approvers* approvers,
                                    const std::vector<approval::EndProof>& proofs, Time now) {
  std::set<std::string> ended;
  if (approvers == nullptr) return ended;
  for (const approval::EndProof& p : proofs) {
    Result<approval::VerifiedEnd> v = approvers->VerifyEnd(p);
    if (!v.ok() || !approval::IsProofCurrent(v->statement.issuedAt, now)) continue;
    ended.insert(v->requestIDs.begin(), v->requestIDs.end());
  }
  return ended;
}

std::map<std::string, Extension> LatestExtensions(const approval::Approvers* approvers,
                                                  const std::vector<approval::ExtendProof>& proofs,
                                                  Time now) {
  std::map<std::string, Extension> latest;
  if (approvers == nullptr) return latest;
  for (const approval::ExtendProof& p : proofs) {
    Result<approval::VerifiedExtend> v = approvers->VerifyExtend(p);
    if (!v.ok() || !approval::IsProofCurrent(v->statement.issuedAt, now)) continue;
    for (const auto& [id, until] : v->until) {
      auto it = latest.find(id);
      // An until that is not strictly later is skipped, so on a tie the proof seen first stays.
      if (it != latest.end() && !until.After(it->second.Until)) continue;
      latest[id] = Extension{p, approval::UTCSeconds(v->statement.issuedAt), until};
    }
  }
  return latest;
}

Result<approval::SudoStatement> VerifySudoGrant(const approval::Approvers* approvers, Time now,
                                                const SudoGrant& g) {
  if (approvers == nullptr) return Error::New("no approvers");
  Result<approval::SudoStatement> st = approvers->VerifySudo(g.proof);
  if (!st.ok()) return st.error();
  if (st->requestID != g.requestID || st->user != g.user || st->uid != g.uid)
    return Error::New("approval is for another sudo grant");
  // Unlike VerifyGrant's end, both sides are truncated here, so a fraction past the signed
  // notAfter is tolerated.
  if (Seconds(g.expiry).After(Seconds(st->notAfter)))
    return Error::New("sudo grant outlives its approval");
  if (st->issuedAt.After(now.Add(approval::kClockAllowance)))
    return Error::New("approval is dated in the future");
  if (g.expiry.After(st->issuedAt.Add(approval::kMaxWindow)))
    return Error::New("sudo grant ends too long after its approval");
  return st;
}

}  // namespace kiv::grant
