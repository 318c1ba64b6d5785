// The three local request bodies as the daemons take them in: each is
// decoded and checked (reqbody/body.h, with its refusals) and becomes a
// pending Request. A refusal yields no partial result. uid is the owner of
// the request file, now becomes the request's Created.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "req/request.h"
#include "reqbody/body.h"

namespace kiv::req {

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
