// The three local request bodies, as the client writes them and the daemons
// read them: "render" (a file from a template), "sudo-secrets" (secrets
// for a sudo command window) and "sudo" (a sudo window on the requester's
// own host), with the strict decoding and every check a body must pass.
//
// This part of the request code needs nothing but the base library, so the
// request client links it without the daemons' record types (req/body.h
// turns a decoded body into a queued Request).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kiv::req {

// The kinds of request.
inline constexpr char kKindRender[] = "render";
inline constexpr char kKindRelease[] = "release";
inline constexpr char kKindSSH[] = "ssh";
inline constexpr char kKindSudo[] = "sudo";
inline constexpr char kKindSudoSecrets[] = "sudo-secrets";
// A requester taking back its own pending request (render, secrets or
// sudo), filed into the spool the request went to.
inline constexpr char kKindWithdraw[] = "withdraw";

// The states of a request.
inline constexpr char kStatePending[] = "pending";
inline constexpr char kStateDone[] = "done";
inline constexpr char kStateRefused[] = "refused";
inline constexpr char kStateDeclined[] = "declined";
inline constexpr char kStateExpired[] = "expired";
inline constexpr char kStateFailed[] = "failed";

// Body limits.
inline constexpr std::size_t kMaxRenderBody = 81920;
inline constexpr std::size_t kMaxSudoBody = 16384;
inline constexpr std::size_t kMaxTemplate = 65536;
inline constexpr std::size_t kMaxWithdrawBody = 1024;

// Bounds of a render or secrets TTL and of a sudo window.
inline constexpr Duration kMinTTL = std::chrono::minutes(1);
inline constexpr Duration kMaxTTL = std::chrono::hours(24);
inline constexpr Duration kMinSudo = std::chrono::minutes(1);
inline constexpr Duration kMaxSudo = std::chrono::hours(8);

struct RenderBody {
  std::int64_t V = 1;
  std::string Kind;  // "render"
  std::string ID;
  std::string Code;
  std::string Template;
  std::string Reason;
  std::string TTL;  // a duration text such as 10m0s

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("v", &RenderBody::V, json::kVersion),
        Field("kind", &RenderBody::Kind),
        Field("id", &RenderBody::ID),
        Field("code", &RenderBody::Code),
        Field("template", &RenderBody::Template),
        Field("reason", &RenderBody::Reason),
        Field("ttl", &RenderBody::TTL),
    };
  }
};

struct SudoSecretsBody {
  std::int64_t V = 1;
  std::string Kind;  // "sudo-secrets"
  std::string ID;
  std::string Code;
  std::string Sudo;  // the id of the sudo request the secrets are for
  std::vector<std::string> Names;
  std::string Reason;
  std::string TTL;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("v", &SudoSecretsBody::V, json::kVersion),
        Field("kind", &SudoSecretsBody::Kind),
        Field("id", &SudoSecretsBody::ID),
        Field("code", &SudoSecretsBody::Code),
        Field("sudo", &SudoSecretsBody::Sudo),
        Field("names", &SudoSecretsBody::Names),
        Field("reason", &SudoSecretsBody::Reason),
        Field("ttl", &SudoSecretsBody::TTL),
    };
  }
};

struct SudoBody {
  std::int64_t V = 1;
  std::string Kind;  // "sudo"
  std::string ID;
  std::string Code;
  std::string Host;
  std::string User;
  std::string Reason;
  std::string Duration;  // whole seconds, such as 1h30m0s
  bool Root = false;
  std::vector<std::vector<std::string>> Commands;
  Time TS;
  std::vector<std::string> Secrets;
  std::string SecretsRequest;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{
        Field("v", &SudoBody::V, json::kVersion),
        Field("kind", &SudoBody::Kind),
        Field("id", &SudoBody::ID),
        Field("code", &SudoBody::Code),
        Field("host", &SudoBody::Host),
        Field("user", &SudoBody::User),
        Field("reason", &SudoBody::Reason),
        Field("duration", &SudoBody::Duration),
        Field("root", &SudoBody::Root, kOmitEmpty),
        Field("commands", &SudoBody::Commands, kOmitEmpty),
        Field("ts", &SudoBody::TS),
        Field("secrets", &SudoBody::Secrets, kOmitEmpty),
        Field("secretsRequest", &SudoBody::SecretsRequest, kOmitEmpty),
    };
  }
};

// A withdrawal: the requester takes back one of its pending requests. It is
// filed like a request, as "<id>.req" in the spool the request went to,
// and the file's owner must be the request's: that is all the proof a
// local withdrawal needs, as the file's owner is all the proof a request
// needs.
struct WithdrawBody {
  std::int64_t V = 1;
  std::string Kind;     // "withdraw"
  std::string ID;       // this withdrawal's own id; names its file
  std::string Request;  // the id of the request taken back

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("v", &WithdrawBody::V, json::kVersion),
        Field("kind", &WithdrawBody::Kind),
        Field("id", &WithdrawBody::ID),
        Field("request", &WithdrawBody::Request),
    };
  }
};

// "request too large": a request file or body over its limit.
const Error& ErrTooLarge();

// A render body that passed every check, and its TTL.
struct CheckedRender {
  RenderBody body;
  Duration ttl{};
};

// A sudo-secrets body that passed every check, and its TTL.
struct CheckedSudoSecrets {
  SudoSecretsBody body;
  Duration ttl{};
};

// A sudo body that passed every check, and its duration.
struct CheckedSudo {
  SudoBody body;
  Duration duration{};
};

// Decode a body strictly (its size, one JSON object of exactly the
// record's shape, nothing after it, version 1 and the kind) and check every
// rule; a refusal is one of the fixed texts below and yields nothing.
//
// Render: "request too large", "trailing data after request",
// "unsupported request version or kind", "request is not valid JSON of the
// expected shape", "bad request id or code", "template empty, too large or
// not UTF-8", "reason must be 1 to 200 printable characters on one line",
// "ttl must be a duration between 1m0s and 24h0m0s".
Result<CheckedRender> DecodeRender(std::string_view body);

// Sudo secrets: the decoding errors, "bad request id, code or sudo request
// id", the errors of ValidSecrets, the reason and TTL errors.
Result<CheckedSudoSecrets> DecodeSudoSecrets(std::string_view body);

// Sudo window, for a request file owned by uid: the decoding errors, "bad
// request id or code", "bad host or user" (also for uid 0), the reason
// error, "duration must be whole seconds between 1m0s and 8h0m0s", "ask for
// exactly one of root and commands", the errors of ValidCommands, "request
// has no time", "secrets are for a command window only, not root", the
// errors of ValidSecrets, "bad secrets request id" and those of secretSafe.
Result<CheckedSudo> DecodeSudo(std::string_view body, std::uint32_t uid);

// Withdrawal (at most 1024 bytes): the decoding errors and "bad
// withdrawal id or request id" (either not of id form, or the two equal).
Result<WithdrawBody> DecodeWithdraw(std::string_view body);

}  // namespace kiv::req
