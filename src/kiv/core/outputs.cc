/*
 * Ends what serve leaves behind for requesters. sweepOutputs runs the output sweep and then the
 * sudo-secret sweep, and logs each one only when it removed files or failed. The second sweep
 * learns which windows are finished from sudoWindowOver, which reads the sudo-live list once and
 * keeps it, together with now, inside the function it returns.
 */
#include "kiv/core/outputs.h"

#include <chrono>
#include <set>

#include "base/files.h"
#include "base/log.h"

namespace kiv::core {

namespace {

constexpr std::size_t kSudoLiveMax = 64 * 1024;

// A window missing from sudo-live counts as over only once it is older than
// this, so a window announced after sudo-live was written keeps its secrets.
constexpr Duration kWindowSettle = std::chrono::minutes(10);

bool IsBlank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

}  // namespace

render::WindowOver sudoWindowOver(const config& c, Time now) {
  const std::string path = c.sudoLive();
  // If the ownership check returns an error, the list is not used at all, and the empty function
  // returned means there is no test.
  if (CheckOwnedBy(path, c.ownerUID)) return nullptr;
  Result<std::string> text = readRegular(path, kSudoLiveMax);
  if (!text) return nullptr;
  std::set<std::string, std::less<>> open;
  std::string_view rest = *text;
  // Splits the text on any blank into a set of ids. For example, "a  b\n" gives {a, b}; duplicates
  // collapse, and a trailing run of blanks ends the loop without adding an empty id.
  while (!rest.empty()) {
    std::size_t start = 0;
    while (start < rest.size() && IsBlank(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
    if (end > start) open.emplace(rest.substr(start, end - start));
    rest.remove_prefix(end);
  }
  return [open = std::move(open), now](const std::string& id, Time start) {
    return !open.contains(id) && now.Sub(start) > kWindowSettle;
  };
}

void sweepOutputs(const config& c, Time now) {
  render::Swept out = render::Sweep(c.run, Duration(0), now);
  if (out.count > 0 || out.err) Logf("sweep: removed {} expired outputs ({})", out.count, out.err);
  render::Swept sudo = render::SweepSudoSecrets(c.run, now, sudoWindowOver(c, now));
  if (sudo.count > 0 || sudo.err) Logf("sweep: removed {} expired sudo secrets ({})", sudo.count, sudo.err);
}

}  // namespace kiv::core
