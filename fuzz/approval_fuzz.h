// Shared by the approval statement fuzzers: no input may crash a parser,
// and whatever it accepts must come back unchanged through the encoder and
// a second parse (the statement's meaning does not depend on how it was
// written).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "approval/approval.h"
#include "base/json.h"

namespace kiv::fuzz {

template <class S, class Parse>
const S* CheckRoundTrip(std::string_view text, Parse parse, S* out) {
  auto r = parse(text);
  if (!r.ok()) {
    if (r.error().message().empty()) std::abort();
    return nullptr;
  }
  std::string encoded = json::EncodeCompact(*r);
  auto again = parse(encoded);
  if (!again.ok()) {
    std::fprintf(stderr, "encoded statement does not parse: %s\n%s\n",
                 again.error().message().c_str(), encoded.c_str());
    std::abort();
  }
  if (!(*again == *r) || json::EncodeCompact(*again) != encoded) {
    std::fprintf(stderr, "encoder and parser disagree:\n%s\n", encoded.c_str());
    std::abort();
  }
  *out = std::move(*r);
  return out;
}

}  // namespace kiv::fuzz
