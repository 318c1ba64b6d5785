// Publishing policy: from the owner's hosts file, a host part for every
// host and the policy list naming each part's SHA-256, the list signed with
// the admin key under "kiv-policy"; posting each part to its host's approval
// port, and the secrets bundle likewise; reading each host's answer.
//
// The hosts file (YAML, one document, unknown keys refused):
//
//   hosts:
//     alpha:
//       address: alpha.example.org:8443     # optional: the console's record (kiv-owner learn)
//       site:                               # the part's site settings
//         domain: example.org
//         networks: [100.64.0.0/10]
//         interface: tailscale0             # optional
//         relay: https://push.example.org
//         ports: {approval: 8443, request: 8444}   # optional: 4436 and 4437
//         sudo_log_server: logs.example.org:30344  # optional
//         sudo_log_server_plain: ...               # optional
//         sudo_log_ca_file: logs-ca.pem     # optional: PEM read in (relative to the hosts file),
//                                           # or sudo_log_ca: the PEM text itself
//       machines: ["builder 100.64.0.7 ssh-ed25519 AAAA..."]
//       agent_users: [alice]
//       bundle_keys: []                     # optional: keys that may sign bundles only
//       policy: {ssh: [...], sudo: [...], render: [...]}
//
// The console supplies each part's signing_keys (its admin key) and
// approve_keys (its approval key). A part is written in the order host,
// version, site, signing_keys, bundle_keys, approve_keys, machines,
// agent_users, policy; the list names the hosts in byte order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "appwire/appwire.h"
#include "base/error.h"
#include "base/time.h"
#include "hostpart/hostpart.h"
#include "kiv-owner/hostlink.h"
#include "sshsig/public_key.h"
#include "yamldoc/yamldoc.h"

namespace kiv::owner {

inline constexpr std::string_view kPolicyNamespace = "kiv-policy";
inline constexpr std::size_t kMaxHostsFile = 1 << 20;
inline constexpr std::size_t kMaxCAFile = 65536;

// One host of the hosts file.
struct HostPlan {
  std::string host;
  std::string address;  // HOST:PORT of its approval port; empty: the console's record
  hostpart::Site site;  // as written; ports 0 where left out
  std::vector<std::string> machines;
  std::vector<std::string> agentUsers;
  std::vector<std::string> bundleKeys;
  const yamldoc::Node* policy = nullptr;  // the policy's tree in the file; null when absent
};

// The parsed hosts file; its hosts point into the document it keeps.
class HostsFile {
 public:
  // Parses text. A sudo_log_ca_file is read relative to baseDir (at most
  // 64 KiB). Errors:
  //   "more than one YAML document", the YAML decoder's (unknown keys, keys
  //   twice, wrong kinds), "hosts: %q is not a host name",
  //   "names no host", "host %s: sudo_log_ca and sudo_log_ca_file both
  //   given", "host %s: sudo_log_ca_file: <read error>"
  static Result<HostsFile> Parse(std::string_view text, const std::string& baseDir);
  // Reads and parses the file at path; errors begin "<path>: ".
  static Result<HostsFile> Read(const std::string& path);

  // The hosts in byte order of their names.
  const std::vector<HostPlan>& hosts() const { return hosts_; }
  const HostPlan* Find(std::string_view host) const;

 private:
  yamldoc::Document doc_;
  std::vector<HostPlan> hosts_;
};

// The version of a new publication at now: now in UTC to the whole
// second, or one second past the last publication's version when the
// clock is not past it (a clock that went back, two publications within a
// second), so that versions only move forward.
Time NextVersion(Time now, std::optional<Time> last);

// The admin key's public half.
Result<sshsig::PublicKey> AdminPublicKey(std::span<const std::uint8_t> adminKey);

// The part text of plan at version, with the console's admin key line and
// approval key text.
Result<std::string> PartText(const HostPlan& plan, Time version, std::string_view signingKey,
                             std::string_view approveKey);

// The list text: the header, "version <version>", then "<host> <sum>" for
// each host in byte order, every line ending in a line feed.
std::string ListText(Time version, const std::map<std::string, std::string>& sums);

// Every part, the list and its signature for the hosts at version, each
// checked as a host will check it (Check below) before it is returned.
// Errors name the host: "alpha: part: ...".
Result<Publication> Build(const HostsFile& hosts, std::span<const std::uint8_t> adminKey,
                          std::string_view approveKey, Time version);

// A publication as a host checks it: the list parses and is signed by
// admin under "kiv-policy", every part is the one the list names for its
// host (hostpart's ForHost), the list names no host without a part.
Error Check(const Publication& p, const sshsig::PublicKey& admin);

// How a host took what was posted.
enum class Outcome { kInstalled, kRefused, kPending, kNotReached, kUnclear };

struct HostOutcome {
  Outcome outcome = Outcome::kNotReached;
  std::string line;  // "<host>: installed: ...", ending in a line feed
};

// Reads a host's answer (an appwire::policyResult, or the error that kept
// it from answering) to a post of what has the SHA-256 sum. One line, the host's texts made safe
// to print and their lines joined by "; ":
//   "<host>: installed: <the host's message>"                      200, ok
//   "<host>: refused: <the reason>"                                422
//   "<host>: refused: <the reason> (<status>)"                     400, 413, 500, ...
//   "<host>: handed to root and pending: <the host's message>"     202
//   "<host>: not reached: <error>"                                 no answer
//   "<host>: answered <status> with what is not a result for this part: <why>"
HostOutcome ReadAnswer(std::string_view host, const Result<Answer>& answer, std::string_view sum);

}  // namespace kiv::owner
