/*
 * Implements kiv release-key and kiv tls-key. Each loads the host state from c.state, takes a key
 * from it and prints it with a label naming the host. tls-key -new first removes the stored TLS
 * key.
 */
#include "kiv/admin/push_cmd.h"
#include "kiv/admin/secrets_cmd.h"
#include "push/push.h"
#include "state/p256.h"
#include "state/state.h"

namespace kiv::admin {

Error releaseKeyCmd(std::ostream& out, const core::config& c) {
  Result<state::State> st = state::State::Load(c.state);
  if (!st)
    return Error::WithCause(st.error().message() + " (run kiv enroll first)", st.error());
  Result<SecretBytes> key = st->ReleaseKey(true);
  if (!key) return key.error();
  return printKey(out, key->span(), "kiv-release@" + c.host);
}

Error tlsKeyCmd(std::ostream& out, const core::config& c, const std::vector<std::string>& args) {
  // Only a single argument "-new" asks for a new key; any other arguments are ignored.
  const bool fresh = args.size() == 1 && args[0] == "-new";
  Result<state::State> st = state::State::Load(c.state);
  if (!st) return st.error();
  if (fresh) {
    if (Error e = st->RemoveTLSKey()) return e;
  }
  Result<state::P256Key> key = st->TLSKey(true);
  // The pin and its label go on one line, printed only when a key was obtained.
  if (key) out << push::TLSPin(key->get()) << " kiv-tls@" << c.host << "\n";
  // The restart notice is printed for -new even when getting the key failed; that error is
  // returned only after the flush.
  if (fresh)
    out << "a new TLS key: restart kiv (systemctl restart kiv) to serve it; the app takes it at "
           "once, and refuses the old one within an hour\n";
  out.flush();
  if (!key) return key.error();
  return {};
}

}  // namespace kiv::admin
