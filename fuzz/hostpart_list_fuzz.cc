// Policy list parser: no input may crash it, every refusal reads
// "list: ...", and a list it accepts, written out again, parses to the
// same list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "hostpart/hostpart.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "accepted list breaks a rule: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = hostpart::ParseList(text);
  if (!list.ok()) {
    if (list.error().message().rfind("list: ", 0) != 0) std::abort();
    return 0;
  }
  Check(!list->Sums.empty(), "at least one host");
  std::string out = "kiv policy list v1\nversion " + FormatRFC3339Nano(list->Version) + "\n";
  for (const auto& [host, sum] : list->Sums) {
    Check(ValidHost(host), "host names");
    Check(sum.size() == 64 && sum.find_first_not_of("0123456789abcdef") == std::string::npos,
          "sums");
    out += host + " " + sum + "\n";
  }
  auto again = hostpart::ParseList(out);
  Check(again.ok() && again->Version == list->Version && again->Sums == list->Sums,
        "written out again, the same list");

  // A part that is not the one the list names is refused before it is read.
  const std::string& host = list->Sums.begin()->first;
  auto p = list->ForHost(host, text);
  Check(!p.ok() || hostpart::Sum(text) == list->Sums.begin()->second, "the sum decides");
  return 0;
}
