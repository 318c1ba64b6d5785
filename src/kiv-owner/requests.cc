/*
 * Turns requests pending on a host into text for the owner. Fetch asks the host's approval port
 * for a release, ssh or sudo request by id and returns a Pending with one view set. Summary,
 * Details, JSONOf, AskedLine and ExpiresLine then render that Pending for pending, show and -json.
 * Summary, Details and JSONOf each branch on release first, then ssh, then sudo. Times come from
 * Pending::asked and Pending::expires and are measured against the caller's now, with negative
 * spans clamped to zero.
 */
#include "kiv-owner/requests.h"

#include <chrono>

#include "base/duration.h"
#include "base/ids.h"
#include "base/text.h"

namespace kiv::owner {

namespace {

// Puts sep only between words, so a single word comes back alone and an empty vector gives "".
std::string Joined(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

// Joins each command's words with spaces and the commands with "; ": {{"ls","-l"},{"id"}} gives
// "ls -l; id".
std::string Commands(const std::vector<std::vector<std::string>>& commands) {
  std::vector<std::string> lines;
  for (const auto& c : commands) lines.push_back(Joined(c, " "));
  return Joined(lines, "; ");
}

std::string Seconds(std::int64_t s) { return DurationString(std::chrono::seconds(s)); }

// One "name vN" per credential, comma-joined: two credentials db 3 and api 1 give "db v3, api v1".
std::string Names(const split::ReleaseRequest& r) {
  std::vector<std::string> names;
  for (const split::CredRef& c : r.credentials) names.push_back(c.name + " v" + std::to_string(c.version));
  return Joined(names, ", ");
}

// A release request's credential as -json shows it.
struct CredJSON {
  std::string name;
  std::uint32_t version = 0;

  // Maps JSON member names to the struct's fields for the json encoder.
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{Field("name", &CredJSON::name), Field("version", &CredJSON::version)};
  }
};

// A pending request as -json shows it: the members of its kind, the others
// left out.
struct RequestJSON {
  std::string host, type, id, code, reason;
  std::string principal, machine, fingerprint;                // ssh
  std::string user;                                           // sudo
  std::optional<std::uint32_t> uid;                           // sudo
  std::optional<std::int64_t> duration;                       // ssh, sudo: seconds
  bool root = false;                                          // ssh, sudo
  std::vector<std::string> command;                           // ssh
  std::vector<std::vector<std::string>> commands;             // sudo
  std::optional<BatchView> batch;                             // ssh
  std::vector<std::string> secrets;                           // sudo
  std::string secretsRequest;                                 // sudo
  std::string requester;                                      // release
  std::vector<CredJSON> credentials;                          // release
  std::string ttl;                                            // release
  std::string forSudo;                                        // release: the sudo request it is for
  std::vector<std::string> hidden;                            // release
  std::string asked, expires;                                 // RFC 3339, the owner's zone
  std::optional<std::int64_t> age, timeLeft;                  // seconds

  // Only host, type, id, code and reason lack kOmitEmpty. The other kinds' members are left at
  // their defaults by JSONOf, and the unset times too, so these are the members the JSON leaves
  // out.
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("host", &RequestJSON::host),
        Field("type", &RequestJSON::type),
        Field("id", &RequestJSON::id),
        Field("code", &RequestJSON::code),
        Field("reason", &RequestJSON::reason),
        Field("principal", &RequestJSON::principal, kOmitEmpty),
        Field("machine", &RequestJSON::machine, kOmitEmpty),
        Field("fingerprint", &RequestJSON::fingerprint, kOmitEmpty),
        Field("user", &RequestJSON::user, kOmitEmpty),
        Field("uid", &RequestJSON::uid, kOmitEmpty),
        Field("duration", &RequestJSON::duration, kOmitEmpty),
        Field("root", &RequestJSON::root, kOmitEmpty),
        Field("command", &RequestJSON::command, kOmitEmpty),
        Field("commands", &RequestJSON::commands, kOmitEmpty),
        Field("batch", &RequestJSON::batch, kOmitEmpty),
        Field("secrets", &RequestJSON::secrets, kOmitEmpty),
        Field("secretsRequest", &RequestJSON::secretsRequest, kOmitEmpty),
        Field("requester", &RequestJSON::requester, kOmitEmpty),
        Field("credentials", &RequestJSON::credentials, kOmitEmpty),
        Field("ttl", &RequestJSON::ttl, kOmitEmpty),
        Field("forSudo", &RequestJSON::forSudo, kOmitEmpty),
        Field("hidden", &RequestJSON::hidden, kOmitEmpty),
        Field("asked", &RequestJSON::asked, kOmitEmpty),
        Field("age", &RequestJSON::age, kOmitEmpty),
        Field("expires", &RequestJSON::expires, kOmitEmpty),
        Field("timeLeft", &RequestJSON::timeLeft, kOmitEmpty),
    };
  }
};

// duration_cast truncates toward zero, so 1.9 s counts as 1 and -0.5 s as 0.
std::int64_t WholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// A duration as people read it, in whole seconds.
std::string Span(Duration d) { return DurationString(std::chrono::seconds(WholeSeconds(d))); }

}  // namespace

// Prefers the host's own time: first the release request's signing time, then the ssh or sudo
// asked time. A zero time counts as unknown and falls through, ending at the doorbell's rang time,
// which may itself be unset.
std::optional<Time> Pending::asked() const {
  if (release && !release->ts.IsZero()) return release->ts;
  if (ssh && !ssh->asked.IsZero()) return ssh->asked;
  if (sudo && !sudo->asked.IsZero()) return sudo->asked;
  return rang;
}

// A release request carries no expiry, so it always gets nullopt here, as does a view whose
// expires is zero.
std::optional<Time> Pending::expires() const {
  if (ssh && !ssh->expires.IsZero()) return ssh->expires;
  if (sudo && !sudo->expires.IsZero()) return sudo->expires;
  return std::nullopt;
}

// Copies only the members of the set kind into RequestJSON, leaving the rest empty so the encoder
// drops them.
std::string JSONOf(const Pending& p, Time now, const Env& env) {
  RequestJSON j;
  j.host = p.host;
  j.type = p.type();
  j.id = p.id;
  j.code = p.code();
  if (p.release) {
    const split::ReleaseRequest& r = *p.release;
    j.reason = r.reason;
    j.requester = r.requester;
    for (const split::CredRef& c : r.credentials) j.credentials.push_back(CredJSON{c.name, c.version});
    j.ttl = r.ttl;
    j.forSudo = r.sudo;
    j.hidden = r.hidden;
  } else if (p.ssh) {
    const SSHView& v = *p.ssh;
    j.reason = v.reason;
    j.principal = v.principal;
    j.machine = v.machine;
    j.fingerprint = v.fingerprint;
    j.duration = v.duration;
    j.root = v.root;
    j.command = v.command;
    j.batch = v.batch;
  } else {
    const SudoView& v = *p.sudo;
    j.reason = v.reason;
    j.user = v.user;
    j.uid = v.uid;
    j.duration = v.duration;
    j.root = v.root;
    j.commands = v.commands;
    j.secrets = v.secrets;
    j.secretsRequest = v.secretsRequest;
  }
  if (std::optional<Time> a = p.asked()) {
    j.asked = ShownTime(env, *a);
    // Clamped at zero so an asked time ahead of now, from a skewed host clock, shows age 0 rather
    // than a negative number.
    j.age = std::max<std::int64_t>(0, WholeSeconds(now.Sub(*a)));
  }
  if (std::optional<Time> e = p.expires()) {
    j.expires = ShownTime(env, *e);
    // After expiry timeLeft stays 0 instead of going negative.
    j.timeLeft = std::max<std::int64_t>(0, WholeSeconds(e->Sub(now)));
  }
  return json::EncodeCompact(j);
}

// Returns "" when Pending::asked gives nothing. Like ExpiresLine, it clamps the span at zero
// before formatting it in whole seconds.
std::string AskedLine(const Pending& p, Time now, const Env& env) {
  std::optional<Time> a = p.asked();
  if (!a) return "";
  return fmt::format("{} ({} ago)", ShownTime(env, *a), Span(std::max(Duration::zero(), now.Sub(*a))));
}

std::string ExpiresLine(const Pending& p, Time now, const Env& env) {
  std::optional<Time> e = p.expires();
  if (!e) return "";
  return fmt::format("{} ({} left)", ShownTime(env, *e), Span(std::max(Duration::zero(), e->Sub(now))));
}

// Replaces each offending rune with a single '?' and copies every other rune's bytes unchanged.
std::string Shown(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    // U+FFFD with length 1 marks an undecodable byte, while a real U+FFFD is three bytes and is
    // kept. The other tests catch C0 controls, DEL, C1 controls, format runes and the line and
    // paragraph separators.
    const bool bad = (r.r == 0xFFFD && r.len == 1) || r.r < 0x20 || r.r == 0x7F || (r.r >= 0x80 && r.r < 0xA0) ||
                     IsFormatRune(r.r) || r.r == 0x2028 || r.r == 0x2029;
    if (bad)
      out += '?';
    else
      out.append(s.substr(0, r.len));
    // A zero length still advances one byte, so the loop always ends.
    s.remove_prefix(r.len == 0 ? 1 : r.len);
  }
  return out;
}

Result<std::optional<Pending>> Fetch(HostLink& link, std::string_view id, std::string_view type) {
  // The id is checked before anything is sent to the host.
  if (!ValidID(id)) return Errorf("{} is not a request id", Quote(id));
  const std::string host = link.host().host;
  Error firstRefusal;
  // With no type every route is tried; with one, only its own. "render" shares the release route.
  auto tried = [&](std::string_view t) { return type.empty() || type == t; };

  if (tried("release") || tried("render")) {
    Result<Answer> a = link.Do("GET", "/app/v1/request/" + std::string(id));
    // A failure to reach the host at all is returned at once, typed or not.
    if (!a) return a.error();
    if (a->ok()) {
      Result<split::Envelope> env = json::Decode<split::Envelope>(a->body);
      if (!env) return Errorf("{}'s release request is malformed", host);
      // The envelope is verified against the host's release key and must belong to this host and
      // this id, or the error is returned.
      Result<split::ReleaseRequest> r = OpenReleaseRequest(*env, link.host().releaseKey, host, id);
      if (!r) return r.error();
      Pending p{host, std::string(id), std::move(*r), std::nullopt, std::nullopt, std::nullopt};
      return std::optional<Pending>(std::move(p));
    }
    // A 404 means "not here", so the search continues. Any other status is kept, but only the
    // first refusal is, for the end.
    if (a->status != 404 && !firstRefusal) firstRefusal = link.Refusal(*a);
  }
  if (tried("ssh")) {
    Result<std::optional<SSHView>> v = link.GetView<SSHView>("/app/v1/ssh/" + std::string(id));
    // With a type given, the gate's failure is the answer. Without one, it is noted and the next
    // route is tried.
    if (!v) {
      if (!type.empty()) return v.error();
      if (!firstRefusal) firstRefusal = v.error();
    } else if (*v) {
      // A view naming another host or id is refused rather than shown as this request.
      if ((*v)->host != host || (*v)->id != id)
        return Errorf("{} shows ssh request {} as {} on {}", host, id, Quote((*v)->id), Quote((*v)->host));
      Pending p{host, std::string(id), std::nullopt, std::move(**v), std::nullopt, std::nullopt};
      return std::optional<Pending>(std::move(p));
    }
  }
  if (tried("sudo")) {
    Result<std::optional<SudoView>> v = link.GetView<SudoView>("/app/v1/sudo/" + std::string(id));
    if (!v) {
      if (!type.empty()) return v.error();
      if (!firstRefusal) firstRefusal = v.error();
    } else if (*v) {
      if ((*v)->host != host || (*v)->id != id)
        return Errorf("{} shows sudo request {} as {} on {}", host, id, Quote((*v)->id), Quote((*v)->host));
      Pending p{host, std::string(id), std::nullopt, std::nullopt, std::move(**v), std::nullopt};
      return std::optional<Pending>(std::move(p));
    }
  }
  // Nothing found but something refused. Looking everywhere wraps the first refusal as "nothing
  // answered", so a down gate is not read as "nothing pending". A typed lookup returns the refusal
  // itself.
  if (firstRefusal) {
    if (type.empty())
      return Errorf("nothing answered for {} on {} ({})", id, host, firstRefusal.message());
    return firstRefusal;
  }
  // Every tried route said not found; an untyped search of a host with a down gate never reaches
  // this.
  return std::optional<Pending>();
}

std::string Summary(const Pending& p) {
  std::string what;
  std::string reason;
  if (p.release) {
    const split::ReleaseRequest& r = *p.release;
    what = fmt::format("{} asks for {} for {}", r.requester, Names(r), r.ttl);
    if (!r.sudo.empty()) what += " for sudo request " + r.sudo;
    reason = r.reason;
  } else if (p.ssh) {
    const SSHView& s = *p.ssh;
    what = fmt::format("{} from {} for {}", s.principal, s.machine, Seconds(s.duration));
    if (s.root) what += " with root";
    if (!s.command.empty()) what += " with sudo " + Joined(s.command, " ");
    // A batch is mentioned only when it spans more than one target.
    if (s.batch.targets.size() > 1) what += " (batch " + s.batch.id + ": " + Joined(s.batch.targets, ",") + ")";
    reason = s.reason;
  } else {
    const SudoView& s = *p.sudo;
    // With root set, "root" stands in place of the command list.
    what = fmt::format("sudo for {} for {}: {}", s.user, Seconds(s.duration), s.root ? "root" : Commands(s.commands));
    if (!s.secrets.empty()) what += " with secrets " + Joined(s.secrets, ",");
    reason = s.reason;
  }
  // The whole line, host text included, passes through Shown; the line feed is appended after it
  // so it is not turned into '?'.
  return Shown(fmt::format("{} {} {} code {}: {}: {}", p.host, p.type(), p.id, p.code(), what, reason)) + "\n";
}

std::string Details(const Pending& p) {
  std::vector<std::pair<std::string, std::string>> items;
  items.emplace_back("request", p.type() + " request " + p.id + " on " + p.host);
  items.emplace_back("code", p.code());
  if (p.release) {
    const split::ReleaseRequest& r = *p.release;
    items.emplace_back("requester", r.requester);
    items.emplace_back("secrets", Names(r));
    items.emplace_back("lives", r.ttl);
    if (!r.sudo.empty()) items.emplace_back("for sudo", r.sudo);
    if (!r.hidden.empty()) items.emplace_back("hidden", Joined(r.hidden, ", "));
    items.emplace_back("reason", r.reason);
  } else if (p.ssh) {
    const SSHView& s = *p.ssh;
    items.emplace_back("account", s.principal);
    items.emplace_back("machine", s.machine + " (" + s.fingerprint + ")");
    items.emplace_back("for", Seconds(s.duration));
    if (s.root) items.emplace_back("root", "yes, through sudo");
    if (!s.command.empty()) items.emplace_back("command", Joined(s.command, " "));
    // Unlike Summary, the batch is always listed for ssh, even with one target.
    items.emplace_back("batch", s.batch.id + ": " + Joined(s.batch.targets, ", "));
    items.emplace_back("reason", s.reason);
  } else {
    const SudoView& s = *p.sudo;
    items.emplace_back("user", fmt::format("{} (uid {})", s.user, s.uid));
    items.emplace_back("for", Seconds(s.duration));
    if (s.root)
      items.emplace_back("root", "yes: any command as root");
    else
      for (std::size_t i = 0; i < s.commands.size(); ++i)
        items.emplace_back("command " + std::to_string(i + 1), Joined(s.commands[i], " "));
    if (!s.secrets.empty()) items.emplace_back("secrets", Joined(s.secrets, ", ") + " (the commands get them)");
    items.emplace_back("reason", s.reason);
  }
  std::string out;
  // The key and its colon are left-aligned in 11 columns ("code:" plus six spaces); only the value
  // passes through Shown.
  for (const auto& [k, v] : items) out += fmt::format("{:<11}{}\n", k + ":", Shown(v));
  return out;
}

}  // namespace kiv::owner
