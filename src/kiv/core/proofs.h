// The decline reader that serve and the gate share: the owner's decline
// proof as the app posts it (appwire::ReadBody), verified and matched to
// the request it declines.
#pragma once

#include <string_view>

#include "approval/approval.h"
#include "base/error.h"
#include "base/time.h"

namespace kiv::core {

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
