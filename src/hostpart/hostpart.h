// Host parts and the policy list: what the owner publishes for each host.
//
// The owner publishes one signed policy list and one host part per host.
// A part is a YAML document with everything a host needs to trust the
// owner: site settings, the owner's signing keys, approval keys, pinned
// agent machines, the local users that may run agents, and the host's
// policy:
//
//   host: web1
//   version: 2026-03-01T10:00:00+01:00
//   site:
//     domain: example.org
//     networks: [100.64.0.0/10]
//     relay: https://push.example.org
//     ports: {approval: 8443, request: 8444}    # 0 or absent: 4436, 4437
//     sudo_log_server: logs.example.org:30344
//   signing_keys: ["ssh-ed25519 AAAA... owner"]
//   bundle_keys: []                             # may sign secrets bundles only
//   approve_keys: ["ssh-ed25519 AAAA... kiv-approve"]
//   machines: ["builder 100.64.0.7 fd7a:115c::7 ssh-ed25519 AAAA..."]
//   agent_users: [alice]
//   policy: {ssh: [...], sudo: [...], render: [...]}
//
// The list names, for one publication time, the SHA-256 of every host's
// part; only the list is signed, so a part is trusted through its hash in
// a verified list:
//
//   kiv policy list v1
//   version 2026-03-01T09:00:00Z
//   web1 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08
//
// The owner fingerprint and the enroll code are the two short codes a
// person compares while enrolling a host.
//
// Nothing here reads or writes a file.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "grant/pins.h"
#include "policy/policy.h"
#include "site/site.h"
#include "sshsig/public_key.h"

namespace kiv::hostpart {

inline constexpr std::size_t kMaxPartSize = 131072;  // 128 KiB
inline constexpr std::size_t kMaxListSize = 65536;   // 64 KiB
inline constexpr int kDefaultApprovalPort = 4436;
inline constexpr int kDefaultRequestPort = 4437;

struct Ports {
  int Approval = 0;  // the approval app's port
  int Request = 0;   // the request port
  bool operator==(const Ports&) const = default;
};

// The part's site settings as written in it (the ports with their
// defaults filled in).
struct Site {
  std::string Domain;
  std::vector<std::string> Networks;
  std::string Interface;
  std::string Relay;
  hostpart::Ports Ports;
  std::string SudoLogServer;       // TLS
  std::string SudoLogServerPlain;  // without TLS
  std::string SudoLogCA;           // PEM certificates of the log server's CA, as written
  bool operator==(const Site&) const = default;
};

// A parsed and checked host part.
struct Part {
  std::string Host;
  Time Version;  // the publication time, with the offset it was written in
  hostpart::Site Site;
  std::vector<sshsig::PublicKey> SigningKeys;  // may sign the policy list and bundles
  std::vector<sshsig::PublicKey> BundleKeys;   // may sign bundles only
  std::vector<std::string> ApproveKeys;        // approval keys as written
  std::vector<grant::Pin> Machines;            // the pinned agent machines
  std::vector<std::string> AgentUsers;         // local users that may run agents
  // The policy parsed from policyText: its rules (and so the number of SSH,
  // sudo and render rules), AgentPrincipals (the agent accounts the host
  // needs), AllowsRoot.
  policy::Policy Policy;

  kiv::site::Site site;     // siteText as the site file parser reads it
  std::string machineText;  // the machines, each followed by a line feed
  std::string policyText;   // the policy file: the signing-time header, then the policy

  // The installed form of the part, by file name: "site", "admin_signers",
  // "approve_keys", "pinned_keys", "agent_users", "policy",
  // "sudo-log-server.pem" (empty when the part has no sudo_log_ca). The
  // signers are in the allowed-signers form `ssh-keygen -Y verify` reads:
  //   admin namespaces="kiv-split,kiv-policy" ssh-ed25519 AAAA...   (signing keys)
  //   admin namespaces="kiv-split" ssh-ed25519 AAAA...              (bundle keys)
  std::map<std::string, std::string> Files() const;
};

// Parses and checks a part, in this order, stopping at the first failure.
// Every error begins "part: ":
//   larger than 128 KiB; the YAML decoder's errors (unknown keys, wrong
//   kinds); "more than one YAML document"; host %q is not a host name;
//   version %q is not an RFC 3339 time; site: (a setting that is not one
//   line, the site file parser's errors, sudo_log_ca not PEM certificates
//   or without sudo_log_server); the signing keys; bundle_keys: ...; "a key
//   in both signing_keys and bundle_keys"; "no approve_keys: nothing could
//   approve a request"; approve_keys: ...; machines: ...; agent_users: %q is
//   not a local user kiv can let run agents; policy: ... (encoding and the
//   policy parser); and the rules against the rest of the part: an SSH
//   rule's machine not in machines, a sudo user not in agent_users, sudo or
//   root without a sudo log server.
Result<Part> Parse(std::string_view data);

// The site file a part installs, from its settings as written:
//   # This host's site settings, from its part of the policy; replaced by the next one.
//   domain <domain>
//   networks <network> <network>...
//   interface <interface>              (only if set)
//   relay <relay>
//   ports <approval> <request>
//   sudo_log_server <server>           (only if set)
//   sudo_log_server_plain <server>     (only if set)
std::string siteText(const Site& s);

// The owner's keys that may sign for kiv, one authorized-keys line each
// (no options; a comment is allowed and dropped), in the order given.
// The types: sk-ssh-ed25519@openssh.com, sk-ecdsa-sha2-nistp256@openssh.com,
// ecdsa-sha2-nistp256, ssh-ed25519. Errors:
//   "no signing_keys"
//   "signing_keys: %q is not one public key"
//   "signing_keys: a %s key cannot sign for kiv"    (the type)
//   "signing_keys: a key twice"                     (same wire encoding)
Result<std::vector<sshsig::PublicKey>> ParseSigningKeys(const std::vector<std::string>& keys);

// The owner fingerprint of keys: SHA-256 over "kiv owner v1\n" and the
// keys' "<type> <base64>" lines sorted and without repeats, each ending in
// a line feed; the first 28 characters of its Crockford base32, in seven
// groups of four joined by "-". Order, repeats and comments do not matter.
std::string OwnerFingerprint(const std::vector<sshsig::PublicKey>& keys);

// A fingerprint as a person may type it: white space and "-" removed,
// upper case, O read as 0, I and L as 1.
std::string NormalizeFingerprint(std::string_view text);

// text, normalized, is the 28 characters of OwnerFingerprint(keys).
bool SameFingerprint(std::string_view text, const std::vector<sshsig::PublicKey>& keys);

// The enroll code of a host and the texts of its keys: SHA-256 over
// "kiv enroll v1\n", host, "\n", the keys sorted (repeats kept) joined by
// line feeds, "\n"; the first 12 characters of its Crockford base32 in
// three groups of four joined by "-". The order of keys does not matter.
std::string EnrollCode(std::string_view host, const std::vector<std::string>& keys);

// SHA-256 of data as 64 lower-case hex digits.
std::string Sum(std::string_view data);

// The policy list.
struct List {
  Time Version;                             // the publication time
  std::map<std::string, std::string> Sums;  // host -> Sum of its part

  // The part the list names for host, parsed: errors
  //   "the list has no part for %s"
  //   "the part is not the one the list names for %s"
  //   Parse's errors, as they are
  //   "the part is for %s, not %s"           (the part's host, host)
  //   "the part is of %s, the list of %s"    (not the same instant)
  Result<Part> ForHost(std::string_view host, std::string_view part) const;
};

// Parses a policy list. Errors:
//   "list: larger than 64 KiB"
//   "list: does not start with \"kiv policy list v1\" and a version"
//   "list: the second line is not the version"
//   "list: version %q is not an RFC 3339 time"
//   "list: line %d is not a host and a SHA-256"    (counted from 1)
//   "list: %s twice"
Result<List> ParseList(std::string_view data);

}  // namespace kiv::hostpart
