// The sudo body parser: no input may crash it; whatever it accepts keeps the
// body byte for byte, satisfies every rule of a sudo window and parses
// again, unchanged, from the body the client would write for it.
#include <chrono>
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
  // A fixed clock and uid 1001 keep each input's outcome independent of when it runs; the uid
  // reappears in the request fields checked below.
  const Time now = Time::Unix(1800000000);
  auto r = ParseSudo(body, 1001, now);
  if (!r.ok()) {
    // Unlike the parsers that must prefix their errors, a sudo refusal only needs some message.
    Check(!r.error().message().empty(), "empty error");
    return 0;
  }
  Check(PeekKind(body) == "sudo", "PeekKind disagrees");
  Check(r->Kind == "sudo" && r->State == "pending" && r->UID == 1001, "request fields");
  Check(ValidID(r->ID) && ValidCode(r->Code) && ValidReason(r->Reason), "id, code or reason");
  const SudoReq& s = *r->Sudo;
  // The parsed request keeps the exact input body, not a re-encoding.
  Check(s.Body == body, "body not kept byte for byte");
  Check(ValidHost(s.Host) && ValidLocalUser(s.User) && r->Requester == s.User, "host or user");
  // Whole seconds only, which the round trip below relies on when it writes the duration back
  // through DurationString and compares it.
  Check(s.Duration >= kMinSudo && s.Duration <= kMaxSudo &&
            s.Duration % std::chrono::seconds(1) == Duration::zero(),
        "duration");
  // Exactly one of root or a command list: root with no commands gives true != false and passes;
  // root with commands gives true != true and aborts.
  Check(s.Root != !s.Commands.empty(), "root or commands");
  Check(s.Commands.empty() || !ValidCommands(s.Commands), "commands");
  Check(!s.TS.IsZero(), "time");
  // Secrets are allowed only on a non-root window, and they must point at a separate request whose
  // id differs from this one.
  if (!s.Secrets.empty()) {
    Check(!s.Root && !ValidSecrets(s.Secrets), "secrets");
    Check(ValidID(s.SecretsRequest) && s.SecretsRequest != r->ID, "secrets request");
    for (const auto& argv : s.Commands) Check(!secretSafe(argv), "secret-safe commands");
  } else {
    // Without secrets, a secrets request id must not appear either.
    Check(s.SecretsRequest.empty(), "secrets request without secrets");
  }

  // Rebuilds the body a client would send from the parsed fields alone, so a parsed field that was
  // dropped or changed shows up after re-parsing.
  SudoBody again;
  again.Kind = "sudo";
  again.ID = r->ID;
  again.Code = r->Code;
  again.Host = s.Host;
  again.User = s.User;
  again.Reason = r->Reason;
  again.Duration = DurationString(s.Duration);
  again.Root = s.Root;
  again.Commands = s.Commands;
  again.TS = s.TS;
  again.Secrets = s.Secrets;
  again.SecretsRequest = s.SecretsRequest;
  std::string encoded = json::EncodeCompact(again);
  auto r2 = ParseSudo(encoded, 1001, now);
  Check(r2.ok(), "re-encoded body refused");
  const SudoReq& s2 = *r2->Sudo;
  Check(r2->ID == r->ID && r2->Code == r->Code && r2->Reason == r->Reason && s2.Host == s.Host &&
            s2.User == s.User && s2.Duration == s.Duration && s2.Root == s.Root &&
            s2.Commands == s.Commands && s2.TS == s.TS && s2.Secrets == s.Secrets &&
            s2.SecretsRequest == s.SecretsRequest && s2.Body == encoded,
        "re-encoded body differs");
  return 0;
}
