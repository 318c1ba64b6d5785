// The approvers file reader. No input may crash it; an accepted file holds
// at most 4 distinct approval keys in canonical text form and comes back
// unchanged when written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "approval/approval.h"
#include "approvekey/approvekey.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = kiv::approval::ParseApprovers(text);
  if (!a.ok()) {
    if (a.error().message().empty()) std::abort();
    return 0;
  }
  if (a->approveKeys.size() > kiv::approval::kMaxApproveKeys || !a->approveKey.empty() ||
      !a->rpID.empty() || !a->origin.empty() || !a->userID.empty() || !a->approvers.empty())
    std::abort();
  std::set<std::string> seen;
  for (const std::string& k : a->approveKeys) {
    auto raw = kiv::approvekey::ParseAuthorizedKey(k);
    if (!raw.ok() || kiv::approvekey::AuthorizedKey(*raw) != k || !seen.insert(k).second)
      std::abort();
  }
  std::string written = kiv::json::EncodeIndent(*a);
  auto again = kiv::approval::ParseApprovers(written);
  if (!again.ok() || !(*again == *a)) {
    std::fprintf(stderr, "written approvers file does not read back:\n%s\n", written.c_str());
    std::abort();
  }
  return 0;
}
