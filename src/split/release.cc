/*
 * Builds and opens the messages passed between serve and the approval app: signed release
 * requests, signed TLS statements, and encrypted releases that carry halves. The signing paths
 * fill the fixed fields (version, kind, a whole-second UTC timestamp), encode the struct as
 * compact JSON and sign those exact bytes with an SSH signature under a namespace, returning body
 * and signature together. Sealing and opening share ReleaseCipher: X25519 gives a shared secret,
 * HKDF turns it into a ChaCha20-Poly1305 key, and ReleaseAAD binds the ciphertext to the request
 * id. The public entry points draw randomness and delegate to signRelease or SealReleaseWith,
 * which take the nonce and keys as arguments.
 */
#include "split/release.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/x25519.h"
#include "sshsig/sshsig.h"

namespace kiv::split {

namespace {

// UTC comes before Truncate so the encoded time carries neither a fraction nor an offset: 0.7 s
// past a second in a +1h zone becomes that whole second in UTC.
Time WholeSecondsUTC(Time t) { return t.UTC().Truncate(std::chrono::seconds(1)); }

Bytes Concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The associated data of a release: the label, then the request id.
Bytes ReleaseAAD(std::string_view id) { return Concat(AsBytes(kReleaseLabel), AsBytes(id)); }

// The release key: HKDF of the shared secret with salt ephemeral ||
// recipient. The shared secret is wiped when the caller's buffer goes.
Result<crypto::ChaCha20Poly1305> ReleaseCipher(const SecretBytes& shared,
                                               std::span<const std::uint8_t> ephemeral,
                                               std::span<const std::uint8_t> recipient) {
  // Both sides must build the same 64-byte salt. Sealing passes its own ephemeral public key and
  // the recipient. Opening passes release.ephemeral and a public key it derives from its own
  // private key.
  Bytes salt = Concat(ephemeral, recipient);
  // 32 bytes is the ChaCha20-Poly1305 key length; the label doubles as the HKDF info.
  Result<SecretBytes> key = crypto::HkdfSha256(shared.span(), salt, AsBytes(kReleaseLabel), 32);
  if (!key) return key.error();
  Result<crypto::ChaCha20Poly1305> cipher = crypto::ChaCha20Poly1305::New(key->span());
  // The derived key is cleared whether or not the cipher was built, since the error is returned
  // after this line.
  key->Clear();
  return cipher;
}

// The encoded body is signed and then kept verbatim as the envelope bytes, so a verifier checks
// exactly the bytes it will parse.
Result<Envelope> Signed(std::span<const std::uint8_t> key, std::string_view ns, std::string body) {
  Result<std::string> sig = sshsig::Sign(key, ns, body);
  if (!sig) return sig.error();
  return Envelope{Bytes(body.begin(), body.end()), std::move(*sig)};
}

}  // namespace

Result<Envelope> SignRelease(std::span<const std::uint8_t> releaseKey, Time now,
                             ReleaseRequest request) {
  // All required parts are checked before any randomness is drawn. The recipient must be exactly
  // the X25519 key size, so 31 or 33 bytes are both refused.
  if (request.host.empty() || request.id.empty() || request.credentials.empty() ||
      request.recipient.size() != crypto::kX25519KeySize)
    return Error::New("incomplete release request");
  Result<Bytes> nonce = ReadRandom(kReleaseNonceSize);
  if (!nonce) return nonce.error();
  return signRelease(releaseKey, now, std::move(request), std::move(*nonce));
}

Result<Envelope> signRelease(std::span<const std::uint8_t> releaseKey, Time now,
                             ReleaseRequest request, Bytes nonce) {
  // v, kind, ts and nonce overwrite whatever the caller set, so these fields come only from this
  // function.
  request.v = 1;
  // The kind depends only on whether sudo is empty.
  request.kind = request.sudo.empty() ? "release" : "sudo-release";
  request.ts = WholeSecondsUTC(now);
  request.nonce = std::move(nonce);
  return Signed(releaseKey, kReleaseNamespace, json::EncodeCompact(request));
}

Result<std::vector<Half>> OpenRelease(std::span<const std::uint8_t> privateKey,
                                      std::string_view id, const Release& release) {
  // Only the version and nonce length are checked here. An ephemeral key of the wrong size or an
  // unusable one fails inside X25519 with that call's own error.
  if (release.v != 1 || release.nonce.size() != crypto::kChaChaNonceSize)
    return Error::New("malformed release");
  Result<SecretBytes> shared = crypto::X25519(privateKey, release.ephemeral);
  if (!shared) return shared.error();
  // The recipient key is recomputed from the private key rather than read from the release, so the
  // salt matches what the sealer used for this key.
  Result<Bytes> recipient = crypto::X25519PublicKey(privateKey);
  if (!recipient) return recipient.error();
  Result<crypto::ChaCha20Poly1305> cipher = ReleaseCipher(*shared, release.ephemeral, *recipient);
  // The shared secret is cleared before the cipher result is checked, so it is wiped on both
  // paths.
  shared->Clear();
  if (!cipher) return cipher.error();
  Result<SecretBytes> plain = cipher->Open(release.nonce, release.ct, ReleaseAAD(id));
  // Every Open failure gives one message: a tampered ciphertext, a wrong key and a wrong request
  // id all look alike to the caller.
  if (!plain) return Error::New("release decrypt failed");
  Result<std::vector<Half>> halves = json::Decode<std::vector<Half>>(plain->view());
  // The plaintext is cleared before the decode result is checked, so a malformed plaintext is also
  // wiped.
  plain->Clear();
  if (!halves) return Error::New("malformed release contents");
  // One bad half fails the whole list; no partial list is returned.
  for (const Half& h : *halves)
    if (h.half.size() != kHalfSize || h.name.empty())
      return Error::New("malformed half in release");  // the halves are wiped on return
  return halves;
}

Result<Release> SealRelease(std::span<const std::uint8_t> recipient, std::string_view id,
                            const std::vector<Half>& halves) {
  Result<crypto::X25519KeyPair> eph = crypto::X25519GenerateKey();
  if (!eph) return eph.error();
  Result<Bytes> nonce = ReadRandom(crypto::kChaChaNonceSize);
  if (!nonce) return nonce.error();
  return SealReleaseWith(eph->private_key.span(), *nonce, recipient, id, halves);
}

Result<Release> SealReleaseWith(std::span<const std::uint8_t> ephemeralKey,
                                std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> recipient, std::string_view id,
                                const std::vector<Half>& halves) {
  // The nonce size is checked before any key work.
  if (nonce.size() != crypto::kChaChaNonceSize) return Error::New("malformed release");
  Result<Bytes> ephemeral = crypto::X25519PublicKey(ephemeralKey);
  if (!ephemeral) return ephemeral.error();
  Result<SecretBytes> shared = crypto::X25519(ephemeralKey, recipient);
  if (!shared) return shared.error();
  // The salt takes the derived ephemeral public key, in the same order that OpenRelease rebuilds
  // it.
  Result<crypto::ChaCha20Poly1305> cipher = ReleaseCipher(*shared, *ephemeral, recipient);
  shared->Clear();
  if (!cipher) return cipher.error();
  std::string text = json::EncodeCompact(halves);
  Result<Bytes> ct = cipher->Seal(nonce, AsBytes(text), ReleaseAAD(id));
  // The JSON text is a plain string, not SecretBytes, so it is cleansed by hand before the Seal
  // result is checked.
  OPENSSL_cleanse(text.data(), text.size());
  if (!ct) return ct.error();
  // v is fixed at 1, the only version OpenRelease accepts.
  return Release{1, std::move(*ephemeral), Bytes(nonce.begin(), nonce.end()), std::move(*ct)};
}

Result<Envelope> SignTLS(std::span<const std::uint8_t> releaseKey, std::string_view host,
                         std::string_view pin, Time now) {
  if (host.empty() || pin.empty()) return Error::New("incomplete TLS statement");
  TLSStatement st;
  st.host = std::string(host);
  st.tls = std::string(pin);
  st.ts = WholeSecondsUTC(now);
  // notAfter is computed from the truncated ts, so the window is exactly one hour between whole
  // seconds.
  st.notAfter = st.ts.Add(std::chrono::hours(1));
  return Signed(releaseKey, kTLSNamespace, json::EncodeCompact(st));
}

}  // namespace kiv::split
