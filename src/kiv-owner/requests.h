// Requests pending on hosts, as the console fetches, shows and answers
// them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kiv-owner/console.h"
#include "kiv-owner/env.h"
#include "kiv-owner/hostlink.h"
#include "kiv-owner/statements.h"
#include "split/release.h"

namespace kiv::owner {

// One pending request: exactly one of the three is set.
struct Pending {
  std::string host;
  std::string id;
  std::optional<split::ReleaseRequest> release;  // serve's release request, verified
  std::optional<SSHView> ssh;
  std::optional<SudoView> sudo;

  // When the host rang for it (its doorbell), when known: the age of a
  // request whose host does not say when it took it in.
  std::optional<Time> rang;

  std::string type() const { return release ? "release" : ssh ? "ssh" : "sudo"; }
  // When the host took it in (a release request: when serve signed it),
  // else when it rang; none when neither is known.
  std::optional<Time> asked() const;
  // When it stops waiting unanswered; none when the host does not say (a
  // release request).
  std::optional<Time> expires() const;
  const std::string& code() const { return release ? release->code : ssh ? ssh->code : sudo->code; }
};

// Fetches the request id pending on the link's host. type, when known
// ("release", "ssh", "sudo"; a doorbell's), says where to look; otherwise
// each is tried. nullopt when the host holds no such pending request.
Result<std::optional<Pending>> Fetch(HostLink& link, std::string_view id, std::string_view type = "");

// One line about a pending request (for pending), ending in a line feed.
std::string Summary(const Pending& p);
// The request in full (for show): what, who, for how long, the reason and
// the code, one item a line.
std::string Details(const Pending& p);

// The request as -json shows it: one compact JSON object (no line feed)
// with host, type, id, code, reason, the request's own members, and its
// times: asked and expires (RFC 3339 in the owner's zone), age and
// timeLeft (whole seconds at now); a time the host does not give is left
// out.
std::string JSONOf(const Pending& p, Time now, const Env& env);

// The age and the time left of a request as "asked <when> (<d> ago)" and
// "<when> (<d> left)", for show; empty when not known.
std::string AskedLine(const Pending& p, Time now, const Env& env);
std::string ExpiresLine(const Pending& p, Time now, const Env& env);

// Text from a host or an agent made safe to print: invalid UTF-8, control
// and format characters become "?".
std::string Shown(std::string_view s);

}  // namespace kiv::owner
