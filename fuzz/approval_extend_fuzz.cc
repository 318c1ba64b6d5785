// The extend statement parser on outside input (approvals posted by the app).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "approval_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kiv::approval::ExtendStatement s;
  kiv::fuzz::CheckRoundTrip(std::string_view(reinterpret_cast<const char*>(data), size),
                            kiv::approval::ParseExtend, &s);
  return 0;
}
