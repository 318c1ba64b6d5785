// The console's side of a host's approval port (HTTPS).
//
// The port presents a self-signed certificate; the console trusts it only
// through the host's TLS statement: GET /app/v1/tls answers a statement
// signed with the host's release key (namespace "kiv-tls") naming the pin
// of the key the port presents, good for an hour. The first exchange
// fetches it (nothing but the statement is asked on that connection), the
// console checks the signature, the host, the time and that the
// certificate the port presented has that pin; every later exchange
// accepts only a certificate with that pin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "appwire/appwire.h"
#include "base/error.h"
#include "base/json.h"
#include "kiv-owner/console.h"
#include "kiv-owner/env.h"
#include "net/client.h"
#include "split/release.h"

namespace kiv::owner {

// A host's answer: the status and, for a refusal, its "error" text.
struct Answer {
  int status = 0;
  std::string body;
  std::string error;  // the text of a refusal (appwire::ErrorAnswer); empty otherwise

  bool ok() const { return status >= 200 && status < 300; }
};

// The pin of a certificate's key (DER): "p256/" and the base64 of the
// SHA-256 of its uncompressed point; empty when it is no P-256 key.
std::string PinOfCertificate(std::span<const std::uint8_t> der);

// Checks a TLS statement for host at now: signed by the release key under
// "kiv-tls", v 1, kind "tls", this host, issued no later than two minutes
// from now and not yet past notAfter, which is at most an hour after ts.
// The pin it names, or a sentence:
//   "<host>'s TLS statement is not signed by its release key (<why>)"
//   "<host>'s TLS statement is malformed"
//   "the TLS statement names host <q>, not <host>"
//   "<host>'s TLS statement is not current (issued <stamp>, good until <stamp>)"
Result<std::string> CheckTLSStatement(const split::Envelope& env, std::string_view releaseKey,
                                      std::string_view host, Time now);

class HostLink {
 public:
  HostLink(HostRecord rec, const Env& env) : rec_(std::move(rec)), env_(env) {}

  const HostRecord& host() const { return rec_; }

  // Fetches and checks the TLS statement (once); afterwards only the
  // certificate it names is accepted. Errors are sentences naming the host.
  Error Trust();

  // One exchange with the approval port (after Trust): the answer whatever
  // its status, or the transport's error as "<host>: <error>".
  // headers go with the request (a signed health request's Kiv-Health).
  Result<Answer> Do(std::string_view method, std::string_view path, std::string body = "",
                    const net::Headers& headers = {});

  // GET of path decoded strictly as T, one of the app's wire records
  // (appwire::Decode). nullopt when the host answers 404 (nothing pending
  // under that id); another refusal: "<host> refused: <error> (<status>)".
  template <json::Record T>
  Result<std::optional<T>> GetView(std::string_view path) {
    Result<Answer> a = Do("GET", path);
    if (!a) return a.error();
    if (a->status == 404) return std::optional<T>();
    if (!a->ok()) return Refusal(*a);
    Result<T> v = appwire::Decode<T>(a->body);
    if (!v) return Errorf("{} answered {} with what is not the expected record: {}", rec_.host, path, v.error());
    return std::optional<T>(std::move(*v));
  }

  // POST of a JSON body; the answer's body when the host took it, else
  // "<host> refused: <error> (<status>)".
  Result<std::string> Post(std::string_view path, std::string body);

  Error Refusal(const Answer& a) const;

 private:
  net::Transport transport(bool pinned);

  HostRecord rec_;
  const Env& env_;
  std::string pin_;  // set by Trust
};

}  // namespace kiv::owner
