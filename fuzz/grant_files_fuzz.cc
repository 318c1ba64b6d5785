// Grant-file loaders: the same bytes go through the decoder of each of the
// five files. None may crash; whatever decodes must encode and decode to
// the same records; and the stored grants go through verification and the
// authorized-keys answer, as a reader would use them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "grant/grant.h"
#include "grant/pins.h"

namespace {

using namespace kiv;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "grant file rule broken: %s\n", what);
  std::abort();
}

template <class T, class Parse>
void RoundTrip(std::string_view text, Parse parse, const char* list, const char* prefix) {
  auto r = parse(text);
  if (!r.ok()) {
    Check(r.error().message().rfind(prefix, 0) == 0, "error prefix");
    return;
  }
  std::string encoded = std::string("{\"v\":1,\"") + list + "\":" + json::EncodeCompact(*r) + "}";
  auto again = parse(encoded);
  Check(again.ok() && *again == *r, list);
}

// An approvers record with a fixed key: no fuzzed signature verifies, but
// every check before the signature runs.
const approval::Approvers& Approvers() {
  static const approval::Approvers a = [] {
    approval::Approvers r;
    r.host = "web1";
    r.approveKeys = {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGm3XSyegMzSF9uHFgcetYAzhACdbH4T9UkBSkfsdM4I"};
    return r;
  }();
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<grant::Grant>(text, grant::ParseGrants, "grants", "grants: ");
  RoundTrip<grant::SudoGrant>(text, grant::ParseSudoGrants, "grants", "sudo grants: ");
  RoundTrip<approval::EndProof>(text, grant::ParseEnded, "ends", "ended: ");
  RoundTrip<approval::ExtendProof>(text, grant::ParseExtended, "extends", "extended: ");
  RoundTrip<grant::Stopped>(text, grant::ParseStopped, "stopped", "stopped grants: ");

  Time now = Time::Unix(1767366000);
  if (auto grants = grant::ParseGrants(text); grants.ok()) {
    for (const grant::Grant& g : *grants) (void)grant::VerifyGrant(&Approvers(), now, g);
    std::ostringstream out, err;
    grant::AuthorizedKeys(out, err, "agent-ci", "SHA256:x", {}, *grants, &Approvers(), now);
    Check(out.str().empty(), "no pins, no line");
  }
  if (auto sudo = grant::ParseSudoGrants(text); sudo.ok())
    for (const grant::SudoGrant& g : *sudo) (void)grant::VerifySudoGrant(&Approvers(), now, g);
  if (auto ended = grant::ParseEnded(text); ended.ok())
    (void)grant::EndedRequests(&Approvers(), *ended, now);
  if (auto ext = grant::ParseExtended(text); ext.ok())
    (void)grant::LatestExtensions(&Approvers(), *ext, now);
  return 0;
}
