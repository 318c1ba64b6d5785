// The batch statement parser on outside input, and the per-host statement
// and challenge built from what it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "approval_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kiv::approval::BatchStatement b;
  if (!kiv::fuzz::CheckRoundTrip(std::string_view(reinterpret_cast<const char*>(data), size),
                                 kiv::approval::ParseBatch, &b))
    return 0;
  for (const kiv::approval::BatchGrant& g : b.grants) {
    kiv::approval::Statement s;
    s.host = s.target = g.host;
    s.machine = g.machine;
    s.fingerprint = g.fingerprint;
    s.principal = g.principal;
    s.requestID = g.requestID;
    s.issuedAt = b.issuedAt;
    s.notAfter = b.notAfter;
    s.nonce = b.nonce;
    s.root = g.root;
    s.command = g.command;
    kiv::approval::Statement cut = s;
    cut.issuedAt = kiv::approval::UTCSeconds(s.issuedAt);
    cut.notAfter = kiv::approval::UTCSeconds(s.notAfter);
    // The challenge ignores sub-second parts and offsets.
    if (s.Challenge().size() != 32 || s.Challenge() != cut.Challenge()) std::abort();
  }
  return 0;
}
