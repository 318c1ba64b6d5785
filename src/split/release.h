// Releases: the signed request that serve shows the approval app for a
// secrets request, the app's encrypted answer, and the TLS statement that
// pins the app port's key. serve signs with its release key (an Ed25519
// key, SSH signatures under "kiv-release" and "kiv-tls").
//
// Release encryption (the app to serve): the shared secret is X25519 of the
// request's one-time private key and the release's ephemeral public key;
// the key is HKDF-SHA256 of the shared secret with salt = ephemeral || the
// request's public key and info = "kiv-release v1", 32 bytes; the cipher is
// ChaCha20-Poly1305 with the release's nonce and the associated data
// "kiv-release v1" followed directly by the request id. The plaintext is a
// JSON array of halves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "split/bundle.h"

namespace kiv::split {

inline constexpr std::string_view kReleaseNamespace = "kiv-release";
inline constexpr std::string_view kTLSNamespace = "kiv-tls";
inline constexpr std::string_view kReleaseLabel = "kiv-release v1";
inline constexpr std::size_t kReleaseNonceSize = 16;  // of a release request

// What serve asks the app to release, signed as its compact JSON.
struct ReleaseRequest {
  std::int64_t v = 1;
  std::string kind;  // "release", or "sudo-release" when sudo is set
  std::string host;
  std::string id;
  std::string code;
  std::vector<CredRef> credentials;
  std::string requester;
  std::string reason;
  std::string ttl;  // DurationString of the output's time to live
  std::string sudo;  // the sudo request the secrets are for
  std::vector<std::string> hidden;  // sudo-release: the asked-for names marked hidden
  Bytes recipient;  // the request's one-time X25519 public key
  Time ts;          // UTC, whole seconds
  Bytes nonce;

  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &ReleaseRequest::v),
        Field("kind", &ReleaseRequest::kind),
        Field("host", &ReleaseRequest::host),
        Field("id", &ReleaseRequest::id),
        Field("code", &ReleaseRequest::code),
        Field("credentials", &ReleaseRequest::credentials),
        Field("requester", &ReleaseRequest::requester),
        Field("reason", &ReleaseRequest::reason),
        Field("ttl", &ReleaseRequest::ttl),
        Field("sudo", &ReleaseRequest::sudo, kOmitEmpty),
        Field("hidden", &ReleaseRequest::hidden, kOmitEmpty),
        Field("recipient", &ReleaseRequest::recipient),
        Field("ts", &ReleaseRequest::ts),
        Field("nonce", &ReleaseRequest::nonce),
    };
  }
};

// A signed document as the app receives it: the exact signed bytes and the
// armored SSH signature.
struct Envelope {
  Bytes body;
  std::string sig;

  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("body", &Envelope::body),
        Field("sig", &Envelope::sig),
    };
  }
};

// The app's answer to a release request.
struct Release {
  std::int64_t v = 0;
  Bytes ephemeral;  // the app's one-time X25519 public key
  Bytes nonce;      // 12 bytes
  Bytes ct;         // the ciphertext with its tag

  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &Release::v),
        Field("ephemeral", &Release::ephemeral),
        Field("nonce", &Release::nonce),
        Field("ct", &Release::ct),
    };
  }
};

// The statement that names the key the app port presents; good for an
// hour from ts.
struct TLSStatement {
  std::int64_t v = 1;
  std::string kind = "tls";
  std::string host;
  std::string tls;  // the pin: "p256/" + base64 of SHA-256 of the point
  Time ts;          // UTC, whole seconds
  Time notAfter;    // ts plus one hour

  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &TLSStatement::v),
        Field("kind", &TLSStatement::kind),
        Field("host", &TLSStatement::host),
        Field("tls", &TLSStatement::tls),
        Field("ts", &TLSStatement::ts),
        Field("notAfter", &TLSStatement::notAfter),
    };
  }
};

// Signs a release request with the 64-byte release key. host, id, at least
// one credential and a 32-byte recipient are required ("incomplete release
// request"). Draws the 16-byte nonce and sets v, kind ("sudo-release" when
// sudo is set, else "release"), ts (now cut to whole seconds, in UTC).
// Other errors: the random source's and the signer's.
Result<Envelope> SignRelease(std::span<const std::uint8_t> releaseKey, Time now,
                             ReleaseRequest request);

// The part of SignRelease after the checks, with the nonce given.
Result<Envelope> signRelease(std::span<const std::uint8_t> releaseKey, Time now,
                             ReleaseRequest request, Bytes nonce);

// Opens a release with the request's 32-byte one-time private key, bound to
// the request id. Errors, in order:
//   "malformed release"            v other than 1, or a nonce not 12 bytes
//   the key agreement's error      an unusable ephemeral key
//   "release decrypt failed"
//   "malformed release contents"   the plaintext is not a JSON array of halves
//   "malformed half in release"    a half not 32 bytes, or an empty name
// The shared secret, the key and the plaintext are wiped before this
// returns; the halves are wiped when the returned list goes away.
Result<std::vector<Half>> OpenRelease(std::span<const std::uint8_t> privateKey,
                                      std::string_view id, const Release& release);

// Encrypts halves to a request's one-time public key, as the approval app
// does (kiv-owner, and the tests' doubles).
Result<Release> SealRelease(std::span<const std::uint8_t> recipient, std::string_view id,
                            const std::vector<Half>& halves);

// SealRelease with the one-time X25519 private key and the 12-byte nonce
// given: for a caller that draws its own randomness, and for tests of
// fixed bytes. A nonce of another size: "malformed release".
Result<Release> SealReleaseWith(std::span<const std::uint8_t> ephemeralKey,
                                std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> recipient, std::string_view id,
                                const std::vector<Half>& halves);

// Signs a TLS statement for host and pin at now (cut to whole seconds, in
// UTC; notAfter one hour later) under "kiv-tls". host and pin are required
// ("incomplete TLS statement").
Result<Envelope> SignTLS(std::span<const std::uint8_t> releaseKey, std::string_view host,
                         std::string_view pin, Time now);

}  // namespace kiv::split
