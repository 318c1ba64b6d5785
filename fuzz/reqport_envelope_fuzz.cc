// The request port's envelope, as the forwarder and the verifier read it:
// no input may crash either. The verifier runs with a signature check that
// passes, so that the field checks behind it are reached; whatever it
// accepts must hold to the request rules, and every accepted envelope
// must read the same again from its own encoding.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "grant/pins.h"
#include "reqbody/validate.h"
#include "reqport/client/protocol.h"
#include "reqport/verifier.h"

namespace {

using namespace std::chrono_literals;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

// A fresh verifier per input (its nonce memory would otherwise fill up and
// hide the checks after it), all with one configuration.
const kiv::reqport::VerifyConfig& Config() {
  using namespace kiv;
  static const reqport::VerifyConfig* config = [] {
    reqport::VerifyConfig c;
    c.Self = "web1";
    c.Pins = []() -> Result<std::vector<grant::Pin>> {
      grant::Pin p;
      p.Machine = "builder";
      return std::vector<grant::Pin>{p};
    };
    c.SigCheck = [](const grant::Pin&, std::span<const std::uint8_t>, std::string_view) {
      return Error();
    };
    c.Allow = [](const std::string&, const std::string&, kiv::Duration, policy::Level) {
      return Error();
    };
    c.Now = [] { return Time::Unix(1767366000); };
    c.Start = Time::Unix(1767366000 - 3600);
    c.Logf = [](const std::string&) {};
    return new reqport::VerifyConfig(c);
  }();
  return *config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  using namespace kiv::reqport;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  Result<parsedEnvelope> env = parseEnvelope(in);
  if (env.ok()) {
    Check(in.size() <= kMaxEnvelope, "envelope size");
    Check(!env->body.empty() && env->body.size() <= kMaxBody, "body size");
    Check(env->env.sig.size() <= kMaxSig && armoredLayout(env->env.sig), "sig");
    Result<parsedEnvelope> again = parseEnvelope(encodeEnvelope(env->env));
    Check(again.ok() && again->body == env->body && again->env.sig == env->env.sig, "round trip");
  }

  Verified out = Verifier(Config()).Verify(in);
  if (!env.ok()) Check(!out.ok() && out.refused->reason == "envelope", "envelope refusal");
  if (!out.ok()) {
    Check(!out.refused->reason.empty(), "empty reason");
    Check(out.id.empty() || ValidID(out.id), "id of a refusal");
    return 0;
  }
  const req::Request& r = out.request;
  Check(r.Kind == "ssh" && r.Requester == "builder" && r.Grant != nullptr, "request");
  Check(ValidID(r.ID) && ValidCode(r.Code) && out.id == r.ID, "id and code");
  const req::GrantReq& g = *r.Grant;
  Check(g.Target == "web1" && g.Machine == "builder", "target and machine");
  Check(g.Duration >= kiv::Duration(1min) && g.Duration <= kiv::Duration(8h), "duration");
  Check(req::ValidReason(g.Reason), "reason");
  Check(g.Command.empty() || (!g.Root && !req::ValidCommand(g.Command)), "command");
  Check(!req::CheckBatch(g.Batch, g.Target), "batch");
  Check(g.Signed.body == env->body && g.Signed.sig == env->env.sig, "signed request kept");
  return 0;
}
