/*
 * Checks an owner's posted decline in a fixed order: parse the body, verify the signature with the
 * approvers, find the request id among those named, then check the issue time against now. The
 * error of the first step that fails is returned.
 */
#include "kiv/core/proofs.h"

#include <algorithm>
#include <optional>

#include "appwire/appwire.h"

namespace kiv::core {

const Error& ErrBadDeclineBody() {
  static const Error e = Error::New("bad request");
  return e;
}

Result<approval::VerifiedDecline> readDecline(const approval::Approvers& approvers,
                                              std::string_view body, std::string_view id,
                                              Time now) {
  std::optional<approval::DeclineProof> proof = appwire::ReadBody<approval::DeclineProof>(body);
  if (!proof) return ErrBadDeclineBody();
  Result<approval::VerifiedDecline> d = approvers.VerifyDecline(*proof);
  if (!d.ok()) return d;
  if (std::find(d->requestIDs.begin(), d->requestIDs.end(), id) == d->requestIDs.end())
    return Error::New("the statement does not name this request");
  if (!approval::IsFromNow(d->statement.issuedAt, now))
    return Error::New("the statement is not from now");
  return d;
}

}  // namespace kiv::core
