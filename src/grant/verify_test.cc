/*
 * These are table-driven tests of grant verification. Each case copies a grant made once by the
 * fixture's Owner, applies one change, and compares the resulting error text, or "ok", with the
 * expected text. Messages such as "batch signature does not verify" or "sudo statement is for
 * another host" come from the approvers' own verification and pass through VerifyGrant and
 * VerifySudoGrant unchanged. Time limits are probed just inside and just outside each edge,
 * usually one second apart.
 */
#include <gtest/gtest.h>

#include <functional>

#include "grant/grant.h"
#include "grant/test_fixture.h"

namespace kiv::grant {
namespace {

using namespace std::chrono_literals;
using testing::Owner;
using testing::T0;

// Mapping an empty Error to "ok" lets success and failure be compared as one string.
std::string Text(const Error& e) { return e ? e.message() : "ok"; }

TEST(VerifyGrantTest, Rules) {
  Owner owner;
  Owner stranger;
  Time issued = T0();
  Time now = issued.Add(10min);

  struct Case {
    const char* name;
    std::function<void(Grant&)> change;
    std::string want;
    // Two fields are needed because a null approvers pointer already means "use the owner's", so
    // noApprovers is what forces an actual nullptr.
    const approval::Approvers* approvers = nullptr;  // null: the owner's
    bool noApprovers = false;
  } cases[] = {
      {"valid", [](Grant&) {}, "ok"},
      {"browser proof", [](Grant& g) { g.proof = *json::RawJson::Parse("null"); },
       "grant was approved in a browser, which is no longer accepted"},
      {"no approvers", [](Grant&) {}, "grant carries no approval", nullptr, true},
      {"no statement", [](Grant& g) { g.statement.reset(); }, "grant carries no approval"},
      {"no batch", [](Grant& g) { g.batch.reset(); }, "grant carries no approval"},
      {"other machine", [](Grant& g) { g.machine = "laptop"; }, "approval is for another grant"},
      {"other key", [](Grant& g) { g.fingerprint = "SHA256:x"; }, "approval is for another grant"},
      {"other account", [](Grant& g) { g.principal = "agent-other"; },
       "approval is for another grant"},
      {"expiry at notAfter plus a fraction", [](Grant& g) { g.expiry = g.expiry.Add(999ms); }, "ok"},
      {"expiry a second past notAfter", [](Grant& g) { g.expiry = g.expiry.Add(1s); },
       "grant outlives its approval"},
      {"statement changed (root)", [](Grant& g) { g.statement->root = true; },
       "grant is not this host's entry of its batch"},
      {"statement changed (request)", [](Grant& g) { g.statement->requestID = RandomID(); },
       "grant is not this host's entry of its batch"},
      {"batch of another key", [](Grant&) {}, "batch signature does not verify", &stranger.approvers},
      {"batch bytes changed", [](Grant& g) { g.batch->statement.back() = ' '; },
       "batch signature does not verify"},
  };
  // The grant is issued at T0 with a one-hour window, and now is ten minutes in, so the unchanged
  // grant is valid. Each case edits a copy, so no change leaks into the next case.
  Grant base = owner.MakeGrant(issued, 1h);
  for (const Case& c : cases) {
    Grant g = base;
    c.change(g);
    const approval::Approvers* a =
        c.noApprovers ? nullptr : (c.approvers ? c.approvers : &owner.approvers);
    EXPECT_EQ(Text(VerifyGrant(a, now, g)), c.want) << c.name;
  }
}

TEST(VerifyGrantTest, TimeRules) {
  Owner owner;
  Time issued = T0();
  // Issued more than 2 minutes ahead of the verifier's clock.
  Grant g = owner.MakeGrant(issued, 1h);
  // With now two minutes before issuance, now plus the allowance equals issuedAt, which is not
  // After it, so the grant passes. One more second makes the approval future-dated.
  EXPECT_EQ(Text(VerifyGrant(&owner.approvers, issued.Add(-2min), g)), "ok");
  EXPECT_EQ(Text(VerifyGrant(&owner.approvers, issued.Add(-2min - 1s), g)),
            "approval is dated in the future");
  // The statement must be the one its own batch yields.
  Grant foreign = owner.MakeGrant(issued, 1h);
  // Both batches verify under the owner's key. Only the challenge comparison tells that this batch
  // did not yield foreign's statement.
  foreign.batch = g.batch;
  EXPECT_EQ(Text(VerifyGrant(&owner.approvers, issued, foreign)),
            "grant is not this host's entry of its batch");
}

TEST(VerifyGrantTest, Extensions) {
  Owner owner;
  Time issued = T0();
  // Now is fifty minutes in, so extensions signed at now fall within the allowed issuance range,
  // and the base grant is still inside its hour.
  Time now = issued.Add(50min);
  Grant base = owner.MakeGrant(issued, 1h);
  // Extensions name this ID so that they match the base grant's statement.
  const std::string id = base.statement->requestID;

  struct Case {
    const char* name;
    Time expiry;
    std::function<std::optional<approval::ExtendProof>()> ext;
    std::string want;
  } cases[] = {
      {"past notAfter without extension", issued.Add(1h + 1s), [] { return std::nullopt; },
       "grant outlives its approval"},
      {"extension reaching that far", issued.Add(1h + 1s),
       [&] { return owner.Extend(now, id, issued.Add(1h + 1s)); }, "ok"},
      {"extension not far enough", issued.Add(3h),
       [&] { return owner.Extend(now, id, issued.Add(2h)); }, "grant outlives its approval"},
      {"extension of another grant", issued.Add(2h),
       [&] { return owner.Extend(now, RandomID(), issued.Add(2h)); },
       "extension is not for this grant, or not from its time"},
      {"extension for another host only", issued.Add(2h),
       [&] { return owner.Extend(now, id, issued.Add(2h), "db1"); },
       "extend statement names no grant on this host"},
      {"extension issued before the approval", issued.Add(2h),
       [&] { return owner.Extend(issued.Add(-2min - 1s), id, issued.Add(2h)); },
       "extension is not for this grant, or not from its time"},
      {"extension issued just within the allowance", issued.Add(2h),
       [&] { return owner.Extend(issued.Add(-2min), id, issued.Add(2h)); }, "ok"},
      {"extension from the future", issued.Add(2h),
       [&] { return owner.Extend(now.Add(2min + 1s), id, issued.Add(2h)); },
       "extension is not for this grant, or not from its time"},
      {"extension signed by a stranger", issued.Add(2h),
       [&] {
         // A fresh Owner has its own key, which is absent from owner.approvers, so VerifyExtend
         // rejects the proof before any grant rule runs.
         Owner stranger;
         return stranger.Extend(now, id, issued.Add(2h));
       },
       "signature does not verify"},
      // An extension moves the end only within 8h1m of the first approval.
      {"beyond 8h1m of the approval", issued.Add(8h + 1min + 1s),
       [&] { return owner.Extend(issued.Add(30min), id, issued.Add(8h + 1min + 1s)); },
       "grant ends too long after its approval"},
      {"at 8h1m of the approval", issued.Add(8h + 1min),
       [&] { return owner.Extend(issued.Add(30min), id, issued.Add(8h + 1min)); }, "ok"},
  };
  for (const Case& c : cases) {
    Grant g = base;
    g.expiry = c.expiry;
    // Each proof is signed when its case runs. The grant's expiry is set directly, so only the
    // extension can make it fit.
    g.extension = c.ext();
    EXPECT_EQ(Text(VerifyGrant(&owner.approvers, now, g)), c.want) << c.name;
  }
}

TEST(EndedRequestsTest, VerifiedCurrentProofsOfThisHost) {
  Owner owner, stranger;
  Time now = T0();
  std::string a = RandomID(), b = RandomID(), c = RandomID(), d = RandomID(), e = RandomID();
  // The ID c appears both in a proof that is too old and in one at the future edge. It still ends
  // up in the result, because one current, verified proof is enough. The host "db1" proof fails
  // verification here, as does the stranger's.
  std::vector<approval::EndProof> proofs = {
      owner.End(now.Add(-1h), {a, b}),
      owner.End(now.Add(-8h - 6min - 1s), {c}),  // too old
      owner.End(now.Add(2min + 1s), {d}),        // from the future
      stranger.End(now, {e}),                    // not the owner's
      owner.End(now, {e}, "db1"),                // another host
      owner.End(now.Add(2min), {c}),             // at the edge: counts
  };
  // The expected set {a, b, c} is the union over the surviving proofs: the one-hour-old proof and
  // the edge proof.
  EXPECT_EQ(EndedRequests(&owner.approvers, proofs, now), (std::set<std::string>{a, b, c}));
  // Without approvers, nothing counts as ended, even proofs that would verify.
  EXPECT_TRUE(EndedRequests(nullptr, proofs, now).empty());
}

TEST(LatestExtensionsTest, LaterUntilWins) {
  Owner owner;
  Time now = T0();
  std::string id = RandomID(), other = RandomID();
  // For id, the untils are two hours, then three hours, then ninety minutes, then three hours
  // again. The ninety-minute one is not later and is dropped. The second three-hour one only ties,
  // so the proof issued thirty minutes ago is kept.
  approval::ExtendProof first = owner.Extend(now.Add(-1h), id, now.Add(2h));
  approval::ExtendProof later = owner.Extend(now.Add(-30min), id, now.Add(3h));
  approval::ExtendProof earlier = owner.Extend(now.Add(-10min), id, now.Add(90min));
  approval::ExtendProof same = owner.Extend(now.Add(-5min), id, now.Add(3h));
  // Issued nine hours ago, this proof is not current and is skipped, so other is represented only
  // by the fractional proof.
  approval::ExtendProof stale = owner.Extend(now.Add(-9h), other, now.Add(-1h - 30min));
  approval::ExtendProof fractional =
      owner.Extend(now.Add(-20min).Add(500ms), other, now.Add(1h).Add(700ms));

  auto latest = LatestExtensions(&owner.approvers, {first, later, earlier, same, stale, fractional},
                                 now);
  // Exactly two IDs remain: id, and other from the fractional proof.
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[id].Proof, later);  // on equal until the earlier proof stays
  EXPECT_EQ(latest[id].Until, now.Add(3h));
  EXPECT_EQ(latest[id].Issued, now.Add(-30min));
  EXPECT_EQ(latest[other].Proof, fractional);
  // The proof was signed with until one hour and 700ms past now, and issued 500ms after its
  // whole-minute mark. The stored values keep neither fraction.
  EXPECT_EQ(latest[other].Until, now.Add(1h));       // whole seconds
  EXPECT_EQ(latest[other].Issued, now.Add(-20min));  // whole seconds
  EXPECT_TRUE(LatestExtensions(nullptr, {first}, now).empty());
}

TEST(VerifySudoGrantTest, Rules) {
  Owner owner, stranger;
  Time issued = T0();
  Time now = issued.Add(5min);
  SudoGrant base = owner.MakeSudoGrant(issued, 1h);

  // Success returns the verified statement itself, so callers can read its fields.
  Result<approval::SudoStatement> ok = VerifySudoGrant(&owner.approvers, now, base);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->requestID, base.requestID);
  EXPECT_EQ(ok->user, "alice");

  struct Case {
    const char* name;
    std::function<void(SudoGrant&)> change;
    std::string want;
  } cases[] = {
      {"other request", [](SudoGrant& g) { g.requestID = RandomID(); },
       "approval is for another sudo grant"},
      {"other user", [](SudoGrant& g) { g.user = "bob"; }, "approval is for another sudo grant"},
      {"other uid", [](SudoGrant& g) { g.uid = 1002; }, "approval is for another sudo grant"},
      {"a fraction past notAfter", [](SudoGrant& g) { g.expiry = g.expiry.Add(500ms); }, "ok"},
      {"a second past notAfter", [](SudoGrant& g) { g.expiry = g.expiry.Add(1s); },
       "sudo grant outlives its approval"},
      {"tampered proof", [](SudoGrant& g) { g.proof.sig[0] ^= 1; }, "signature does not verify"},
      {"signed by a stranger", [&](SudoGrant& g) { g.proof = stranger.MakeSudoGrant(issued, 1h).proof; },
       "signature does not verify"},
  };
  for (const Case& c : cases) {
    SudoGrant g = base;
    c.change(g);
    Result<approval::SudoStatement> r = VerifySudoGrant(&owner.approvers, now, g);
    EXPECT_EQ(r.ok() ? "ok" : r.error().message(), c.want) << c.name;
  }

  // A missing approvers pointer is reported as an error, not a crash.
  EXPECT_EQ(VerifySudoGrant(nullptr, now, base).error().message(), "no approvers");
  EXPECT_EQ(VerifySudoGrant(&owner.approvers, issued.Add(-2min - 1s), base).error().message(),
            "approval is dated in the future");

  // Another host's window does not verify here.
  approval::SudoStatement s = kiv::testing::NewSudo("db1", "alice", 1001, issued, 1h);
  SudoGrant foreign = base;
  foreign.requestID = s.requestID;
  foreign.proof = kiv::testing::SignSudo(owner.key, s);
  EXPECT_EQ(VerifySudoGrant(&owner.approvers, now, foreign).error().message(),
            "sudo statement is for another host");
}

TEST(VerifySudoGrantTest, EightHoursAndAMinuteAtMost) {
  Owner owner;
  Time issued = T0();
  // A window of eight hours and one minute is accepted at the moment of issue.
  SudoGrant g = owner.MakeSudoGrant(issued, 8h + 1min);
  EXPECT_TRUE(VerifySudoGrant(&owner.approvers, issued, g).ok());
  // A statement cannot reach past 8h1m itself, so a stored expiry beyond
  // it fails on notAfter first.
  g.expiry = g.expiry.Add(1s);
  // The notAfter check comes before the kMaxWindow check in VerifySudoGrant, so that message is
  // the one reported.
  EXPECT_EQ(VerifySudoGrant(&owner.approvers, issued, g).error().message(),
            "sudo grant outlives its approval");
}

}  // namespace
}  // namespace kiv::grant
