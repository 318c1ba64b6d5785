/*
 * Turns a policy file's YAML into the Render, SSH and Sudo rule lists and answers whether a grant,
 * a sudo request or a render is allowed. Load falls back to Default when the file does not exist.
 * Parse decodes the first YAML document with Decoder, rejects any further document, then has
 * Validate check the rules and fill MaxTTL, MaxDuration and level from their texts. The Allow
 * methods compare against those filled fields rather than the raw texts, so they need a Policy
 * that came through Validate or Default.
 */
#include "policy/policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "base/fd.h"
#include "base/ids.h"
#include "base/text.h"
#include "yamldoc/yamldoc.h"

namespace kiv::policy {

namespace {

using namespace std::chrono_literals;

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// ^[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}$
bool ValidGroup(std::string_view s) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (s.empty() || s.size() > 64 || !word(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return word(c) || c == '.' || c == '-'; });
}

// ---------------------------------------------------------------------------
// Strict decoding of the document's tree into the records.

using yamldoc::Node;

// Each callback returns true through Found when it handles a key and false for any other key,
// leaving that key to yamldoc's Map.
class Decoder {
 public:
  Error Top(const Node* n, Policy* p) {
    return d_.Map(n, "the policy", [&](std::string_view key, const Node* v) -> Result<bool> {
      if (key == "render") return Found(Rules(v, &p->Render, "a render rule", "a list of render rules"));
      if (key == "ssh") return Found(Rules(v, &p->SSH, "an ssh rule", "a list of ssh rules"));
      if (key == "sudo") return Found(Rules(v, &p->Sudo, "a sudo rule", "a list of sudo rules"));
      return false;
    });
  }

 private:
  static Result<bool> Found(Error e) { return yamldoc::Decoder::Found(std::move(e)); }

  template <class R>
  Error Rules(const Node* n, std::vector<R>* out, std::string_view what,
              std::string_view listWhat) {
    if (Error e = d_.Visit(n)) return e;
    out->clear();
    // A key with no value gives an empty list; any other non-sequence is rejected with the
    // listWhat text.
    if (n->kind == Node::kNull) return Error();
    if (n->kind != Node::kSeq) return yamldoc::Decoder::Want(n, listWhat);
    for (const Node* item : n->items) {
      // The record is appended before its fields are decoded, so Field writes into the new
      // element; the first item that fails stops the whole decode.
      out->emplace_back();
      R* r = &out->back();
      if (Error e = d_.Map(item, what,
                           [&](std::string_view key, const Node* v) { return Field(key, v, r); }))
        return e;
    }
    return Error();
  }

  // Durations stay text here and are parsed only in Validate, which fills MaxTTL and MaxDuration.
  Result<bool> Field(std::string_view key, const Node* v, RenderRule* r) {
    if (key == "group") return Found(d_.String(v, &r->Group));
    if (key == "names") return Found(d_.Strings(v, &r->Names));
    if (key == "max_ttl") return Found(d_.String(v, &r->TTL));
    return false;
  }
  // root and sudo are both stored as given; Validate merges them into one level.
  Result<bool> Field(std::string_view key, const Node* v, SSHRule* r) {
    if (key == "machine") return Found(d_.String(v, &r->Machine));
    if (key == "principals") return Found(d_.Strings(v, &r->Principals));
    if (key == "max_duration") return Found(d_.String(v, &r->Duration));
    if (key == "root") return Found(d_.Bool(v, &r->Root));
    if (key == "sudo") return Found(d_.String(v, &r->Sudo));
    return false;
  }
  Result<bool> Field(std::string_view key, const Node* v, SudoRule* r) {
    if (key == "user") return Found(d_.String(v, &r->User));
    if (key == "max_duration") return Found(d_.String(v, &r->Duration));
    if (key == "root") return Found(d_.Bool(v, &r->Root));
    if (key == "secrets") return Found(d_.Strings(v, &r->Secrets));
    return false;
  }

  yamldoc::Decoder d_;
};

// ---------------------------------------------------------------------------
// Validation, in the order the messages are promised.

Error Validate(Policy* p) {
  for (std::size_t i = 0; i < p->Render.size(); ++i) {
    RenderRule& r = p->Render[i];
    if (!ValidGroup(r.Group)) return Errorf("policy: render[{}]: invalid group", i);
    if (r.Names.empty() || r.Names.size() > kMaxRenderNames)
      return Errorf("policy: render[{}]: names must have 1..{} entries", i, kMaxRenderNames);
    for (const std::string& n : r.Names)
      if (n != "*" && !ValidSecretName(n))
        return Errorf("policy: render[{}]: invalid name", i);
    // The bounds are inclusive: a max_ttl equal to either bound passes.
    Result<kiv::Duration> ttl = parseDuration(r.TTL, 1min, 24h);
    if (!ttl.ok()) return Error::Wrap(fmt::format("policy: render[{}]: max_ttl", i), ttl.error());
    r.MaxTTL = *ttl;
  }

  // An agent account belongs to one machine, across all rules.
  std::map<std::string, std::string> owner;
  // This pass runs before the per-rule checks, so a principal claimed by two machines is reported
  // even when a later rule is also invalid. Example: agent-x under machine a in ssh[0] and under
  // machine b in ssh[1] fails at ssh[1]. Listing it again for the same machine is allowed, and
  // non-agent principals are not tracked.
  for (std::size_t i = 0; i < p->SSH.size(); ++i) {
    const SSHRule& r = p->SSH[i];
    for (const std::string& pr : r.Principals) {
      if (!StartsWith(pr, "agent-")) continue;
      auto [it, added] = owner.emplace(pr, r.Machine);
      if (!added && it->second != r.Machine)
        return Errorf(
            "policy: ssh[{}]: {} is already allowed for {}; an agent account belongs to one machine",
            i, pr, it->second);
    }
  }

  for (std::size_t i = 0; i < p->SSH.size(); ++i) {
    SSHRule& r = p->SSH[i];
    if (!ValidHost(r.Machine)) return Errorf("policy: ssh[{}]: invalid machine", i);
    if (r.Principals.empty() || r.Principals.size() > kMaxPrincipals)
      return Errorf("policy: ssh[{}]: principals must have 1..{} entries", i, kMaxPrincipals);
    for (const std::string& pr : r.Principals)
      if (!ValidAgentAccount(pr)) return Errorf("policy: ssh[{}]: invalid principal", i);
    Result<kiv::Duration> d = parseDuration(r.Duration, 1min, 8h);
    if (!d.ok()) return Error::Wrap(fmt::format("policy: ssh[{}]: max_duration", i), d.error());
    r.MaxDuration = *d;
    if (r.Sudo == "root" || (r.Sudo.empty() && r.Root))
      r.level = Level::kRoot;
    else if (r.Sudo == "command")
      r.level = Level::kCommand;
    else if (r.Sudo.empty() || r.Sudo == "none")
      r.level = Level::kNone;
    else
      return Errorf("policy: ssh[{}]: sudo is none, command or root", i);
    // root: true with sudo: command or none is rejected because the two name different levels;
    // root: true with sudo: root passes.
    if (r.Root && r.level != Level::kRoot)
      return Errorf("policy: ssh[{}]: root: true and sudo: {} disagree; give sudo only", i, r.Sudo);
  }

  std::set<std::string> users;
  // A second rule for the same user is rejected, so AllowSudo and AllowSudoSecrets never see more
  // than one rule per user.
  for (std::size_t i = 0; i < p->Sudo.size(); ++i) {
    SudoRule& r = p->Sudo[i];
    if (!ValidLocalUser(r.User))
      return Errorf("policy: sudo[{}]: invalid user (never root or an agent-* account)", i);
    if (!users.insert(r.User).second) return Errorf("policy: sudo[{}]: {} is listed twice", i, r.User);
    Result<kiv::Duration> d = parseDuration(r.Duration, 1min, 8h);
    if (!d.ok()) return Error::Wrap(fmt::format("policy: sudo[{}]: max_duration", i), d.error());
    r.MaxDuration = *d;
    if (r.Secrets.size() > kMaxSudoSecrets)
      return Errorf("policy: sudo[{}]: at most {} secrets", i, kMaxSudoSecrets);
    for (const std::string& s : r.Secrets) {
      // "*" is accepted only as the sole entry; for ["*", "A"] the check fails on "*" itself.
      bool ok = s == "*" ? r.Secrets.size() == 1 : SecretEnvName(s);
      if (!ok) return Errorf("policy: sudo[{}]: invalid or reserved secret name {}", i, Quote(s));
    }
  }
  return Error();
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kNone:
      return "none";
    case Level::kCommand:
      return "command";
    case Level::kRoot:
      return "root";
  }
  // Reached only for a value outside the three enumerators; it answers "none".
  return "none";
}

// A "*" anywhere in Secrets allows every name.
bool SudoRule::allowsSecret(std::string_view name) const {
  return Contains(Secrets, "*") || Contains(Secrets, name);
}

Error Policy::AllowGrant(std::string_view machine, std::string_view principal,
                         kiv::Duration duration, Level level) const {
  if (duration <= kiv::Duration::zero()) return Error::New("policy: duration must be positive");
  // Any level above kNone needs an agent- principal.
  if (level > Level::kNone && !StartsWith(principal, "agent-"))
    return Error::New("policy: root is only for agent accounts");
  // The first rule with the same machine, the principal listed, a MaxDuration at least duration
  // and a level not below the one asked for, by the enum's ordering, allows the grant.
  for (const SSHRule& r : SSH)
    if (r.Machine == machine && Contains(r.Principals, principal) && r.MaxDuration >= duration &&
        r.level >= level)
      return Error();
  return Error::New("policy: grant not allowed");
}

Error Policy::AllowSudo(std::string_view user, kiv::Duration duration, bool root,
                        const std::vector<std::string>& secrets) const {
  if (duration <= kiv::Duration::zero()) return Error::New("policy: duration must be positive");
  if (root && !secrets.empty()) return Error::New("policy: secrets are for a command, not root");
  for (const SudoRule& r : Sudo) {
    // Only the first rule that fits user, duration and root decides; if it refuses a secret, no
    // later rule is tried.
    if (r.User != user || r.MaxDuration < duration || (root && !r.Root)) continue;
    for (const std::string& s : secrets)
      if (!r.allowsSecret(s)) return Error::New("policy: secret not allowed for sudo");
    return Error();
  }
  return Error::New("policy: sudo not allowed");
}

Error Policy::AllowSudoSecrets(std::string_view user,
                               const std::vector<std::string>& secrets) const {
  // No duration or root check here: the user's rule alone decides which secrets are allowed.
  for (const SudoRule& r : Sudo) {
    if (r.User != user) continue;
    for (const std::string& s : secrets)
      if (!r.allowsSecret(s)) return Error::New("policy: secret not allowed for sudo");
    return Error();
  }
  return Error::New("policy: sudo not allowed");
}

Error Policy::AllowRender(const std::vector<std::string>& groups,
                          const std::vector<std::string>& names, kiv::Duration ttl) const {
  if (ttl <= kiv::Duration::zero()) return Error::New("policy: ttl must be positive");
  if (names.empty()) return Error::New("policy: no names requested");
  for (const RenderRule& r : Render) {
    // A rule fits when it applies to any group or to one of the caller's groups and its MaxTTL
    // covers ttl. All names must appear in one rule: with rule A naming a and b and rule B naming
    // c, a request for a and c is refused.
    if (!(r.any || Contains(groups, r.Group)) || r.MaxTTL < ttl) continue;
    if (Contains(r.Names, "*")) return Error();
    if (std::all_of(names.begin(), names.end(),
                    [&](const std::string& n) { return Contains(r.Names, n); }))
      return Error();
  }
  return Error::New("policy: render not allowed");
}

std::vector<std::string> Policy::AgentPrincipals() const {
  // The set drops duplicates across rules and returns the names sorted.
  std::set<std::string> all;
  for (const SSHRule& r : SSH)
    for (const std::string& p : r.Principals)
      if (StartsWith(p, "agent-")) all.insert(p);
  return {all.begin(), all.end()};
}

bool Policy::AllowsRoot() const {
  // Any SSH level other than kNone counts, so a command-level rule makes this true as well.
  for (const SSHRule& r : SSH)
    if (r.level != Level::kNone) return true;
  for (const SudoRule& r : Sudo)
    if (r.Root) return true;
  return false;
}

// One render rule for any group, every name and at most 15 minutes; no ssh or sudo rules.
Policy Default() {
  Policy p;
  RenderRule r;
  r.Names = {"*"};
  r.MaxTTL = 15min;
  r.any = true;
  p.Render.push_back(std::move(r));
  return p;
}

// A parse failure loses its reason and becomes "not a duration"; callers wrap it with the field,
// giving e.g. "policy: ssh[0]: max_duration: not a duration".
Result<kiv::Duration> parseDuration(std::string_view text, kiv::Duration min, kiv::Duration max) {
  Result<kiv::Duration> d = ParseDuration(text);
  if (!d.ok()) return Error::New("not a duration");
  if (*d < min || *d > max)
    return Errorf("must be between {} and {}", DurationString(min), DurationString(max));
  return d;
}

Result<Policy> Parse(std::string_view data) {
  if (data.size() > kMaxPolicySize) return Error::New("policy: file larger than 64 KiB");
  Result<yamldoc::Document> doc = yamldoc::ParseFirst(data);
  if (!doc.ok()) return Error::Wrap("policy: parse", doc.error());
  Policy p;
  Decoder d;
  if (Error e = d.Top(doc->root(), &p)) return Error::Wrap("policy: parse", e);
  // Further documents are checked only after the first one decodes, so a decode error is reported
  // ahead of them; Validate runs last.
  if (doc->more()) return Error::New("policy: more than one YAML document");
  if (Error e = Validate(&p)) return e;
  return p;
}

Result<Policy> Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is not an error: the default policy applies. Any other open failure is
    // returned.
    if (errno == ENOENT) return Default();
    return Error::Wrap("policy: open", Error::Sys("open", path, errno));
  }
  // Asking for one byte more than kMaxPolicySize lets Parse's size check catch a file that is too
  // large.
  Result<std::string> data = ReadUpTo(fd, kMaxPolicySize + 1, path);
  ::close(fd);
  if (!data.ok()) return Error::Wrap("policy: read", data.error());
  return Parse(*data);
}

}  // namespace kiv::policy
