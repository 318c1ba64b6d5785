/*
 * Checks the owner's signed approval statements and reads the approvers file that pins the keys
 * which must sign them. Each Approvers Verify method first runs CheckSignature over the exact
 * bytes under its kind's tag, then the matching Parse function, then keeps only the entries whose
 * host equals the Approvers host. The Parse functions decode strictly through DecodeStatement and
 * apply the kind's rules. End, extend and decline share CheckListHeader and PairCheck, while
 * batch, sudo and extension entries share ValidWindow. ParseApprovers reduces the pinned keys to
 * unique canonical text forms, which CheckSignature parses again on every check.
 */
#include "approval/approval.h"

#include <algorithm>
#include <set>
#include <utility>

#include "approvekey/approvekey.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"

namespace kiv::approval {

namespace {

// The window rule of batches and sudo windows: issuedAt set, notAfter after
// it and at most kMaxWindow after it.
bool ValidWindow(Time issuedAt, Time notAfter) {
  // The lower end is strict and the upper end inclusive: with issuedAt 10:00, notAfter 18:01:00
  // (exactly kMaxWindow) passes, 18:01:01 fails, and notAfter equal to issuedAt fails because
  // After is strict.
  return !issuedAt.IsZero() && notAfter.After(issuedAt) && notAfter.Sub(issuedAt) <= kMaxWindow;
}

// The signature check that comes before any parsing: the first pinned key
// that verifies wins.
Error CheckSignature(const Approvers& a, std::string_view tag,
                     std::span<const std::uint8_t> statement, std::span<const std::uint8_t> sig,
                     std::string_view refusal) {
  // An empty key list refuses before any key is tried, so a host with no pinned key accepts no
  // statement.
  if (a.approveKeys.empty()) return Error::New("no approval key pinned (kiv approve-key)");
  for (const std::string& text : a.approveKeys) {
    Result<approvekey::RawKey> key = approvekey::ParseAuthorizedKey(text);
    // A pinned key that does not parse ends the check with its own parse error, even if a later
    // key would have verified.
    if (!key.ok()) return key.error();
    if (!approvekey::Verify(*key, tag, statement, sig)) return {};
  }
  // Reached only when every key was tried and none verified; the refusal text lets VerifyBatch
  // word its error differently from the other kinds.
  return Error::New(std::string(refusal));
}

// The shared checks of end, extend and decline statements.
struct ListMessages {
  // malformed is for decode failures, header for the version, kind, nonce and issuedAt test, count
  // for the entry count, and entry for any bad or repeated entry.
  const char* malformed;
  const char* header;
  const char* count;
  const char* entry;
};

template <class S>
Error CheckListHeader(const S& s, std::string_view kind, std::size_t entries,
                      const ListMessages& m) {
  // These kinds carry no notAfter, and issuedAt is only required to be set; it is not compared
  // with any clock here.
  if (s.v != 1 || s.kind != kind || s.nonce.size() != kNonceSize || s.issuedAt.IsZero())
    return Error::New(m.header);
  // Example: an empty list or one with 21 entries gives the count message.
  if (entries < 1 || entries > kMaxEntries) return Error::New(m.count);
  return {};
}

// Host and request id forms, and no (host, requestID) pair twice.
class PairCheck {
 public:
  bool Add(const std::string& host, const std::string& requestID) {
    if (!ValidHost(host) || !ValidID(requestID)) return false;
    // emplace reports false for a pair already seen, so one requestID on two different hosts
    // passes while the same pair twice fails.
    return seen_.emplace(host, requestID).second;
  }

 private:
  std::set<std::pair<std::string, std::string>> seen_;
};

template <class T>
Result<T> DecodeStatement(std::string_view statement, const char* malformed) {
  // T starts default-constructed, so a statement whose JSON leaves out v keeps v at 0 and fails
  // its version check.
  T s;
  // A truthy result from Decode means failure; its detail is dropped in favour of the caller's
  // fixed malformed message.
  if (json::Decode(statement, &s)) return Error::New(malformed);
  return s;
}

}  // namespace

bool IsFromNow(Time issuedAt, Time now) {
  // Both ends inclusive: with now 12:00:00, issuedAt from 11:58:00 through 12:02:00 passes and
  // 12:02:01 fails.
  return !issuedAt.Before(now.Add(-kClockAllowance)) && !issuedAt.After(now.Add(kClockAllowance));
}

bool IsProofCurrent(Time issuedAt, Time now) {
  // Asymmetric: with now 12:00, issuedAt from 03:54 through 12:02 counts; kProofRetention is five
  // minutes longer than kMaxWindow.
  return !issuedAt.After(now.Add(kClockAllowance)) && !issuedAt.Before(now.Add(-kProofRetention));
}

Time UTCSeconds(Time t) { return t.UTC().Truncate(std::chrono::seconds(1)); }

Bytes Statement::Challenge() const {
  // Works on a copy so the caller's times keep their zone and precision; statements that differ
  // only in zone or sub-second part then give the same digest.
  Statement c = *this;
  c.issuedAt = UTCSeconds(c.issuedAt);
  c.notAfter = UTCSeconds(c.notAfter);
  std::string data("kiv-grant-v1");
  // The zero byte marks where the fixed prefix ends and the JSON begins.
  data.push_back('\0');
  data += json::EncodeCompact(c);
  return Sha256(data);
}

Result<BatchStatement> ParseBatch(std::string_view statement) {
  Result<BatchStatement> r =
      DecodeStatement<BatchStatement>(statement, "batch statement is malformed");
  if (!r.ok()) return r;
  const BatchStatement& b = *r;
  if (b.v != 1 || b.kind != "ssh-batch" || !ValidID(b.batch) || b.nonce.size() != kNonceSize)
    return Error::New("batch statement: bad version, kind, batch or nonce");
  if (b.grants.empty() || b.grants.size() > kMaxBatchGrants)
    return Error::New("batch statement: 1 to 5 grants");
  // Each host may appear only once, so VerifyBatch can take the first matching grant as the only
  // one; request ids are checked for form, not for repeats.
  std::set<std::string> hosts;
  for (const BatchGrant& g : b.grants) {
    if (!ValidHost(g.host) || !hosts.insert(g.host).second || g.machine.empty() ||
        g.fingerprint.empty() || g.principal.empty() || !ValidID(g.requestID))
      return Error::New("batch statement: bad or repeated grant");
  }
  if (!ValidWindow(b.issuedAt, b.notAfter))
    return Error::New("batch statement covers no window or more than one approval may");
  return r;
}

Result<EndStatement> ParseEnd(std::string_view statement) {
  static constexpr ListMessages m = {
      "end statement is malformed", "end statement: bad version, kind, time or nonce",
      "end statement: 1 to 20 grants", "end statement: bad or repeated grant"};
  Result<EndStatement> r = DecodeStatement<EndStatement>(statement, m.malformed);
  if (!r.ok()) return r;
  if (Error e = CheckListHeader(*r, "ssh-end", r->ends.size(), m)) return e;
  PairCheck pairs;
  for (const HostRequest& e : r->ends)
    if (!pairs.Add(e.host, e.requestID)) return Error::New(m.entry);
  return r;
}

Result<ExtendStatement> ParseExtend(std::string_view statement) {
  static constexpr ListMessages m = {
      "extend statement is malformed", "extend statement: bad version, kind, time or nonce",
      "extend statement: 1 to 20 grants", "extend statement: bad or repeated grant, or end"};
  Result<ExtendStatement> r = DecodeStatement<ExtendStatement>(statement, m.malformed);
  if (!r.ok()) return r;
  if (Error e = CheckListHeader(*r, "ssh-extend", r->extends.size(), m)) return e;
  PairCheck pairs;
  for (const ExtendEntry& e : r->extends)
    if (!pairs.Add(e.host, e.requestID) || !ValidWindow(r->issuedAt, e.until))
      return Error::New(m.entry);
  return r;
}

Result<DeclineStatement> ParseDecline(std::string_view statement) {
  static constexpr ListMessages m = {
      "decline statement is malformed", "decline statement: bad version, kind, time or nonce",
      "decline statement: 1 to 20 requests", "decline statement: bad or repeated request"};
  Result<DeclineStatement> r = DecodeStatement<DeclineStatement>(statement, m.malformed);
  if (!r.ok()) return r;
  if (Error e = CheckListHeader(*r, "decline", r->requests.size(), m)) return e;
  PairCheck pairs;
  for (const HostRequest& e : r->requests)
    if (!pairs.Add(e.host, e.requestID)) return Error::New(m.entry);
  return r;
}

Result<SudoStatement> ParseSudo(std::string_view statement) {
  Result<SudoStatement> r =
      DecodeStatement<SudoStatement>(statement, "sudo statement is malformed");
  if (!r.ok()) return r;
  const SudoStatement& s = *r;
  if (s.v != 1 || s.kind != "sudo" || s.nonce.size() != kNonceSize || !ValidID(s.requestID))
    return Error::New("sudo statement: bad version, kind, request or nonce");
  // uid 0 is refused outright, whatever the user name.
  if (!ValidHost(s.host) || !ValidLocalUser(s.user) || s.uid == 0)
    return Error::New("sudo statement: bad host or user");
  // root true needs commands empty and root false needs at least one command; root with commands,
  // or neither, fails.
  if (s.root != s.commands.empty())
    return Error::New("sudo statement: exactly one of root and commands");
  if (s.commands.size() > kMaxSudoCommands) return Error::New("sudo statement: too many commands");
  // Each command must have at least one element; the strings inside it are not checked here.
  for (const auto& cmd : s.commands)
    if (cmd.empty()) return Error::New("sudo statement: an empty command");
  if (!s.secrets.empty()) {
    std::set<std::string> seen;
    for (const std::string& name : s.secrets)
      if (!ValidSecretName(name) || !seen.insert(name).second)
        return Error::New("sudo statement: bad or repeated secret");
    // Names are checked first, then the rest: any secret with root fails, and five distinct valid
    // names fail on count.
    if (s.root || s.secrets.size() > kMaxSudoSecrets)
      return Error::New("sudo statement: 1 to 4 secrets, for commands only");
  }
  if (!ValidWindow(s.issuedAt, s.notAfter))
    return Error::New("sudo statement covers no window or more than one approval may");
  return r;
}

Result<VerifiedBatch> Approvers::VerifyBatch(std::span<const std::uint8_t> statement,
                                             std::span<const std::uint8_t> sig) const {
  if (Error e = CheckSignature(*this, kBatchTag, statement, sig, "batch signature does not verify"))
    return e;
  Result<BatchStatement> b = ParseBatch(AsText(statement));
  if (!b.ok()) return b.error();
  // ParseBatch has made hosts unique, so the first match is the only grant for this host.
  auto g = std::find_if(b->grants.begin(), b->grants.end(),
                        [&](const BatchGrant& x) { return x.host == host; });
  if (g == b->grants.end()) return Error::New("batch has no grant for this host");
  Statement s;
  s.v = 1;
  // host and target both take the Approvers host; it equals the grant's host by the match above.
  s.host = host;
  s.target = host;
  s.machine = g->machine;
  s.fingerprint = g->fingerprint;
  s.principal = g->principal;
  s.requestID = g->requestID;
  // Times are cut to UTC seconds here, so the Statement already holds them in the form Challenge
  // hashes.
  s.issuedAt = UTCSeconds(b->issuedAt);
  s.notAfter = UTCSeconds(b->notAfter);
  s.nonce = b->nonce;
  s.root = g->root;
  s.command = g->command;
  return VerifiedBatch{std::move(*b), std::move(s)};
}

Result<VerifiedEnd> Approvers::VerifyEnd(std::span<const std::uint8_t> statement,
                                         std::span<const std::uint8_t> sig) const {
  if (Error e = CheckSignature(*this, kEndTag, statement, sig, "signature does not verify"))
    return e;
  Result<EndStatement> s = ParseEnd(AsText(statement));
  if (!s.ok()) return s.error();
  VerifiedEnd out;
  for (const HostRequest& e : s->ends)
    if (e.host == host) out.requestIDs.push_back(e.requestID);
  if (out.requestIDs.empty()) return Error::New("end statement names no grant on this host");
  out.statement = std::move(*s);
  return out;
}

Result<VerifiedExtend> Approvers::VerifyExtend(std::span<const std::uint8_t> statement,
                                               std::span<const std::uint8_t> sig) const {
  if (Error e = CheckSignature(*this, kExtendTag, statement, sig, "signature does not verify"))
    return e;
  Result<ExtendStatement> s = ParseExtend(AsText(statement));
  if (!s.ok()) return s.error();
  VerifiedExtend out;
  for (const ExtendEntry& e : s->extends)
    if (e.host == host) out.until[e.requestID] = UTCSeconds(e.until);
  if (out.until.empty()) return Error::New("extend statement names no grant on this host");
  out.statement = std::move(*s);
  return out;
}

Result<VerifiedDecline> Approvers::VerifyDecline(std::span<const std::uint8_t> statement,
                                                 std::span<const std::uint8_t> sig) const {
  if (Error e = CheckSignature(*this, kDeclineTag, statement, sig, "signature does not verify"))
    return e;
  Result<DeclineStatement> s = ParseDecline(AsText(statement));
  if (!s.ok()) return s.error();
  VerifiedDecline out;
  for (const HostRequest& e : s->requests)
    if (e.host == host) out.requestIDs.push_back(e.requestID);
  if (out.requestIDs.empty()) return Error::New("decline statement names no request on this host");
  out.statement = std::move(*s);
  return out;
}

Result<SudoStatement> Approvers::VerifySudo(std::span<const std::uint8_t> statement,
                                            std::span<const std::uint8_t> sig) const {
  if (Error e = CheckSignature(*this, kSudoTag, statement, sig, "signature does not verify"))
    return e;
  Result<SudoStatement> s = ParseSudo(AsText(statement));
  // A parse error passes through unchanged; the host is compared only once the statement is known
  // to be well formed.
  if (!s.ok()) return s;
  // A statement for another host is refused even though its signature verified.
  if (s->host != host) return Error::New("sudo statement is for another host");
  return s;
}

Result<Approvers> ParseApprovers(std::string_view data) {
  Approvers a;
  // A truthy result from Decode is a failure; a decode error, a version other than 1 and an empty
  // host all give the same message.
  if (json::Decode(data, &a) || a.v != 1 || a.host.empty())
    return Error::New("approvers file is malformed");
  // The older passkey fields are cleared, and with kOmitEmpty on them they are left out of any
  // re-encoding of this value.
  a.rpID.clear();
  a.origin.clear();
  a.userID.clear();
  a.approvers = json::RawJson();
  // The keys are moved out so approveKeys can be rebuilt in canonical form; the single approveKey
  // is appended only if its exact text is not already listed.
  std::vector<std::string> texts = std::move(a.approveKeys);
  if (!a.approveKey.empty() && std::find(texts.begin(), texts.end(), a.approveKey) == texts.end())
    texts.push_back(a.approveKey);
  a.approveKey.clear();
  a.approveKeys.clear();
  for (const std::string& text : texts) {
    Result<approvekey::RawKey> key = approvekey::ParseAuthorizedKey(text);
    if (!key.ok())
      return Error::Wrap(fmt::format("approvers file is malformed: approval key {}", Quote(text)),
                         key.error());
    // Canonicalising before deduplicating merges one key written in two text forms: five entries
    // naming four distinct keys give four and pass the limit below.
    std::string canonical = approvekey::AuthorizedKey(*key);
    if (std::find(a.approveKeys.begin(), a.approveKeys.end(), canonical) == a.approveKeys.end())
      a.approveKeys.push_back(std::move(canonical));
  }
  // The limit counts distinct keys after merging and deduplication, not the entries in the file.
  if (a.approveKeys.size() > kMaxApproveKeys)
    return Error::New("approvers file is malformed: too many approval keys");
  return a;
}

Result<Approvers> Load(const std::string& path) {
  // The size cap applies while reading, before any decoding.
  Result<std::string> data = readRegular(path, kMaxApproversSize);
  if (!data.ok()) return data.error();
  return ParseApprovers(*data);
}

}  // namespace kiv::approval
