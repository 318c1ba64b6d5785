// For the tests: host parts and policy lists made the way the owner's app
// makes them, independently of the code under test. The part is a YAML
// text written out here; the list is "kiv policy list v1", the version and
// "<host> <SHA-256 of the part>" computed with OpenSSL; the signature is the
// real `ssh-keygen -Y sign -n kiv-policy` over the list.
#pragma once

#include <openssl/sha.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/namespace_host.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::install::testing {

// The log server's CA (made with openssl req -x509 -newkey ed25519).
inline constexpr char kTestCA[] = R"(-----BEGIN CERTIFICATE-----
MIIBQDCB86ADAgECAhQvPGzeKQBAiSn9ob3buNphzPl9sDAFBgMrZXAwFjEUMBIG
A1UEAwwLa2l2LXRlc3QtY2EwHhcNMjYxMjE1MTYwMjQ4WhcNMzYxMjEyMTYwMjQ4
WjAWMRQwEgYDVQQDDAtraXYtdGVzdC1jYTAqMAUGAytlcAMhAE44AXWfqEjjzbtJ
olSWIzuagHGbEUStftAlYluGhbuNo1MwUTAdBgNVHQ4EFgQUjUgNJDEPCng2QM9x
Ucx94GCoDAQwHwYDVR0jBBgwFoAUjUgNJDEPCng2QM9xUcx94GCoDAQwDwYDVR0T
AQH/BAUwAwEB/zAFBgMrZXADQQCTRg6utDHBBYtHBKVv9Z1uzqgtMfubs9OFZ2Pe
dyRK5Du7H0hbWkeZ5yEO9H4D25Ow9GEJasPbmZsTPtdQepYE
-----END CERTIFICATE-----
)";

// Fixed keys: an approval key and a pinned machine's key (ssh-keygen made
// them once; only their public halves are used).
inline constexpr char kApproveKey[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAII/OFk/jC75gEcpu9jVid79L9wiH/YOZCP8Qj62CitiQ";
inline constexpr char kMachineKey[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIApGjeSwWurjlUshv/c7Z6k34kd57tEkvra+VBSeyqAs";
// kApproveKey as the approvers file keeps it (its canonical text).
inline constexpr char kApproveKeyText[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAII/OFk/jC75gEcpu9jVid79L9wiH/YOZCP8Qj62CitiQ kiv-approve";
// The base64 of kMachineKey, as it stands in an authorized-keys line.
inline constexpr char kMachineKeyBase64[] = "AAAAC3NzaC1lZDI1NTE5AAAAIApGjeSwWurjlUshv/c7Z6k34kd57tEkvra+VBSeyqAs";

// The agent user, the sudo user and the agent account of the test part.
inline constexpr char kAgentUser[] = "kivt-alice";
inline constexpr char kAgentAccount[] = "agent-kivt-ci";

// The policy of the test part as it stands in the part (indented under
// "policy:"): an SSH rule for the machine at level none, a sudo rule for
// the agent user, a render rule.
inline constexpr char kTestPolicy[] = R"(
  ssh:
    - machine: builder
      principals: [agent-kivt-ci]
      max_duration: 2h
  sudo:
    - user: kivt-alice
      max_duration: 1h
  render:
    - group: deploy
      names: [DB_PASSWORD]
      max_ttl: 15m)";

// The test part. @HOST@, @VERSION@, @OWNER@ (the owner's signing key),
// @BUNDLE@ (a bundle key), @USERS@, @POLICY@ and @CA@ (the sudo_log_ca
// lines, or nothing) are filled by Part().
inline constexpr char kPartTemplate[] = R"(host: @HOST@
version: @VERSION@
site:
  domain: example.test
  networks: [100.64.0.0/10, "fd7a:115c:a1e0::/48"]
  relay: https://127.0.0.1:9/
  ports: {approval: 8443, request: 8444}
  sudo_log_server: logs.example.test:30344
@CA@signing_keys: ["@OWNER@ the owner"]
bundle_keys: ["@BUNDLE@"]
approve_keys:
  - "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAII/OFk/jC75gEcpu9jVid79L9wiH/YOZCP8Qj62CitiQ phone"
  - "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAII/OFk/jC75gEcpu9jVid79L9wiH/YOZCP8Qj62CitiQ the same again"
machines: ["builder 100.64.0.7 fd7a:115c:a1e0::7 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIApGjeSwWurjlUshv/c7Z6k34kd57tEkvra+VBSeyqAs"]
agent_users: [@USERS@]
policy:@POLICY@
)";

inline std::string Replace(std::string s, std::string_view what, std::string_view with) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

// What one part is made of.
struct PartFields {
  std::string host = "hosta";
  std::string version = "2026-03-01T10:00:00+01:00";
  std::string owner;   // the signing key, "ssh-ed25519 AAAA..."
  std::string bundle;  // the bundle key
  bool ca = true;      // with sudo_log_ca
  std::string users = kAgentUser;
  std::string policy = kTestPolicy;
};

inline std::string Part(const PartFields& p) {
  std::string ca;
  if (p.ca) {
    ca = "  sudo_log_ca: |\n";
    std::string_view rest = kTestCA;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      ca += "    " + std::string(rest.substr(0, nl)) + "\n";
      rest.remove_prefix(nl + 1);
    }
  }
  std::string s = kPartTemplate;
  s = Replace(s, "@HOST@", p.host);
  s = Replace(s, "@VERSION@", p.version);
  s = Replace(s, "@OWNER@", p.owner);
  s = Replace(s, "@BUNDLE@", p.bundle);
  s = Replace(s, "@USERS@", p.users);
  s = Replace(s, "@POLICY@", p.policy);
  s = Replace(s, "@CA@", ca);
  return s;
}

// SHA-256 as 64 lower-case hex digits, on OpenSSL.
inline std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  char buf[3];
  for (unsigned char b : md) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// The policy list of one publication: its version and each host's part.
inline std::string List(std::string_view version, const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out = "kiv policy list v1\nversion " + std::string(version) + "\n";
  for (const auto& [host, part] : parts) out += host + " " + Sha256Hex(part) + "\n";
  return out;
}

// A part, its list and the list's signature by key.
struct Published {
  std::string part, list, sig;
};

inline Published Publish(const kiv::testing::TempDir& dir, const kiv::testing::SshKey& key, const PartFields& fields,
                         std::string_view ns = "kiv-policy") {
  Published p;
  p.part = Part(fields);
  p.list = List(fields.version, {{fields.host, p.part}});
  p.sig = kiv::testing::SshSign(dir, key, ns, p.list);
  return p;
}

// An allowed-signers line as the installed admin_signers has it.
inline std::string SignersLine(std::string_view namespaces, std::string_view key) {
  return "admin namespaces=\"" + std::string(namespaces) + "\" " + std::string(key) + "\n";
}

// A secrets bundle for host, made by hand: one credential per name, its
// halves and ciphertext random-looking but of the right sizes.
inline std::string BundleText(std::string_view host, std::string_view lastmodified,
                              const std::vector<std::string>& names) {
  std::string creds;
  for (const std::string& n : names) {
    if (!creds.empty()) creds += ",";
    creds += "\"" + n +
             "\":[{\"version\":1,\"a\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\",\"nonce\":\"AAECAwQFBgcICQoL\","
             "\"ct\":\"AAECAwQFBgcICQoLDA0ODw==\"}]";
  }
  return "{\"v\":2,\"host\":\"" + std::string(host) + "\",\"lastmodified\":\"" + std::string(lastmodified) +
         "\",\"credentials\":{" + creds + "}}";
}

// A host of the test's own for installing (root only): the machine has no
// service manager, so /usr/bin/systemctl is a stand-in that appends its
// arguments to <dir>/systemctl.calls; kiv's groups, the docker group and
// the agent user are made with the real groupadd and useradd, and kiv's
// configuration and state directories exist.
inline kiv::testing::NamespaceHostOptions InstallHostOptions(const kiv::testing::TempDir& dir) {
  kiv::testing::NamespaceHostOptions opts;
  const std::string systemctl =
      dir.Write("systemctl", "#!/bin/sh\necho \"$*\" >> " + dir.Path("systemctl.calls") + "\n", 0755);
  opts.binds.push_back({systemctl, "/usr/bin/systemctl"});
  return opts;
}

// Prepares a host made with InstallHostOptions; the first failing command
// and its output, or empty.
inline std::string PrepareInstallHost(const kiv::testing::NamespaceHost& host) {
  const std::vector<std::vector<std::string>> cmds = {
      {"/usr/sbin/groupadd", "kiv"},
      {"/usr/sbin/groupadd", "kiv-agents"},
      {"/usr/sbin/groupadd", "docker"},
      {"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", kAgentUser},
      {"/bin/mkdir", "-p", "-m", "0755", "/usr/local/etc/kiv"},
      {"/bin/mkdir", "-p", "-m", "0700", "/var/db/kiv"},
  };
  for (const auto& cmd : cmds) {
    kiv::testing::Outcome o = host.Run(cmd);
    if (o.code != 0) return cmd[0] + ": " + o.output;
  }
  return "";
}

}  // namespace kiv::install::testing
