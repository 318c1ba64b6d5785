/*
 * Keeps the host's approvers file in the shape installation writes it. writeApprovers creates a
 * missing file, or rewrites one that still carries the older "approvers" list. saveApprovers
 * serializes a record with every legacy field blanked. setApproveKeys first calls writeApprovers,
 * so the file exists and belongs to this host before the current record is loaded and compared.
 * Every write goes through saveApprovers, so no save ever carries the older single-key or passkey
 * fields forward.
 */
#include "kiv/install/approvers.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "kiv/core/loaders.h"

namespace kiv::install {

using core::config;
using core::loadApprovers;

namespace {

// Linear search, used on both key lists in setApproveKeys.
bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

Error writeApprovers(const config& c) {
  if (::geteuid() != c.ownerUID) return Error::New("must run as root");
  const std::string path = c.approvers();
  Result<approval::Approvers> a = approval::Load(path);
  if (a.ok()) {
    // A file naming another host is an error and is never overwritten.
    if (a->host != c.host)
      return Errorf("{} is for host {}, this host is {}", path, Quote(a->host), Quote(c.host));
    // The decoded record is not checked for the older list; the raw text is searched for its key
    // name instead.
    Result<std::string> raw = readRegular(path, approval::kMaxApproversSize);
    if (!raw.ok()) return Error::Wrap(path, raw.error());
    // An older file still carries the host's passkey list: rewrite it
    // without. Anything else is left as the owner wrote it.
    if (raw->find("\"approvers\"") == std::string::npos) return {};
    Logf(
        "approvers: dropping the host passkeys from {} (simplify plan 2.14); the approval keys "
        "stay",
        path);
    // saveApprovers clears approvers and the other legacy fields, so rewriting the loaded record
    // keeps approveKeys and drops only those.
    return saveApprovers(c, *a);
  }
  // Only a missing file yields a fresh record (version 1, this host, no keys); any other load
  // error is returned wrapped with the path.
  if (Is(a.error(), ErrNotExist())) {
    approval::Approvers rec;
    rec.v = 1;
    rec.host = c.host;
    return saveApprovers(c, rec);
  }
  return Error::Wrap(path, a.error());
}

Error saveApprovers(const config& c, const approval::Approvers& rec) {
  // The older single key and passkey fields are never written.
  approval::Approvers out = rec;
  out.approveKey.clear();
  out.rpID.clear();
  out.origin.clear();
  out.userID.clear();
  out.approvers = json::RawJson();
  // Group root for a root-owned file; otherwise (gid_t)-1 leaves the group
  // the file was created with.
  const gid_t gid = c.ownerUID == 0 ? 0 : static_cast<gid_t>(-1);
  return replaceFileFor(c.approvers(), json::EncodeIndent(out), 0644, c.ownerUID, gid);
}

Error setApproveKeys(std::ostream& out, const config& c, const std::vector<std::string>& keys) {
  // Checked before the file is touched, so too many keys leave it as it was.
  if (keys.size() > approval::kMaxApproveKeys)
    return Errorf("at most {} approval keys", approval::kMaxApproveKeys);
  // Makes sure the file exists for this host and is already migrated before the current keys are
  // read.
  if (Error err = writeApprovers(c)) return err;
  Result<approval::Approvers> cur = loadApprovers(c);
  if (!cur.ok()) return cur.error();
  // Example: keys {A,B} against current {B,C} prints "added: A", "kept : B", "gone:  C"; "kept "
  // and "added" are padded to the same width.
  for (const std::string& k : keys)
    out << "approval key " << (Contains(cur->approveKeys, k) ? "kept " : "added") << ": " << k
        << "\n";
  for (const std::string& k : cur->approveKeys)
    if (!Contains(keys, k)) out << "approval key gone:  " << k << "\n";
  out.flush();
  // Starting from the loaded record carries the host and other fields over; only the keys are
  // replaced, in the order given.
  approval::Approvers rec = std::move(*cur);
  rec.approveKeys = keys;
  rec.approveKey.clear();
  return saveApprovers(c, rec);
}

}  // namespace kiv::install
