// A certificate authority made at test time with OpenSSL, and the
// certificates that TLS tests present: P-256 keys, SHA-256 signatures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/secret.h"

namespace kiv::testing {

// A certificate with its private key, both PEM (the key as PKCS #8).
struct TestCert {
  std::string cert_pem;
  SecretBytes key_pem;
  Bytes cert_der;
};

class TestCA {
 public:
  // A fresh CA key and a self-signed CA certificate ("kiv test CA").
  TestCA();

  // The CA certificate, to trust.
  const std::string& cert_pem() const { return ca_.cert_pem; }

  // A server certificate signed by the CA, valid from an hour ago for a
  // day, for the DNS names and IP addresses given (subject alternative
  // names; the first DNS name, or else the first address, is also the
  // common name).
  TestCert Issue(const std::vector<std::string>& dns_names,
                 const std::vector<std::string>& ip_addresses) const;

 private:
  TestCert ca_;
};

// A self-signed server certificate for one DNS name (what serve presents,
// and what clients pin).
TestCert SelfSignedCert(const std::string& dns_name);

}  // namespace kiv::testing
