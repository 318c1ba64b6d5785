/*
 * Talks HTTPS to a host's approval port, whose self-signed certificate is trusted only through a
 * TLS statement signed by the host's release key. Trust fetches the statement once over a
 * connection that accepts any certificate but records its pin, checks it with CheckTLSStatement,
 * and requires the recorded pin to equal the one named; that pin is then kept in pin_. Do calls
 * Trust first and opens every exchange with a transport that refuses a certificate of any other
 * pin. Post and Refusal turn answers into bodies or error sentences naming the host.
 */
#include "kiv-owner/hostlink.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>

#include "base/text.h"
#include "push/push.h"
#include "sshsig/public_key.h"
#include "sshsig/sshsig.h"

namespace kiv::owner {

namespace {

using namespace std::chrono_literals;

// Each exchange, the statement fetch included, is given at most this long.
constexpr Duration kExchangeLimit = 30s;
// A statement may be dated up to this far ahead of the console's clock, to allow for skew between
// console and host.
constexpr Duration kClockAllowance = 2min;
// The longest span between a statement's ts and notAfter that is accepted.
constexpr Duration kStatementLife = 1h;

}  // namespace

// Returns empty when the DER does not parse or has bytes after the certificate; accepted pins are
// never empty, so such a certificate matches none.
std::string PinOfCertificate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                   X509_free);
  if (!cert || p != der.data() + der.size()) return "";
  return push::TLSPin(X509_get0_pubkey(cert.get()));
}

Result<std::string> CheckTLSStatement(const split::Envelope& env, std::string_view releaseKey,
                                      std::string_view host, Time now) {
  Result<sshsig::AuthorizedKeyLine> key = sshsig::ParseAuthorizedKey(releaseKey);
  if (!key) return Errorf("the release key kept for {} is unreadable: {}", host, key.error());
  // Checking the namespace keeps signatures the release key makes for other purposes, such as
  // release requests, from passing as a statement.
  if (Error e = sshsig::Verify(key->key, split::kTLSNamespace, env.body, env.sig))
    return Errorf("{}'s TLS statement is not signed by its release key ({})", host, e);
  Result<split::TLSStatement> st = json::Decode<split::TLSStatement>(AsText(env.body));
  if (!st || st->v != 1 || st->kind != "tls" || st->tls.empty())
    return Errorf("{}'s TLS statement is malformed", host);
  if (st->host != host) return Errorf("the TLS statement names host {}, not {}", Quote(st->host), host);
  // E.g. with now at 12:00, a ts of 12:01 passes and 12:03 fails; notAfter must be later than
  // 12:00 and at most an hour after ts.
  if (st->ts.After(now.Add(kClockAllowance)) || !st->notAfter.After(now) ||
      st->notAfter.Sub(st->ts) > kStatementLife)
    return Errorf("{}'s TLS statement is not current (issued {}, good until {})", host, Stamp(st->ts),
                  Stamp(st->notAfter));
  return st->tls;
}

net::Transport HostLink::transport(bool pinned) {
  net::Transport t;
  t.dial = env_.Dial;
  if (pinned) {
    // Only a certificate whose pin equals the one Trust learned is accepted, and the check runs at
    // the handshake, before any request is sent.
    t.verify_peer = [pin = pin_, host = rec_.host](std::span<const std::uint8_t> der) -> Error {
      if (PinOfCertificate(der) != pin)
        return Errorf("{}'s approval port presents a key its TLS statement does not name", host);
      return Error();
    };
  }
  return t;
}

Error HostLink::Trust() {
  // A pin already learned means the statement was checked, so later calls return at once.
  if (!pin_.empty()) return Error();
  if (rec_.releaseKey.empty())
    return Errorf("the release key of {} is not known: learn it first (kiv release-key on {}, then "
                  "kiv-owner learn {})",
                  rec_.host, rec_.host, rec_.host);
  // The statement's own connection: any certificate, but it is kept and
  // must carry the pin the statement names.
  auto seen = std::make_shared<std::string>();
  // The handshake callback records the presented pin in the shared string, so it can be compared
  // with the statement once the statement has been checked.
  net::Transport t = transport(false);
  t.verify_peer = [seen](std::span<const std::uint8_t> der) -> Error {
    *seen = PinOfCertificate(der);
    return Error();
  };
  net::ClientOptions opts;
  opts.timeout = kExchangeLimit;
  opts.transport = t;
  net::ClientRequest req;
  req.url = "https://" + rec_.address + "/app/v1/tls";
  Result<net::ClientResponse> res = net::Client(opts).Do(req);
  if (!res) return Errorf("{}: {}", rec_.host, res.error());
  // A non-200 answer becomes a refusal, carrying the ErrorAnswer's text when the body has one.
  if (res->status != 200) {
    Answer a{res->status, res->body, ""};
    if (Result<appwire::ErrorAnswer> e = json::Decode<appwire::ErrorAnswer>(res->body, json::Unknown::kIgnore)) a.error = e->error;
    return Refusal(a);
  }
  Result<split::Envelope> env = json::Decode<split::Envelope>(res->body);
  if (!env) return Errorf("{}'s TLS statement is malformed", rec_.host);
  Result<std::string> pin = CheckTLSStatement(*env, rec_.releaseKey, rec_.host, env_.Now());
  if (!pin) return pin.error();
  // Without this, another port replaying a copied statement with a key of its own would be
  // trusted.
  if (*seen != *pin)
    return Errorf("{}'s approval port presents a key its TLS statement does not name: refusing to talk to it",
                  rec_.host);
  // Stored only after every check passed, so a failed Trust is tried again on the next call.
  pin_ = std::move(*pin);
  return Error();
}

Result<Answer> HostLink::Do(std::string_view method, std::string_view path, std::string body,
                            const net::Headers& headers) {
  if (Error e = Trust()) return e;
  net::ClientOptions opts;
  opts.timeout = kExchangeLimit;
  opts.transport = transport(true);
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = "https://" + rec_.address + std::string(path);
  req.headers = headers;
  // An empty body sends neither a Content-Type nor a body.
  if (!body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
  }
  Result<net::ClientResponse> res = net::Client(opts).Do(req);
  if (!res) return Errorf("{}: {}", rec_.host, res.error());
  Answer a{res->status, std::move(res->body), ""};
  // Unknown fields are ignored so any refusal with an error field yields its text; a body that
  // does not decode leaves error empty.
  if (!a.ok())
    if (Result<appwire::ErrorAnswer> e = json::Decode<appwire::ErrorAnswer>(a.body, json::Unknown::kIgnore)) a.error = e->error;
  return a;
}

Result<std::string> HostLink::Post(std::string_view path, std::string body) {
  Result<Answer> a = Do("POST", path, std::move(body));
  if (!a) return a.error();
  if (!a->ok()) return Refusal(*a);
  return std::move(a->body);
}

// Without error text, the status and its status text are shown instead, e.g. "alpha refused (503
// ...)".
Error HostLink::Refusal(const Answer& a) const {
  if (a.error.empty()) return Errorf("{} refused ({} {})", rec_.host, a.status, net::StatusText(a.status));
  return Errorf("{} refused: {} ({})", rec_.host, a.error, a.status);
}

}  // namespace kiv::owner
