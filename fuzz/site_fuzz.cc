// Site file parser: no input may crash it, and whatever it accepts must come
// back unchanged through Format and a second Parse.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "site/site.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto site = kiv::site::Parse(text);
  if (!site.ok()) {
    if (site.error().message().empty()) std::abort();
    return 0;
  }
  std::string formatted = kiv::site::Format(*site);
  auto again = kiv::site::Parse(formatted);
  if (!again.ok()) {
    std::fprintf(stderr, "Format output does not parse: %s\n%s", again.error().message().c_str(),
                 formatted.c_str());
    std::abort();
  }
  if (!(*again == *site) || kiv::site::Format(*again) != formatted) {
    std::fprintf(stderr, "Format and Parse disagree:\n%s", formatted.c_str());
    std::abort();
  }
  return 0;
}
