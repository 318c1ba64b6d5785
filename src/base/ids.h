// The identifier and name forms every part of kiv checks: the one place
// that says what an id, a code, a host, an account or a secret name is.
// Each check is a full match of the whole text (a line end is not allowed
// anywhere) and touches nothing but its argument, so the request client
// links the same code as the daemons.
#pragma once

#include <string_view>

namespace kiv {

// ^[a-z2-7]{26}$: request ids, batch ids, request-port nonces and push
// message ids (16 random bytes in lower-case base32, see RandomID).
bool ValidID(std::string_view s);

// ^[ABCDEFGHJKMNPQRSTVWXYZ23456789]{5}$: confirmation codes (see NewCode).
bool ValidCode(std::string_view s);

// ^[a-z0-9][a-z0-9-]{0,62}$: a host's short name, and the name of an agent
// machine.
bool ValidHost(std::string_view s);

// ^agent-[a-z0-9-]{1,30}$: an agent account (the SSH principals of the
// policy and of grants).
bool ValidAgentAccount(std::string_view s);

// ^[a-z_][a-z0-9_-]{0,31}$: the form of a local account name.
bool ValidAccountName(std::string_view s);

// A local account that may be given a sudo window or run agents: the
// account-name form and none of root, agent-*, kiv, kiv-*.
bool ValidLocalUser(std::string_view s);

// ^(agent-[a-z0-9-]{1,30}|[a-z_][a-z0-9_-]{0,31})$: the account a push
// announcement is about (an agent account or a local account).
bool ValidPushPrincipal(std::string_view s);

// ^[A-Za-z_][A-Za-z0-9_]{0,127}$: a secret's name.
bool ValidSecretName(std::string_view s);

// A secret name that can be passed to a program as an environment
// variable: ValidSecretName and, compared in upper case, none of the
// variables that change how programs, shells, loaders or interpreters
// behave (PATH, LD_*, BASH_FUNC_*, *COMMAND and the like).
bool SecretEnvName(std::string_view s);

// ^[a-z2-7]{26}(\.err)?$: the name of an output file (a rendered output,
// or a refusal with ".err").
bool ValidOutputName(std::string_view s);

// 1 to 32 characters of a-z, 0-9, "_" and "-": the user name that names an
// output directory (run/out/<user>); "." and ".." can never pass.
bool ValidOutputUser(std::string_view s);

}  // namespace kiv
