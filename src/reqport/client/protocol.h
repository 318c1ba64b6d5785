// The request port's wire formats, shared by the client that writes them
// and the forwarder and verifier that read them.
//
// An SSH request is a small JSON body (signedBody) signed with the
// requesting machine's SSH key under the namespace "kiv-ssh"; the POST body
// and the spool file carry it as an envelope:
//
//   {"body":"<standard base64 of the signed body>","sig":"-----BEGIN SSH SIGNATURE-----\n..."}
//
// Both are read strictly: one object, no member the record does not
// declare, nothing after it. Every size is bounded before anything is
// decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/time.h"
#include "reqbody/validate.h"

namespace kiv::reqport {

// The namespace of the machines' signatures over request bodies.
inline constexpr std::string_view kNamespace = "kiv-ssh";
// The first and last lines of an armored SSH signature.
inline constexpr std::string_view kSigBegin = "-----BEGIN SSH SIGNATURE-----";
inline constexpr std::string_view kSigEnd = "-----END SSH SIGNATURE-----";

// Size limits of an envelope.
inline constexpr std::size_t kMaxEnvelope = 4096;    // the whole envelope, bytes
inline constexpr std::size_t kMaxBodyBase64 = 2732;  // "body", characters
inline constexpr std::size_t kMaxBody = 2048;        // the decoded body, bytes
inline constexpr std::size_t kMaxSig = 2048;         // "sig", characters

// The envelope: the POST body and the content of a spool file.
struct envelope {
  std::string body;  // standard base64 (strict) of the signed body
  std::string sig;   // armored SSHSIG over the decoded body bytes

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("body", &envelope::body),
        Field("sig", &envelope::sig),
    };
  }
};

// The signed body, members in the order the client writes them. Decoding
// checks the shape only; the verifier checks the values (checkFields).
struct signedBody {
  std::int64_t v = 0;            // 1
  std::string kind;              // "ssh"
  std::string target;            // the receiving host's short name
  std::string machine;           // the requesting machine, as pinned on the target
  std::string principal;         // the agent account wanted on the target
  std::string duration;          // unit notation, 1m to 8h
  bool root = false;             // omitted when false
  std::optional<req::Batch> batch;  // omitted when absent
  std::string reason;
  std::vector<std::string> command;  // omitted when empty; only without root
  std::string ts;                // UTC, "2006-01-02T15:04:05Z"
  std::string nonce;             // request-ID form, fresh per request
  std::string id;                // request-ID form
  std::string code;              // confirmation-code form

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{
        Field("v", &signedBody::v),
        Field("kind", &signedBody::kind),
        Field("target", &signedBody::target),
        Field("machine", &signedBody::machine),
        Field("principal", &signedBody::principal),
        Field("duration", &signedBody::duration),
        Field("root", &signedBody::root, kOmitEmpty),
        Field("batch", &signedBody::batch, kOmitEmpty),
        Field("reason", &signedBody::reason),
        Field("command", &signedBody::command, kOmitEmpty),
        Field("ts", &signedBody::ts),
        Field("nonce", &signedBody::nonce),
        Field("id", &signedBody::id),
        Field("code", &signedBody::code),
    };
  }
};

// A machine taking back its own pending request: the same envelope, posted
// to "/withdraw", around this body signed by the same machine key under
// its own namespace "kiv-ssh-withdraw", so that no signature over one kind
// of body can pass for the other.
inline constexpr std::string_view kWithdrawNamespace = "kiv-ssh-withdraw";
inline constexpr char kKindSSHWithdraw[] = "ssh-withdraw";

struct withdrawBody {
  std::int64_t v = 0;    // 1
  std::string kind;      // "ssh-withdraw"
  std::string target;    // the receiving host's short name
  std::string machine;   // the requesting machine, as pinned on the target
  std::string id;        // the request taken back (request-ID form)
  std::string ts;        // UTC, "2006-01-02T15:04:05Z"
  std::string nonce;     // request-ID form, fresh per withdrawal; names the spool file

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("v", &withdrawBody::v),
        Field("kind", &withdrawBody::kind),
        Field("target", &withdrawBody::target),
        Field("machine", &withdrawBody::machine),
        Field("id", &withdrawBody::id),
        Field("ts", &withdrawBody::ts),
        Field("nonce", &withdrawBody::nonce),
    };
  }
};

// Reads a withdrawal body strictly (shape only). Error:
//   "reqport: withdrawal: <json error>"
Result<withdrawBody> parseWithdrawBody(std::span<const std::uint8_t> data);
std::string encodeWithdrawBody(const withdrawBody& b);

// An envelope that passed its rules, with the body's bytes decoded.
struct parsedEnvelope {
  envelope env;
  Bytes body;  // 1 to 2048 bytes
};

// Reads an envelope strictly and applies its rules: at most 4096 bytes in
// all; "body" strict standard base64 of at most 2732 characters decoding to
// 1 to 2048 bytes; "sig" at most 2048 characters laid out as armor
// (armoredLayout). Errors (for logs; the request port only tells
// "envelope"):
//   "reqport: envelope too large"
//   "reqport: envelope: <json error>"
//   "reqport: envelope body: <reason>"
//   "reqport: envelope sig: <reason>"
Result<parsedEnvelope> parseEnvelope(std::string_view data);

// Whether sig is laid out as an armored SSH signature, as ssh-keygen writes
// one: the BEGIN line, lines of the base64 alphabet (at least one not
// empty), the END line, and nothing after it but empty lines; lines end in
// a line feed, optionally after a carriage return (the END line's end may
// be missing). Whether the base64 holds a signature is the verifier's
// business. Such a signature holds no character that JSON escapes beyond
// the line ends, so an envelope written again never grows past the one
// read.
bool armoredLayout(std::string_view sig);

// Reads a signed body strictly (shape only). Error:
//   "reqport: body: <json error>"
Result<signedBody> parseBody(std::string_view data);
Result<signedBody> parseBody(std::span<const std::uint8_t> data);

// The compact encodings the client sends.
std::string encodeBody(const signedBody& b);
std::string encodeEnvelope(const envelope& e);

// The states a request can be in, as state files and GET answers name them.
inline constexpr char kStateDenied[] = "denied";
// "pending", "done", "refused", "expired", "failed", "denied", "declined".
bool validState(std::string_view s);
// The states after which nothing changes any more: all but "pending".
bool finalState(std::string_view s);

// Time stamps of signed bodies: UTC with whole seconds,
// "2006-01-02T15:04:05Z" exactly (no fraction, no offset).
std::string formatUTC(Time t);
// Errors: "reqport: not a UTC time stamp", or the RFC 3339 parser's.
Result<Time> parseUTC(std::string_view s);

}  // namespace kiv::reqport
