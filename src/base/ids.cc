/*
 * Predicates that check identifiers, host and account names, secret names and output file names
 * against fixed character sets and lengths. Word and All build most of them from per-character
 * tests. SecretEnvName adds a case-insensitive check against reserved environment names and
 * prefixes.
 */
#include "base/ids.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>

#include "base/encoding.h"

namespace kiv {

namespace {

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
// The lowercase base32 alphabet: a to z and 2 to 7.
bool Base32(char c) { return Lower(c) || (c >= '2' && c <= '7'); }

// Whether every character of s passes ok.
template <class Pred>
bool All(std::string_view s, Pred ok) {
  return std::all_of(s.begin(), s.end(), ok);
}

// A first character that passes first, then at most max - 1 that pass rest.
template <class First, class Rest>
bool Word(std::string_view s, std::size_t max, First first, Rest rest) {
  // Empty input fails, and max counts the first character too.
  return !s.empty() && s.size() <= max && first(s[0]) && All(s.substr(1), rest);
}

// Environment variables that change what a program, its shell, loader or
// interpreter does; a secret may not take their names.
// clang-format off
constexpr std::string_view kReservedNames[] = {
    "TZ",           "ENV",           "IFS",           "PS4",           "UID",
    "HOME",         "LANG",          "PATH",          "TERM",          "PAGER",
    "SHELL",        "CDPATH",        "EDITOR",        "TMPDIR",        "VISUAL",
    "BROWSER",      "GIT_SSH",       "LOCPATH",       "PERL5DB",       "PERLLIB",
    "RUBYLIB",      "RUBYOPT",       "BASHOPTS",      "BASH_ENV",      "LESSOPEN",
    "LUA_INIT",     "PERL5LIB",      "PERL5OPT",      "LESSCLOSE",     "NODE_PATH",
    "RSYNC_RSH",    "SHELLOPTS",     "GCONV_PATH",    "PYTHONHOME",    "PYTHONPATH",
    "GIT_ASKPASS",  "HOSTALIASES",   "RES_OPTIONS",   "SSH_ASKPASS",   "NODE_OPTIONS",
    "OPENSSL_CONF", "SUDO_ASKPASS",  "GIT_EXEC_PATH", "PYTHONINSPECT", "PYTHONSTARTUP",
    "_JAVA_OPTIONS", "PROMPT_COMMAND", "JAVA_TOOL_OPTIONS",
};
// clang-format on

constexpr std::string_view kReservedPrefixes[] = {
    "LD_", "LC_", "BASH_FUNC_", "SYSTEMD_", "GIT_CONFIG", "LUA_INIT",
};

}  // namespace

// Exactly 26 lowercase base32 characters.
bool ValidID(std::string_view s) { return s.size() == 26 && All(s, Base32); }

bool ValidCode(std::string_view s) {
  return s.size() == kCodeLength &&
         All(s, [](char c) { return kCodeAlphabet.find(c) != std::string_view::npos; });
}

bool ValidHost(std::string_view s) {
  return Word(
      s, 63, [](char c) { return Lower(c) || Digit(c); },
      [](char c) { return Lower(c) || Digit(c) || c == '-'; });
}

bool ValidAgentAccount(std::string_view s) {
  constexpr std::string_view kPrefix = "agent-";
  if (!s.starts_with(kPrefix)) return false;
  std::string_view rest = s.substr(kPrefix.size());
  // "agent-" plus 1 to 30 characters, at most 36 in all; the first character after the prefix may
  // be a dash.
  return !rest.empty() && rest.size() <= 30 &&
         All(rest, [](char c) { return Lower(c) || Digit(c) || c == '-'; });
}

bool ValidAccountName(std::string_view s) {
  // 1 to 32 characters, starting with a lowercase letter or underscore.
  return Word(
      s, 32, [](char c) { return Lower(c) || c == '_'; },
      [](char c) { return Lower(c) || Digit(c) || c == '_' || c == '-'; });
}

bool ValidLocalUser(std::string_view s) {
  // Refuses root, kiv and names starting with agent- or kiv-, on top of the account-name rules.
  return ValidAccountName(s) && s != "root" && s != "kiv" && !s.starts_with("agent-") &&
         !s.starts_with("kiv-");
}

bool ValidPushPrincipal(std::string_view s) { return ValidAgentAccount(s) || ValidAccountName(s); }

bool ValidSecretName(std::string_view s) {
  return Word(
      s, 128, [](char c) { return Lower(c) || Upper(c) || c == '_'; },
      [](char c) { return Lower(c) || Upper(c) || Digit(c) || c == '_'; });
}

bool SecretEnvName(std::string_view s) {
  if (!ValidSecretName(s)) return false;
  // Compared in upper case, so "path" and "Path" are refused like "PATH".
  std::string upper(s);
  for (char& c : upper)
    if (Lower(c)) c = static_cast<char>(c - 'a' + 'A');
  std::string_view u = upper;
  if (std::find(std::begin(kReservedNames), std::end(kReservedNames), u) !=
      std::end(kReservedNames))
    return false;
  // Prefixes refuse whole families, such as LD_PRELOAD or any LC_ variable.
  for (std::string_view p : kReservedPrefixes)
    if (u.starts_with(p)) return false;
  // Any name ending in COMMAND is refused as well, e.g. MY_COMMAND.
  return !u.ends_with("COMMAND");
}

bool ValidOutputName(std::string_view s) {
  // One ".err" suffix is allowed, so both "<id>" and "<id>.err" pass.
  if (s.ends_with(".err")) s.remove_suffix(4);
  return ValidID(s);
}

bool ValidOutputUser(std::string_view s) {
  // Unlike ValidAccountName, any allowed character may come first, including a digit or dash.
  return !s.empty() && s.size() <= 32 &&
         All(s, [](char c) { return Lower(c) || Digit(c) || c == '_' || c == '-'; });
}

}  // namespace kiv
