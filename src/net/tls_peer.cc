/*
 * Sets up how a TLS client checks its server. TrustAuthorities chooses the trusted roots for a
 * context, and ExpectPeerName binds one connection to a host. IsIPAddress decides whether that
 * host is checked as an IP address or as a DNS name, and whether it is sent as the server name.
 */
#include "net/tls_peer.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kiv::net::detail {

bool IsIPAddress(const std::string& host) {
  unsigned char buf[16];
  // buf only receives the parsed bytes; its 16 bytes fit an IPv6 address, and only the return
  // value matters.
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Error AddAuthorities(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Error::New("tls: out of memory");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (;;) {
    // The loop ends at the first read that fails, including the end of the buffer. That leaves an
    // error queued in OpenSSL, which is cleared below.
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store takes its own reference, so this one is released.
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return Error::New("tls: no certificate authority in the given PEM");
  return {};
}

Error TrustAuthorities(SSL_CTX* ctx, const std::string& pem) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!pem.empty()) return AddAuthorities(ctx, pem);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return Errorf("tls: the system's certificate authorities: {}", buf);
  }
  return {};
}

Error ExpectPeerName(SSL* ssl, const std::string& host) {
  const bool ip = IsIPAddress(host);
  // The server name extension carries DNS names only, so an IP address is not sent.
  if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
              : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) return Error::New("tls: cannot check the server's name");
  return {};
}

}  // namespace kiv::net::detail
