// The statements the owner signs, built as the hosts check them from the
// views of pending requests the hosts show (appwire's records).
//
// Every statement is encoded once as compact JSON (members in their
// declared order, times in UTC with whole seconds, the nonce as standard
// base64) and signed with the approval key over its kind's tag, one zero
// byte and those bytes. The bytes are parsed back with the host's own
// parser before they leave, so a statement the host would refuse for its
// form is never sent.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval.h"
#include "appwire/appwire.h"
#include "base/duration.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "split/bundle.h"
#include "split/release.h"

namespace kiv::owner {

// How much longer than asked a window is approved: the time between the
// owner's signature and the host's grant. Never past the longest window.
inline constexpr Duration kWindowSlack = std::chrono::minutes(1);

// t in UTC with whole seconds: the form of every time the owner signs.
Time SigningTime(Time t);

// issuedAt + requested + kWindowSlack, at most approval::kMaxWindow after
// issuedAt.
Time WindowEnd(Time issuedAt, Duration requested);

// The end of the grant a host records for an approval: the requested
// duration from the moment it records it, never past the statement's
// notAfter. This is the window's real end (the SSH grant's expiry, the sudo
// window's NOTAFTER); notAfter itself carries kWindowSlack. recorded is
// when the host answered that it recorded the grant.
Time GrantEnd(Time recorded, Duration requested, Time notAfter);

// The views of pending requests as the hosts show them, under the
// console's names: GET /app/v1/ssh/{id} and GET /app/v1/sudo/{id}.
using BatchView = appwire::BatchView;
using SSHView = appwire::sshView;
using SudoView = appwire::sudoView;

// The grant of one host's request in a batch.
approval::BatchGrant GrantOf(const SSHView& view);

// A batch approving grants (one per target, in the batch's order) from
// issuedAt for the requested duration (WindowEnd).
approval::BatchStatement Batch(std::string batchID, std::vector<approval::BatchGrant> grants,
                               Time issuedAt, Duration requested, Bytes nonce);
approval::EndStatement End(std::vector<approval::HostRequest> ends, Time issuedAt, Bytes nonce);
approval::ExtendStatement Extend(std::vector<approval::ExtendEntry> extends, Time issuedAt,
                                 Bytes nonce);
approval::DeclineStatement Decline(std::vector<approval::HostRequest> requests, Time issuedAt,
                                   Bytes nonce);
// A sudo window exactly as the view asks for it.
approval::SudoStatement Sudo(const SudoView& view, Time issuedAt, Bytes nonce);

// The statement's bytes and the signature with a 64-byte approval key,
// after the host's parser accepted the bytes (its error as it is).
Result<approval::BatchProof> Sign(std::span<const std::uint8_t> key, const approval::BatchStatement& s);
Result<approval::EndProof> Sign(std::span<const std::uint8_t> key, const approval::EndStatement& s);
Result<approval::ExtendProof> Sign(std::span<const std::uint8_t> key, const approval::ExtendStatement& s);
Result<approval::DeclineProof> Sign(std::span<const std::uint8_t> key,
                                    const approval::DeclineStatement& s);
Result<approval::SudoProof> Sign(std::span<const std::uint8_t> key, const approval::SudoStatement& s);

// A release request as the app takes it: the envelope's signature checked
// with the host's release key (namespace "kiv-release"), the body decoded
// strictly and checked against what was asked for. Errors are sentences:
//   "<host>'s release request is not signed by its release key (<why>)"
//   "<host>'s release request is malformed"
//   "the release request names host <q>, not <host>"
//   "the release request is for <q>, not <id>"
Result<split::ReleaseRequest> OpenReleaseRequest(const split::Envelope& env,
                                                 std::string_view releaseKey,
                                                 std::string_view host, std::string_view id);

// The owner's halves of exactly the credentials a release request names,
// in its order. Errors:
//   "<host> asks for <name>, which this console holds no half of"
//   "<host> asks for <name> version <v>, this console holds version <w>
//    (is the host's bundle the one this console made last?)"
//   "<name> is hidden: only a sudo command window gets it" (a plain release)
Result<std::vector<split::Half>> HalvesFor(const split::ReleaseRequest& request,
                                           const struct Halves& halves);

}  // namespace kiv::owner
