/*
 * Renders two operator reports to a stream. checkCmd merges core::runChecks with
 * core::staleIncoming, prints one line per result through Line and turns the count of real
 * failures into the returned error. statusCmd reads several small files named by the config and
 * prints a fixed sequence of lines. Where a file is absent or unreadable it takes a shorter branch
 * instead of failing, so it returns nothing.
 */
#include "kiv/admin/check_cmd.h"

#include <sys/stat.h>

#include <ctime>

#include "appwire/appwire.h"
#include "base/files.h"
#include "base/text.h"
#include "hostpart/hostpart.h"
#include "kiv/core/checks.h"
#include "kiv/install/apply.h"
#include "version/version.h"

namespace kiv::admin {

namespace {

// Upper bound for every readSmall here: 1 << 20 is 1,048,576 bytes.
constexpr std::size_t kMaxFile = 1 << 20;

// "6 Nov 15:30" in the local zone.
std::string LocalShort(Time t) {
  // If localtime_r cannot convert the seconds, the RFC 3339 form is returned instead.
  const std::time_t secs = static_cast<std::time_t>(t.UnixSec());
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return FormatRFC3339(t);
  char buf[32];
  // strftime gives only month and time, e.g. "Nov 15:30"; the day is prepended unpadded, so the
  // 6th prints "6 Nov 15:30".
  std::strftime(buf, sizeof buf, "%b %H:%M", &tm);
  return fmt::format("{} {}", tm.tm_mday, buf);
}

// note is tested before ok, so a result with both set prints as a note. Only FAIL lines show
// detail, and they drop info.
std::string Line(const appwire::checkResult& r) {
  const std::string info = r.info.empty() ? "" : " " + r.info;
  if (r.note) return "note  " + r.name + info + "\n";
  if (r.ok) return "ok    " + r.name + info + "\n";
  return "FAIL  " + r.name + ": " + r.detail + "\n";
}

// Takes the last colon so an address with colons inside still yields its trailing port, e.g.
// ":4436" gives "4436"; with no colon the whole text comes back.
std::string PortOf(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? std::string(address) : std::string(address.substr(colon + 1));
}

}  // namespace

Error checkCmd(std::ostream& out, const core::config& c, Time now, const core::Seams& seams) {
  std::vector<appwire::checkResult> checks = core::runChecks(c, seams);
  for (appwire::checkResult& s : core::staleIncoming(c, now)) checks.push_back(std::move(s));
  int failed = 0;
  for (const appwire::checkResult& r : checks) {
    out << Line(r);
    // Notes never count as failures, even when ok is false.
    if (!r.ok && !r.note) ++failed;
  }
  out.flush();
  // With two failed results the error reads "2 check(s) failed", returned after every line was
  // flushed.
  if (failed > 0) return Errorf("{} check(s) failed", failed);
  return {};
}

void statusCmd(std::ostream& out, const core::config& c) {
  out << fmt::format("kiv {} on {}\n", version::Build().version, c.host);

  Result<std::vector<sshsig::PublicKey>> signers = install::readSigners(c.adminSigners());
  std::string applied;
  // applied stays empty when the file is missing, unreadable or only whitespace; both the enrolled
  // branch and the policy line depend on it.
  if (Result<std::string> a = readSmall(c.policyApplied(), kMaxFile)) applied = std::string(TrimSpace(*a));
  struct stat st;
  // Only the presence of owner-fingerprint is tested; its content is not read.
  const bool enrolling = ::lstat(c.ownerFingerprint().c_str(), &st) == 0;
  Result<std::string> hostKeys = readSmall(c.hostKeys(), kMaxFile);
  // The branches are ordered: signers with an applied policy come first, then a pending
  // enrollment, then signers with host-keys, then signers alone.
  if (signers && !applied.empty())
    out << fmt::format("enrolled: owner {}\n", hostpart::OwnerFingerprint(*signers));
  else if (enrolling)
    out << "enrolling: waiting for the approval in the kiv app (run kiv enroll to wait for it)\n";
  else if (signers && hostKeys)
    out << fmt::format("moved over (kiv enroll -keep), owner {}: it takes the shared policy at the next Publish\n",
                       hostpart::OwnerFingerprint(*signers));
  else if (signers)
    out << "installed before packages: run kiv enroll -keep to move it over\n";
  else
    out << "not enrolled: run kiv enroll\n";

  if (hostKeys) {
    std::vector<std::string> keys;
    std::string_view rest = *hostKeys;
    // Splits host-keys on line feeds, trims each line and drops blank ones, so a trailing newline
    // does not change the code.
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = TrimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty()) keys.emplace_back(line);
    }
    out << fmt::format("enrollment code: {} · {}\n", c.host, hostpart::EnrollCode(c.host, keys));
  }

  if (!applied.empty()) {
    std::string line = "policy of " + applied;
    // The local time is appended only when policy.applied parses as RFC 3339.
    if (Result<Time> t = ParseRFC3339(applied)) line += " (" + LocalShort(*t) + ")";
    if (Result<std::string> part = readSmall(c.policyPart(), kMaxFile))
      if (Result<hostpart::Part> p = hostpart::Parse(*part))
        line += fmt::format(": {} agent machines, {} sudo users, {} secrets rules", p->Policy.SSH.size(),
                            p->Policy.Sudo.size(), p->Policy.Render.size());
    out << line << "\n";
  }

  // Only a decoded result with ok false prints; a successful or undecodable result prints nothing.
  if (Result<std::string> text = readSmall(c.policyResult(), kMaxFile))
    if (Result<appwire::policyResult> r = appwire::Decode<appwire::policyResult>(*text); r && !r->ok)
      out << fmt::format("last part refused ({}): {}\n", LocalShort(r->at), r->message);

  // Without a site file no port is probed; with one, each configured address is cut to its port
  // and tested with core::listening.
  if (::lstat(c.siteFile().c_str(), &st) != 0) {
    out << "ports: they come with the host's part of the policy\n";
  } else {
    for (const auto& [label, address] : {std::pair<std::string, std::string>{"approval port", c.listen},
                                         std::pair<std::string, std::string>{"request port", c.reqListen}}) {
      const std::string port = PortOf(address);
      out << fmt::format("{} {}: {}\n", label, port, core::listening(port) ? "listening" : "not listening");
    }
  }
  out.flush();
}

}  // namespace kiv::admin
