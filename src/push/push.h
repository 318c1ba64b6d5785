// Messages to the push relay: doorbells (something waits for the owner's
// approval) and announcements (access that now exists, has ended or was
// extended), signed with a host key and posted to the relay's
// "/v1/publish".
//
// Note on names: the relay's answer is push::Result; inside this namespace
// the error-or-value template is spelled kiv::Result.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "base/duration.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "net/client.h"

namespace kiv::push {

// The signed message, written as JSON with the members in this order.
struct Message {
  std::int64_t v = 1;
  std::string kind;       // "doorbell" or "granted"
  std::string host;       // the sending host's short name
  std::string id;         // message id, 26 base32 letters
  Time ts;                // when the message was made; must be set
  std::string request;    // the request the message is about
  std::string type;       // doorbells: "render", "release", "ssh", "sudo"
  std::string batch;      // doorbells of type "ssh": the batch id
  std::string principal;  // announcements: the account the access is for
  std::string machine;    // announcements: the machine it comes from
  Time until;             // announcements: when the access ends (zero: absent)
  bool root = false;      // announcements: the access runs as root

  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &Message::v, kVersion),
        Field("kind", &Message::kind),
        Field("host", &Message::host),
        Field("id", &Message::id),
        Field("ts", &Message::ts),
        Field("request", &Message::request),
        Field("type", &Message::type, kOmitEmpty),
        Field("batch", &Message::batch, kOmitEmpty),
        Field("principal", &Message::principal, kOmitEmpty),
        Field("machine", &Message::machine, kOmitEmpty),
        Field("until", &Message::until, kOmitEmpty),
        Field("root", &Message::root, kOmitEmpty),
    };
  }
};

// What is posted: the exact bytes of the message JSON and the armored SSH
// signature over them (namespace "kiv-push").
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

// The relay's answer on success.
struct Result {
  std::uint64_t seq = 0;       // the relay's sequence number for the message
  std::int64_t delivered = 0;  // how many devices accepted it
};

// The namespace of the signatures over messages.
inline constexpr std::string_view kNamespace = "kiv-push";

// Validates a message. The first failed rule gives one of
//   "push: malformed message"                 v, host, id, request, ts
//   "push: malformed announcement"            a "granted" message's fields
//   "push: unknown doorbell type"
//   "push: bad batch"
//   "push: doorbell with announcement fields"
//   "push: unknown kind"
Error Check(const Message& m);

// Checks the message, sets ts and until to whole seconds in UTC (in
// place), encodes it and signs the bytes with a 64-byte Ed25519 private key
// under "kiv-push".
kiv::Result<Envelope> Sign(std::span<const std::uint8_t> private_key, Message& m);

// "push: stored, but no device accepted the notification": the relay
// answered 202. Compare with Is(), never by text.
const Error& ErrStoredNotDelivered();

struct PostOptions {
  Duration timeout = std::chrono::seconds(20);  // the whole exchange
  std::optional<net::Transport> transport;      // none: the process default
  // The caller's own end (kiv expire's pass has one); the earlier of it and
  // timeout applies.
  net::Deadline deadline = net::Deadline::max();
  // Stopping it ends the exchange at once: "push: post: <step>: operation
  // canceled", recognisable by Is(net::ErrCanceled()).
  std::stop_token stop;
};

// Signs the message and posts it to <relay_url without trailing "/">
// "/v1/publish". The relay URL must be https, or http to exactly
// 127.0.0.1 or localhost. Errors (besides Sign's, returned unchanged):
//   "push: relay URL must be https"
//   "push: build request"
//   "push: post: <transport error>"                a passed time limit wraps
//                                                  net::ErrTimeout(), a stop
//                                                  net::ErrCanceled()
//   "push: malformed relay answer"                 200 with a bad body
//   ErrStoredNotDelivered()                        202; *result set when it decoded
//   "push: relay answered <status> <error text>"   any other status, 3xx
//                                                  included (no redirect is
//                                                  followed)
// On success *result (when given) holds the relay's answer.
Error Post(std::string_view relay_url, std::span<const std::uint8_t> private_key, Message& m,
           std::optional<Result>* result = nullptr, const PostOptions& opts = {});

// Message ids: the first 16 bytes as lower-case base32 (26 characters);
// fewer than 16 bytes is a programming error. RandomID draws them from the
// cryptographic random source.
inline std::string NewID(std::span<const std::uint8_t> b) { return kiv::NewID(b); }
inline std::string RandomID() { return kiv::RandomID(); }

// The pin of a P-256 key: "p256/" and the standard base64 of SHA-256 over
// the public point in uncompressed form (0x04, X, Y). Empty when the key is
// not a P-256 EC key or cannot be read.
std::string TLSPin(const EVP_PKEY* key);

}  // namespace kiv::push
