/*
 * Reads the pasted output of kiv's key commands into a host's release, gate and announce keys, and
 * merges them into its record. ParseKeyLines walks the text line by line, maps each key's comment
 * prefix to a LearnedKeys field through the kKinds table, and checks that a SHA256: line right
 * after a key is that key's fingerprint. Merge uses the same table to copy each new key into the
 * matching HostRecord field and to describe every addition or change.
 */
#include "kiv-owner/learn.h"

#include "base/text.h"
#include "sshsig/public_key.h"

namespace kiv::owner {

namespace {

// One row per key kind, linking the comment prefix to the members of LearnedKeys and HostRecord
// that hold it, so parsing and merging share one table.
struct Kind {
  std::string_view comment;  // before "@<host>"
  std::string_view name;     // in messages
  std::string LearnedKeys::*field;
  std::string HostRecord::*recordField;
};

constexpr Kind kKinds[] = {
    {"kiv-release", "release", &LearnedKeys::releaseKey, &HostRecord::releaseKey},
    {"kiv-gate", "gate", &LearnedKeys::gateKey, &HostRecord::gateKey},
    {"kiv-announce", "announce", &LearnedKeys::announceKey, &HostRecord::announceKey},
};

// Empty when the stored text does not parse.
std::string FingerprintOf(std::string_view keyText) {
  Result<sshsig::AuthorizedKeyLine> line = sshsig::ParseAuthorizedKey(keyText);
  return line ? sshsig::Fingerprint(line->key) : std::string();
}

}  // namespace

Result<LearnedKeys> ParseKeyLines(std::string_view text, std::string_view host) {
  LearnedKeys out;
  std::string lastFingerprint;  // of the key line just above, until a fingerprint line follows
  bool any = false;
  std::size_t n = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view raw = text.substr(0, nl);
    // The last line needs no line feed; without one, the rest of the text is this line and the
    // loop ends after it.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++n;
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    // A fingerprint line is compared only when a key line came before it; blank and comment lines
    // in between leave the pending fingerprint in place.
    if (line.substr(0, 7) == "SHA256:") {
      if (lastFingerprint.empty()) continue;  // kiv tls-key prints none; other outputs' lines pass
      if (line != lastFingerprint)
        return Errorf("line {}: the fingerprint does not match the key above it", n);
      lastFingerprint.clear();
      continue;
    }
    lastFingerprint.clear();
    if (line.substr(0, 5) == "p256/") continue;  // kiv tls-key
    Result<sshsig::AuthorizedKeyLine> key = sshsig::ParseAuthorizedKey(line);
    // Any key type but ed25519 is refused, and so is a line with options in front of the key.
    if (!key || key->key.type() != sshsig::kEd25519Type || !key->options.empty())
      return Errorf("line {}: {} is not an ssh-ed25519 key line", n, Quote(line.substr(0, 40)));
    const std::string& comment = key->comment;
    const std::size_t at = comment.find('@');
    const std::string_view what = std::string_view(comment).substr(0, at);
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds)
      if (k.comment == what) kind = &k;
    // The comment must be <prefix>@<host>, e.g. kiv-gate@alpha; a comment of just kiv-gate, with
    // no @, is refused even though it names a kind.
    if (kind == nullptr || at == std::string::npos)
      return Errorf("line {}: a key of {}, which no kiv key command prints", n, Quote(comment));
    const std::string_view keyHost = std::string_view(comment).substr(at + 1);
    if (keyHost != host) return Errorf("line {}: the key is for {}, not {}", n, Quote(keyHost), host);
    std::string& slot = out.*(kind->field);
    // A second key of one kind is an error even when it is the same key.
    if (!slot.empty()) return Errorf("line {}: {} key given twice", n, kind->name);
    // Stored as rebuilt from the parsed key rather than as typed, so Merge compares keys in one
    // form.
    slot = sshsig::AuthorizedKeyText(key->key);
    lastFingerprint = sshsig::Fingerprint(key->key);
    any = true;
  }
  // Input holding only comments, p256 lines or fingerprint lines has no key and is refused.
  if (!any)
    return Errorf("no key of {} in the input (give the output of kiv release-key, kiv gate-key and "
                  "kiv announce-key)",
                  host);
  return out;
}

// Takes rec by value and returns the updated copy; a kind missing from keys keeps its old value,
// so learning one key leaves the others.
HostRecord Merge(HostRecord rec, const LearnedKeys& keys, std::vector<std::string>* changes) {
  for (const Kind& k : kKinds) {
    const std::string& now = keys.*(k.field);
    std::string& was = rec.*(k.recordField);
    // An unchanged key adds no line, so learning the same output twice reports nothing.
    if (now.empty() || now == was) continue;
    if (was.empty())
      changes->push_back(fmt::format("{}: {} key learned, {}", rec.host, k.name, FingerprintOf(now)));
    else
      changes->push_back(fmt::format("{}: {} key CHANGED to {} (was {})", rec.host, k.name, FingerprintOf(now),
                                     FingerprintOf(was)));
    was = now;
  }
  return rec;
}

}  // namespace kiv::owner
