/*
 * Sends one HTTP/1.1 request over a fresh connection and reads the answer, either in plain text or
 * over TLS. Do checks the URL and builds the request, then fixes the deadline as the earlier of
 * the client's timeout and the request's own. It dials through the transport, adopts the
 * descriptor into a socket on a private single-threaded io_context, and for https sets up and
 * checks TLS. Talk then writes the request and reads the header and a capped body, using the same
 * Exchange, so the deadline and the stop token cover every step.
 */
#include "net/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>

#include <limits>
#include <memory>

#include "base/text.h"
#include "base/url.h"
#include "net/exchange.h"
#include "net/socket.h"
#include "net/tls_peer.h"

namespace kiv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::Socket;
using TLSStream = asio::ssl::stream<Socket>;

namespace {

using detail::Adopt;
using detail::Exchange;
using detail::HeadersOf;
using detail::ReadBody;

// The path of a URL %-escaped for the request line.
std::string EscapePath(std::string_view path) {
  // Bytes kept as they are: ASCII letters, digits and these marks. Every other byte, including '%'
  // and any byte of 0x80 or above, is escaped, so "/a b" becomes "/a%20b" and "%2F" becomes
  // "%252F".
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                kKeep.find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      // High nibble, then low nibble. A space (0x20) gives 0x20 >> 4 = 2 and 0x20 & 15 = 0, so
      // "%20".
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Takes the plain socket and the TLS stream alike. Every read and write goes through ex.Run, so
// one deadline and one stop token govern the whole exchange.
template <class Stream>
Result<ClientResponse> Talk(Exchange& ex, Stream& stream, const http::request<http::string_body>& req,
                            bool head, std::size_t max_body) {
  beast::error_code ec = ex.Run([&](auto h) { http::async_write(stream, req, std::move(h)); });
  if (ec) return ex.Fail("write request", ec);

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  // A response header larger than 64 KiB ends the read with a parser error.
  p.header_limit(64 * 1024);
  // The parser's own body limit is lifted, so it never fails on a long body; ReadBody enforces
  // max_body instead and sets truncated.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  // The answer to HEAD has no body even when it carries Content-Length, so the parser is told not
  // to wait for one.
  if (head) p.skip(true);
  ec = ex.Run([&](auto h) { http::async_read_header(stream, buf, p, std::move(h)); });
  if (ec) return ex.Fail("read response", ec);

  ClientResponse res;
  res.status = static_cast<int>(p.get().result_int());
  res.headers = HeadersOf(p.get());
  if (Error e = ReadBody(ex, stream, buf, p, max_body, &res.body, &res.truncated)) return e;
  return res;
}

}  // namespace

Result<ClientResponse> Client::Do(const ClientRequest& r) const {
  Result<URL> u = ParseURL(r.url);
  if (!u.ok()) return u.error();
  // Any scheme other than "http" or "https" is refused before anything is dialled, for example
  // "ftp".
  const bool https = u->Scheme == "https";
  if (!https && u->Scheme != "http") return Errorf("net: unsupported protocol scheme {}", Quote(u->Scheme));
  if (u->Host.empty()) return Error::New("net: no host in URL");
  const std::string host = u->Hostname();
  // The URL's Host may be non-empty while the name taken from it is empty, so both are checked.
  if (host.empty()) return Error::New("net: no host in URL");
  std::uint16_t port = https ? 443 : 80;
  if (std::string p = u->Port(); !p.empty()) {
    // The port is checked by parsing ":<port>" as a host-port pair. "99999" is out of range,
    // fails, and is reported with its text quoted.
    Result<HostPort> hp = SplitHostPort(":" + p);
    if (!hp.ok()) return Errorf("net: invalid port {}", Quote(p));
    port = hp->port;
  }

  http::request<http::string_body> req;
  req.method_string(r.method);
  std::string target = EscapePath(u->Path.empty() ? "/" : u->Path);
  // The query is appended raw, not escaped, so "?x=%2F" reaches the server unchanged.
  if (u->HasQuery()) target += "?" + u->RawQuery;
  req.target(target);
  req.version(11);
  // The Host header keeps the URL's port, as in "relay.example:8080", while host (without the
  // port) is what gets dialled.
  req.set(http::field::host, u->Host);
  bool has_agent = false;
  for (const Headers::Field& f : r.headers.fields()) {
    // The client sets these itself, so the caller's values are dropped without an error.
    if (SameName(f.name, "Host") || SameName(f.name, "Content-Length") ||
        SameName(f.name, "Connection") || SameName(f.name, "Transfer-Encoding"))
      continue;
    // CR, LF or ':' in a name, or CR, LF or NUL in a value, could split or forge header lines, so
    // the whole request is refused.
    if (f.name.find_first_of("\r\n:") != std::string::npos ||
        f.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Errorf("net: invalid header field {}", Quote(f.name));
    if (SameName(f.name, "User-Agent")) has_agent = true;
    req.insert(f.name, f.value);
  }
  if (!has_agent) req.set(http::field::user_agent, "kiv");
  // This sends "Connection: close". Each Do uses its connection for only one exchange.
  req.keep_alive(false);
  req.body() = r.body;
  // Sets Content-Length from the body, for example 7 for {"a":1}.
  req.prepare_payload();
  const bool head = r.method == "HEAD";

  // The transport is copied once per call, so a SetDefaultTransport running meanwhile does not
  // change this exchange.
  const Transport t = opts_.transport ? *opts_.transport : DefaultTransport();
  // A timeout of zero or below means no limit from the client. With a 30 s timeout and a request
  // deadline 200 ms away, the 200 ms applies.
  Deadline deadline = opts_.timeout > Duration::zero()
                          ? Deadline::clock::now() + std::chrono::duration_cast<Deadline::duration>(opts_.timeout)
                          : Deadline::max();
  deadline = std::min(deadline, r.deadline);
  // A stop already requested ends the call here, before any dial.
  if (r.stop.stop_requested()) return ErrCanceled();
  Result<Conn> conn = t.dial ? t.dial(host, port, deadline) : DialTCP(host, port, deadline, r.stop);
  if (!conn.ok()) return conn.error();
  if (!conn->valid()) return Error::New("net: the dialer gave no connection");
  // A transport's dialer sees only the deadline, so a stop that came during the dial is caught
  // once it returns.
  if (r.stop.stop_requested()) return Error::Wrap("dial", ErrCanceled());

  // The io_context is created after conn. Locals are destroyed in reverse order, so the socket
  // closes its descriptor before conn's on_close runs.
  asio::io_context ioc(1);
  Exchange ex(ioc, deadline, r.stop);
  if (!https) {
    Socket d(ioc);
    if (Error e = Adopt(d, conn->Release())) return e;
    // The socket is closed when the exchange is aborted, which ends any pending write or read.
    ex.OnAbort([&d] {
      beast::error_code ignored;
      d.close(ignored);
    });
    return Talk(ex, d, req, head, opts_.max_body);
  }

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // TLS 1.0 and 1.1 are refused.
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // A verify_peer callback replaces the chain and name checks, so OpenSSL's own verification is
  // turned off. The leaf is checked after the handshake instead.
  if (t.verify_peer) {
    ctx.set_verify_mode(asio::ssl::verify_none);
  } else {
    ctx.set_verify_mode(asio::ssl::verify_peer);
    if (t.ca_pem.empty()) {
      beast::error_code ec;
      ctx.set_default_verify_paths(ec);
      if (ec) return Errorf("tls: the system's certificate authorities: {}", ec.message());
    } else if (Error e = detail::AddAuthorities(ctx.native_handle(), t.ca_pem)) {
      return e;
    }
  }
  TLSStream s(ioc, ctx);
  if (Error e = Adopt(s.next_layer(), conn->Release())) return e;
  beast::error_code ec;
  ex.OnAbort([&s] {
    beast::error_code ignored;
    s.next_layer().close(ignored);
  });
  SSL* ssl = s.native_handle();
  if (t.verify_peer) {
    // The name goes in SNI only when it is not an IP literal, as TLS forbids addresses in SNI.
    if (!detail::IsIPAddress(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  } else if (Error e = detail::ExpectPeerName(ssl, host)) {
    return e;
  }
  ec = ex.Run([&](auto h) { s.async_handshake(asio::ssl::stream_base::client, std::move(h)); });
  if (ec) {
    // A chain or name failure makes the handshake fail. The verify result names the reason, such
    // as "unable to get local issuer certificate" or "IP address mismatch".
    long vr = SSL_get_verify_result(ssl);
    // Clears OpenSSL's error queue for this thread, so later TLS work on the thread does not see
    // this failure.
    ERR_clear_error();
    // When the deadline passed, the timeout is reported instead, even if verification also failed.
    if (!ex.timed_out() && vr != X509_V_OK)
      return Errorf("tls: the server's certificate: {}", X509_verify_cert_error_string(vr));
    return ex.Fail("tls", ec);
  }
  if (t.verify_peer) {
    // The get1 variant adds a reference, hence the X509_free once the certificate is encoded.
    X509* leaf = SSL_get1_peer_certificate(ssl);
    if (leaf == nullptr) return Error::New("tls: the server's certificate: none given");
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the DER buffer, which OPENSSL_free releases after the
    // callback has used it.
    int n = i2d_X509(leaf, &der);
    X509_free(leaf);
    if (n <= 0) return Error::New("tls: the server's certificate: cannot encode it");
    Error e = t.verify_peer(std::span<const std::uint8_t>(der, static_cast<std::size_t>(n)));
    OPENSSL_free(der);
    if (e) return Error::Wrap("tls: the server's certificate", e);
  }
  return Talk(ex, s, req, head, opts_.max_body);
}

}  // namespace kiv::net
