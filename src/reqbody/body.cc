/*
 * Decodes the local request bodies in two stages. Strict enforces the size limit, parses one JSON
 * object of the record's exact shape, checks the kind, and maps parser failures to a few fixed
 * texts. Each Decode function then checks its kind's fields in a fixed order and returns the first
 * failure. Success yields the body with its parsed TTL or duration; failure yields only the error.
 */
#include "reqbody/body.h"

#include <utility>

#include "base/ids.h"
#include "base/text.h"
#include "reqbody/validate.h"

namespace kiv::req {

namespace {

// The steps every body goes through: its size, one JSON object of exactly
// the record's shape, nothing after it, version 1 and the parser's kind.
template <class Body>
Result<Body> Strict(std::string_view body, std::size_t limit, std::string_view kind) {
  // Size is checked before any parsing; a body of exactly limit bytes passes.
  if (body.size() > limit) return ErrTooLarge();
  Body b;
  if (Error e = json::Decode(body, &b)) {
    // Only trailing data and an unsupported version keep their own texts; any other parse failure
    // becomes the shape error.
    if (e.Is(json::ErrTrailingData())) return Error::New("trailing data after request");
    if (e.Is(json::ErrUnsupportedVersion()))
      return Error::New("unsupported request version or kind");
    return Error::New("request is not valid JSON of the expected shape");
  }
  // A wrong kind gets the same text as a wrong version, so the two cannot be told apart.
  if (b.Kind != kind) return Error::New("unsupported request version or kind");
  return b;
}

Error ReasonError() {
  return Errorf("reason must be 1 to {} printable characters on one line", kMaxReason);
}

Result<Duration> ParseTTL(std::string_view text) {
  auto ttl = ParseDuration(text);
  // A failed parse and an out-of-range value give one error; the bounds are inclusive, so 1m
  // passes and 59s is refused.
  if (!ttl.ok() || *ttl < kMinTTL || *ttl > kMaxTTL)
    return Errorf("ttl must be a duration between {} and {}", DurationString(kMinTTL),
                  DurationString(kMaxTTL));
  return *ttl;
}

}  // namespace

const Error& ErrTooLarge() {
  // Built once on first call; every caller gets the same Error, so Is can match it.
  static const Error e = Error::New("request too large");
  return e;
}

Result<CheckedRender> DecodeRender(std::string_view body) {
  auto b = Strict<RenderBody>(body, kMaxRenderBody, kKindRender);
  if (!b.ok()) return b.error();
  if (!ValidID(b->ID) || !ValidCode(b->Code)) return Error::New("bad request id or code");
  if (b->Template.empty() || b->Template.size() > kMaxTemplate || !ValidUTF8(b->Template))
    return Error::New("template empty, too large or not UTF-8");
  if (!ValidReason(b->Reason)) return ReasonError();
  auto ttl = ParseTTL(b->TTL);
  if (!ttl.ok()) return ttl.error();
  return CheckedRender{std::move(*b), *ttl};
}

Result<CheckedSudoSecrets> DecodeSudoSecrets(std::string_view body) {
  auto b = Strict<SudoSecretsBody>(body, kMaxSudoBody, kKindSudoSecrets);
  if (!b.ok()) return b.error();
  // The sudo request named must differ from this request's own id.
  if (!ValidID(b->ID) || !ValidCode(b->Code) || !ValidID(b->Sudo) || b->Sudo == b->ID)
    return Error::New("bad request id, code or sudo request id");
  if (Error e = ValidSecrets(b->Names)) return e;
  if (!ValidReason(b->Reason)) return ReasonError();
  auto ttl = ParseTTL(b->TTL);
  if (!ttl.ok()) return ttl.error();
  return CheckedSudoSecrets{std::move(*b), *ttl};
}

Result<CheckedSudo> DecodeSudo(std::string_view body, std::uint32_t uid) {
  auto b = Strict<SudoBody>(body, kMaxSudoBody, kKindSudo);
  if (!b.ok()) return b.error();
  if (!ValidID(b->ID) || !ValidCode(b->Code)) return Error::New("bad request id or code");
  // A file owned by uid 0 is refused here even when host and user are valid.
  if (!ValidHost(b->Host) || !ValidLocalUser(b->User) || uid == 0)
    return Error::New("bad host or user");
  if (!ValidReason(b->Reason)) return ReasonError();
  auto d = ParseDuration(b->Duration);
  // A fraction of a second is refused: 90.5s leaves 500ms after the modulo; 1m and 8h themselves
  // pass.
  if (!d.ok() || *d % std::chrono::seconds(1) != Duration::zero() || *d < kMinSudo || *d > kMaxSudo)
    return Errorf("duration must be whole seconds between {} and {}", DurationString(kMinSudo),
                  DurationString(kMaxSudo));
  // Root with commands, or neither, makes both sides equal and is refused.
  if (b->Root == !b->Commands.empty())
    return Error::New("ask for exactly one of root and commands");
  if (!b->Commands.empty())
    if (Error e = ValidCommands(b->Commands)) return e;
  if (b->TS.IsZero()) return Error::New("request has no time");
  // Either field being set brings in every secrets check below.
  if (!b->Secrets.empty() || !b->SecretsRequest.empty()) {
    if (b->Root) return Error::New("secrets are for a command window only, not root");
    if (Error e = ValidSecrets(b->Secrets)) return e;
    if (!ValidID(b->SecretsRequest) || b->SecretsRequest == b->ID)
      return Error::New("bad secrets request id");
    for (const auto& argv : b->Commands)
      if (Error e = secretSafe(argv)) return e;
  }
  return CheckedSudo{std::move(*b), *d};
}

Result<WithdrawBody> DecodeWithdraw(std::string_view body) {
  auto b = Strict<WithdrawBody>(body, kMaxWithdrawBody, kKindWithdraw);
  if (!b.ok()) return b.error();
  // A withdrawal may not name itself as the request it takes back.
  if (!ValidID(b->ID) || !ValidID(b->Request) || b->ID == b->Request)
    return Error::New("bad withdrawal id or request id");
  return std::move(*b);
}

}  // namespace kiv::req
