/*
 * Builds what the approval port's TLS server presents: it loads serve's state, takes its stored
 * P256 key, self-signs a certificate for name at now, and pairs it with the key's PEM.
 */
#include "kiv/core/tls.h"

#include "state/p256.h"
#include "state/state.h"

namespace kiv::core {

Result<TLSConfig> tlsConfigFor(const config& c, std::string_view name, Time now) {
  Result<state::State> st = state::State::Load(c.state);
  if (!st) return st.error();
  // false: the key is not created here, so a missing key ends in an error that tells the operator
  // to run tls-key.
  Result<state::P256Key> key = st->TLSKey(false);
  if (!key)
    return Error::WithCause(key.error().message() + " (run kiv tls-key as kiv)", key.error());
  Result<std::string> cert = state::SelfSignedCertificate(*key, name, now);
  if (!cert) return cert.error();
  Result<SecretBytes> pem = key->PrivateKeyPEM();
  if (!pem) return pem.error();
  return TLSConfig{std::move(*cert), std::move(*pem)};
}

}  // namespace kiv::core
