/*
 * Builds the statements the owner signs from the views hosts show of pending requests, signs them,
 * and opens a host's release request to pick the owner's credential halves for it. Each builder
 * sets the version and kind, passes every time it carries through SigningTime, and for batch and
 * sudo derives notAfter with WindowEnd from the already truncated issuedAt. Sign encodes a
 * statement once, has the host's parser accept those bytes, then signs them under that kind's tag.
 * HalvesFor checks no signature or host itself; it takes a request as OpenReleaseRequest returned
 * it.
 */
#include "kiv-owner/statements.h"

#include <algorithm>

#include "approvekey/approvekey.h"
#include "base/text.h"
#include "kiv-owner/console.h"
#include "sshsig/public_key.h"
#include "sshsig/sshsig.h"

namespace kiv::owner {

// Converts to UTC before dropping the fraction, so 16:30:27.9+01:00 becomes 15:30:27Z.
Time SigningTime(Time t) { return t.UTC().Truncate(std::chrono::seconds(1)); }

Time WindowEnd(Time issuedAt, Duration requested) {
  Duration window = requested + kWindowSlack;
  // Either test caps the window: requested alone past the cap, or the one-minute slack pushing it
  // over. Example: 10 min gives 11 min after issuedAt, while 8 h and 9 h both end at issuedAt +
  // kMaxWindow.
  if (requested > approval::kMaxWindow || window > approval::kMaxWindow) window = approval::kMaxWindow;
  return issuedAt.Add(window);
}

Time GrantEnd(Time recorded, Duration requested, Time notAfter) {
  const Time end = recorded.Add(requested);
  // A later end is clipped to notAfter. Example: recorded 90 s after t with 10 min asked gives t +
  // 11:30, past notAfter t + 11:00, so notAfter is returned. An end equal to notAfter is kept,
  // since After is strict.
  return end.After(notAfter) ? notAfter : end;
}

// Only the view's identifying members and its root and command are copied; the duration reaches
// the statement through Batch's requested argument.
approval::BatchGrant GrantOf(const SSHView& view) {
  approval::BatchGrant g;
  g.host = view.host;
  g.machine = view.machine;
  g.fingerprint = view.fingerprint;
  g.principal = view.principal;
  g.requestID = view.id;
  g.root = view.root;
  g.command = view.command;
  return g;
}

approval::BatchStatement Batch(std::string batchID, std::vector<approval::BatchGrant> grants,
                               Time issuedAt, Duration requested, Bytes nonce) {
  approval::BatchStatement s;
  s.v = 1;
  s.kind = "ssh-batch";
  s.batch = std::move(batchID);
  s.grants = std::move(grants);
  // notAfter is derived from the truncated issuedAt, so no fraction of a second reaches either
  // signed time.
  s.issuedAt = SigningTime(issuedAt);
  s.notAfter = WindowEnd(s.issuedAt, requested);
  s.nonce = std::move(nonce);
  return s;
}

approval::EndStatement End(std::vector<approval::HostRequest> ends, Time issuedAt, Bytes nonce) {
  approval::EndStatement s;
  s.v = 1;
  s.kind = "ssh-end";
  s.ends = std::move(ends);
  s.issuedAt = SigningTime(issuedAt);
  s.nonce = std::move(nonce);
  return s;
}

approval::ExtendStatement Extend(std::vector<approval::ExtendEntry> extends, Time issuedAt,
                                 Bytes nonce) {
  approval::ExtendStatement s;
  s.v = 1;
  s.kind = "ssh-extend";
  s.extends = std::move(extends);
  // The until of every entry is truncated and converted to UTC as well, because the encoder writes
  // it as a signed time.
  for (approval::ExtendEntry& e : s.extends) e.until = SigningTime(e.until);
  s.issuedAt = SigningTime(issuedAt);
  s.nonce = std::move(nonce);
  return s;
}

approval::DeclineStatement Decline(std::vector<approval::HostRequest> requests, Time issuedAt,
                                   Bytes nonce) {
  approval::DeclineStatement s;
  s.v = 1;
  s.kind = "decline";
  s.requests = std::move(requests);
  s.issuedAt = SigningTime(issuedAt);
  s.nonce = std::move(nonce);
  return s;
}

approval::SudoStatement Sudo(const SudoView& view, Time issuedAt, Bytes nonce) {
  approval::SudoStatement s;
  s.v = 1;
  s.kind = "sudo";
  s.host = view.host;
  s.user = view.user;
  s.uid = view.uid;
  s.requestID = view.id;
  s.issuedAt = SigningTime(issuedAt);
  // view.duration is in seconds: 300 gives notAfter six minutes after issuedAt, five asked plus
  // the slack.
  s.notAfter = WindowEnd(s.issuedAt, std::chrono::seconds(view.duration));
  s.nonce = std::move(nonce);
  s.root = view.root;
  s.commands = view.commands;
  s.secrets = view.secrets;
  return s;
}

namespace {

// Encodes, checks with the host's parser, signs.
template <class S, class Parse>
Result<approval::Proof<S>> SignChecked(std::span<const std::uint8_t> key, std::string_view tag, const S& s,
                                       Parse parse) {
  // The same string is parsed, signed and returned, so the bytes sent are exactly the bytes signed
  // and checked.
  const std::string bytes = json::EncodeCompact(s);
  // A parser refusal is returned unchanged and nothing is signed.
  if (auto parsed = parse(bytes); !parsed) return parsed.error();
  Result<Bytes> sig = approvekey::Sign(key, tag, AsBytes(bytes));
  if (!sig) return sig.error();
  return approval::Proof<S>{Bytes(bytes.begin(), bytes.end()), std::move(*sig)};
}

}  // namespace

// Each overload pairs its kind's tag with that kind's parser; a signature made under one tag does
// not verify under another kind's tag, even over the same host.
Result<approval::BatchProof> Sign(std::span<const std::uint8_t> key, const approval::BatchStatement& s) {
  return SignChecked(key, approval::kBatchTag, s, approval::ParseBatch);
}
Result<approval::EndProof> Sign(std::span<const std::uint8_t> key, const approval::EndStatement& s) {
  return SignChecked(key, approval::kEndTag, s, approval::ParseEnd);
}
Result<approval::ExtendProof> Sign(std::span<const std::uint8_t> key, const approval::ExtendStatement& s) {
  return SignChecked(key, approval::kExtendTag, s, approval::ParseExtend);
}
Result<approval::DeclineProof> Sign(std::span<const std::uint8_t> key,
                                    const approval::DeclineStatement& s) {
  return SignChecked(key, approval::kDeclineTag, s, approval::ParseDecline);
}
Result<approval::SudoProof> Sign(std::span<const std::uint8_t> key, const approval::SudoStatement& s) {
  return SignChecked(key, approval::kSudoTag, s, approval::ParseSudo);
}

Result<split::ReleaseRequest> OpenReleaseRequest(const split::Envelope& env,
                                                 std::string_view releaseKey,
                                                 std::string_view host, std::string_view id) {
  Result<sshsig::AuthorizedKeyLine> key = sshsig::ParseAuthorizedKey(releaseKey);
  if (!key) return Errorf("the release key kept for {} is unreadable: {}", host, key.error());
  // Verify yields an error only on failure; the body is verified as raw bytes before it is decoded
  // at all.
  if (Error e = sshsig::Verify(key->key, split::kReleaseNamespace, env.body, env.sig))
    return Errorf("{}'s release request is not signed by its release key ({})", host, e);
  Result<split::ReleaseRequest> r = json::Decode<split::ReleaseRequest>(AsText(env.body));
  // Both kinds pass here; HalvesFor later uses the kind to decide whether hidden credentials may
  // be released.
  if (!r || r->v != 1 || (r->kind != "release" && r->kind != "sudo-release"))
    return Errorf("{}'s release request is malformed", host);
  if (r->host != host) return Errorf("the release request names host {}, not {}", Quote(r->host), host);
  if (r->id != id) return Errorf("the release request is for {}, not {}", Quote(r->id), id);
  // An empty credential list is refused here, so an opened request never asks for nothing.
  if (r->recipient.size() != 32 || r->credentials.empty())
    return Errorf("{}'s release request is malformed", host);
  return r;
}

Result<std::vector<split::Half>> HalvesFor(const split::ReleaseRequest& request, const Halves& halves) {
  std::vector<split::Half> out;
  // The output follows the request's order, and the first bad reference fails the whole call with
  // no partial result.
  for (const split::CredRef& ref : request.credentials) {
    auto it = halves.credentials.find(ref.name);
    if (it == halves.credentials.end())
      return Errorf("{} asks for {}, which this console holds no half of", request.host, ref.name);
    if (it->second.version != ref.version)
      return Errorf("{} asks for {} version {}, this console holds version {} (is the host's bundle the one "
                    "this console made last?)",
                    request.host, ref.name, ref.version, it->second.version);
    const bool hidden =
        std::find(halves.hidden.begin(), halves.hidden.end(), ref.name) != halves.hidden.end();
    // A hidden credential goes out only for a sudo-release; a plain release naming it fails even
    // when the version matches.
    if (hidden && request.kind != "sudo-release")
      return Errorf("{} is hidden: only a sudo command window gets it", ref.name);
    // The half is copied into a new SecretBytes, so the console's own Halves entry is left as it
    // was.
    out.push_back(split::Half{ref.name, ref.version, SecretBytes::CopyOf(it->second.half.span())});
  }
  return out;
}

}  // namespace kiv::owner
