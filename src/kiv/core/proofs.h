// The owner's signed proofs as the approval app posts them to serve and to
// the gate: bodies read with a bound and decoded strictly, and the decline
// reader that both share.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "approval/approval.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kiv::core {

// The largest proof body read.
inline constexpr std::size_t kMaxProofBody = 8192;

// A proof record (statement and sig, both base64) from a request body of at
// most kMaxProofBody bytes, members it does not declare refused; none when
// the body is longer or does not decode.
template <class P>
std::optional<P> readProof(std::string_view body) {
  if (body.size() > kMaxProofBody) return std::nullopt;
  P p;
  if (json::Decode(body, &p)) return std::nullopt;
  return p;
}

// "bad request": a decline body that is too long or not a DeclineProof.
// Compare with Is(); the app is answered 400.
const Error& ErrBadDeclineBody();

// Reads and checks the owner's decline of request id: the body as a
// DeclineProof (ErrBadDeclineBody()), verified with the approvers
// (VerifyDecline's errors), naming id on this host ("the statement does
// not name this request") and issued within 2 minutes of now either way
// ("the statement is not from now"). Every error but ErrBadDeclineBody()
// is a refusal answered 403 with its text.
Result<approval::VerifiedDecline> readDecline(const approval::Approvers& approvers,
                                              std::string_view body, std::string_view id, Time now);

}  // namespace kiv::core
