#include "kiv/push_cmd.h"
#include "kiv/secrets_cmd.h"
#include "push/push.h"
#include "state/p256.h"
#include "state/state.h"

namespace kiv {

Result<TLSConfig> tlsConfigFor(const config& c, std::string_view name, Time now) {
  Result<state::State> st = state::State::Load(c.state);
  if (!st) return st.error();
  Result<state::P256Key> key = st->TLSKey(false);
  if (!key)
    return Error::WithCause(key.error().message() + " (run kiv tls-key as kiv)", key.error());
  Result<std::string> cert = state::SelfSignedCertificate(*key, name, now);
  if (!cert) return cert.error();
  Result<SecretBytes> pem = key->PrivateKeyPEM();
  if (!pem) return pem.error();
  return TLSConfig{std::move(*cert), std::move(*pem)};
}

Error releaseKeyCmd(std::ostream& out, const config& c) {
  Result<state::State> st = state::State::Load(c.state);
  if (!st)
    return Error::WithCause(st.error().message() + " (run kiv enroll first)", st.error());
  Result<SecretBytes> key = st->ReleaseKey(true);
  if (!key) return key.error();
  return printKey(out, key->span(), "kiv-release@" + c.host);
}

Error tlsKeyCmd(std::ostream& out, const config& c, const std::vector<std::string>& args) {
  const bool fresh = args.size() == 1 && args[0] == "-new";
  Result<state::State> st = state::State::Load(c.state);
  if (!st) return st.error();
  if (fresh) {
    if (Error e = st->RemoveTLSKey()) return e;
  }
  Result<state::P256Key> key = st->TLSKey(true);
  if (key) out << push::TLSPin(key->get()) << " kiv-tls@" << c.host << "\n";
  if (fresh)
    out << "a new TLS key: restart kiv (systemctl restart kiv) to serve it; the app takes it at "
           "once, and refuses the old one within an hour\n";
  out.flush();
  if (!key) return key.error();
  return {};
}

}  // namespace kiv
