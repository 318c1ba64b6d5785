/*
 * Turns the owner's hosts file into a signed policy publication and reads the hosts' answers to
 * it. HostsDecoder strictly decodes the YAML into HostPlans, which HostsFile keeps sorted by name
 * together with the document their policy nodes point into. Build writes each host's part through
 * a throwaway Tree, checks it as hostpart would, collects each part's sum into the list, signs the
 * list with the admin key and runs Check over the result. ReadAnswer sorts a host's HTTP answer
 * into one Outcome and one printable line.
 */
#include "kiv-owner/publish.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "crypto/ed25519.h"
#include "kiv-owner/requests.h"
#include "net/http.h"
#include "sshsig/sshsig.h"

namespace kiv::owner {

namespace {

using yamldoc::Node;

// The hosts file as written, decoded strictly.
class HostsDecoder {
 public:
  // baseDir_ is kept by reference, so the string given must outlive the decoder; Parse passes its
  // own argument, which lives through the decoding.
  explicit HostsDecoder(const std::string& baseDir) : baseDir_(baseDir) {}

  // Only "hosts" is claimed at the top; returning false for any other key leaves it unclaimed for
  // Map to report.
  Error Top(const Node* n, std::vector<HostPlan>* out) {
    return d_.Map(n, "the hosts file", [&](std::string_view key, const Node* v) -> Result<bool> {
      if (key == "hosts") return Found(Hosts(v, out));
      return false;
    });
  }

 private:
  static Result<bool> Found(Error e) { return yamldoc::Decoder::Found(std::move(e)); }

  // Each key must be a valid host name before its value is decoded; plans are appended in file
  // order and sorted later by Parse.
  Error Hosts(const Node* n, std::vector<HostPlan>* out) {
    return d_.Map(n, "hosts", [&](std::string_view key, const Node* v) -> Result<bool> {
      if (!ValidHost(key)) return Errorf("hosts: {} is not a host name", Quote(key));
      HostPlan plan;
      plan.host = std::string(key);
      if (Error e = Host(v, &plan)) return e;
      out->push_back(std::move(plan));
      return true;
    });
  }

  // The CA file name is only collected during the map and resolved afterwards, so sudo_log_ca and
  // sudo_log_ca_file are caught together whichever order they appear in.
  Error Host(const Node* n, HostPlan* p) {
    std::string caFile;
    const std::string what = "host " + p->host;
    Error e = d_.Map(n, what, [&](std::string_view key, const Node* v) -> Result<bool> {
      if (key == "address") return Found(d_.String(v, &p->address));
      if (key == "site") return Found(Site(v, what, &p->site, &caFile));
      if (key == "machines") return Found(d_.Strings(v, &p->machines));
      if (key == "agent_users") return Found(d_.Strings(v, &p->agentUsers));
      if (key == "bundle_keys") return Found(d_.Strings(v, &p->bundleKeys));
      if (key == "policy") {
        // The policy subtree must pass d_.Visit; then the node itself is kept, not a copy, which
        // is why HostsFile holds on to the document.
        if (Error e = d_.Visit(v)) return e;
        p->policy = v;
        return true;
      }
      return false;
    });
    if (e) return e;
    if (!caFile.empty()) {
      if (!p->site.SudoLogCA.empty()) return Errorf("{}: sudo_log_ca and sudo_log_ca_file both given", what);
      // A relative name is taken from the hosts file's directory: baseDir "/etc/kiv" and
      // "logs-ca.pem" give "/etc/kiv/logs-ca.pem"; "/x.pem" stays as it is.
      const std::string path = caFile.front() == '/' ? caFile : baseDir_ + "/" + caFile;
      Result<std::string> pem = readSmall(path, kMaxCAFile);
      if (!pem) return Errorf("{}: sudo_log_ca_file: {}", what, pem.error());
      p->site.SudoLogCA = std::move(*pem);
    }
    return Error();
  }

  Error Site(const Node* n, const std::string& what, hostpart::Site* s, std::string* caFile) {
    return d_.Map(n, "the site of " + what, [&](std::string_view key, const Node* v) -> Result<bool> {
      if (key == "domain") return Found(d_.String(v, &s->Domain));
      if (key == "networks") return Found(d_.Strings(v, &s->Networks));
      if (key == "interface") return Found(d_.String(v, &s->Interface));
      if (key == "relay") return Found(d_.String(v, &s->Relay));
      if (key == "ports") {
        return Found(d_.Map(v, "the ports of " + what, [&](std::string_view k, const Node* pv) -> Result<bool> {
          // Only approval and request are known under ports; one left out stays 0, which PartText
          // then omits.
          if (k == "approval") return Found(d_.Int(pv, &s->Ports.Approval));
          if (k == "request") return Found(d_.Int(pv, &s->Ports.Request));
          return false;
        }));
      }
      if (key == "sudo_log_server") return Found(d_.String(v, &s->SudoLogServer));
      if (key == "sudo_log_server_plain") return Found(d_.String(v, &s->SudoLogServerPlain));
      if (key == "sudo_log_ca") return Found(d_.String(v, &s->SudoLogCA));
      if (key == "sudo_log_ca_file") return Found(d_.String(v, caFile));
      return false;
    });
  }

  yamldoc::Decoder d_;
  const std::string& baseDir_;
};

// A part's YAML tree, built in an arena of its own; the policy is the
// hosts file's own tree, written out as it is.
class Tree {
 public:
  Node* Scalar(std::string value) {
    Node* n = New(Node::kScalar);
    n->value = std::move(value);
    return n;
  }
  Node* Strings(const std::vector<std::string>& items) {
    Node* n = New(Node::kSeq);
    for (const std::string& s : items) n->items.push_back(Scalar(s));
    return n;
  }
  Node* Map() { return New(Node::kMap); }
  // A map node's items alternate key and value, so each Put adds exactly two.
  void Put(Node* map, std::string key, const Node* value) {
    map->items.push_back(Scalar(std::move(key)));
    // Encode only reads the tree; the hosts file's nodes are never changed.
    map->items.push_back(const_cast<Node*>(value));
  }
  void PutText(Node* map, std::string key, const std::string& value) {
    // Empty strings are left out entirely, so an unset site field never appears in the part.
    if (!value.empty()) Put(map, std::move(key), Scalar(value));
  }

 private:
  // Nodes live in unique_ptrs, so growing arena_ moves only the pointers and every Node* handed
  // out stays valid as long as the Tree lives.
  Node* New(Node::Kind k) {
    arena_.push_back(std::make_unique<Node>());
    arena_.back()->kind = k;
    return arena_.back().get();
  }
  std::vector<std::unique_ptr<Node>> arena_;
};

// Joins the non-empty trimmed lines, each passed through Shown, with "; ": " full \n\n retry "
// gives Shown("full") + "; " + Shown("retry").
std::string SafeLines(std::string_view text) {
  std::string out;
  std::string_view rest = TrimSpace(text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += Shown(line);
  }
  return out;
}

HostOutcome Line(Outcome o, std::string_view host, std::string_view text) {
  return HostOutcome{o, fmt::format("{}: {}\n", host, text)};
}

}  // namespace

Result<HostsFile> HostsFile::Parse(std::string_view text, const std::string& baseDir) {
  Result<yamldoc::Document> doc = yamldoc::ParseFirst(text);
  // A file of comments alone holds no document: it names no host.
  if (!doc) return doc.error().message() == "EOF" ? Error::New("names no host") : doc.error();
  HostsFile f;
  // The document is moved into f before decoding, so each HostPlan::policy points into the
  // document the HostsFile keeps.
  f.doc_ = std::move(*doc);
  HostsDecoder d(baseDir);
  if (Error e = d.Top(f.doc_.root(), &f.hosts_)) return e;
  // Checked only after the first document decoded, so errors inside it are reported first.
  if (f.doc_.more()) return Error::New("more than one YAML document");
  if (f.hosts_.empty()) return Error::New("names no host");
  // Sorting by name gives hosts() and everything built from it a fixed order independent of the
  // file.
  std::sort(f.hosts_.begin(), f.hosts_.end(),
            [](const HostPlan& a, const HostPlan& b) { return a.host < b.host; });
  return f;
}

Result<HostsFile> HostsFile::Read(const std::string& path) {
  Result<std::string> text = readSmall(path, kMaxHostsFile);
  if (!text) return text.error();
  const std::size_t slash = path.rfind('/');
  // "hosts.yaml" gives ".", "/hosts.yaml" gives "/" and "/etc/kiv/hosts.yaml" gives "/etc/kiv".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  Result<HostsFile> f = Parse(*text, dir);
  if (!f) return Error::Wrap(path, f.error());
  return f;
}

// A linear scan of the sorted hosts; null when no host has that name.
const HostPlan* HostsFile::Find(std::string_view host) const {
  for (const HostPlan& p : hosts_)
    if (p.host == host) return &p;
  return nullptr;
}

Time NextVersion(Time now, std::optional<Time> last) {
  using namespace std::chrono_literals;
  Time v = now.UTC().Truncate(1s);
  // With last at 10:00:00 and now at 10:00:00.7, v truncates to 10:00:00, is not after last, and
  // becomes 10:00:01.
  if (last && !v.After(*last)) v = last->UTC().Truncate(1s).Add(1s);
  return v;
}

// Derives the public half from the private admin key; Build uses it both for the part's
// signing_keys line and for the final Check.
Result<sshsig::PublicKey> AdminPublicKey(std::span<const std::uint8_t> adminKey) {
  Result<Bytes> pub = crypto::Ed25519PublicKey(adminKey);
  if (!pub) return pub.error();
  return sshsig::NewEd25519PublicKey(*pub);
}

Result<std::string> PartText(const HostPlan& plan, Time version, std::string_view signingKey,
                             std::string_view approveKey) {
  // The order of the Put calls below is the order of keys in the part text; the Tree only borrows
  // plan.policy and must live until Encode returns.
  Tree t;
  Node* top = t.Map();
  t.Put(top, "host", t.Scalar(plan.host));
  t.Put(top, "version", t.Scalar(FormatRFC3339(version)));
  Node* site = t.Map();
  const hostpart::Site& s = plan.site;
  t.PutText(site, "domain", s.Domain);
  // networks is always written, even when empty, unlike the text fields.
  t.Put(site, "networks", t.Strings(s.Networks));
  t.PutText(site, "interface", s.Interface);
  t.PutText(site, "relay", s.Relay);
  // ports appears only when a port is set: Approval 8443 and Request 0 give ports {approval:
  // 8443}.
  if (s.Ports.Approval != 0 || s.Ports.Request != 0) {
    Node* ports = t.Map();
    if (s.Ports.Approval != 0) t.Put(ports, "approval", t.Scalar(std::to_string(s.Ports.Approval)));
    if (s.Ports.Request != 0) t.Put(ports, "request", t.Scalar(std::to_string(s.Ports.Request)));
    t.Put(site, "ports", ports);
  }
  t.PutText(site, "sudo_log_server", s.SudoLogServer);
  t.PutText(site, "sudo_log_server_plain", s.SudoLogServerPlain);
  t.PutText(site, "sudo_log_ca", s.SudoLogCA);
  t.Put(top, "site", site);
  t.Put(top, "signing_keys", t.Strings({std::string(signingKey)}));
  if (!plan.bundleKeys.empty()) t.Put(top, "bundle_keys", t.Strings(plan.bundleKeys));
  t.Put(top, "approve_keys", t.Strings({std::string(approveKey)}));
  if (!plan.machines.empty()) t.Put(top, "machines", t.Strings(plan.machines));
  if (!plan.agentUsers.empty()) t.Put(top, "agent_users", t.Strings(plan.agentUsers));
  if (plan.policy != nullptr) t.Put(top, "policy", plan.policy);
  return yamldoc::Encode(top);
}

std::string ListText(Time version, const std::map<std::string, std::string>& sums) {
  // std::map iterates in byte order of host names, so the same sums always give the same list
  // text.
  std::string out = "kiv policy list v1\nversion " + FormatRFC3339(version) + "\n";
  for (const auto& [host, sum] : sums) out += host + " " + sum + "\n";
  return out;
}

Result<Publication> Build(const HostsFile& hosts, std::span<const std::uint8_t> adminKey,
                          std::string_view approveKey, Time version) {
  Result<sshsig::PublicKey> admin = AdminPublicKey(adminKey);
  if (!admin) return admin.error();
  const std::string signingKey = sshsig::AuthorizedKeyText(*admin);
  Publication p;
  p.version = FormatRFC3339(version);
  std::map<std::string, std::string> sums;
  for (const HostPlan& plan : hosts.hosts()) {
    Result<std::string> part = PartText(plan, version, signingKey, approveKey);
    if (!part) return Errorf("{}: part: policy: {}", plan.host, part.error());
    // What the host would refuse for its form is refused here, naming the
    // host, before the list is signed.
    if (Result<hostpart::Part> parsed = hostpart::Parse(*part); !parsed)
      return Errorf("{}: {}", plan.host, parsed.error());
    if (part->size() > hostpart::kMaxPartSize) return Errorf("{}: part: larger than 128 KiB", plan.host);
    // The sum is taken over the exact text kept in parts, so the list and the posted part agree.
    sums[plan.host] = hostpart::Sum(*part);
    p.parts[plan.host] = std::move(*part);
    if (!plan.address.empty()) p.addresses[plan.host] = plan.address;
  }
  p.list = ListText(version, sums);
  // The list is checked against its own size limit after every host is added.
  if (p.list.size() > hostpart::kMaxListSize)
    return Errorf("the list of {} hosts is larger than 64 KiB", hosts.hosts().size());
  Result<std::string> sig = sshsig::Sign(adminKey, kPolicyNamespace, p.list);
  if (!sig) return sig.error();
  p.sig = std::move(*sig);
  // The finished publication is checked with the key derived from the same admin key, exactly as a
  // host would check it.
  if (Error e = Check(p, *admin)) return e;
  return p;
}

Error Check(const Publication& p, const sshsig::PublicKey& admin) {
  // The list must parse and carry a valid admin signature before any part is compared against it.
  Result<hostpart::List> list = hostpart::ParseList(p.list);
  if (!list) return list.error();
  if (Error e = sshsig::Verify(admin, kPolicyNamespace, p.list, p.sig))
    return Errorf("the list's signature is not the admin key's: {}", e);
  for (const auto& [host, part] : p.parts) {
    Result<hostpart::Part> checked = list->ForHost(host, part);
    if (!checked) return Errorf("{}: {}", host, checked.error());
  }
  // Every host the list names must have a part; this is the reverse of the loop above.
  for (const auto& [host, sum] : list->Sums)
    if (!p.parts.count(host)) return Errorf("the list names {}, but the publication has no part for it", host);
  return Error();
}

HostOutcome ReadAnswer(std::string_view host, const Result<Answer>& answer, std::string_view sum) {
  if (!answer) {
    std::string why = answer.error().message();
    const std::string prefix = std::string(host) + ": ";
    // A leading "<host>: " is removed so the line does not name the host twice: "alpha: dial:
    // timeout" becomes "not reached: dial: timeout".
    if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
    return Line(Outcome::kNotReached, host, "not reached: " + SafeLines(why));
  }
  const Answer& a = *answer;
  // 422 counts as a result only with no error text; with error text it is a plain refusal, handled
  // below.
  const bool result = a.status == 200 || a.status == 202 || (a.status == 422 && a.error.empty());
  if (!result) {
    if (a.status == 422) return Line(Outcome::kRefused, host, "refused: " + SafeLines(a.error));
    const std::string why = a.error.empty() ? std::string(net::StatusText(a.status)) : SafeLines(a.error);
    // A status that a.ok() accepts but that is neither 200 nor 202 is reported as unclear, not as
    // a refusal.
    if (a.ok())
      return Line(Outcome::kUnclear, host,
                  fmt::format("answered {} with what is not a result for this part: {}", a.status, why));
    // Any other status, such as 500, becomes "refused: <why> (500)", falling back to the status
    // text when the host gave no error.
    return Line(Outcome::kRefused, host, fmt::format("refused: {} ({})", why, a.status));
  }
  Result<appwire::policyResult> r = appwire::Decode<appwire::policyResult>(a.body);
  std::string unclear;
  // The first mismatch decides the unclear reason: a body that does not decode, a different sum,
  // or an ok flag that contradicts the status.
  if (!r)
    unclear = SafeLines(r.error().message());
  else if (r->sum != sum)
    unclear = "it names another sum, " + Shown(r->sum);
  else if (a.status == 200 && !r->ok)
    unclear = "not installed, yet answered as if it were: " + SafeLines(r->message);
  else if (a.status == 422 && r->ok)
    unclear = "installed, yet answered as a refusal: " + SafeLines(r->message);
  if (!unclear.empty())
    return Line(Outcome::kUnclear, host,
                fmt::format("answered {} with what is not a result for this part: {}", a.status, unclear));
  // 202 is pending whatever r->ok says, since the host has only handed the part on; only 200 and
  // error-free 422 reach the ok check below.
  if (a.status == 202) return Line(Outcome::kPending, host, "handed to root and pending: " + SafeLines(r->message));
  if (r->ok) return Line(Outcome::kInstalled, host, "installed: " + SafeLines(r->message));
  return Line(Outcome::kRefused, host, "refused: " + SafeLines(r->message));
}

}  // namespace kiv::owner
