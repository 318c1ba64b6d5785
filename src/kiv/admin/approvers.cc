/*
 * Reads approval-key lines from standard input, turns each into its canonical authorized-keys
 * text, and drops repeats while keeping the order of first appearance. It then hands the list to
 * setApproveKeys, which writes the approvers file and reports on out. A bad line or an empty list
 * ends the command before setApproveKeys is called.
 */
#include "kiv/admin/approvers.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "approvekey/approvekey.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "kiv/core/loaders.h"
#include "kiv/install/approvers.h"

namespace kiv::admin {

using core::config;
using core::loadApprovers;

namespace {

// The most of standard input that kiv approve-key reads.
constexpr std::size_t kMaxKeyInput = 16384;

// A linear search is used so that keys keeps the order of first appearance.
bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

Error approveKeyCmd(std::istream& in, std::ostream& out, const config& c) {
  // Checked before any input is read, so a non-root run leaves standard input unread.
  if (::geteuid() != 0) return Error::New("must run as root");
  // A single read of at most kMaxKeyInput bytes, with the string then cut to gcount. Anything past
  // 16384 bytes is ignored, including a key line that starts after that point.
  std::string data(kMaxKeyInput, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));

  std::vector<std::string> keys;
  std::string_view rest = data;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    // A final line with no newline gives npos here, which empties rest and ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    // A bad line returns here, so nothing is written even if earlier lines were valid.
    Result<approvekey::RawKey> key = approvekey::ParseAuthorizedKey(line);
    if (!key.ok()) return key.error();
    // Keys are compared in canonical text, so the same key with options or another comment counts
    // as a repeat.
    std::string text = approvekey::AuthorizedKey(*key);
    if (!Contains(keys, text)) keys.push_back(std::move(text));
  }
  if (keys.empty())
    return Error::New("give the key lines on stdin, one per passkey (# comments allowed)");
  return setApproveKeys(out, c, keys);
}

}  // namespace kiv::admin
