// The scan of other sudoers files (kiv expire's warnings and kiv
// sudoers-check) and the comparison of two generated files, on any text.
// The first byte splits the input: the rest before the split is an old
// generated file, after it a new one; the whole rest is also scanned as a
// sudoers file. No input may crash; every finding names the file and a
// line of it; an account reported closed has a rule in the old text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sudoers/sudoers.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);
  const std::string_view oldText = rest.substr(0, cut), newText = rest.substr(cut);

  static const kiv::sudoers::ConflictScan scan("/usr/local/etc/sudoers.d", {"alice", "b.o+b", "carol_1"});
  std::vector<std::string> findings;
  scan.scan("/usr/local/etc/sudoers", rest, findings);
  for (const std::string& f : findings) Check(f.rfind("/usr/local/etc/sudoers:", 0) == 0, "finding without its file");

  for (const std::string& account : kiv::sudoers::rulesClosed(oldText, newText)) {
    Check(account.rfind("agent-", 0) == 0, "a closed rule of no agent account");
    Check(oldText.find(account + " ALL=") != std::string_view::npos, "a closed account the old text never had");
  }
  return 0;
}
