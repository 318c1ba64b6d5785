/*
 * Parses and checks split credential bundles, and seals and opens single encrypted copies of a
 * credential. ParseBundle reads the version first, decodes the matching layout and folds both
 * layouts into a name-to-copies map. It then checks the host, the timestamp, the hidden names and
 * every copy. Decrypt uses MatchHalves to pair each requested reference with exactly one released
 * half, then tries each copy with Open until one opens. Open and SealWithNonce both build the key
 * through Context and NewCipher, so a copy opens only under the host, name and version it was
 * sealed with.
 */
#include "split/bundle.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/ids.h"
#include "base/text.h"
#include "crypto/aead.h"
#include "crypto/hkdf.h"

namespace kiv::split {

namespace {

// The first look at a bundle: its version alone, everything else skipped.
struct VersionPeek {
  // Stays 0 when the file has no "v", so such a file reaches the unsupported-version error rather
  // than the malformed one.
  std::int64_t v = 0;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{Field("v", &VersionPeek::v)};
  }
};

// The file layouts. A copy may be null in the file; that is reported as a
// malformed credential rather than a malformed bundle.
struct FileV1 {
  std::int64_t v = 0;
  std::string host;
  Time lastmodified;
  // At most one copy per name. ParseBundle wraps each one as a one-element vector.
  std::map<std::string, std::optional<Credential>> credentials;

  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &FileV1::v),
        Field("host", &FileV1::host),
        Field("lastmodified", &FileV1::lastmodified),
        Field("credentials", &FileV1::credentials),
    };
  }
};

struct FileV2 {
  std::int64_t v = 0;
  std::string host;
  Time lastmodified;
  std::map<std::string, std::vector<std::optional<Credential>>> credentials;
  std::vector<std::string> hidden;

  // Hidden is the only field marked kOmitEmpty. Files written with no hidden names leave it out
  // and still parse.
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &FileV2::v),
        Field("host", &FileV2::host),
        Field("lastmodified", &FileV2::lastmodified),
        Field("credentials", &FileV2::credentials),
        Field("hidden", &FileV2::hidden, kOmitEmpty),
    };
  }
};

// Every decode failure, whatever its cause in the JSON, gets this single message.
Error Malformed() { return Error::New("split bundle is malformed"); }

// Writes n as 4 big-endian bytes, most significant first; for example, 2 becomes 00 00 00 02.
void AppendLength(Bytes& out, std::uint32_t n) {
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
}

// Every refusal in MatchHalves shares this message, so a caller cannot tell which rule failed.
Error Mismatch() { return Error::New("release does not match the request"); }

// The cipher of one credential, set up from the two halves. The key
// material and the derived key are wiped before this returns, whatever the
// outcome; only OpenSSL's context keeps the key.
Result<crypto::ChaCha20Poly1305> NewCipher(std::span<const std::uint8_t> a,
                                           std::span<const std::uint8_t> half,
                                           std::span<const std::uint8_t> context,
                                           std::string_view host, std::string_view name) {
  // Sizes are checked before any copy, so ikm below receives exactly 64 bytes.
  if (a.size() != kHalfSize || half.size() != kHalfSize)
    return Errorf("halves are {} and {} bytes, want {}", a.size(), half.size(), kHalfSize);
  if (host.empty() || name.empty()) return Error::New("host and name are required");
  // Bytes 0 to 31 hold the host's half and bytes 32 to 63 hold the released half. Swapping the two
  // would derive a different key.
  SecretBytes ikm(2 * kHalfSize);
  std::copy(a.begin(), a.end(), ikm.data());
  std::copy(half.begin(), half.end(), ikm.data() + kHalfSize);
  Result<SecretBytes> key = crypto::HkdfSha256(ikm.span(), {}, context, 32);
  // Clears the material before the HKDF result is checked, so it is wiped on failure as well.
  ikm.Clear();
  if (!key) return key.error();
  Result<crypto::ChaCha20Poly1305> cipher = crypto::ChaCha20Poly1305::New(key->span());
  // Clears the derived key whether or not the cipher was built.
  key->Clear();
  return cipher;
}

}  // namespace

// Example: host "ab", name "X", version 0x01020304 produce the label, then 00 00 00 02 a b, then
// 00 00 00 01 X, then 01 02 03 04. The length prefixes keep ("ab","X") apart from ("a","bX").
Bytes Context(std::string_view host, std::string_view name, std::uint32_t version) {
  static constexpr std::string_view kLabel = "kiv-split v1";
  Bytes out(kLabel.begin(), kLabel.end());
  AppendLength(out, static_cast<std::uint32_t>(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  AppendLength(out, static_cast<std::uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  AppendLength(out, version);
  return out;
}

Result<Bundle> ParseBundle(std::string_view data, std::string_view host) {
  // The size limit is applied before any JSON is decoded.
  if (data.size() > kMaxBundleSize) return Error::New("split bundle too large");
  // Unknown members are ignored here, so any layout reaches the version test. Text that is not an
  // object, or a non-numeric "v", fails at this point.
  Result<VersionPeek> peek = json::Decode<VersionPeek>(data, json::Unknown::kIgnore);
  if (!peek) return Malformed();

  // Both versions become name -> copies; a copy that was null in the file
  // is kept as missing and refused with the other credential checks.
  Bundle b;
  b.V = peek->v;
  std::map<std::string, std::vector<std::optional<Credential>>> creds;
  if (peek->v == 1) {
    Result<FileV1> f = json::Decode<FileV1>(data);
    if (!f) return Malformed();
    b.Host = std::move(f->host);
    b.LastModified = f->lastmodified;
    // A copy that was null in the file stays an empty optional and is refused in the copy loop
    // below.
    for (auto& [name, cred] : f->credentials) creds[name].push_back(std::move(cred));
  } else if (peek->v == 2) {
    Result<FileV2> f = json::Decode<FileV2>(data);
    if (!f) return Malformed();
    b.Host = std::move(f->host);
    b.LastModified = f->lastmodified;
    b.Hidden = std::move(f->hidden);
    creds = std::move(f->credentials);
  } else {
    return Errorf("split bundle version {} is not supported", peek->v);
  }

  if (b.Host != host)
    return Errorf("split bundle is for host {}, not {}", Quote(b.Host), Quote(host));
  // A file with no lastmodified member decodes to the zero time and is caught here.
  if (b.LastModified.IsZero()) return Error::New("split bundle has no lastmodified");
  // The views point into b.Hidden, which is not modified while the set is in use.
  std::set<std::string_view> hidden;
  for (const std::string& name : b.Hidden) {
    // A failed insert means the name was already seen. Hidden names are checked before credential
    // names are validated, which fixes the order in which errors are reported.
    if (!creds.contains(name) || !hidden.insert(name).second)
      return Errorf("split bundle: hidden name {} is not a credential, or repeated", Quote(name));
  }
  // The map is walked in name order, so when several credentials are bad, the alphabetically first
  // one is reported.
  for (auto& [name, copies] : creds) {
    // A credential is a secret: its name is a secret name.
    if (!ValidSecretName(name)) return Errorf("split bundle: bad credential name {}", Quote(name));
    // A version 2 file can give a name an empty array, which fails here with 0 copies.
    if (copies.empty() || copies.size() > kMaxCopies)
      return Errorf("split bundle: credential {} has {} copies", name, copies.size());
    // Every copy must match the first copy's version. A null first copy yields 0, but the loop
    // rejects that copy anyway.
    const std::uint32_t version = copies.front() ? copies.front()->version : 0;
    // The entry is created before its copies pass. On any error the whole Bundle is dropped.
    std::vector<Credential>& out = b.Credentials[name];
    for (std::optional<Credential>& c : copies) {
      if (!c || c->a.size() != kHalfSize || c->nonce.size() != kNonceSize ||
          c->ct.size() < kMinCiphertext || c->ct.size() > kMaxCiphertext ||
          c->version != version)
        return Errorf("split bundle: credential {} is malformed", name);
      out.push_back(std::move(*c));
    }
  }
  return b;
}

bool Bundle::Has(std::string_view name) const {
  // Builds a std::string key because the map's comparator takes std::string.
  return Credentials.find(std::string(name)) != Credentials.end();
}

bool Bundle::IsHidden(std::string_view name) const {
  return std::find(Hidden.begin(), Hidden.end(), name) != Hidden.end();
}

// Each copy shares the first copy's version once ParseBundle has accepted the bundle. A repeated
// name gives a repeated reference, which MatchHalves later refuses.
Result<std::vector<CredRef>> Bundle::Refs(const std::vector<std::string>& names) const {
  std::vector<CredRef> refs;
  for (const std::string& name : names) {
    auto it = Credentials.find(name);
    if (it == Credentials.end() || it->second.empty())
      return Errorf("no split credential named {}", name);
    refs.push_back(CredRef{name, it->second.front().version});
  }
  return refs;
}

Result<std::map<std::string, const Half*>> MatchHalves(const std::vector<CredRef>& refs,
                                                       const std::vector<Half>& halves) {
  // Equal counts plus unique half names, each found among distinct references, make the pairing
  // one to one. For example, refs A1,B2 with halves B2,A1 give A pointing to halves[1] and B
  // pointing to halves[0].
  if (refs.size() != halves.size()) return Mismatch();
  // The keys view the names in refs, which outlive this call.
  std::map<std::string_view, std::uint32_t> wanted;
  for (const CredRef& r : refs)
    if (!wanted.emplace(r.name, r.version).second) return Mismatch();
  std::map<std::string, const Half*> out;
  for (const Half& h : halves) {
    auto it = wanted.find(h.name);
    if (it == wanted.end() || it->second != h.version) return Mismatch();
    // A second half with the same name is refused here.
    if (!out.emplace(h.name, &h).second) return Mismatch();
  }
  return out;
}

Result<Plaintexts> Bundle::Decrypt(std::string_view host, const std::vector<CredRef>& refs,
                                   const std::vector<Half>& halves) const {
  // The returned map points into halves, which stay alive for the whole call.
  Result<std::map<std::string, const Half*>> matched = MatchHalves(refs, halves);
  if (!matched) return matched.error();
  // Values already opened are wiped by the map's destructor on every
  // early return.
  Plaintexts values;
  for (const CredRef& ref : refs) {
    auto it = Credentials.find(ref.name);
    // The bundle may have been reparsed since the request was made. A missing name or a different
    // first-copy version is reported as changed.
    if (it == Credentials.end() || it->second.empty() ||
        it->second.front().version != ref.version)
      return Errorf("credential {} changed since the request", ref.name);
    // at() finds every name here, because MatchHalves paired each reference with a half.
    const Half* half = matched->at(ref.name);
    // Holds the error of the latest failed copy. The check above guarantees at least one copy, so
    // last is set whenever none opens.
    Error last;
    bool opened = false;
    for (const Credential& copy : it->second) {
      // Uses the caller's host, not b.Host. A copy sealed for another host fails authentication.
      Result<SecretBytes> value = Open(half->half.span(), host, ref.name, ref.version, &copy);
      if (value) {
        values[ref.name] = std::move(*value);
        opened = true;
        break;
      }
      last = value.error();
    }
    if (!opened) return Error::Wrap(fmt::format("credential {}", ref.name), last);
  }
  return values;
}

Result<SecretBytes> Open(std::span<const std::uint8_t> half, std::string_view host,
                         std::string_view name, std::uint32_t version,
                         const Credential* credential) {
  // The pointer is checked before any field is read.
  if (credential == nullptr || credential->nonce.size() != kNonceSize)
    return Error::New("malformed credential");
  if (credential->version != version)
    return Errorf("credential is version {}, want {}", credential->version, version);
  // The same bytes serve as the HKDF info and as the associated data, tying the key and the tag to
  // host, name and version.
  Bytes context = Context(host, name, version);
  Result<crypto::ChaCha20Poly1305> cipher =
      NewCipher(credential->a.span(), half, context, host, name);
  if (!cipher) return cipher.error();
  Result<SecretBytes> plain = cipher->Open(credential->nonce, credential->ct, context);
  // A wrong half, host, name or version, or a changed ciphertext, all end in this one message.
  if (!plain) return Error::New("decrypt failed");
  return plain;
}

Result<Credential> Seal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> half,
                        std::string_view host, std::string_view name, std::uint32_t version,
                        std::span<const std::uint8_t> plaintext) {
  // Each call draws a new nonce. Two seals under the same key and nonce would share a keystream.
  Result<Bytes> nonce = ReadRandom(kNonceSize);
  if (!nonce) return nonce.error();
  return SealWithNonce(a, half, host, name, version, *nonce, plaintext);
}

Result<Credential> SealWithNonce(std::span<const std::uint8_t> a, std::span<const std::uint8_t> half,
                                 std::string_view host, std::string_view name,
                                 std::uint32_t version, std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> plaintext) {
  // A wrong nonce size is refused before any key is derived, with the same message as a failed
  // seal.
  if (nonce.size() != kNonceSize) return Error::New("encrypt failed");
  Bytes context = Context(host, name, version);
  Result<crypto::ChaCha20Poly1305> cipher = NewCipher(a, half, context, host, name);
  if (!cipher) return cipher.error();
  Result<Bytes> ct = cipher->Seal(nonce, plaintext, context);
  if (!ct) return Error::New("encrypt failed");
  Credential c;
  c.version = version;
  // The host's half is stored in the copy, so the released half alone supplies the other 32 bytes
  // needed to open it.
  c.a = SecretBytes::CopyOf(a);
  c.nonce.assign(nonce.begin(), nonce.end());
  c.ct = std::move(*ct);
  return c;
}

}  // namespace kiv::split
