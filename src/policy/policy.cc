#include "policy/policy.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "base/fd.h"
#include "base/ids.h"
#include "base/text.h"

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
// The YAML document as a small tree, built from the parser's events. Nodes
// live in the tree's arena, so an alias is a second pointer to its anchored
// node (cycles included) and nothing is copied or leaked.

struct YNode {
  enum Kind { kNull, kScalar, kSeq, kMap };
  Kind kind = kNull;
  std::string value;            // scalars
  int line = 0;                 // 1-based
  std::vector<YNode*> items;    // sequences: elements; mappings: key, value, key, value...
};

struct Tree {
  std::vector<std::unique_ptr<YNode>> arena;
  YNode* root = nullptr;
};

class Builder : public YAML::EventHandler {
 public:
  explicit Builder(Tree* t) : t_(t) {}

  // The whole document was delivered (the parser may still look ahead).
  bool ended() const { return ended_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override { ended_ = true; }
  void OnNull(const YAML::Mark& m, YAML::anchor_t a) override { Add(New(YNode::kNull, m, a)); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t a) override {
    auto it = anchors_.find(a);
    // The parser refuses an unknown anchor before it reports the alias.
    Add(it == anchors_.end() ? New(YNode::kNull, YAML::Mark::null_mark(), 0) : it->second);
  }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t a,
                const std::string& value) override {
    YNode* n = New(YNode::kScalar, m, a);
    n->value = value;
    Add(n);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t a,
                       YAML::EmitterStyle::value) override {
    YNode* n = New(YNode::kSeq, m, a);
    Add(n);
    stack_.push_back(n);
  }
  void OnSequenceEnd() override { Pop(); }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t a,
                  YAML::EmitterStyle::value) override {
    YNode* n = New(YNode::kMap, m, a);
    Add(n);
    stack_.push_back(n);
  }
  void OnMapEnd() override { Pop(); }

 private:
  YNode* New(YNode::Kind k, const YAML::Mark& m, YAML::anchor_t a) {
    t_->arena.push_back(std::make_unique<YNode>());
    YNode* n = t_->arena.back().get();
    n->kind = k;
    n->line = m.line >= 0 ? m.line + 1 : 0;
    if (a != YAML::NullAnchor) anchors_[a] = n;
    return n;
  }
  void Add(YNode* n) {
    if (stack_.empty()) {
      if (t_->root == nullptr) t_->root = n;
      return;
    }
    stack_.back()->items.push_back(n);
  }
  void Pop() {
    if (!stack_.empty()) stack_.pop_back();
  }

  Tree* t_;
  bool ended_ = false;
  std::vector<YNode*> stack_;
  std::map<YAML::anchor_t, YNode*> anchors_;
};

// Takes the events of a document and keeps nothing.
class Discard : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

std::string ParserError(const YAML::Exception& e) {
  if (e.mark.is_null()) return "yaml: " + e.msg;
  return fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
}

// ---------------------------------------------------------------------------
// Strict decoding of the tree into the records.

const char* KindName(YNode::Kind k) {
  switch (k) {
    case YNode::kNull:
      return "null";
    case YNode::kScalar:
      return "text";
    case YNode::kSeq:
      return "list";
    case YNode::kMap:
      return "mapping";
  }
  return "value";
}

class Decoder {
 public:
  // Aliases let a small document name the same nodes many times; decoding
  // stops well before that costs anything.
  // A document of 64 KiB has far fewer nodes than this without aliases.
  static constexpr std::size_t kMaxVisits = 4 * kMaxPolicySize;

  Error Top(const YNode* n, Policy* p) {
    return Map(n, "the policy", [&](std::string_view key, const YNode* v) -> Result<bool> {
      if (key == "render") return Found(Rules(v, &p->Render, "a render rule", "a list of render rules"));
      if (key == "ssh") return Found(Rules(v, &p->SSH, "an ssh rule", "a list of ssh rules"));
      if (key == "sudo") return Found(Rules(v, &p->Sudo, "a sudo rule", "a list of sudo rules"));
      return false;
    });
  }

 private:
  static Result<bool> Found(Error e) {
    if (e) return e;
    return true;
  }

  Error Visit(const YNode* n) {
    if (++visits_ > kMaxVisits)
      return Errorf("yaml: line {}: document contains excessive aliasing", n->line);
    return Error();
  }

  Error Want(const YNode* n, std::string_view what) {
    return Errorf("yaml: line {}: want {}, found a {}", n->line, what, KindName(n->kind));
  }

  // A mapping whose keys f knows (f returns false for a key it does not
  // declare); null is the empty mapping.
  template <class F>
  Error Map(const YNode* n, std::string_view what, F&& f) {
    if (Error e = Visit(n)) return e;
    if (n->kind == YNode::kNull) return Error();
    if (n->kind != YNode::kMap) return Want(n, fmt::format("a mapping for {}", what));
    std::set<std::string> seen;
    for (std::size_t i = 0; i + 1 < n->items.size(); i += 2) {
      const YNode* k = n->items[i];
      const YNode* v = n->items[i + 1];
      if (Error e = Visit(k)) return e;
      if (k->kind != YNode::kScalar) return Want(k, "a text key");
      if (!seen.insert(k->value).second)
        return Errorf("yaml: line {}: key {} given twice in {}", k->line, Quote(k->value), what);
      Result<bool> known = f(k->value, v);
      if (!known.ok()) return known.error();
      if (!*known)
        return Errorf("yaml: line {}: unknown key {} in {}", k->line, Quote(k->value), what);
    }
    return Error();
  }

  Error String(const YNode* n, std::string* out) {
    if (Error e = Visit(n)) return e;
    if (n->kind == YNode::kNull) {
      out->clear();
      return Error();
    }
    if (n->kind != YNode::kScalar) return Want(n, "a text");
    *out = n->value;
    return Error();
  }

  Error Bool(const YNode* n, bool* out) {
    if (Error e = Visit(n)) return e;
    if (n->kind == YNode::kNull) {
      *out = false;
      return Error();
    }
    if (n->kind != YNode::kScalar) return Want(n, "true or false");
    static const char* const kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                        "y",    "Y",    "on",   "On",  "ON"};
    static const char* const kFalse[] = {"false", "False", "FALSE", "no", "No", "NO",
                                         "n",     "N",     "off",   "Off", "OFF"};
    for (const char* t : kTrue) {
      if (n->value != t) continue;
      *out = true;
      return Error();
    }
    for (const char* f : kFalse) {
      if (n->value != f) continue;
      *out = false;
      return Error();
    }
    return Errorf("yaml: line {}: cannot decode {} as true or false", n->line, Quote(n->value));
  }

  Error Strings(const YNode* n, std::vector<std::string>* out) {
    if (Error e = Visit(n)) return e;
    out->clear();
    if (n->kind == YNode::kNull) return Error();
    if (n->kind != YNode::kSeq) return Want(n, "a list");
    for (const YNode* item : n->items) {
      out->emplace_back();
      if (Error e = String(item, &out->back())) return e;
    }
    return Error();
  }

  template <class R>
  Error Rules(const YNode* n, std::vector<R>* out, std::string_view what,
              std::string_view listWhat) {
    if (Error e = Visit(n)) return e;
    out->clear();
    if (n->kind == YNode::kNull) return Error();
    if (n->kind != YNode::kSeq) return Want(n, listWhat);
    for (const YNode* item : n->items) {
      out->emplace_back();
      R* r = &out->back();
      if (Error e = Map(item, what,
                        [&](std::string_view key, const YNode* v) { return Field(key, v, r); }))
        return e;
    }
    return Error();
  }

  Result<bool> Field(std::string_view key, const YNode* v, RenderRule* r) {
    if (key == "group") return Found(String(v, &r->Group));
    if (key == "names") return Found(Strings(v, &r->Names));
    if (key == "max_ttl") return Found(String(v, &r->TTL));
    return false;
  }
  Result<bool> Field(std::string_view key, const YNode* v, SSHRule* r) {
    if (key == "machine") return Found(String(v, &r->Machine));
    if (key == "principals") return Found(Strings(v, &r->Principals));
    if (key == "max_duration") return Found(String(v, &r->Duration));
    if (key == "root") return Found(Bool(v, &r->Root));
    if (key == "sudo") return Found(String(v, &r->Sudo));
    return false;
  }
  Result<bool> Field(std::string_view key, const YNode* v, SudoRule* r) {
    if (key == "user") return Found(String(v, &r->User));
    if (key == "max_duration") return Found(String(v, &r->Duration));
    if (key == "root") return Found(Bool(v, &r->Root));
    if (key == "secrets") return Found(Strings(v, &r->Secrets));
    return false;
  }

  std::size_t visits_ = 0;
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
    Result<kiv::Duration> ttl = parseDuration(r.TTL, 1min, 24h);
    if (!ttl.ok()) return Error::Wrap(fmt::format("policy: render[{}]: max_ttl", i), ttl.error());
    r.MaxTTL = *ttl;
  }

  // An agent account belongs to one machine, across all rules.
  std::map<std::string, std::string> owner;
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
    if (r.Root && r.level != Level::kRoot)
      return Errorf("policy: ssh[{}]: root: true and sudo: {} disagree; give sudo only", i, r.Sudo);
  }

  std::set<std::string> users;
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
  return "none";
}

bool SudoRule::allowsSecret(std::string_view name) const {
  return Contains(Secrets, "*") || Contains(Secrets, name);
}

Error Policy::AllowGrant(std::string_view machine, std::string_view principal,
                         kiv::Duration duration, Level level) const {
  if (duration <= kiv::Duration::zero()) return Error::New("policy: duration must be positive");
  if (level > Level::kNone && !StartsWith(principal, "agent-"))
    return Error::New("policy: root is only for agent accounts");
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
    if (r.User != user || r.MaxDuration < duration || (root && !r.Root)) continue;
    for (const std::string& s : secrets)
      if (!r.allowsSecret(s)) return Error::New("policy: secret not allowed for sudo");
    return Error();
  }
  return Error::New("policy: sudo not allowed");
}

Error Policy::AllowSudoSecrets(std::string_view user,
                               const std::vector<std::string>& secrets) const {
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
    if (!(r.any || Contains(groups, r.Group)) || r.MaxTTL < ttl) continue;
    if (Contains(r.Names, "*")) return Error();
    if (std::all_of(names.begin(), names.end(),
                    [&](const std::string& n) { return Contains(r.Names, n); }))
      return Error();
  }
  return Error::New("policy: render not allowed");
}

std::vector<std::string> Policy::AgentPrincipals() const {
  std::set<std::string> all;
  for (const SSHRule& r : SSH)
    for (const std::string& p : r.Principals)
      if (StartsWith(p, "agent-")) all.insert(p);
  return {all.begin(), all.end()};
}

bool Policy::AllowsRoot() const {
  for (const SSHRule& r : SSH)
    if (r.level != Level::kNone) return true;
  for (const SudoRule& r : Sudo)
    if (r.Root) return true;
  return false;
}

Policy Default() {
  Policy p;
  RenderRule r;
  r.Names = {"*"};
  r.MaxTTL = 15min;
  r.any = true;
  p.Render.push_back(std::move(r));
  return p;
}

Result<kiv::Duration> parseDuration(std::string_view text, kiv::Duration min, kiv::Duration max) {
  Result<kiv::Duration> d = ParseDuration(text);
  if (!d.ok()) return Error::New("not a duration");
  if (*d < min || *d > max)
    return Errorf("must be between {} and {}", DurationString(min), DurationString(max));
  return d;
}

Result<Policy> Parse(std::string_view data) {
  if (data.size() > kMaxPolicySize) return Error::New("policy: file larger than 64 KiB");
  std::istringstream in{std::string(data)};
  Tree tree;
  Builder builder(&tree);
  std::unique_ptr<YAML::Parser> parser;
  // The parser looks at the next token once a document is complete, so
  // garbage after the first document may stop it here already; that is
  // told apart from an error inside the document.
  bool more = false;
  try {
    parser = std::make_unique<YAML::Parser>(in);
    if (!parser->HandleNextDocument(builder))
      return Error::Wrap("policy: parse", Error::New("EOF"));
  } catch (const YAML::Exception& e) {
    if (!builder.ended()) return Error::Wrap("policy: parse", Error::New(ParserError(e)));
    more = true;
  } catch (const std::exception& e) {
    if (!builder.ended())
      return Error::Wrap("policy: parse", Error::New(std::string("yaml: ") + e.what()));
    more = true;
  }

  Policy p;
  if (tree.root != nullptr) {
    Decoder d;
    if (Error e = d.Top(tree.root, &p)) return Error::Wrap("policy: parse", e);
  }

  if (!more) {
    try {
      Discard discard;
      more = parser->HandleNextDocument(discard);
    } catch (const std::exception&) {
      more = true;
    }
  }
  if (more) return Error::New("policy: more than one YAML document");

  if (Error e = Validate(&p)) return e;
  return p;
}

Result<Policy> Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Default();
    return Error::Wrap("policy: open", Error::Sys("open", path, errno));
  }
  Result<std::string> data = ReadUpTo(fd, kMaxPolicySize + 1, path);
  ::close(fd);
  if (!data.ok()) return Error::Wrap("policy: read", data.error());
  return Parse(*data);
}

}  // namespace kiv::policy
