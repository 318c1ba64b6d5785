// Inside the library only: how a TLS client of kiv checks the server it
// reached. The HTTP client and the pipe's upstream share it, so both trust
// the same authorities and check names the same way.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "base/error.h"

namespace kiv::net::detail {

// Whether host is an IP address (v4 or v6, without brackets).
bool IsIPAddress(const std::string& host);

// Adds every certificate of pem to ctx's trusted store. Error: "tls: no
// certificate authority in the given PEM" when none was added.
Error AddAuthorities(SSL_CTX* ctx, const std::string& pem);

// Makes ctx check the server's chain against the authorities of pem, or
// the system's when pem is empty. Error: "tls: the system's certificate
// authorities: <reason>" or AddAuthorities's.
Error TrustAuthorities(SSL_CTX* ctx, const std::string& pem);

// Sends host as the server name (when it is a name) and makes the
// handshake fail unless the server's certificate is for host: a DNS name
// without partial wildcards, or the IP address itself. Error: "tls: cannot
// check the server's name".
Error ExpectPeerName(SSL* ssl, const std::string& host);

}  // namespace kiv::net::detail
