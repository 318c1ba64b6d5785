// The configuration of one kiv process: the shared flags, filled from the
// site file, and every shared file name derived from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "kiv/core/run_flag.h"
#include "site/site.h"

namespace kiv::core {

// One per process, built by flags(); handlers receive a pointer to it.
struct config {
  std::string host;           // -host
  std::string domain;         // -domain
  std::string etc;            // -etc
  std::string run;            // -run
  std::string state;          // -state
  std::string listen;         // -listen
  std::string reqListen;      // -reqport
  std::string gateState;      // -gate-state
  std::string gateUser;       // -gate-user
  std::string expireState;    // -expire-state
  std::string sudoers;        // -sudoers
  std::string sudoLogServer;  // -sudo-log-server
  std::string sudoLogCA;      // -sudo-log-ca
  std::string sudoTransport;  // -sudo-transport: "tls", "relay" or empty (sudo_transport.h)
  std::string sudoRelay;      // -sudo-relay: where kiv sudo-relay listens
  std::string sudoRelayUser;  // -sudo-relay-user
  std::string kivBin;         // -kiv-bin
  std::string agentsGroup;    // -agents-group
  std::string sshKeygen;      // -ssh-keygen
  std::string kivUser;        // -kiv-user
  std::string reqportUser;    // -reqport-user
  std::string reqportGroup;   // -reqport-group
  std::string pushURL;        // -push-url
  Duration pendingTTL;        // -pending-ttl
  int sshPort = 22;           // -ssh-port
  std::uint32_t ownerUID = 0; // the uid that must own trusted files; no flag

  RunFlag enrolling;       // set while enroll waits for its approval
  RunFlag deferRestart;    // policy application postpones service restarts
  RunFlag restartPending;  // a postponed restart is owed

  // The defaults, before any flag or the site file.
  static config Defaults();

  // Files in the configuration directory.
  std::string siteFile() const { return etc + "/site"; }
  std::string approvers() const { return etc + "/approvers.json"; }
  std::string pins() const { return etc + "/pinned_keys"; }
  std::string policy() const { return etc + "/policy"; }
  std::string policyApplied() const { return etc + "/policy.applied"; }
  std::string policyPart() const { return etc + "/policy.part"; }
  std::string policyList() const { return etc + "/policy.list"; }
  std::string policyListSig() const { return etc + "/policy.list.sig"; }
  std::string policyResult() const { return etc + "/policy.result"; }
  std::string bundleResult() const { return etc + "/bundle.result"; }
  std::string splitBundle() const { return etc + "/split.json"; }
  std::string splitSig() const { return etc + "/split.json.sig"; }
  std::string adminSigners() const { return etc + "/admin_signers"; }
  std::string ownerFingerprint() const { return etc + "/owner-fingerprint"; }
  std::string hostKeys() const { return etc + "/host-keys"; }
  std::string sudoLogServerPEM() const { return etc + "/sudo-log-server.pem"; }

  // serve's state directory.
  std::string policyIncoming() const { return state + "/policy-incoming.json"; }
  std::string bundleIncoming() const { return state + "/bundle-incoming.json"; }
  std::string releaseKeyFile() const { return state + "/release_key"; }
  std::string tlsKeyFile() const { return state + "/tls_key"; }
  std::string splitGuard() const { return state + "/split_lastmodified"; }

  // The gate's state directory.
  std::string grants() const { return gateState + "/grants.json"; }
  std::string ended() const { return gateState + "/ended.json"; }
  std::string extended() const { return gateState + "/extended.json"; }
  std::string sudoGrants() const { return gateState + "/sudo-grants.json"; }
  std::string gatePushKey() const { return gateState + "/push_key"; }

  // expire's state directory.
  std::string announced() const { return expireState + "/announced.json"; }
  std::string stopped() const { return expireState + "/stopped.json"; }
  std::string announceKey() const { return expireState + "/announce_key"; }
  std::string announcedSudo() const { return expireState + "/announced-sudo.json"; }
  std::string sudoLive() const { return expireState + "/sudo-live"; }
  std::string noFullRoot() const { return expireState + "/no-full-root"; }
  std::string expireLock() const { return expireState + "/.lock"; }

  // The runtime directory.
  std::string gateSocket() const { return run + "/gate/gate.sock"; }
  std::string sshSpool() const { return run + "/ssh-in"; }
  std::string sshStateDir() const { return run + "/ssh-state"; }
  std::string sudoSpool() const { return run + "/sudo-in"; }
  std::string sudoStateDir() const { return run + "/sudo-state"; }
  std::string requestSpool() const { return run + "/requests"; }
  std::string outRoot() const { return run + "/out"; }
  std::string outDir(std::string_view user) const { return outRoot() + "/" + std::string(user); }
  std::string sudoSecretsDir() const { return run + "/sudo-secrets"; }

  // host + "." + domain: the approval port's TLS name and the relying-party id.
  std::string fqdn() const { return host + "." + domain; }

  // No error when domain is set; otherwise the error that says how to set it.
  Error needDomain() const;
};

// The fixed places that sshd's authorized-keys command uses (it runs
// without flags).
inline constexpr std::string_view kFixedEtc = "/usr/local/etc/kiv";
inline constexpr std::string_view kFixedAnnounced = "/var/db/kiv-expire/announced.json";

// Parses the shared flags of subcommand name from args and fills what was
// not given from the site file (not read for reqport). A flag error prints
// the flag set's message and listing and ends the process (core::Exit) with
// status 2, -h and -help with 0; other errors are returned: "<name>:
// unexpected arguments [...]", "<name>: <site error>".
Result<config> parseFlags(std::string_view name, const std::vector<std::string>& args);

// parseFlags, with its errors fatal: logged, then core::Exit(1).
config flags(std::string_view name, const std::vector<std::string>& args);

// The site file of c: it must exist (the not-found error comes back
// unchanged), be root-owned and not writable by group or others, and parse.
Result<site::Site> loadSite(const config& c);

// The system host name cut at its first "." in lower case; empty on error.
std::string shortHost();

// The account tools by name (useradd, usermod, passwd, sudo, pw, dscl); an
// empty text for any other name.
std::string_view accountTool(std::string_view name);

}  // namespace kiv::core
