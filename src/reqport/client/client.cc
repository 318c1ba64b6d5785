/*
 * Submits signed SSH access requests and withdrawals to a request port over HTTP, and reads the
 * state of a request back. SubmitBatch and Withdraw build a body and sign its exact bytes with
 * ssh-keygen, each kind under its own namespace. They wrap the base64 body and the signature in an
 * envelope and POST it. Every HTTP call goes through exchange, which bounds it by the context and
 * a 10-second cap and reads at most 4096 bytes of answer. Refused turns any status other than 202
 * into an error, marking 429 and 403 with shared causes. State reads the state once; Wait polls
 * until a final state or repeated failures.
 */
#include "reqport/client/client.h"

#include <chrono>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "reqbody/body.h"
#include "reqport/client/protocol.h"

namespace kiv::reqport {

namespace {

using namespace std::chrono_literals;

// Upper bound on one HTTP exchange; exchange lowers it further to the context's remaining time.
constexpr Duration kExchangeLimit = 10s;
// Largest answer body read. The answers here are small JSON objects holding an error or a state.
constexpr std::size_t kMaxAnswer = 4096;
constexpr Duration kDefaultInterval = 2s;
// Signing takes milliseconds; this only bounds a signer that hangs.
constexpr Duration kSignLimit = 60s;
// Failed polls in a row after which Wait gives up.
constexpr int kMaxFailedPolls = 5;

// The answers of the request port, read leniently: only the member wanted.
struct errorAnswer {
  // Marked required, so an answer without "error" fails to decode and RefusalDetail adds nothing.
  std::string error;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("error", &errorAnswer::error, json::kRequired)};
  }
};
// The request port's limiter lets one post per address in this long; the
// wait a 429 names when the answer gives no Retry-After.
constexpr int kPostWindowSeconds = 10;

// The seconds a Retry-After header gives (a number of seconds; a date is
// not used), else the limiter's window.
int RetryAfter(const net::Headers& h) {
  // Examples: "30" gives 30; an empty or missing header, "1.5" or any date gives 10. Allowing at
  // most six digits keeps n at or below 999999, so it cannot overflow an int.
  const std::string v = std::string(TrimSpace(h.Get("Retry-After")));
  if (v.empty() || v.size() > 6) return kPostWindowSeconds;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kPostWindowSeconds;
    n = n * 10 + (c - '0');
  }
  return n;
}

struct stateAnswer {
  std::string state;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("state", &stateAnswer::state, json::kRequired)};
  }
};

// " (<error>)" when the answer is JSON whose "error" is 1 to 80 printable
// characters; else nothing. The text comes from the other host and is
// shown on a terminal, so control and format characters are not passed on.
std::string RefusalDetail(const std::string& body) {
  Result<errorAnswer> a = json::Decode<errorAnswer>(body, json::Unknown::kIgnore);
  // The 80 limit counts bytes, not characters. Invalid UTF-8 is refused before the rune loop so
  // that DecodeRune only ever sees well-formed text.
  if (!a.ok() || a->error.empty() || a->error.size() > 80 || !ValidUTF8(a->error)) return "";
  for (std::string_view s = a->error; !s.empty();) {
    Rune r = DecodeRune(s);
    // A single non-printable character drops the whole detail rather than showing part of the
    // text.
    if (!IsPrintRune(r.r)) return "";
    s.remove_prefix(r.len);
  }
  return " (" + a->error + ")";
}

// Runs ssh-keygen to sign body with keyFile under the request namespace.
Result<std::string> Sign(const Context& ctx, const std::string& program, const std::string& keyFile,
                         const std::string& body, std::string_view ns = kNamespace) {
  Command cmd;
  // An empty program falls back to kDefaultSSHKeygen.
  cmd.path = program.empty() ? kDefaultSSHKeygen : program;
  // "-Y sign" with "-n" ties the signature to the namespace ns; the body is read from standard
  // input.
  cmd.args = {"-Y", "sign", "-n", std::string(ns), "-f", keyFile};
  // A fixed PATH and the C locale, so the signer's environment does not depend on the caller's.
  cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  cmd.stdin_data = body;
  // Standard output is the signature; ssh-keygen talks on standard error.
  cmd.discard_stderr = true;
  // When the context has no time left, the signer is not started and the context's error is
  // returned.
  cmd.timeout = ctx.Remaining(kSignLimit);
  if (cmd.timeout <= Duration::zero()) return ctx.Err();
  std::string out;
  if (Error e = Run(cmd, &out)) {
    // When the context ended, its error is reported instead of the failure it caused in
    // ssh-keygen.
    if (Error c = ctx.Err()) return c;
    return Error::Wrap(
        fmt::format("ssh-keygen sign failed (is {} a readable, unencrypted private key?)", keyFile),
        e);
  }
  // Output that does not begin with kSigBegin is treated as no signature at all.
  if (out.compare(0, kSigBegin.size(), kSigBegin) != 0)
    return Error::New("ssh-keygen produced no signature");
  return out;
}

// Plain concatenation: the base is used as given, and path supplies its own leading slash.
std::string Join(std::string_view base, std::string_view path) {
  std::string url(base);
  url += path;
  return url;
}

}  // namespace

Result<Client::Answer> Client::exchange(const Context& ctx, const std::string& method,
                                        const std::string& url, std::string body) const {
  // The URL is parsed only so that a malformed one is refused before anything is sent.
  if (Result<URL> u = ParseURL(url); !u.ok()) return Error::Wrap("build request", u.error());
  const Duration limit = ctx.Remaining(kExchangeLimit);
  if (limit <= Duration::zero()) return ctx.Err();

  net::ClientOptions opts;
  opts.timeout = limit;
  opts.max_body = kMaxAnswer;
  opts.transport = HTTP;
  net::ClientRequest req;
  req.method = method;
  req.url = url;
  // The content type is set only when there is a body, so the GET polls carry none.
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  Result<net::ClientResponse> res = net::Client(opts).Do(req);
  if (!res.ok()) {
    // Messages use RedactURL(url). When the context ended, its error is wrapped in place of the
    // transport error.
    if (Error c = ctx.Err()) return Error::Wrap(fmt::format("{} {}", method, RedactURL(url)), c);
    return Error::Wrap(fmt::format("{} {}", method, RedactURL(url)), res.error());
  }
  // retryAfter is filled in for every answer, but Refused uses it only for a 429.
  return Answer{res->status, std::move(res->body), RetryAfter(res->headers)};
}

Result<Submitted> Client::SubmitBatch(const Context& ctx, std::string_view baseURL,
                                      const std::string& keyFile, const std::string& target,
                                      const RequestAsk& asked) const {
  // The batch is checked before any random values are drawn or anything is signed, so a bad batch
  // costs nothing.
  if (Error e = req::CheckBatch(asked.Batch, target)) return e;

  // The id, nonce and code are drawn fresh on every call; id and code are what the caller later
  // gets in Submitted.
  Result<std::string> id = TryRandomID();
  if (!id.ok()) return Error::Wrap("random", id.error());
  Result<std::string> nonce = TryRandomID();
  if (!nonce.ok()) return Error::Wrap("random", nonce.error());
  Result<std::string> code = TryNewCode();
  if (!code.ok()) return Error::Wrap("random", code.error());

  signedBody b;
  b.v = 1;
  b.kind = "ssh";
  b.target = target;
  b.machine = asked.Machine;
  b.principal = asked.Principal;
  b.duration = DurationString(asked.Duration);
  b.root = asked.Root;
  b.batch = asked.Batch;
  b.reason = asked.Reason;
  b.command = asked.Command;
  b.ts = formatUTC(Now());
  b.nonce = *nonce;
  b.id = *id;
  b.code = *code;
  // The body is encoded once, and these same bytes are both signed and base64-encoded into the
  // envelope. Encoding it again could change the bytes and break the signature.
  const std::string body = encodeBody(b);
  // The request port takes no larger body; said here, before signing,
  // rather than as a bare "bad request" from every target.
  if (body.size() > kMaxBody)
    return Errorf("the signed request would be {} bytes, over the request port's limit of {} "
                  "bytes: shorten -reason or -command",
                  body.size(), kMaxBody);

  Result<std::string> sig = Sign(ctx, SSHKeygen, keyFile, body);
  if (!sig.ok()) return sig.error();

  envelope env;
  env.body = Base64Encode(body);
  env.sig = std::move(*sig);
  // Only the envelope is sent: the base64 body and the signature.
  Result<Answer> a = exchange(ctx, "POST", Join(baseURL, "/request"), encodeEnvelope(env));
  if (!a.ok()) return a.error();
  // Only 202 counts as taken; any other status, 200 included, goes to Refused.
  if (a->status != 202) return Refused(target, *a);
  return Submitted{b.id, b.code};
}

Error Client::Refused(const std::string& target, const Answer& a) {
  // RefusalDetail adds the answer's own error text in parentheses when it is short and printable.
  Error e = Errorf("request refused by {}: HTTP {}{}", target, a.status, RefusalDetail(a.body));
  // For example, a 429 with a retryAfter of 10 reads "...; try again in 10 seconds", and
  // Is(ErrRateLimited()) holds on the result.
  if (a.status == 429)
    return Error::WithCause(fmt::format("{}; try again in {} seconds", e.message(), a.retryAfter),
                            ErrRateLimited());
  if (a.status == 403) return Error::WithCause(e.message(), ErrNotTaken());
  return e;
}

// One Error object for the whole process, so callers can test a result against it with Is.
const Error& ErrRateLimited() {
  static const Error e = Error::New("rate limited");
  return e;
}

const Error& ErrNotTaken() {
  static const Error e = Error::New("not taken");
  return e;
}

Error Client::Withdraw(const Context& ctx, std::string_view baseURL, const std::string& keyFile,
                       const std::string& target, const std::string& machine,
                       const std::string& id) const {
  // The id is checked before a nonce is drawn or the signer is run.
  if (!ValidID(id)) return Error::New("bad request id");
  Result<std::string> nonce = TryRandomID();
  if (!nonce.ok()) return Error::Wrap("random", nonce.error());
  withdrawBody b;
  b.v = 1;
  b.kind = kKindSSHWithdraw;
  b.target = target;
  b.machine = machine;
  b.id = id;
  b.ts = formatUTC(Now());
  b.nonce = *nonce;
  const std::string body = encodeWithdrawBody(b);
  // Withdrawals are signed under kWithdrawNamespace instead of kNamespace, so one kind's signature
  // cannot verify as the other's.
  Result<std::string> sig = Sign(ctx, SSHKeygen, keyFile, body, kWithdrawNamespace);
  if (!sig.ok()) return sig.error();
  envelope env;
  env.body = Base64Encode(body);
  env.sig = std::move(*sig);
  Result<Answer> a = exchange(ctx, "POST", Join(baseURL, "/withdraw"), encodeEnvelope(env));
  if (!a.ok()) return a.error();
  // A refused withdrawal gets the same mapping as a refused request: 429 is rate limited, 403 is
  // not taken.
  if (a->status != 202) return Refused(target, *a);
  return {};
}

Result<std::string> Client::State(const Context& ctx, std::string_view baseURL,
                                  std::string_view id) const {
  if (!ValidID(id)) return Error::New("bad request id");
  Result<Answer> a = exchange(ctx, "GET", Join(baseURL, "/request/" + std::string(id)), "");
  if (!a.ok()) return a.error();
  // Any status other than 200 is an error carrying only that number; unlike Wait, nothing is
  // retried.
  if (a->status != 200) return Errorf("HTTP {}", a->status);
  Result<stateAnswer> s = json::Decode<stateAnswer>(a->body, json::Unknown::kIgnore);
  // A state that validState does not accept is treated the same as an answer that does not parse.
  if (!s.ok() || !validState(s->state)) return Error::New("unreadable response");
  return s->state;
}

Result<std::string> Client::Wait(const Context& ctx, std::string_view baseURL,
                                 std::string_view id) const {
  if (!ValidID(id)) return Error::New("bad request id");
  const std::string url = Join(baseURL, "/request/" + std::string(id));
  // A zero or negative Interval falls back to two seconds.
  const Duration interval = Interval > Duration::zero() ? Interval : kDefaultInterval;
  int failed = 0;
  for (;;) {
    Result<Answer> a = exchange(ctx, "GET", url, "");
    // The context is checked after every exchange, so a cancelled wait ends even when the poll
    // itself succeeded.
    if (Error e = ctx.Err()) return e;
    Error failure;
    if (!a.ok())
      failure = a.error();
    else if (a->status != 200)
      failure = Errorf("HTTP {} (request unknown to the server?)", a->status);
    if (failure) {
      // Failures count only while they come in a row: five in a row end the wait, and any good
      // answer resets the count at the reset below.
      if (++failed >= kMaxFailedPolls) return Error::Wrap("polling failed", failure);
    } else {
      Result<stateAnswer> s = json::Decode<stateAnswer>(a->body, json::Unknown::kIgnore);
      if (!s.ok()) return Error::New("unreadable response");
      // A final state ends the wait, and that state is returned as the result.
      if (finalState(s->state)) return s->state;
      // Pending is the only non-final state that keeps the loop going; any other text ends the
      // wait with an error.
      if (s->state != req::kStatePending) return Error::New("unknown state in response");
      failed = 0;
    }
    // The sleep between polls is cut short when the context ends, and its error is returned.
    if (Error e = ctx.Sleep(interval)) return e;
  }
}

}  // namespace kiv::reqport
