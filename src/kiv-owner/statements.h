// The statements the owner signs, built as the hosts check them, and the
// views of pending requests the hosts show.
//
// Every statement is encoded once as compact JSON (members in their
// declared order, times in UTC with whole seconds, the nonce as standard
// base64) and signed with the approval key over its kind's tag, one zero
// byte and those bytes. The bytes are parsed back with the host's own
// parser before they leave, so a statement the host would refuse for its
// form is never sent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "approval/approval.h"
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

// The batch of an SSH request as the gate shows it.
struct BatchView {
  std::string id;
  std::vector<std::string> targets;

  bool operator==(const BatchView&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{Field("id", &BatchView::id), Field("targets", &BatchView::targets)};
  }
};

// GET /app/v1/ssh/{id}.
struct SSHView {
  std::int64_t v = 0;
  std::string host;
  std::string id;
  std::string code;
  std::string machine;
  std::string fingerprint;
  std::string principal;
  std::int64_t duration = 0;  // seconds
  bool root = false;
  std::vector<std::string> command;
  std::string reason;
  BatchView batch;
  std::vector<std::string> approveKeys;

  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &SSHView::v),
        Field("host", &SSHView::host),
        Field("id", &SSHView::id),
        Field("code", &SSHView::code),
        Field("machine", &SSHView::machine),
        Field("fingerprint", &SSHView::fingerprint),
        Field("principal", &SSHView::principal),
        Field("duration", &SSHView::duration),
        Field("root", &SSHView::root, kOmitEmpty),
        Field("command", &SSHView::command, kOmitEmpty),
        Field("reason", &SSHView::reason, kOmitEmpty),
        Field("batch", &SSHView::batch),
        Field("approveKeys", &SSHView::approveKeys, kOmitEmpty),
    };
  }
};

// GET /app/v1/sudo/{id}.
struct SudoView {
  std::int64_t v = 0;
  std::string host;
  std::string id;
  std::string code;
  std::string user;
  std::uint32_t uid = 0;
  std::int64_t duration = 0;  // seconds
  bool root = false;
  std::vector<std::vector<std::string>> commands;
  std::string reason;
  std::vector<std::string> approveKeys;
  std::vector<std::string> secrets;
  std::string secretsRequest;

  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &SudoView::v),
        Field("host", &SudoView::host),
        Field("id", &SudoView::id),
        Field("code", &SudoView::code),
        Field("user", &SudoView::user),
        Field("uid", &SudoView::uid),
        Field("duration", &SudoView::duration),
        Field("root", &SudoView::root, kOmitEmpty),
        Field("commands", &SudoView::commands, kOmitEmpty),
        Field("reason", &SudoView::reason),
        Field("approveKeys", &SudoView::approveKeys, kOmitEmpty),
        Field("secrets", &SudoView::secrets, kOmitEmpty),
        Field("secretsRequest", &SudoView::secretsRequest, kOmitEmpty),
    };
  }
};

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
