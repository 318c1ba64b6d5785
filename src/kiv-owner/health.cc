/*
 * Asks each host for its full health report with a request signed by the approval key, and prints
 * what the report shows. HealthCmd opens the console and takes the approval key, then the named
 * hosts, or every host when none is named. For each host it builds the Kiv-Health header from the
 * current time, sends it over a HostLink, decodes the report and turns it into lines with
 * HealthLines. A failure on one host is reported, sets the exit status to 1, and the loop goes on
 * to the next host.
 */
#include "kiv-owner/health.h"

#include "approvekey/approvekey.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/text.h"
#include "kiv-owner/console.h"
#include "kiv-owner/hostlink.h"
#include "kiv-owner/requests.h"

namespace kiv::owner {

namespace {

// Writes the error to standard error and returns 1, the exit status every failure path here uses.
int Fail(Env& env, const Error& e) {
  env.Err("kiv-owner: " + e.message() + "\n");
  return 1;
}

}  // namespace

// Signing the host and the seconds together ties each header to one host and one moment, e.g. host
// alpha at 1700000000 signs "alpha\n1700000000" and yields "1700000000 <base64 signature>".
Result<std::string> HealthHeader(const SecretBytes& approveKey, std::string_view host, Time now) {
  const std::string secs = std::to_string(now.UnixSec());
  const std::string message = std::string(host) + "\n" + secs;
  Result<Bytes> sig = approvekey::Sign(approveKey.span(), "kiv-health v1",
                                       std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  if (!sig) return sig.error();
  return secs + " " + Base64Encode(*sig);
}

Result<std::vector<std::string>> HealthLines(std::string_view host, const appwire::healthReport& r) {
  if (r.host != host) return Errorf("the report names host {}, not {}", Quote(r.host), host);
  if (!r.full) return Errorf("{} did not take the signed request: it answered the reduced report", host);
  std::vector<std::string> out;
  for (const appwire::checkResult& c : r.checks)
    if (!c.ok && !c.note) out.push_back(fmt::format("{}: FAIL {}: {}", host, Shown(c.name), Shown(c.detail)));
  if (!r.policyRefused.empty()) out.push_back(fmt::format("{}: last part refused: {}", host, Shown(r.policyRefused)));
  // The ok line appears only when no check failed and no refusal was reported; a failing check
  // marked as a note still counts as passing.
  if (out.empty())
    out.push_back(fmt::format("{}: ok ({} checks; policy of {})", host, r.checks.size(),
                              r.policyVersion.empty() ? "none" : Shown(r.policyVersion)));
  return out;
}

int HealthCmd(Env& env, const std::string& dir, const std::vector<std::string>& args) {
  // Every name is checked before the console is opened, so one bad name stops the run before any
  // host is contacted.
  for (const std::string& h : args)
    if (!ValidHost(h)) return Fail(env, Errorf("{} is not a host name", Quote(h)));
  Result<Console> c = Console::Open(dir);
  if (!c) return Fail(env, c.error());
  Result<SecretBytes> key = c->ApproveKey();
  if (!key) return Fail(env, key.error());
  std::vector<HostRecord> hosts;
  if (args.empty()) {
    Result<std::vector<HostRecord>> all = c->Hosts();
    if (!all) return Fail(env, all.error());
    hosts = std::move(*all);
  } else {
    for (const std::string& h : args) {
      Result<HostRecord> rec = c->Host(h);
      if (!rec) return Fail(env, rec.error());
      hosts.push_back(std::move(*rec));
    }
  }
  int status = 0;
  for (HostRecord& rec : hosts) {
    // Copied because rec is moved into the HostLink below and the name is still needed for
    // messages.
    const std::string host = rec.host;
    Result<std::string> header = HealthHeader(*key, host, env.Now());
    if (!header) return Fail(env, header.error());
    net::Headers headers;
    headers.Set("Kiv-Health", *header);
    HostLink link(std::move(rec), env);
    Result<Answer> a = link.Do("GET", "/app/v1/health", "", headers);
    if (!a) {
      status = Fail(env, a.error());
      continue;
    }
    if (!a->ok()) {
      status = Fail(env, link.Refusal(*a));
      continue;
    }
    Result<appwire::healthReport> r = appwire::Decode<appwire::healthReport>(a->body);
    if (!r) {
      status = Fail(env, Errorf("{} answered /app/v1/health with what is not a health report: {}", host, r.error()));
      continue;
    }
    Result<std::vector<std::string>> lines = HealthLines(host, *r);
    if (!lines) {
      status = Fail(env, lines.error());
      continue;
    }
    for (const std::string& l : *lines) env.Out(l + "\n");
    // Anything but a single ok line, such as failed checks or a refused part, makes the exit
    // status 1 even though the exchange itself worked.
    if (lines->size() != 1 || lines->front().find(": ok (") == std::string::npos) status = 1;
  }
  return status;
}

}  // namespace kiv::owner
