// The sudo-secrets body parser: no input may crash it, and whatever it
// accepts must satisfy the request rules and parse again, unchanged, from
// the body the client would write for it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/duration.h"
#include "base/ids.h"
#include "base/json.h"
#include "req/body.h"
#include "req/spool.h"
#include "reqbody/validate.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  using namespace kiv::req;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // The same fixed clock and uid 1001 as the sudo fuzzer, so results do not depend on when the run
  // happens.
  const Time now = Time::Unix(1800000000);
  auto r = ParseSudoSecrets(body, 1001, now);
  if (!r.ok()) {
    Check(!r.error().message().empty(), "empty error");
    return 0;
  }
  Check(PeekKind(body) == "sudo-secrets", "PeekKind disagrees");
  // A sudo-secrets body is parsed into a request of kind "render", and its details go into the
  // Render part.
  Check(r->Kind == "render" && r->State == "pending" && r->UID == 1001, "request fields");
  Check(ValidID(r->ID) && ValidCode(r->Code) && ValidReason(r->Reason), "id, code or reason");
  const RenderReq& rr = *r->Render;
  // The request carries no template; SudoFor must be a valid id that is not the request's own.
  Check(rr.Template.empty() && ValidID(rr.SudoFor) && rr.SudoFor != r->ID, "sudo id");
  Check(!ValidSecrets(rr.Names), "names");
  Check(rr.TTL >= kMinTTL && rr.TTL <= kMaxTTL, "ttl");

  // The client's body names the sudo request in the field Sudo, which parsing stores as SudoFor;
  // the rebuild maps it back that way.
  SudoSecretsBody again;
  again.Kind = "sudo-secrets";
  again.ID = r->ID;
  again.Code = r->Code;
  again.Sudo = rr.SudoFor;
  again.Names = rr.Names;
  again.Reason = r->Reason;
  again.TTL = DurationString(rr.TTL);
  auto r2 = ParseSudoSecrets(json::EncodeCompact(again), 1001, now);
  Check(r2.ok(), "re-encoded body refused");
  // Only the fields the client writes are compared, and the parsed body is not.
  Check(r2->ID == r->ID && r2->Code == r->Code && r2->Reason == r->Reason &&
            r2->Render->Names == rr.Names && r2->Render->SudoFor == rr.SudoFor &&
            r2->Render->TTL == rr.TTL,
        "re-encoded body differs");
  return 0;
}
