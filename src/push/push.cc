/*
 * Validates, signs and posts push messages to a relay, and derives a pin from a TLS public key.
 * Check accepts a Message by kind: a "granted" announcement or a typed "doorbell". Sign runs
 * Check, truncates times to whole seconds, encodes the message compactly and signs those exact
 * body bytes with sshsig under kNamespace. Post signs, insists on an https relay (plain http only
 * on loopback), posts the envelope to /v1/publish and maps status 200, 202 or any other to its
 * outcome. Relay answers are decoded loosely, with case-blind member names and unknown members
 * skipped. TLSPin works on P-256 keys only.
 */
#include "push/push.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <limits>

#include "base/ids.h"
#include "base/url.h"
#include "sshsig/sshsig.h"

namespace kiv::push {

namespace {

// A function-local static, so every call returns the same Error instance.
const Error& ErrMalformed() {
  static const Error e = Error::New("push: malformed message");
  return e;
}

// Keeps the Unix seconds and zeroes the nanoseconds, so 12.7s becomes 12s.
Time WholeSecondUTC(Time t) { return Time::Unix(t.UnixSec(), 0); }

// Folds ASCII letters only; every other byte is compared unchanged.
char FoldASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldASCII(a[i]) != FoldASCII(b[i])) return false;
  return true;
}

// Decodes one JSON object of the relay, matching member names without
// regard to letter case and skipping members nobody asked for. member is
// called with the reader placed at each value; it returns false for a
// member it does not take.
template <class F>
Error DecodeLoose(std::string_view body, F member) {
  json::Reader r(body, json::Unknown::kIgnore);
  if (Error e = r.BeginObject()) return e;
  std::string name;
  for (;;) {
    bool done = false;
    if (Error e = r.NextMember(&name, &done)) return e;
    if (done) break;
    Error err;
    // When member does not take a name, Skip moves the reader past that value. Otherwise err holds
    // whatever member reported while reading it.
    if (!member(name, r, &err)) err = r.Skip();
    if (err) return err;
  }
  return r.Finish();
}

// Results are decoded into a local and copied to out only when the whole body decodes, so out is
// untouched on error. A null seq or delivered keeps its default.
Error DecodeResult(std::string_view body, Result* out) {
  Result res;
  Error err = DecodeLoose(body, [&](const std::string& name, json::Reader& r, Error* e) {
    if (EqualFold(name, "seq")) {
      if (r.Next() == json::Kind::kNull) {
        *e = r.Null();
      } else {
        *e = r.Uint(&res.seq, std::numeric_limits<std::uint64_t>::max());
      }
      return true;
    }
    if (EqualFold(name, "delivered")) {
      if (r.Next() == json::Kind::kNull) {
        *e = r.Null();
      } else {
        *e = r.Int(&res.delivered, std::numeric_limits<std::int64_t>::min(),
                   std::numeric_limits<std::int64_t>::max());
      }
      return true;
    }
    return false;
  });
  if (err) return err;
  *out = res;
  return {};
}

// The "error" text of a refusal; empty when the body has none.
std::string RefusalText(std::string_view body) {
  std::string text;
  Error err = DecodeLoose(body, [&](const std::string& name, json::Reader& r, Error* e) {
    if (!EqualFold(name, "error")) return false;
    if (r.Next() == json::Kind::kNull) {
      *e = r.Null();
    } else {
      *e = r.String(&text);
    }
    return true;
  });
  return err ? std::string() : text;
}

}  // namespace

// Every kind needs v 1, a valid host, id and request, and a nonzero ts. An announcement needs a
// principal, a machine and an until, with no type or batch. A doorbell needs one of four types,
// may carry a batch only for ssh, and must carry none of the announcement fields.
Error Check(const Message& m) {
  if (m.v != 1 || !ValidHost(m.host) || !ValidID(m.id) || !ValidID(m.request) || m.ts.IsZero())
    return ErrMalformed();
  if (m.kind == "granted") {
    if (!ValidPushPrincipal(m.principal) || !ValidHost(m.machine) || m.until.IsZero() || !m.type.empty() ||
        !m.batch.empty())
      return Error::New("push: malformed announcement");
    return {};
  }
  if (m.kind == "doorbell") {
    if (m.type != "render" && m.type != "release" && m.type != "ssh" && m.type != "sudo")
      return Error::New("push: unknown doorbell type");
    if (!m.batch.empty() && (m.type != "ssh" || !ValidID(m.batch))) return Error::New("push: bad batch");
    if (!m.principal.empty() || !m.machine.empty() || !m.until.IsZero() || m.root)
      return Error::New("push: doorbell with announcement fields");
    return {};
  }
  return Error::New("push: unknown kind");
}

kiv::Result<Envelope> Sign(std::span<const std::uint8_t> private_key, Message& m) {
  if (Error e = Check(m)) return e;
  // Rounding happens after Check and before encoding. The signature therefore covers the truncated
  // times, and m keeps them after return.
  m.ts = WholeSecondUTC(m.ts);
  if (!m.until.IsZero()) m.until = WholeSecondUTC(m.until);
  std::string body = json::EncodeCompact(m);
  kiv::Result<std::string> sig = sshsig::Sign(private_key, kNamespace, body);
  if (!sig.ok()) return sig.error();
  Envelope env;
  env.body.assign(body.begin(), body.end());
  env.sig = std::move(*sig);
  return env;
}

const Error& ErrStoredNotDelivered() {
  static const Error e = Error::New("push: stored, but no device accepted the notification");
  return e;
}

Error Post(std::string_view relay_url, std::span<const std::uint8_t> private_key, Message& m,
           std::optional<Result>* result, const PostOptions& opts) {
  // The result is cleared first, so a failed call never leaves a stale result from an earlier
  // call.
  if (result) result->reset();
  kiv::Result<Envelope> env = Sign(private_key, m);
  if (!env.ok()) return env.error();

  kiv::Result<URL> u = ParseURL(relay_url);
  bool ok = u.ok() && !u->Host.empty() &&
            (u->Scheme == "https" ||
             (u->Scheme == "http" && (u->Hostname() == "127.0.0.1" || u->Hostname() == "localhost")));
  if (!ok) return Error::New("push: relay URL must be https");

  std::string_view base = relay_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  net::ClientRequest req;
  req.method = "POST";
  req.url = std::string(base) + "/v1/publish";
  if (!ParseURL(req.url).ok()) return Error::New("push: build request");
  req.headers.Set("Content-Type", "application/json");
  req.body = json::EncodeCompact(*env);
  req.deadline = opts.deadline;
  req.stop = opts.stop;

  net::ClientOptions copts;
  copts.timeout = opts.timeout;
  // Relay answers larger than 4096 bytes are not accepted.
  copts.max_body = 4096;
  copts.transport = opts.transport;
  kiv::Result<net::ClientResponse> res = net::Client(copts).Do(req);
  if (!res.ok()) return Error::Wrap("push: post", res.error());

  if (res->status == 200) {
    Result r;
    // A 200 whose body does not decode is an error, although the relay accepted the message.
    if (DecodeResult(res->body, &r)) return Error::New("push: malformed relay answer");
    if (result) *result = r;
    return {};
  }
  if (res->status == 202) {
    Result r;
    // For 202 an undecodable body is ignored and the result stays empty; the call still returns
    // ErrStoredNotDelivered.
    if (!DecodeResult(res->body, &r) && result) *result = r;
    return ErrStoredNotDelivered();
  }
  // The refusal text may be empty when the body has no "error" member or does not decode.
  return Errorf("push: relay answered {} {}", res->status, RefusalText(res->body));
}

std::string TLSPin(const EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return "";
  char group[64];
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
    return "";
  // Only the named group P-256 yields a pin; any other key gives the empty string.
  if (std::string_view(group, len) != SN_X9_62_prime256v1) return "";
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  std::string pin;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1) {
    // The uncompressed point is 0x04 followed by X and Y, each left-padded to 32 bytes, 65 bytes
    // in all. The pin is "p256/" plus the base64 of its SHA-256.
    std::uint8_t point[65];
    point[0] = 0x04;
    if (BN_bn2binpad(x, point + 1, 32) == 32 && BN_bn2binpad(y, point + 33, 32) == 32)
      pin = "p256/" + Base64Encode(Sha256(std::span<const std::uint8_t>(point, sizeof point)));
  }
  // BN_free does nothing on null, so both numbers are freed on every path.
  BN_free(x);
  BN_free(y);
  return pin;
}

}  // namespace kiv::push
