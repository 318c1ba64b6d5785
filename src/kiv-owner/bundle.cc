/*
 * Checks and seals secret values into a host's signed split bundle, and also gives the admin key's
 * allowed-signers line and reads NAME=value text. MakeBundle validates every input before it draws
 * any randomness, so a refusal produces no output at all. It then walks the values in name order:
 * it seals each value with two fresh halves and a nonce, writes the sealed credential into
 * BundleFile, and keeps the owner half and version in Halves. Finally it encodes the file as
 * indented JSON and signs those exact bytes with the admin key.
 */
#include "kiv-owner/bundle.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/ed25519.h"
#include "split/bundle.h"
#include "split/release.h"
#include "sshsig/public_key.h"
#include "sshsig/sshsig.h"

namespace kiv::owner {

namespace {

// The bound is inclusive: a 65536-byte value is accepted, and 65537 bytes fail with "larger than
// 64 KiB".
constexpr std::size_t kMaxValue = 65536;

// split.json as written: version 2.
struct BundleFile {
  std::int64_t v = 2;
  std::string host;
  Time lastmodified;
  std::map<std::string, std::vector<split::Credential>> credentials;
  std::vector<std::string> hidden;

  // The tuple order sets the key order of the written JSON (v, host, lastmodified, credentials,
  // hidden), and kOmitEmpty drops "hidden" when no name is hidden.
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &BundleFile::v),
        Field("host", &BundleFile::host),
        Field("lastmodified", &BundleFile::lastmodified),
        Field("credentials", &BundleFile::credentials),
        Field("hidden", &BundleFile::hidden, kOmitEmpty),
    };
  }
};

}  // namespace

Result<MadeBundle> MakeBundle(std::string_view host, const std::vector<SecretValue>& values,
                              const std::vector<std::string>& hidden, const Halves* previous, Time now,
                              std::span<const std::uint8_t> adminKey, const RandomFunc& random) {
  if (!ValidHost(host)) return Errorf("{} is not a host name", Quote(host));
  if (values.empty()) return Error::New("no secret values given");
  // The std::map detects duplicate names and also fixes the name order in which randomness is
  // drawn and credentials are written, so API_TOKEN comes before DB.
  std::map<std::string, const SecretValue*> byName;
  for (const SecretValue& v : values) {
    if (!ValidSecretName(v.name))
      return Errorf("{} is not a usable secret name (letters, digits and _, not starting with a digit, at "
                    "most 128)",
                    Quote(v.name));
    // The duplicate check runs before the size checks, so a repeated name is reported as given
    // twice whatever its value is.
    if (!byName.emplace(v.name, &v).second) return Errorf("{} is given twice", v.name);
    if (v.value.empty()) return Errorf("{} is empty", v.name);
    if (v.value.size() > kMaxValue) return Errorf("{} is larger than 64 KiB", v.name);
  }
  // The set removes duplicate hidden names and sorts them.
  std::set<std::string> hiddenSet;
  for (const std::string& h : hidden) {
    if (!byName.count(h)) return Errorf("hidden name {} is not among the values", Quote(h));
    hiddenSet.insert(h);
  }

  BundleFile file;
  file.host = std::string(host);
  // The time is kept in UTC: 16:30:27.5+01:00 is written as 15:30:27.5Z.
  file.lastmodified = now.UTC();
  file.hidden.assign(hiddenSet.begin(), hiddenSet.end());
  MadeBundle out;
  out.halves.host = file.host;
  out.halves.made = file.lastmodified;
  out.halves.hidden = file.hidden;
  for (const auto& [name, value] : byName) {
    // A name that was at version 4 in previous moves to 5, a new name starts at 1, and names found
    // only in previous are not carried over.
    std::uint32_t version = 1;
    if (previous != nullptr) {
      auto it = previous->credentials.find(name);
      if (it != previous->credentials.end()) version = it->second.version + 1;
    }
    Result<SecretBytes> a = random(split::kHalfSize);
    if (!a) return a.error();
    Result<SecretBytes> half = random(split::kHalfSize);
    if (!half) return half.error();
    Result<SecretBytes> nonce = random(split::kNonceSize);
    if (!nonce) return nonce.error();
    // If any draw or the seal fails, the function returns at once with nothing made.
    Result<split::Credential> c =
        split::SealWithNonce(a->span(), half->span(), host, name, version, nonce->span(), value->value.span());
    if (!c) return c.error();
    file.credentials[name].push_back(std::move(*c));
    // The owner keeps only the version and its half, never the value.
    out.halves.credentials[name] = HalfEntry{version, std::move(*half)};
  }
  out.json = json::EncodeIndent(file) + "\n";
  // The signature covers the exact bytes including the trailing newline, so even one added byte
  // fails verification.
  Result<std::string> sig = sshsig::Sign(adminKey, kSplitNamespace, out.json);
  if (!sig) return sig.error();
  out.sig = std::move(*sig);
  return out;
}

Result<std::string> AdminSignerLine(std::span<const std::uint8_t> adminKey) {
  Result<Bytes> pub = crypto::Ed25519PublicKey(adminKey);
  if (!pub) return pub.error();
  Result<sshsig::PublicKey> key = sshsig::NewEd25519PublicKey(*pub);
  if (!key) return key.error();
  return "admin namespaces=\"kiv-split,kiv-policy\" " + sshsig::AuthorizedKeyText(*key);
}

Result<std::vector<SecretValue>> ParseValueLines(std::string_view text) {
  std::vector<SecretValue> out;
  std::size_t n = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A final line without a newline is still read, and a trailing newline leaves text empty
    // without adding an extra pass.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // n counts skipped and blank lines too, so an error names the line as it stands in the input.
    ++n;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // The split is at the first '=' of the untrimmed line: the name is trimmed but the value is
    // not, so "  API_TOKEN = t0k" gives " t0k" and "DB=pa=ss" gives "pa=ss". Names and empty
    // values are left for MakeBundle to refuse.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || TrimSpace(line.substr(0, eq)).empty())
      return Errorf("line {}: want NAME=value", n);
    out.push_back(SecretValue{std::string(TrimSpace(line.substr(0, eq))),
                              SecretBytes::CopyOf(line.substr(eq + 1))});
  }
  // Empty input gives an empty list, which MakeBundle then refuses with "no secret values given".
  return out;
}

}  // namespace kiv::owner
