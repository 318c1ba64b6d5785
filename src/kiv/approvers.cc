/*
 * Reads, migrates and rewrites approvers.json, the host's list of pinned approval keys.
 * loadApprovers is the checked read of owner, format and host. writeApprovers makes sure the file
 * exists for this host and drops an old passkey list. saveApprovers writes a record without the
 * legacy fields. setApproveKeys and approveKeyCmd replace the key list, the latter from
 * authorized-key lines on standard input.
 */
#include "kiv/approvers.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "approvekey/approvekey.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace kiv {

namespace {

// The most of standard input that kiv approve-key reads.
constexpr std::size_t kMaxKeyInput = 16384;

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

Result<approval::Approvers> loadApprovers(const config& c) {
  const std::string path = c.approvers();
  // Ownership is checked before the contents are parsed, and its error is prefixed with
  // approvers.json.
  if (Error err = CheckOwnedBy(path, c.ownerUID)) return Error::Wrap("approvers.json", err);
  Result<approval::Approvers> a = approval::Load(path);
  if (!a.ok()) return a;
  // A file whose host differs from c.host is an error, not an empty record.
  if (a->host != c.host)
    return Errorf("approvers.json is for host {}, this host is {}", Quote(a->host), Quote(c.host));
  return a;
}

Error writeApprovers(const config& c) {
  // Compares the effective uid with c.ownerUID, which is also the uid the file is written for, not
  // with 0.
  if (::geteuid() != c.ownerUID) return Error::New("must run as root");
  const std::string path = c.approvers();
  Result<approval::Approvers> a = approval::Load(path);
  // When the file loads, its host must match. It is rewritten only if its raw text still contains
  // an "approvers" key; otherwise nothing is written.
  if (a.ok()) {
    if (a->host != c.host)
      return Errorf("{} is for host {}, this host is {}", path, Quote(a->host), Quote(c.host));
    // Load gives only the parsed record, so the raw text is read separately to see whether the old
    // field is present.
    Result<std::string> raw = readRegular(path, approval::kMaxApproversSize);
    if (!raw.ok()) return Error::Wrap(path, raw.error());
    // An older file still carries the host's passkey list: rewrite it
    // without. Anything else is left as the owner wrote it.
    if (raw->find("\"approvers\"") == std::string::npos) return {};
    Logf(
        "approvers: dropping the host passkeys from {} (simplify plan 2.14); the approval keys "
        "stay",
        path);
    return saveApprovers(c, *a);
  }
  // A missing file becomes a fresh version 1 record for this host with no keys.
  if (Is(a.error(), ErrNotExist())) {
    approval::Approvers rec;
    rec.v = 1;
    rec.host = c.host;
    return saveApprovers(c, rec);
  }
  // Any other load error is returned with the path in front.
  return Error::Wrap(path, a.error());
}

Error saveApprovers(const config& c, const approval::Approvers& rec) {
  // The older single key and passkey fields are never written.
  approval::Approvers out = rec;
  out.approveKey.clear();
  out.rpID.clear();
  out.origin.clear();
  out.userID.clear();
  // An empty RawJson in approvers is how the passkey list is left out of the written file.
  out.approvers = json::RawJson();
  // Group root for a root-owned file; otherwise (gid_t)-1 leaves the group
  // the file was created with.
  const gid_t gid = c.ownerUID == 0 ? 0 : static_cast<gid_t>(-1);
  return replaceFileFor(c.approvers(), json::EncodeIndent(out), 0644, c.ownerUID, gid);
}

Error setApproveKeys(std::ostream& out, const config& c, const std::vector<std::string>& keys) {
  // The count is checked before anything is written, so too many keys leave the file as it was.
  if (keys.size() > approval::kMaxApproveKeys)
    return Errorf("at most {} approval keys", approval::kMaxApproveKeys);
  // writeApprovers first creates or migrates the file, so the loadApprovers call below finds one
  // for this host.
  if (Error err = writeApprovers(c)) return err;
  Result<approval::Approvers> cur = loadApprovers(c);
  if (!cur.ok()) return cur.error();
  // Prints a diff against the current keys: each given key is kept or added, then each current key
  // not given is gone. The padding in the labels lines the keys up.
  for (const std::string& k : keys)
    out << "approval key " << (Contains(cur->approveKeys, k) ? "kept " : "added") << ": " << k
        << "\n";
  for (const std::string& k : cur->approveKeys)
    if (!Contains(keys, k)) out << "approval key gone:  " << k << "\n";
  out.flush();
  approval::Approvers rec = std::move(*cur);
  // The new list replaces the old one wholesale, in the order given.
  rec.approveKeys = keys;
  rec.approveKey.clear();
  return saveApprovers(c, rec);
}

Error approveKeyCmd(std::istream& in, std::ostream& out, const config& c) {
  // Unlike writeApprovers, this checks for uid 0 itself.
  if (::geteuid() != 0) return Error::New("must run as root");
  // A single read of at most 16384 bytes, trimmed by gcount to what arrived; input past that limit
  // is not read.
  std::string data(kMaxKeyInput, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));

  std::vector<std::string> keys;
  std::string_view rest = data;
  // Splits on newlines; a last line without a newline is still taken, and each line is trimmed of
  // surrounding blanks.
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    Result<approvekey::RawKey> key = approvekey::ParseAuthorizedKey(line);
    // One bad line fails the whole command before anything is written.
    if (!key.ok()) return key.error();
    // Keys are compared in their re-encoded form, so a key given twice is kept once, in the order
    // first seen.
    std::string text = approvekey::AuthorizedKey(*key);
    if (!Contains(keys, text)) keys.push_back(std::move(text));
  }
  // Empty input, or input of only blank and comment lines, is an error.
  if (keys.empty())
    return Error::New("give the key lines on stdin, one per passkey (# comments allowed)");
  return setApproveKeys(out, c, keys);
}

}  // namespace kiv
