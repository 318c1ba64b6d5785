// The approval app's submissions to root, on serve's approval port:
//   POST /app/v1/policy   an appwire::incomingPolicy (a host part, the
//                         policy list and its signature)
//   POST /app/v1/bundle   an appwire::incomingBundle (a secrets bundle and
//                         its signature)
// Each is checked as root will check it, handed to root as an incoming
// file in serve's state directory, and answered from root's result file
// (install::answerFromRoot): 200 or 422 with root's result, 202 when root
// has not answered in time. One submission at a time: the inbox lock is
// held from the check to the answer.
#pragma once

#include "base/duration.h"
#include "kiv/core/config.h"
#include "net/http.h"

namespace kiv::serve {

// POST /app/v1/policy. A body that does not decode strictly: 400 "not a
// policy part: <decoder error>"; a part over 128 KiB, a list over 64 KiB or
// a signature over 16 KiB: 413 "the part, the list or the signature is too
// large"; a refused part (install::checkPart): 422 with why; the incoming
// file not written: 500 "could not hand the part to root" (logged as
// "policy: <error>"). Otherwise logged as "policy: the part of <version>
// is waiting for root" and answered from policy.result within wait.
void postPolicy(const core::config& c, Duration wait, const net::Request& req, net::Response& res);
// A body over install::kMaxPolicyBody: 413, as for a part too large.
void policyTooLarge(net::Response& res);

// POST /app/v1/bundle. 400 "not a secrets bundle: <decoder error>"; a
// bundle over 1 MiB or a signature over 16 KiB: 413 "the bundle or its
// signature is too large"; install::checkBundle's refusal: 422; 500 "could
// not hand the bundle to root" (logged as "bundle: <error>"). Otherwise
// logged as "bundle: a new secrets bundle is waiting for root" and
// answered from bundle.result within wait.
void postBundle(const core::config& c, Duration wait, const net::Request& req, net::Response& res);
// A body over install::kMaxBundleBody: 413, as for a bundle too large.
void bundleTooLarge(net::Response& res);

}  // namespace kiv::serve
