// The three local request bodies, as the client writes them and the daemons
// parse them: "render" (a file from a template), "sudo-secrets" (secrets
// for a sudo command window) and "sudo" (a sudo window on the requester's
// own host).
//
// Parsing is strict and checks everything a body carries; a refusal is one
// of the fixed texts below and yields no partial result. uid is the owner of
// the request file, now becomes the request's Created.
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
#include "req/request.h"

namespace kiv::req {

inline constexpr char kKindSudoSecrets[] = "sudo-secrets";

// Body limits.
inline constexpr std::size_t kMaxRenderBody = 81920;
inline constexpr std::size_t kMaxSudoBody = 16384;
inline constexpr std::size_t kMaxTemplate = 65536;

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

// A render request: Kind "render", a RenderReq with Template and TTL (the
// names come from the template later).
Result<Request> ParseRender(std::string_view body, std::uint32_t uid, Time now);

// Secrets for a sudo window; they travel as a render request: Kind
// "render", a RenderReq with Names, TTL and SudoFor, no template.
Result<Request> ParseSudoSecrets(std::string_view body, std::uint32_t uid, Time now);

// A sudo window: Kind "sudo", Requester the body's user, a SudoReq that
// keeps the body byte for byte.
Result<Request> ParseSudo(std::string_view body, std::uint32_t uid, Time now);

}  // namespace kiv::req
