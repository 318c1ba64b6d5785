// Grants as the owner makes them, for the tests of the grant store and the
// authorized-keys command: a batch signed with an approval key, this
// host's statement taken from it, ends and extensions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "approval/approval.h"
#include "base/time.h"
#include "grant/grant.h"
#include "support/owner.h"

namespace kiv::grant::testing {

using namespace std::chrono_literals;
using kiv::testing::ApprovalKey;

inline constexpr char kHost[] = "web1";

// A point in time with whole seconds: 2026-01-02T15:00:00Z.
inline Time T0() { return Time::Unix(1767366000); }

struct Owner {
  ApprovalKey key = kiv::testing::MakeApprovalKey();
  approval::Approvers approvers = kiv::testing::ApproversFor(kHost, {&key});

  // A grant for this host from a batch issued at issued with a window of
  // window; expiry = issued + window. The batch also holds an entry for
  // another host.
  Grant MakeGrant(Time issued, Duration window, std::string machine = "builder",
                  std::string fingerprint = "SHA256:2dIuOwkhlgwnQ8tTa3Dq7m9M1QH+q7Z7lsZ4+3U3B0E",
                  std::string principal = "agent-ci") const {
    approval::BatchGrant mine = kiv::testing::NewBatchGrant(kHost);
    mine.machine = machine;
    mine.fingerprint = fingerprint;
    mine.principal = principal;
    approval::BatchGrant other = kiv::testing::NewBatchGrant("db1");
    approval::BatchStatement b = kiv::testing::NewBatch(issued, window, {other, mine});
    Grant g;
    g.batch = kiv::testing::SignBatch(key, b);
    Result<approval::VerifiedBatch> v = approvers.VerifyBatch(*g.batch);
    EXPECT_TRUE(v.ok()) << v.error();
    if (v.ok()) g.statement = v->statement;
    g.machine = machine;
    g.fingerprint = fingerprint;
    g.principal = principal;
    g.expiry = issued.Add(window);
    return g;
  }

  approval::ExtendProof Extend(Time issued, const std::string& requestID, Time until,
                               const std::string& host = kHost) const {
    return kiv::testing::SignExtend(
        key, kiv::testing::NewExtend(issued, {approval::ExtendEntry{host, requestID, until}}));
  }

  approval::EndProof End(Time issued, const std::vector<std::string>& requestIDs,
                         const std::string& host = kHost) const {
    std::vector<approval::HostRequest> ends;
    for (const std::string& id : requestIDs) ends.push_back({host, id});
    return kiv::testing::SignEnd(key, kiv::testing::NewEnd(issued, ends));
  }

  SudoGrant MakeSudoGrant(Time issued, Duration window, std::string user = "alice",
                          std::uint32_t uid = 1001) const {
    approval::SudoStatement s = kiv::testing::NewSudo(kHost, user, uid, issued, window);
    SudoGrant g;
    g.requestID = s.requestID;
    g.user = user;
    g.uid = uid;
    g.expiry = issued.Add(window);
    g.proof = kiv::testing::SignSudo(key, s);
    g.request = Bytes{'{', '}'};
    return g;
  }
};

}  // namespace kiv::grant::testing
