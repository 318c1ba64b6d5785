// The approval app's wire records: the JSON that a host's approval port
// (kiv serve, and the gate behind it) and the app (kiv-owner) exchange,
// each defined once and linked by both ends.
//
//   sshView        GET /app/v1/ssh/{id}: a pending SSH request
//   sudoView       GET /app/v1/sudo/{id}: a pending sudo request
//   ResultAnswer   {"result": "approved"} (a batch, a sudo window, a
//                  release), {"result": "ended"}, {"result": "ended",
//                  "already": true} (ended before)
//   ExtendedAnswer {"result": "extended", "until": <RFC 3339>}
//   StateAnswer    {"state": "declined"}
//   ErrorAnswer    {"error": <text>}, every refusal
//   incomingPolicy POST /app/v1/policy: a host part, the policy list and
//                  the list's signature
//   incomingBundle POST /app/v1/bundle: a secrets bundle and its signature
//   policyResult   the answer to either: the host's result of installing
//                  it (200 installed, 422 refused, 202 handed to root)
//   enrollInfo     GET /app/v1/enroll: the host's name and its host-keys
//                  lines (kiv enroll's server, and serve later)
//   healthReport   GET /app/v1/health: the host's checks (checkResult) and
//                  its installed policy; in full only for a signed request
//
// The statements the owner signs and their proof records (the bodies of the
// batch, end, extend, decline and sudo posts) are approval's; the signed
// release request, the release and the TLS statement with their envelope
// are split's. ReadBody reads any of those bodies as the host does.
//
// Every answer is one JSON value in compact form followed by a line break
// (Body). Decoding is strict (Decode): one object, members the record does
// not declare refused, every member the encoder always writes required, a
// view's "v" present and 1, nothing but white space after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kiv::appwire {

// The largest body a host reads of what the app posts (a proof, a
// release).
inline constexpr std::size_t kMaxBody = 8192;

// The batch of an SSH request: its id and its target hosts in the agent's
// order. A request without a batch is shown as a batch of one: its own id,
// this host.
struct BatchView {
  std::string id;
  std::vector<std::string> targets;

  bool operator==(const BatchView&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("id", &BatchView::id, kRequired),
        Field("targets", &BatchView::targets, kRequired),
    };
  }
};

// The app's view of a pending SSH request.
struct sshView {
  std::int64_t v = 1;
  std::string host;  // this host's short name
  std::string id;
  std::string code;
  std::string machine;
  std::string fingerprint;
  std::string principal;
  std::int64_t duration = 0;  // whole seconds
  bool root = false;
  std::vector<std::string> command;
  std::string reason;
  BatchView batch;
  std::vector<std::string> approveKeys;  // left out when the approvers do not load
  Time asked;    // when the host took the request in (UTC); left out when zero
  Time expires;  // when it stops waiting unanswered (UTC); left out when zero

  bool operator==(const sshView&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &sshView::v, kVersion),
        Field("host", &sshView::host, kRequired),
        Field("id", &sshView::id, kRequired),
        Field("code", &sshView::code, kRequired),
        Field("machine", &sshView::machine, kRequired),
        Field("fingerprint", &sshView::fingerprint, kRequired),
        Field("principal", &sshView::principal, kRequired),
        Field("duration", &sshView::duration, kRequired),
        Field("root", &sshView::root, kOmitEmpty),
        Field("command", &sshView::command, kOmitEmpty),
        Field("reason", &sshView::reason, kOmitEmpty),
        Field("batch", &sshView::batch, kRequired),
        Field("approveKeys", &sshView::approveKeys, kOmitEmpty),
        Field("asked", &sshView::asked, kOmitEmpty),
        Field("expires", &sshView::expires, kOmitEmpty),
    };
  }
};

// The app's view of a pending sudo request.
struct sudoView {
  std::int64_t v = 1;
  std::string host;  // this host's short name
  std::string id;
  std::string code;
  std::string user;
  std::uint32_t uid = 0;
  std::int64_t duration = 0;  // whole seconds
  bool root = false;
  std::vector<std::vector<std::string>> commands;
  std::string reason;
  std::vector<std::string> approveKeys;  // left out when the approvers do not load
  std::vector<std::string> secrets;
  std::string secretsRequest;  // the sudo-secrets request serve releases
  Time asked;    // when the host took the request in (UTC); left out when zero
  Time expires;  // when it stops waiting unanswered (UTC); left out when zero

  bool operator==(const sudoView&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &sudoView::v, kVersion),
        Field("host", &sudoView::host, kRequired),
        Field("id", &sudoView::id, kRequired),
        Field("code", &sudoView::code, kRequired),
        Field("user", &sudoView::user, kRequired),
        Field("uid", &sudoView::uid, kRequired),
        Field("duration", &sudoView::duration, kRequired),
        Field("root", &sudoView::root, kOmitEmpty),
        Field("commands", &sudoView::commands, kOmitEmpty),
        Field("reason", &sudoView::reason, kRequired),
        Field("approveKeys", &sudoView::approveKeys, kOmitEmpty),
        Field("secrets", &sudoView::secrets, kOmitEmpty),
        Field("secretsRequest", &sudoView::secretsRequest, kOmitEmpty),
        Field("asked", &sudoView::asked, kOmitEmpty),
        Field("expires", &sudoView::expires, kOmitEmpty),
    };
  }
};

// An endpoint's success: "approved" or "ended". already is set (and
// written) only when an end names a grant that was ended before: nothing
// was recorded.
struct ResultAnswer {
  std::string result;
  bool already = false;

  bool operator==(const ResultAnswer&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("result", &ResultAnswer::result, kRequired),
        Field("already", &ResultAnswer::already, kOmitEmpty),
    };
  }
};

// An extension taken: "extended" and the grant's new end in RFC 3339 with
// the zone's offset.
struct ExtendedAnswer {
  std::string result;
  std::string until;

  bool operator==(const ExtendedAnswer&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("result", &ExtendedAnswer::result, kRequired),
        Field("until", &ExtendedAnswer::until, kRequired),
    };
  }
};

// A request's new state: "declined".
struct StateAnswer {
  std::string state;

  bool operator==(const StateAnswer&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{Field("state", &StateAnswer::state, kRequired)};
  }
};

// A refusal's fixed text.
struct ErrorAnswer {
  std::string error;

  bool operator==(const ErrorAnswer&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{Field("error", &ErrorAnswer::error, kRequired)};
  }
};

// A host part as the app posts it; serve hands the same record to root as
// its incoming file.
struct incomingPolicy {
  std::string part;  // the host part text
  std::string list;  // the policy list text
  std::string sig;   // the list's armored SSH signature under "kiv-policy"

  bool operator==(const incomingPolicy&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("part", &incomingPolicy::part, kRequired),
        Field("list", &incomingPolicy::list, kRequired),
        Field("sig", &incomingPolicy::sig, kRequired),
    };
  }
};

// A secrets bundle as the app posts it; serve hands the same record to
// root as its incoming file.
struct incomingBundle {
  std::string bundle;  // the bundle text (split.json)
  std::string sig;     // its armored SSH signature under "kiv-split"

  bool operator==(const incomingBundle&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("bundle", &incomingBundle::bundle, kRequired),
        Field("sig", &incomingBundle::sig, kRequired),
    };
  }
};

// Root's result of one submission (its result file), and serve's answer
// to the app.
struct policyResult {
  std::string sum;      // the SHA-256 sum of the part (or bundle) text
  std::string version;  // the part's version, the bundle's last-modified time; left out when empty
  bool ok = false;      // installed or not
  std::string message;  // the installation's report, or why not
  Time at;              // when root finished, UTC; the zero time while pending

  bool operator==(const policyResult&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("sum", &policyResult::sum, kRequired),
        Field("version", &policyResult::version, kOmitEmpty),
        Field("ok", &policyResult::ok, kRequired),
        Field("message", &policyResult::message, kRequired),
        Field("at", &policyResult::at, kRequired),
    };
  }
};

// The answer of GET /app/v1/enroll: the host's short name and its
// host-keys lines ("release ...", "gate ...", "announce ...", "tls <pin>").
struct enrollInfo {
  std::string host;
  std::vector<std::string> keys;

  bool operator==(const enrollInfo&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("host", &enrollInfo::host, kRequired),
        Field("keys", &enrollInfo::keys, kRequired),
    };
  }
};

// One named check of a host (kiv check, the health report).
struct checkResult {
  std::string name;
  bool ok = false;
  bool note = false;   // informational: never a failure
  std::string detail;  // why it failed
  std::string info;    // a value worth showing

  bool operator==(const checkResult&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("name", &checkResult::name, kRequired),
        Field("ok", &checkResult::ok, kRequired),
        Field("note", &checkResult::note, kOmitEmpty),
        Field("detail", &checkResult::detail, kOmitEmpty),
        Field("info", &checkResult::info, kOmitEmpty),
    };
  }
};

// The health report of a host. The reduced form (full false) leaves out
// build, policy, policyRefused, os and every check's info.
struct healthReport {
  std::int64_t v = 2;
  std::string host;
  std::string version;
  Time at;
  std::vector<checkResult> checks;
  std::string policySHA256;
  std::int64_t credentials = 0;
  std::string policyVersion;
  std::string partSHA256;
  std::string policyRefused;
  bool full = false;
  std::string build;
  std::string policy;
  std::string os;

  bool operator==(const healthReport&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &healthReport::v, kRequired),
        Field("host", &healthReport::host, kRequired),
        Field("version", &healthReport::version, kRequired),
        Field("at", &healthReport::at, kRequired),
        Field("checks", &healthReport::checks, kRequired),
        Field("policySHA256", &healthReport::policySHA256, kRequired),
        Field("credentials", &healthReport::credentials, kRequired),
        Field("policyVersion", &healthReport::policyVersion, kOmitEmpty),
        Field("partSHA256", &healthReport::partSHA256, kOmitEmpty),
        Field("policyRefused", &healthReport::policyRefused, kOmitEmpty),
        Field("full", &healthReport::full, kRequired),
        Field("build", &healthReport::build, kOmitEmpty),
        Field("policy", &healthReport::policy, kOmitEmpty),
        Field("os", &healthReport::os, kOmitEmpty),
    };
  }
};

// The body of an answer: the record in compact JSON and a line break.
template <json::Record T>
std::string Body(const T& record) {
  return json::EncodeCompact(record) + "\n";
}

// The body of a refusal: {"error": text} and a line break.
std::string ErrorBody(std::string_view text);

// A record from an answer's body, decoded strictly.
template <json::Record T>
Result<T> Decode(std::string_view body) {
  return json::Decode<T>(body);
}

// A body the app posts, as a host reads it: at most kMaxBody bytes, one
// record of T (a proof record, a release) decoded strictly; none when the
// body is longer or does not decode.
template <json::Record T>
std::optional<T> ReadBody(std::string_view body) {
  if (body.size() > kMaxBody) return std::nullopt;
  T out;
  if (json::Decode(body, &out)) return std::nullopt;
  return out;
}

}  // namespace kiv::appwire
