/*
 * Turns a raw request body into a pending Request. Each Parse function runs its matching Decode
 * check, passes any error back unchanged, fills the shared fields through NewRequest and attaches
 * the kind-specific payload. Render and sudo-secrets bodies both yield kind render, while sudo
 * bodies yield kind sudo and keep the original body text.
 */
#include "req/body.h"

#include <memory>
#include <utility>

namespace kiv::req {

namespace {

// Every request starts in kStatePending, with Created set to the time the caller passes in.
Request NewRequest(std::string_view kind, std::string id, std::string code, std::string reason,
                   std::uint32_t uid, Time now) {
  Request r;
  r.ID = std::move(id);
  r.Kind = std::string(kind);
  r.Reason = std::move(reason);
  r.Code = std::move(code);
  r.UID = uid;
  r.Created = now;
  r.State = kStatePending;
  return r;
}

}  // namespace

Result<Request> ParseRender(std::string_view body, std::uint32_t uid, Time now) {
  Result<CheckedRender> c = DecodeRender(body);
  if (!c.ok()) return c.error();
  RenderBody& b = c->body;
  Request r = NewRequest(kKindRender, std::move(b.ID), std::move(b.Code), std::move(b.Reason), uid, now);
  r.Render = std::make_shared<RenderReq>();
  r.Render->Template = std::move(b.Template);
  r.Render->TTL = c->ttl;
  return r;
}

// Shares kind render but fills Names and SudoFor instead of Template.
Result<Request> ParseSudoSecrets(std::string_view body, std::uint32_t uid, Time now) {
  Result<CheckedSudoSecrets> c = DecodeSudoSecrets(body);
  if (!c.ok()) return c.error();
  SudoSecretsBody& b = c->body;
  Request r = NewRequest(kKindRender, std::move(b.ID), std::move(b.Code), std::move(b.Reason), uid, now);
  r.Render = std::make_shared<RenderReq>();
  r.Render->Names = std::move(b.Names);
  r.Render->TTL = c->ttl;
  r.Render->SudoFor = std::move(b.Sudo);
  return r;
}

Result<Request> ParseSudo(std::string_view body, std::uint32_t uid, Time now) {
  // DecodeSudo also receives the caller's uid.
  Result<CheckedSudo> c = DecodeSudo(body, uid);
  if (!c.ok()) return c.error();
  SudoBody& b = c->body;
  Request r = NewRequest(kKindSudo, std::move(b.ID), std::move(b.Code), std::move(b.Reason), uid, now);
  // Copies User into Requester before b.User is moved into s.User below; reversing them would
  // leave Requester with a moved-from string.
  r.Requester = b.User;
  r.Sudo = std::make_shared<SudoReq>();
  SudoReq& s = *r.Sudo;
  s.Host = std::move(b.Host);
  s.User = std::move(b.User);
  s.Duration = c->duration;
  s.Root = b.Root;
  s.Commands = std::move(b.Commands);
  s.TS = b.TS;
  s.Secrets = std::move(b.Secrets);
  s.SecretsRequest = std::move(b.SecretsRequest);
  // Keeps the exact body bytes alongside the parsed fields.
  s.Body = std::string(body);
  return r;
}

}  // namespace kiv::req
