// The policy document: the owner's standing rules for one host.
//
// Three ordered lists of rules: which local groups may have which secrets
// rendered and for how long (render), which agent machine may log in as
// which agent account with which sudo level (ssh), and which local user
// may open a sudo window, for how long, with root or not and with which
// secrets (sudo). Every grant, sudo window and render is checked against
// the policy on top of its signature; the policy is read again for every
// decision, so a newly installed one applies to the next request.
//
// The document is YAML, decoded strictly: exactly one document, keys the
// rules do not declare are refused, a key given twice is refused.
//
//   render:
//     - group: deploy
//       names: [DB_PASSWORD, API_TOKEN]
//       max_ttl: 15m
//   ssh:
//     - machine: builder
//       principals: [agent-ci]
//       max_duration: 2h
//       sudo: command          # none, command or root
//   sudo:
//     - user: alice
//       max_duration: 1h
//       root: true
//       secrets: ["*"]
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace kiv::policy {

// A sudo level, ordered: a rule of level L permits any request of level L
// or lower.
enum class Level : int {
  kNone = 0,     // login only
  kCommand = 1,  // sudo for approved commands
  kRoot = 2,     // full root
};

// "none", "command", "root".
std::string_view LevelName(Level l);

// Limits of the document.
inline constexpr std::size_t kMaxPolicySize = 65536;  // bytes
inline constexpr std::size_t kMaxRenderNames = 256;
inline constexpr std::size_t kMaxPrincipals = 64;
inline constexpr std::size_t kMaxSudoSecrets = 64;

// Who may have secrets rendered into a file.
struct RenderRule {
  std::string Group;               // group: the local group the rule serves
  std::vector<std::string> Names;  // names: secret names; ["*"] allows every name
  std::string TTL;                 // max_ttl: duration text
  kiv::Duration MaxTTL{0};         // TTL, parsed by validation
  bool any = false;                // serves every group (the built-in default only)

  bool operator==(const RenderRule&) const = default;
};

// Which agent machine may log in to this host as which agent account.
struct SSHRule {
  std::string Machine;                  // machine
  std::vector<std::string> Principals;  // principals: agent accounts
  std::string Duration;                 // max_duration: duration text
  kiv::Duration MaxDuration{0};         // parsed by validation
  bool Root = false;                    // root: with sudo empty, the same as sudo "root"
  std::string Sudo;                     // sudo: "none", "command", "root" or empty
  Level level = Level::kNone;           // the level the rule permits, set by validation

  bool operator==(const SSHRule&) const = default;
};

// Which local user may open a sudo window on this host.
struct SudoRule {
  std::string User;                  // user
  std::string Duration;              // max_duration: duration text
  kiv::Duration MaxDuration{0};      // parsed by validation
  bool Root = false;                 // root: full-root windows allowed
  std::vector<std::string> Secrets;  // secrets; ["*"] allows every name

  // Secrets holds "*" or exactly name.
  bool allowsSecret(std::string_view name) const;

  bool operator==(const SudoRule&) const = default;
};

struct Policy {
  std::vector<RenderRule> Render;  // render
  std::vector<SSHRule> SSH;        // ssh
  std::vector<SudoRule> Sudo;      // sudo

  bool operator==(const Policy&) const = default;

  // Each returns no error when allowed, else the refusal, whose text
  // callers pass on:
  //   "policy: duration must be positive"
  //   "policy: root is only for agent accounts"
  //   "policy: grant not allowed"
  Error AllowGrant(std::string_view machine, std::string_view principal, kiv::Duration duration,
                   Level level) const;

  //   "policy: duration must be positive"
  //   "policy: secrets are for a command, not root"
  //   "policy: secret not allowed for sudo"   (by the first rule that fits)
  //   "policy: sudo not allowed"
  Error AllowSudo(std::string_view user, kiv::Duration duration, bool root,
                  const std::vector<std::string>& secrets = {}) const;

  // May these secrets go to user's sudo commands (no duration or root
  // test): the first rule for the user decides.
  //   "policy: secret not allowed for sudo"
  //   "policy: sudo not allowed"
  Error AllowSudoSecrets(std::string_view user, const std::vector<std::string>& secrets) const;

  // May a requester in groups have names rendered with lifetime ttl; all
  // names must be allowed by one rule.
  //   "policy: ttl must be positive"
  //   "policy: no names requested"
  //   "policy: render not allowed"
  Error AllowRender(const std::vector<std::string>& groups, const std::vector<std::string>& names,
                    kiv::Duration ttl) const;

  // Every distinct SSH principal that begins with "agent-", sorted by bytes.
  std::vector<std::string> AgentPrincipals() const;

  // Some SSH rule permits sudo (command or root), or some sudo rule root.
  bool AllowsRoot() const;
};

// The built-in policy of a host without a policy file: one render rule for
// every group, every name, up to 15 minutes; no SSH and no sudo rules.
// Never validated.
Policy Default();

// Parses duration text and checks min <= d <= max. Errors:
//   "not a duration"
//   "must be between 1m0s and 8h0m0s"   (the bounds in unit notation)
Result<kiv::Duration> parseDuration(std::string_view text, kiv::Duration min, kiv::Duration max);

// Parses and validates a policy document. Errors:
//   "policy: file larger than 64 KiB"      (65537 bytes or more)
//   "policy: parse: <decoder error>"       (also for an input with no document)
//   "policy: more than one YAML document"  (a second document, or garbage after the first)
//   then the first failure of validation, e.g. "policy: ssh[1]: invalid machine"
Result<Policy> Parse(std::string_view data);

// The policy at path: the default policy when the file does not exist;
// else at most 65537 bytes read and handed to Parse. The file's owner is
// not checked here. Errors: "policy: open: <error>", "policy: read: <error>".
Result<Policy> Load(const std::string& path);

}  // namespace kiv::policy
