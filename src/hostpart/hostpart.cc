#include "hostpart/hostpart.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "approvekey/approvekey.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/text.h"
#include "yamldoc/yamldoc.h"

namespace kiv::hostpart {

namespace {

using yamldoc::Node;

// The key types that may sign for kiv, in the order of the type table.
constexpr std::array<std::string_view, 4> kSigningTypes = {
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "ecdsa-sha2-nistp256",
    "ssh-ed25519",
};

constexpr std::string_view kListHeader = "kiv policy list v1";

constexpr std::string_view kSignersHeader =
    "# The owner's signing keys, from this host's part of the policy.\n";
constexpr std::string_view kPolicyHeader =
    "# kiv-policy-signed {}\n"
    "# This host's part of the policy, from the kiv app; replaced by the next one.\n";

// ---------------------------------------------------------------------------
// The part as written, before any check.

struct RawPart {
  std::string host;
  std::string version;
  Site site;
  std::vector<std::string> signingKeys;
  std::vector<std::string> bundleKeys;
  std::vector<std::string> approveKeys;
  std::vector<std::string> machines;
  std::vector<std::string> agentUsers;
  const Node* policy = nullptr;  // the policy's tree; null when absent
};

class PartDecoder {
 public:
  Error Top(const Node* n, RawPart* p) {
    return d_.Map(n, "the part", [&](std::string_view key, const Node* v) -> Result<bool> {
      if (key == "host") return Found(d_.String(v, &p->host));
      if (key == "version") return Found(d_.String(v, &p->version));
      if (key == "site") return Found(SiteMap(v, &p->site));
      if (key == "signing_keys") return Found(d_.Strings(v, &p->signingKeys));
      if (key == "bundle_keys") return Found(d_.Strings(v, &p->bundleKeys));
      if (key == "approve_keys") return Found(d_.Strings(v, &p->approveKeys));
      if (key == "machines") return Found(d_.Strings(v, &p->machines));
      if (key == "agent_users") return Found(d_.Strings(v, &p->agentUsers));
      if (key == "policy") {
        // Kept as a tree; the policy parser reads its re-encoding.
        if (Error e = d_.Visit(v)) return e;
        p->policy = v;
        return true;
      }
      return false;
    });
  }

 private:
  static Result<bool> Found(Error e) { return yamldoc::Decoder::Found(std::move(e)); }

  Error SiteMap(const Node* n, Site* s) {
    std::string ignored;
    return d_.Map(n, "the site", [&](std::string_view key, const Node* v) -> Result<bool> {
      if (key == "domain") return Found(d_.String(v, &s->Domain));
      if (key == "networks") return Found(d_.Strings(v, &s->Networks));
      if (key == "interface") return Found(d_.String(v, &s->Interface));
      if (key == "relay") return Found(d_.String(v, &s->Relay));
      if (key == "ports") return Found(PortsMap(v, &s->Ports));
      if (key == "sudo_log_server") return Found(d_.String(v, &s->SudoLogServer));
      if (key == "sudo_log_server_plain") return Found(d_.String(v, &s->SudoLogServerPlain));
      if (key == "sudo_log_ca") return Found(d_.String(v, &s->SudoLogCA));
      // Accepted and ignored.
      if (key == "repository" || key == "release_key") return Found(d_.String(v, &ignored));
      return false;
    });
  }

  Error PortsMap(const Node* n, Ports* p) {
    return d_.Map(n, "the ports", [&](std::string_view key, const Node* v) -> Result<bool> {
      if (key == "approval") return Found(d_.Int(v, &p->Approval));
      if (key == "request") return Found(d_.Int(v, &p->Request));
      return false;
    });
  }

  yamldoc::Decoder d_;
};

// ---------------------------------------------------------------------------
// The checks of Parse, each returning the text that follows "part: ".

// A site setting goes into the site file as one line; a line feed would
// add settings of its own, and a "#" would cut the value short.
Error OneLine(std::string_view name, std::string_view value) {
  if (value.find_first_of("\n#") == std::string_view::npos) return Error();
  return Errorf("{} {} is not one line", name, Quote(value));
}

Error SettingsOneLine(const Site& s) {
  const std::pair<std::string_view, const std::string*> one[] = {
      {"domain", &s.Domain},
      {"interface", &s.Interface},
      {"relay", &s.Relay},
      {"sudo_log_server", &s.SudoLogServer},
      {"sudo_log_server_plain", &s.SudoLogServerPlain},
  };
  for (const auto& [name, value] : one)
    if (Error e = OneLine(name, *value)) return e;
  for (const std::string& n : s.Networks)
    if (Error e = OneLine("networks", n)) return e;
  return Error();
}

// sudo_log_ca: PEM certificates and nothing else, for a TLS log server.
Error CheckLogCA(const Site& s) {
  std::string_view rest = s.SudoLogCA;
  int blocks = 0;
  while (std::optional<PEMFound> found = PEMDecode(rest)) {
    if (found->block.type != "CERTIFICATE")
      return Error::New("sudo_log_ca holds something other than certificates");
    ++blocks;
    rest = found->rest;
  }
  if (blocks == 0 || !TrimSpace(rest).empty())
    return Error::New("sudo_log_ca is not PEM certificates");
  if (s.SudoLogServer.empty()) return Error::New("sudo_log_ca without sudo_log_server");
  return Error();
}

Result<kiv::site::Site> CheckSite(Site& s) {
  if (s.Ports.Approval == 0) s.Ports.Approval = kDefaultApprovalPort;
  if (s.Ports.Request == 0) s.Ports.Request = kDefaultRequestPort;
  if (Error e = SettingsOneLine(s)) return e;
  Result<kiv::site::Site> parsed = kiv::site::Parse(siteText(s));
  if (!parsed.ok()) return parsed.error();
  if (!s.SudoLogCA.empty())
    if (Error e = CheckLogCA(s)) return e;
  return parsed;
}

bool Listed(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The policy against the rest of the part.
Error CheckRules(const Part& p) {
  for (const policy::SSHRule& r : p.Policy.SSH) {
    bool pinned = std::any_of(p.Machines.begin(), p.Machines.end(),
                              [&](const grant::Pin& pin) { return pin.Machine == r.Machine; });
    if (!pinned)
      return Errorf("an ssh rule names machine {}, which machines does not list", r.Machine);
  }
  for (const policy::SudoRule& r : p.Policy.Sudo)
    if (!Listed(p.AgentUsers, r.User)) return Errorf("sudo user {} is not in agent_users", r.User);
  if ((!p.Policy.Sudo.empty() || p.Policy.AllowsRoot()) && p.Site.SudoLogServer.empty() &&
      p.Site.SudoLogServerPlain.empty())
    return Error::New(
        "the rules allow sudo or root, but the site names no sudo_log_server to record them");
  return Error();
}

Result<std::string> PolicyText(Time version, const Node* policy) {
  std::string body = "render: []\n";
  if (policy != nullptr && policy->kind != Node::kNull) {
    Result<std::string> encoded = yamldoc::Encode(policy);
    if (!encoded.ok()) return encoded.error();
    std::string_view trimmed = TrimSpace(*encoded);
    if (!trimmed.empty() && trimmed != "{}") body = std::move(*encoded);
  }
  return fmt::format(kPolicyHeader, FormatRFC3339(version)) + body;
}

// ---------------------------------------------------------------------------
// Codes.

std::string Grouped(std::string_view chars, std::size_t groups) {
  std::string out;
  for (std::size_t g = 0; g < groups; ++g) {
    if (g > 0) out += '-';
    out += chars.substr(g * 4, 4);
  }
  return out;
}

std::string Crockford(std::string_view text) {
  return Base32Encode(Sha256(text), kBase32Crockford);
}

bool IsHexSum(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// ---------------------------------------------------------------------------

std::string siteText(const Site& s) {
  std::string out(kiv::site::kPartHeader);
  out += fmt::format("domain {}\n", s.Domain);
  out += "networks";
  for (std::size_t i = 0; i < s.Networks.size(); ++i) {
    out += ' ';
    out += s.Networks[i];
  }
  out += '\n';
  if (!s.Interface.empty()) out += fmt::format("interface {}\n", s.Interface);
  out += fmt::format("relay {}\n", s.Relay);
  out += fmt::format("ports {} {}\n", s.Ports.Approval, s.Ports.Request);
  if (!s.SudoLogServer.empty()) out += fmt::format("sudo_log_server {}\n", s.SudoLogServer);
  if (!s.SudoLogServerPlain.empty())
    out += fmt::format("sudo_log_server_plain {}\n", s.SudoLogServerPlain);
  return out;
}

Result<std::vector<sshsig::PublicKey>> ParseSigningKeys(const std::vector<std::string>& keys) {
  if (keys.empty()) return Error::New("no signing_keys");
  std::vector<sshsig::PublicKey> out;
  for (const std::string& text : keys) {
    std::string_view trimmed = TrimSpace(text);
    Result<sshsig::AuthorizedKeyLine> line = sshsig::ParseAuthorizedKey(trimmed);
    if (trimmed.find('\n') != std::string_view::npos || !line.ok() || !line->options.empty())
      return Errorf("signing_keys: {} is not one public key", Quote(text));
    const std::string& type = line->key.type();
    if (std::find(kSigningTypes.begin(), kSigningTypes.end(), type) == kSigningTypes.end())
      return Errorf("signing_keys: a {} key cannot sign for kiv", type);
    if (std::find(out.begin(), out.end(), line->key) != out.end())
      return Error::New("signing_keys: a key twice");
    out.push_back(std::move(line->key));
  }
  return out;
}

Result<Part> Parse(std::string_view data) {
  if (data.size() > kMaxPartSize) return Error::New("part: larger than 128 KiB");

  Result<yamldoc::Document> doc = yamldoc::ParseFirst(data);
  if (!doc.ok()) return Error::Wrap("part", doc.error());
  RawPart raw;
  PartDecoder decoder;
  if (Error e = decoder.Top(doc->root(), &raw)) return Error::Wrap("part", e);
  if (doc->more()) return Error::New("part: more than one YAML document");

  Part p;
  if (!ValidHost(raw.host)) return Errorf("part: host {} is not a host name", Quote(raw.host));
  p.Host = raw.host;

  Result<Time> version = ParseRFC3339(raw.version);
  if (!version.ok())
    return Errorf("part: version {} is not an RFC 3339 time", Quote(raw.version));
  p.Version = *version;

  Result<kiv::site::Site> parsedSite = CheckSite(raw.site);
  if (!parsedSite.ok()) return Error::Wrap("part: site", parsedSite.error());
  p.Site = std::move(raw.site);
  p.site = std::move(*parsedSite);

  Result<std::vector<sshsig::PublicKey>> signing = ParseSigningKeys(raw.signingKeys);
  if (!signing.ok()) return Error::Wrap("part", signing.error());
  p.SigningKeys = std::move(*signing);

  if (!raw.bundleKeys.empty()) {
    Result<std::vector<sshsig::PublicKey>> bundle = ParseSigningKeys(raw.bundleKeys);
    if (!bundle.ok()) return Error::Wrap("part: bundle_keys", bundle.error());
    p.BundleKeys = std::move(*bundle);
    for (const sshsig::PublicKey& k : p.BundleKeys)
      if (std::find(p.SigningKeys.begin(), p.SigningKeys.end(), k) != p.SigningKeys.end())
        return Error::New("part: a key in both signing_keys and bundle_keys");
  }

  if (raw.approveKeys.empty())
    return Error::New("part: no approve_keys: nothing could approve a request");
  for (const std::string& k : raw.approveKeys) {
    Result<approvekey::RawKey> key = approvekey::ParseAuthorizedKey(k);
    if (!key.ok()) return Error::Wrap("part: approve_keys", key.error());
  }
  p.ApproveKeys = std::move(raw.approveKeys);

  for (const std::string& m : raw.machines) {
    if (m.find_first_of("\n#") != std::string::npos)
      return Errorf("part: machines: {} is not one line", Quote(m));
    p.machineText += m;
    p.machineText += '\n';
  }
  Result<std::vector<grant::Pin>> pins = grant::ParsePins(p.machineText);
  if (!pins.ok()) return Error::Wrap("part: machines", pins.error());
  p.Machines = std::move(*pins);

  for (const std::string& u : raw.agentUsers)
    if (!ValidLocalUser(u))
      return Errorf("part: agent_users: {} is not a local user kiv can let run agents", Quote(u));
  p.AgentUsers = std::move(raw.agentUsers);

  Result<std::string> text = PolicyText(p.Version, raw.policy);
  if (!text.ok()) return Error::Wrap("part: policy", text.error());
  p.policyText = std::move(*text);

  Result<policy::Policy> pol = policy::Parse(p.policyText);
  if (!pol.ok()) return Error::Wrap("part", pol.error());
  p.Policy = std::move(*pol);

  if (Error e = CheckRules(p)) return Error::Wrap("part", e);
  return p;
}

std::map<std::string, std::string> Part::Files() const {
  std::string signers(kSignersHeader);
  auto signer = [&](const sshsig::PublicKey& k, std::string_view namespaces) {
    signers += fmt::format("admin namespaces={} {} {}\n", Quote(namespaces), k.type(),
                           Base64Encode(k.wire()));
  };
  for (const sshsig::PublicKey& k : SigningKeys) signer(k, "kiv-split,kiv-policy");
  for (const sshsig::PublicKey& k : BundleKeys) signer(k, "kiv-split");

  std::string approve;
  for (const std::string& k : ApproveKeys) approve += k + "\n";
  std::string users;
  for (const std::string& u : AgentUsers) users += u + "\n";

  return {
      {"site", siteText(Site)},
      {"admin_signers", std::move(signers)},
      {"approve_keys", std::move(approve)},
      {"pinned_keys", machineText},
      {"agent_users", std::move(users)},
      {"policy", policyText},
      {"sudo-log-server.pem", Site.SudoLogCA},
  };
}

std::string OwnerFingerprint(const std::vector<sshsig::PublicKey>& keys) {
  std::vector<std::string> lines;
  lines.reserve(keys.size());
  for (const sshsig::PublicKey& k : keys) lines.push_back(sshsig::AuthorizedKeyText(k));
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::string text = "kiv owner v1\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  text += '\n';
  return Grouped(Crockford(text), 7);
}

std::string NormalizeFingerprint(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (IsSpace(c) || c == '-') continue;
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    out += c;
  }
  return out;
}

bool SameFingerprint(std::string_view text, const std::vector<sshsig::PublicKey>& keys) {
  std::string typed = NormalizeFingerprint(text);
  return typed.size() == 28 && typed == NormalizeFingerprint(OwnerFingerprint(keys));
}

std::string EnrollCode(std::string_view host, const std::vector<std::string>& keys) {
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  std::string text = "kiv enroll v1\n";
  text += host;
  text += '\n';
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) text += '\n';
    text += sorted[i];
  }
  text += '\n';
  return Grouped(Crockford(text), 3);
}

std::string Sum(std::string_view data) { return HexEncode(Sha256(data)); }

Result<List> ParseList(std::string_view data) {
  if (data.size() > kMaxListSize) return Error::New("list: larger than 64 KiB");
  if (data.ends_with('\n')) data.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    std::size_t nl = data.find('\n', pos);
    lines.push_back(data.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (lines.size() < 3 || lines[0] != kListHeader)
    return Errorf("list: does not start with {} and a version", Quote(kListHeader));

  constexpr std::string_view kVersion = "version ";
  if (!lines[1].starts_with(kVersion)) return Error::New("list: the second line is not the version");
  std::string_view when = lines[1].substr(kVersion.size());
  Result<Time> version = ParseRFC3339(when);
  if (!version.ok()) return Errorf("list: version {} is not an RFC 3339 time", Quote(when));

  List list;
  list.Version = *version;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::vector<std::string_view> f = Fields(lines[i]);
    if (f.size() != 2 || !ValidHost(f[0]) || !IsHexSum(f[1]))
      return Errorf("list: line {} is not a host and a SHA-256", i + 1);
    if (!list.Sums.emplace(std::string(f[0]), std::string(f[1])).second)
      return Errorf("list: {} twice", f[0]);
  }
  return list;
}

Result<Part> List::ForHost(std::string_view host, std::string_view part) const {
  auto it = Sums.find(std::string(host));
  if (it == Sums.end()) return Errorf("the list has no part for {}", host);
  if (Sum(part) != it->second) return Errorf("the part is not the one the list names for {}", host);
  Result<Part> p = Parse(part);
  if (!p.ok()) return p.error();
  if (p->Host != host) return Errorf("the part is for {}, not {}", p->Host, host);
  if (p->Version != Version)
    return Errorf("the part is of {}, the list of {}", FormatRFC3339Nano(p->Version),
                  FormatRFC3339Nano(Version));
  return p;
}

}  // namespace kiv::hostpart
