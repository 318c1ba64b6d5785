// The request port's signed body: no input may crash the strict reader or
// the field checks; an accepted body encodes back to a body that reads the
// same, and a body that passes the field checks holds to the rules.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/ids.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  using namespace kiv::reqport;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Result<signedBody> b = parseBody(in);
  if (!b.ok()) {
    Check(b.error().message().rfind("reqport: body: ", 0) == 0, "error prefix");
    return 0;
  }
  const std::string encoded = encodeBody(*b);
  Result<signedBody> again = parseBody(encoded);
  Check(again.ok() && encodeBody(*again) == encoded, "round trip");

  const Time now = Time::Unix(1767366000);
  Result<kiv::Duration> d = checkFields(*b, now, now.Add(-1h));
  if (!d.ok()) return 0;
  Check(b->v == 1 && b->kind == "ssh", "version and kind");
  Result<Time> ts = parseUTC(b->ts);
  Check(ts.ok() && formatUTC(*ts) == b->ts, "time stamp");
  Check(*d >= kiv::Duration(1min) && *d <= kiv::Duration(8h), "duration");
  Check(ValidID(b->id) && ValidID(b->nonce) && ValidCode(b->code), "ids");
  Check(req::ValidReason(b->reason), "reason");
  Check(b->command.empty() || !b->root, "root and command");
  return 0;
}
