// Approval statements and the approvers file.
//
// Every grant of access is a JSON statement that the owner signed in the
// approval app with an approval key (approvekey): SSH batch grants, early
// ends, extensions, declines and sudo windows. A statement always travels
// as the exact bytes that were signed plus the signature (a proof record);
// the bytes are parsed for meaning and verified as they are, never
// re-encoded before a check.
//
// The approval keys pinned on a host, and the host name they are pinned
// for, live in the approvers file (approvers.json in the configuration
// directory).
//
// Parsing is strict: one JSON object, members a statement does not declare
// are refused, nothing but white space may follow. The Parse* functions
// check the statement's rules but no signature; the Verify* methods of
// Approvers check the signature first, then parse, then pick out what
// concerns this host.
//
// Stateless: no clock (times are passed in), no files except Load.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kiv::approval {

// The signature tags, one per kind of statement.
inline constexpr std::string_view kBatchTag = "kiv-ssh-batch v1";
inline constexpr std::string_view kEndTag = "kiv-ssh-end v1";
inline constexpr std::string_view kExtendTag = "kiv-ssh-extend v1";
inline constexpr std::string_view kDeclineTag = "kiv-decline v1";
inline constexpr std::string_view kSudoTag = "kiv-sudo v1";

// The time rules shared by every approval check.
inline constexpr Duration kClockAllowance = std::chrono::minutes(2);  // either way
// The longest any window may reach past its approval's issuedAt.
inline constexpr Duration kMaxWindow = std::chrono::hours(8) + std::chrono::minutes(1);
// How long proofs of ends and extensions count after their issuedAt.
inline constexpr Duration kProofRetention = std::chrono::hours(8) + std::chrono::minutes(6);

// Limits of the statements and the approvers file.
inline constexpr std::size_t kNonceSize = 16;
inline constexpr std::size_t kMaxBatchGrants = 5;
inline constexpr std::size_t kMaxEntries = 20;  // ends, extensions, declines
inline constexpr std::size_t kMaxSudoCommands = 8;
inline constexpr std::size_t kMaxSudoSecrets = 4;
inline constexpr std::size_t kMaxApproveKeys = 4;
inline constexpr std::size_t kMaxApproversSize = 65536;  // bytes of the file ever read

// Whether an approval issued at issuedAt is from now: within
// kClockAllowance of now either way, both ends included.
bool IsFromNow(Time issuedAt, Time now);

// Whether an end or extension issued at issuedAt still counts at now: not
// later than now plus kClockAllowance and not more than kProofRetention
// before now.
bool IsProofCurrent(Time issuedAt, Time now);

// t in UTC, cut to whole seconds: the form in which a grant keeps its
// times.
Time UTCSeconds(Time t);

// One host's entry of a batch.
struct BatchGrant {
  std::string host;
  std::string machine;      // the agent's machine that logs in
  std::string fingerprint;  // SHA-256 fingerprint of the machine's key
  std::string principal;    // the account on the target host
  std::string requestID;
  bool root = false;
  std::vector<std::string> command;

  bool operator==(const BatchGrant&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("host", &BatchGrant::host),
        Field("machine", &BatchGrant::machine),
        Field("fingerprint", &BatchGrant::fingerprint),
        Field("principal", &BatchGrant::principal),
        Field("requestID", &BatchGrant::requestID),
        Field("root", &BatchGrant::root, kOmitEmpty),
        Field("command", &BatchGrant::command, kOmitEmpty),
    };
  }
};

// One approval of SSH logins into up to five hosts (tag kBatchTag).
struct BatchStatement {
  std::int64_t v = 0;
  std::string kind;  // "ssh-batch"
  std::string batch;
  std::vector<BatchGrant> grants;
  Time issuedAt;
  Time notAfter;
  Bytes nonce;

  bool operator==(const BatchStatement&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &BatchStatement::v),
        Field("kind", &BatchStatement::kind),
        Field("batch", &BatchStatement::batch),
        Field("grants", &BatchStatement::grants),
        Field("issuedAt", &BatchStatement::issuedAt),
        Field("notAfter", &BatchStatement::notAfter),
        Field("nonce", &BatchStatement::nonce),
    };
  }
};

// The grant that a batch yields for this host, stored with each SSH grant.
// Never received as such: VerifyBatch builds it.
struct Statement {
  std::int64_t v = 1;
  std::string host;
  std::string target;
  std::string machine;
  std::string fingerprint;
  std::string principal;
  std::string requestID;
  Time issuedAt;
  Time notAfter;
  Bytes nonce;
  bool root = false;
  std::vector<std::string> command;

  // The canonical digest that identifies the grant: SHA-256 over
  // "kiv-grant-v1", a zero byte and the compact JSON of the statement with
  // its times in UTC, cut to whole seconds. Two statements are the same
  // grant exactly when their challenges are equal. 32 bytes.
  Bytes Challenge() const;

  bool operator==(const Statement&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &Statement::v, kVersion),
        Field("host", &Statement::host),
        Field("target", &Statement::target),
        Field("machine", &Statement::machine),
        Field("fingerprint", &Statement::fingerprint),
        Field("principal", &Statement::principal),
        Field("requestID", &Statement::requestID),
        Field("issuedAt", &Statement::issuedAt),
        Field("notAfter", &Statement::notAfter),
        Field("nonce", &Statement::nonce),
        Field("root", &Statement::root, kOmitEmpty),
        Field("command", &Statement::command, kOmitEmpty),
    };
  }
};

// A request on a host: an entry of an end or decline statement.
struct HostRequest {
  std::string host;
  std::string requestID;

  bool operator==(const HostRequest&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("host", &HostRequest::host),
        Field("requestID", &HostRequest::requestID),
    };
  }
};

// The owner ends SSH grants early (tag kEndTag).
struct EndStatement {
  std::int64_t v = 0;
  std::string kind;  // "ssh-end"
  std::vector<HostRequest> ends;
  Time issuedAt;
  Bytes nonce;

  bool operator==(const EndStatement&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &EndStatement::v),         Field("kind", &EndStatement::kind),
        Field("ends", &EndStatement::ends),   Field("issuedAt", &EndStatement::issuedAt),
        Field("nonce", &EndStatement::nonce),
    };
  }
};

// An entry of an extension: the grant and its new end.
struct ExtendEntry {
  std::string host;
  std::string requestID;
  Time until;

  bool operator==(const ExtendEntry&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("host", &ExtendEntry::host),
        Field("requestID", &ExtendEntry::requestID),
        Field("until", &ExtendEntry::until),
    };
  }
};

// The owner lengthens SSH grants (tag kExtendTag).
struct ExtendStatement {
  std::int64_t v = 0;
  std::string kind;  // "ssh-extend"
  std::vector<ExtendEntry> extends;
  Time issuedAt;
  Bytes nonce;

  bool operator==(const ExtendStatement&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &ExtendStatement::v),
        Field("kind", &ExtendStatement::kind),
        Field("extends", &ExtendStatement::extends),
        Field("issuedAt", &ExtendStatement::issuedAt),
        Field("nonce", &ExtendStatement::nonce),
    };
  }
};

// The owner refuses pending requests (tag kDeclineTag).
struct DeclineStatement {
  std::int64_t v = 0;
  std::string kind;  // "decline"
  std::vector<HostRequest> requests;
  Time issuedAt;
  Bytes nonce;

  bool operator==(const DeclineStatement&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &DeclineStatement::v),
        Field("kind", &DeclineStatement::kind),
        Field("requests", &DeclineStatement::requests),
        Field("issuedAt", &DeclineStatement::issuedAt),
        Field("nonce", &DeclineStatement::nonce),
    };
  }
};

// A sudo window on one host (tag kSudoTag): full root, or up to 8 command
// lines with up to 4 secrets.
struct SudoStatement {
  std::int64_t v = 0;
  std::string kind;  // "sudo"
  std::string host;
  std::string user;
  std::uint32_t uid = 0;
  std::string requestID;
  Time issuedAt;
  Time notAfter;
  Bytes nonce;
  bool root = false;
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> secrets;

  bool operator==(const SudoStatement&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &SudoStatement::v),
        Field("kind", &SudoStatement::kind),
        Field("host", &SudoStatement::host),
        Field("user", &SudoStatement::user),
        Field("uid", &SudoStatement::uid),
        Field("requestID", &SudoStatement::requestID),
        Field("issuedAt", &SudoStatement::issuedAt),
        Field("notAfter", &SudoStatement::notAfter),
        Field("nonce", &SudoStatement::nonce),
        Field("root", &SudoStatement::root, kOmitEmpty),
        Field("commands", &SudoStatement::commands, kOmitEmpty),
        Field("secrets", &SudoStatement::secrets, kOmitEmpty),
    };
  }
};

// A proof record: the exact signed statement bytes and the 64-byte Ed25519
// signature, both standard base64 in JSON. One type per kind of statement,
// so a proof of one kind cannot be handed where another is expected.
template <class S>
struct Proof {
  Bytes statement;
  Bytes sig;

  bool operator==(const Proof&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("statement", &Proof::statement),
        Field("sig", &Proof::sig),
    };
  }
};

using BatchProof = Proof<BatchStatement>;
using EndProof = Proof<EndStatement>;
using ExtendProof = Proof<ExtendStatement>;
using DeclineProof = Proof<DeclineStatement>;
using SudoProof = Proof<SudoStatement>;

// The agent's side of an SSH grant: its signed request body and the
// armored SSH signature over it.
struct SignedRequest {
  Bytes body;
  std::string sig;

  bool operator==(const SignedRequest&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("body", &SignedRequest::body),
        Field("sig", &SignedRequest::sig),
    };
  }
};

// Strict parsing and the statements' rules, no signature check. Errors, in
// the order of the checks:
//   "batch statement is malformed"
//   "batch statement: bad version, kind, batch or nonce"
//   "batch statement: 1 to 5 grants"
//   "batch statement: bad or repeated grant"
//   "batch statement covers no window or more than one approval may"
Result<BatchStatement> ParseBatch(std::string_view statement);

//   "end statement is malformed"
//   "end statement: bad version, kind, time or nonce"
//   "end statement: 1 to 20 grants"
//   "end statement: bad or repeated grant"
Result<EndStatement> ParseEnd(std::string_view statement);

//   "extend statement is malformed"
//   "extend statement: bad version, kind, time or nonce"
//   "extend statement: 1 to 20 grants"
//   "extend statement: bad or repeated grant, or end"
Result<ExtendStatement> ParseExtend(std::string_view statement);

//   "decline statement is malformed"
//   "decline statement: bad version, kind, time or nonce"
//   "decline statement: 1 to 20 requests"
//   "decline statement: bad or repeated request"
Result<DeclineStatement> ParseDecline(std::string_view statement);

//   "sudo statement is malformed"
//   "sudo statement: bad version, kind, request or nonce"
//   "sudo statement: bad host or user"
//   "sudo statement: exactly one of root and commands"
//   "sudo statement: too many commands"
//   "sudo statement: an empty command"
//   "sudo statement: bad or repeated secret"
//   "sudo statement: 1 to 4 secrets, for commands only"
//   "sudo statement covers no window or more than one approval may"
Result<SudoStatement> ParseSudo(std::string_view statement);

// What a verified batch yields: the batch and this host's Statement (times
// in UTC, whole seconds).
struct VerifiedBatch {
  BatchStatement batch;
  Statement statement;
};

// A verified end or decline: the statement and the request ids it names on
// this host, in statement order.
struct VerifiedEnd {
  EndStatement statement;
  std::vector<std::string> requestIDs;
};
struct VerifiedDecline {
  DeclineStatement statement;
  std::vector<std::string> requestIDs;
};

// A verified extension: the statement and, for each request id on this
// host, its new end (UTC, whole seconds).
struct VerifiedExtend {
  ExtendStatement statement;
  std::map<std::string, Time> until;
};

// The approvers file: the approval keys pinned for this host.
struct Approvers {
  std::int64_t v = 1;
  std::string host;                      // the host these keys are pinned for
  std::vector<std::string> approveKeys;  // text forms, at most kMaxApproveKeys
  std::string approveKey;                // older single-key form: read, never written
  // Older passkey fields: accepted on reading, always discarded.
  std::string rpID;
  std::string origin;
  Bytes userID;
  json::RawJson approvers;

  bool operator==(const Approvers&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &Approvers::v, kVersion),
        Field("host", &Approvers::host),
        Field("approveKeys", &Approvers::approveKeys, kOmitEmpty),
        Field("approveKey", &Approvers::approveKey, kOmitEmpty),
        Field("rpID", &Approvers::rpID, kOmitEmpty),
        Field("origin", &Approvers::origin, kOmitEmpty),
        Field("userID", &Approvers::userID, kOmitEmpty),
        Field("approvers", &Approvers::approvers, kOmitEmpty),
    };
  }

  // Each checks the signature first: with no key pinned
  //   "no approval key pinned (kiv approve-key)"
  // else every key in file order is parsed (its parse error returned at
  // once) and tried under the statement's tag; none verifies:
  //   "batch signature does not verify"  (VerifyBatch)
  //   "signature does not verify"        (the others)
  // Then the statement is parsed (the errors of its Parse function) and
  // this host's part picked out:
  //   "batch has no grant for this host"
  //   "end statement names no grant on this host"
  //   "extend statement names no grant on this host"
  //   "decline statement names no request on this host"
  //   "sudo statement is for another host"
  Result<VerifiedBatch> VerifyBatch(std::span<const std::uint8_t> statement,
                                    std::span<const std::uint8_t> sig) const;
  Result<VerifiedEnd> VerifyEnd(std::span<const std::uint8_t> statement,
                                std::span<const std::uint8_t> sig) const;
  Result<VerifiedExtend> VerifyExtend(std::span<const std::uint8_t> statement,
                                      std::span<const std::uint8_t> sig) const;
  Result<VerifiedDecline> VerifyDecline(std::span<const std::uint8_t> statement,
                                        std::span<const std::uint8_t> sig) const;
  Result<SudoStatement> VerifySudo(std::span<const std::uint8_t> statement,
                                   std::span<const std::uint8_t> sig) const;

  // The same for proof records.
  Result<VerifiedBatch> VerifyBatch(const BatchProof& p) const {
    return VerifyBatch(p.statement, p.sig);
  }
  Result<VerifiedEnd> VerifyEnd(const EndProof& p) const { return VerifyEnd(p.statement, p.sig); }
  Result<VerifiedExtend> VerifyExtend(const ExtendProof& p) const {
    return VerifyExtend(p.statement, p.sig);
  }
  Result<VerifiedDecline> VerifyDecline(const DeclineProof& p) const {
    return VerifyDecline(p.statement, p.sig);
  }
  Result<SudoStatement> VerifySudo(const SudoProof& p) const {
    return VerifySudo(p.statement, p.sig);
  }
};

// Decodes and normalises the bytes of an approvers file: the older passkey
// fields discarded, approveKey merged into approveKeys, every key replaced
// by its canonical text form, repeats dropped (first seen kept). Errors:
//   "approvers file is malformed"   (decoding, v not 1, no host)
//   "approvers file is malformed: approval key %q: %w"
//   "approvers file is malformed: too many approval keys"
Result<Approvers> ParseApprovers(std::string_view data);

// Reads at most kMaxApproversSize bytes of the file at path (not following
// a final symbolic link; the open error returned as it is) and
// ParseApprovers them. The file's owner is not checked here.
Result<Approvers> Load(const std::string& path);

}  // namespace kiv::approval
