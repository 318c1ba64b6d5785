/*
 * Makes and checks detached SSHSIG signatures with Ed25519 keys. Sign derives the public key from
 * the second half of the private key, builds the signed data, signs it, packs the blob and wraps
 * its base64 in armor lines. Verify undoes this step by step: Unarmor, then ParseBlob, then checks
 * of each field against the caller's key and namespace, and finally rebuilds the signed data from
 * the blob's own fields and checks the signature. SignedData is shared by both sides so that they
 * hash exactly the same bytes.
 */
#include "sshsig/sshsig.h"

#include <algorithm>

#include "base/text.h"
#include "crypto/ed25519.h"
#include "sshsig/wire.h"

namespace kiv::sshsig {

namespace {

constexpr std::string_view kMagic = "SSHSIG";
constexpr std::uint32_t kVersion = 1;
constexpr std::string_view kHashAlgorithm = "sha512";
constexpr std::string_view kBegin = "-----BEGIN SSH SIGNATURE-----";
constexpr std::string_view kEnd = "-----END SSH SIGNATURE-----";
constexpr std::size_t kArmorLineWidth = 70;

// A buffer that starts with the magic and has room for more bytes after it.
Bytes WithMagic(std::size_t more) {
  // Allocating the full size and then shrinking it keeps the capacity, so the later appends fill
  // the buffer without growing it when the size estimate is right.
  Bytes out(kMagic.size() + more);
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out.resize(kMagic.size());
  return out;
}

// The bytes the Ed25519 signature covers (no version field, unlike the
// blob).
Bytes SignedData(std::span<const std::uint8_t> ns, std::span<const std::uint8_t> reserved,
                 std::span<const std::uint8_t> message) {
  Bytes digest = Sha512(message);
  // 4 * 4 is room for the length prefixes of the four strings. The SHA-512 digest adds 64 bytes.
  Bytes out = WithMagic(4 * 4 + ns.size() + reserved.size() + kHashAlgorithm.size() +
                        digest.size());
  AppendString(out, ns);
  AppendString(out, reserved);
  AppendString(out, kHashAlgorithm);
  AppendString(out, digest);
  return out;
}

Error BadKey() { return Error::New("sshsig: bad key or empty namespace"); }

}  // namespace

Result<std::string> Sign(std::span<const std::uint8_t> private_key, std::string_view ns,
                         std::span<const std::uint8_t> message) {
  // A wrong size and an empty namespace give the same error, and so does every other key problem
  // below.
  if (private_key.size() != crypto::kEd25519PrivateKeySize || ns.empty()) return BadKey();
  // The public half starts after the seed.
  Result<PublicKey> pub = NewEd25519PublicKey(private_key.subspan(crypto::kEd25519SeedSize));
  if (!pub.ok()) return BadKey();

  // The reserved field is empty here, matching the empty string appended to the blob below; Verify
  // rebuilds the same bytes from the blob.
  Bytes to_sign = SignedData(AsBytes(ns), {}, message);
  Result<Bytes> sig = crypto::Ed25519Sign(private_key, to_sign);
  if (!sig.ok()) {
    // A private key whose second half is not the public key of its seed gives BadKey. Any other
    // signing error is wrapped.
    if (sig.error().Is(crypto::ErrKeyMismatch())) return BadKey();
    return Error::Wrap("sshsig", sig.error());
  }

  Bytes value;
  AppendString(value, kEd25519Type);
  AppendString(value, *sig);

  // 4 bytes for the version plus 4 * 5 for the length prefixes of five strings. The empty reserved
  // field adds no bytes of its own.
  Bytes blob = WithMagic(4 + 4 * 5 + pub->wire().size() + ns.size() + kHashAlgorithm.size() +
                         value.size());
  AppendUint32(blob, kVersion);
  AppendString(blob, pub->wire());
  AppendString(blob, ns);
  AppendString(blob, std::string_view());
  AppendString(blob, kHashAlgorithm);
  AppendString(blob, value);

  const std::string b64 = Base64Encode(blob);
  std::string out;
  out.reserve(kBegin.size() + kEnd.size() + b64.size() + b64.size() / kArmorLineWidth + 4);
  out.append(kBegin).push_back('\n');
  // std::string::append stops at the end of b64, so the last line may be short. For example, 150
  // characters become lines of 70, 70 and 10.
  for (std::size_t at = 0; at < b64.size(); at += kArmorLineWidth)
    out.append(b64, at, kArmorLineWidth).push_back('\n');
  out.append(kEnd).push_back('\n');
  return out;
}

Result<std::string> Sign(std::span<const std::uint8_t> private_key, std::string_view ns,
                         std::string_view message) {
  return Sign(private_key, ns, AsBytes(message));
}

Result<Bytes> Unarmor(std::string_view armored) {
  // The size is checked before any other work.
  if (armored.size() > kMaxArmoredSize) return Error::New("sshsig: signature too large");
  // Trimming first and then taking the CR of each CR LF away is the same as
  // replacing every CR LF by LF and then trimming: white space at the ends
  // holds every CR LF that could touch them.
  std::string_view text = TrimSpace(armored);
  auto next_line = [&text]() {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return line;
  };
  auto not_armored = [] { return Error::New("sshsig: not an armored SSH signature"); };
  // The first line must equal the BEGIN marker exactly, after the outer white space is trimmed and
  // a CR is removed.
  if (text.empty() || next_line() != kBegin) return not_armored();
  std::string b64;
  b64.reserve(text.size());
  bool bad_line = false;
  // BEGIN counts as the first line. The check below needs at least 3 lines, so BEGIN followed
  // directly by END is rejected.
  std::size_t lines = 1;
  std::string_view line;
  while (!text.empty()) {
    line = next_line();
    ++lines;
    // The last line is never added to the base64. It must be the END marker, and trimming has left
    // no CR on it.
    if (text.empty()) break;  // the last line: checked below
    if (line.find_first_of(" \t") != std::string_view::npos) bad_line = true;
    b64.append(line);
  }
  // line holds the last line read. If the loop never ran, it is empty and fails this check.
  if (lines < 3 || line != kEnd) return not_armored();
  if (bad_line) return Error::New("sshsig: bad armor line");
  Result<Bytes> blob = Base64Decode(b64);
  if (!blob.ok()) return Error::New("sshsig: bad base64");
  return blob;
}

Result<Blob> ParseBlob(std::span<const std::uint8_t> blob) {
  WireReader r(blob);
  if (!Equals(r.Raw(kMagic.size()), kMagic)) {
    return Error::New("sshsig: not an SSH signature, or another version");
  }
  std::uint32_t version = r.Uint32();
  // failed() also catches input shorter than the magic plus the version.
  if (r.failed() || version != kVersion)
    return Error::New("sshsig: not an SSH signature, or another version");
  Blob out;
  // The fields are spans into blob, so the caller must keep blob alive while the result is used.
  out.public_key = r.String();
  out.ns = r.String();
  out.reserved = r.String();
  out.hash_algorithm = r.String();
  out.signature = r.String();
  // Rejects input where a read ran past the end or bytes are left after the signature.
  if (!r.done()) return Error::New("sshsig: malformed signature");
  return out;
}

Error Verify(const PublicKey& key, std::string_view ns, std::span<const std::uint8_t> message,
             std::string_view armored) {
  // The empty default key has an empty type, so it fails here too.
  if (key.type() != kEd25519Type || key.ed25519().empty())
    return Error::New("sshsig: only ed25519 keys are accepted");
  if (ns.empty()) return Error::New("sshsig: empty namespace");
  Result<Bytes> blob = Unarmor(armored);
  if (!blob.ok()) return blob.error();
  Result<Blob> b = ParseBlob(*blob);
  if (!b.ok()) return b.error();
  // The blob's key must match the caller's whole wire encoding byte for byte.
  if (!std::ranges::equal(b->public_key, key.wire()))
    return Error::New("sshsig: signed by another key");
  if (!Equals(b->ns, ns)) return Error::New("sshsig: wrong namespace");
  if (!b->reserved.empty()) return Error::New("sshsig: reserved field not empty");
  if (!Equals(b->hash_algorithm, kHashAlgorithm))
    return Error::New("sshsig: hash algorithm must be sha512");

  // The signature field is itself two strings: the format name and the raw signature.
  WireReader value(b->signature);
  std::span<const std::uint8_t> format = value.String();
  std::span<const std::uint8_t> sig = value.String();
  // Since the key type was checked above, the format must be "ssh-ed25519".
  if (!value.done() || !Equals(format, key.type()))
    return Error::New("sshsig: malformed signature value");

  // The blob's namespace and reserved field have already been checked to equal ns and to be empty,
  // so these are the bytes that Sign covered.
  Bytes to_verify = SignedData(b->ns, b->reserved, message);
  if (!crypto::Ed25519Verify(key.ed25519(), to_verify, sig))
    return Error::New("sshsig: signature does not verify");
  return {};
}

Error Verify(const PublicKey& key, std::string_view ns, std::string_view message,
             std::string_view armored) {
  // The text overload views the message as its bytes and shares all the checks.
  return Verify(key, ns, AsBytes(message), armored);
}

}  // namespace kiv::sshsig
