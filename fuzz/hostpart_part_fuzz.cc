// Host part parser: no input may crash it or run away (aliases and deep
// nesting in the policy it writes out again), every refusal reads
// "part: ...", and a part it accepts must be whole: every file it installs
// reads back as what the part holds, and every rule of the part holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "grant/pins.h"
#include "hostpart/hostpart.h"
#include "policy/policy.h"
#include "site/site.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "accepted part breaks a rule: %s\n", what);
  std::abort();
}

bool Listed(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto part = hostpart::Parse(text);
  if (!part.ok()) {
    if (part.error().message().rfind("part: ", 0) != 0) std::abort();
    return 0;
  }
  const hostpart::Part& p = *part;
  Check(ValidHost(p.Host), "host");
  Check(!p.SigningKeys.empty() && !p.ApproveKeys.empty(), "keys");
  Check(p.Site.Ports.Approval != 0 && p.Site.Ports.Request != 0, "ports filled in");

  auto files = p.Files();
  Check(files.size() == 7, "seven files");
  auto site = site::Parse(files["site"]);
  Check(site.ok() && *site == p.site, "the site file reads back as the part's site");
  auto pins = grant::ParsePins(files["pinned_keys"]);
  Check(pins.ok() && *pins == p.Machines, "pinned_keys reads back as the machines");
  auto pol = policy::Parse(files["policy"]);
  Check(pol.ok() && *pol == p.Policy, "the policy file reads back as the policy");
  Check(files["policy"].rfind("# kiv-policy-signed ", 0) == 0, "the signing time comes first");
  Check(files["sudo-log-server.pem"] == p.Site.SudoLogCA, "the CA as written");

  for (const auto& r : p.Policy.SSH) {
    bool pinned = std::any_of(p.Machines.begin(), p.Machines.end(),
                              [&](const grant::Pin& m) { return m.Machine == r.Machine; });
    Check(pinned, "ssh rules name pinned machines");
  }
  for (const auto& r : p.Policy.Sudo) Check(Listed(p.AgentUsers, r.User), "sudo users are agent users");
  if (!p.Policy.Sudo.empty() || p.Policy.AllowsRoot())
    Check(!p.site.SudoLogServer.empty() || !p.site.SudoLogServerPlain.empty(), "a sudo log server");

  // The same bytes give the same part.
  auto again = hostpart::Parse(text);
  Check(again.ok() && again->policyText == p.policyText && again->Files() == files, "stable");
  return 0;
}
