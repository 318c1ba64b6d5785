// The ECDSA P-256 key that serves the approval app's HTTPS port and the
// self-signed certificate presented with it. (Its pin is push::TLSPin.)
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"

struct evp_pkey_st;

namespace kiv::state {

class P256Key {
 public:
  // A fresh key. Error: "state: cannot generate a P-256 key".
  static Result<P256Key> Generate();

  // A key from its PKCS #8 DER encoding (nothing may follow it). A text
  // that is not PKCS #8, or a key of another type or curve:
  //   "state: TLS key is not an ECDSA P-256 key"
  static Result<P256Key> FromPKCS8(std::span<const std::uint8_t> der);

  // The PKCS #8 DER encoding and its PEM form ("PRIVATE KEY"). Error:
  // "state: cannot encode the TLS key".
  Result<SecretBytes> PKCS8() const;
  Result<SecretBytes> PrivateKeyPEM() const;

  // The OpenSSL key, owned by this object.
  evp_pkey_st* get() const { return key_.get(); }

 private:
  struct Free {
    void operator()(evp_pkey_st* k) const;
  };
  explicit P256Key(evp_pkey_st* k) : key_(k) {}
  std::unique_ptr<evp_pkey_st, Free> key_;
};

// A self-signed X.509 certificate (PEM) for key: a random serial number
// below 2^127, subject common name and the only DNS name = name, valid from
// one hour before now to ten years after now, key usage digital signature,
// extended key usage server authentication, signed with ECDSA SHA-256.
// Error: "state: cannot make the TLS certificate".
Result<std::string> SelfSignedCertificate(const P256Key& key, std::string_view name, Time now);

}  // namespace kiv::state
