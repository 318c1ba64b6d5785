/*
 * Builds the host's self-checks and its health report. runChecks gathers configuration, file,
 * group and transport checks as named pass, fail or note results. buildHealth adds dial checks for
 * the gate socket and request port, policy text and hashes, and stale incoming files, and
 * reducedHealth strips the descriptive parts. signedHealth checks a timestamped signature against
 * the pinned approval keys, and listening/listeningIn tell whether a TCP port is in LISTEN state.
 */
#include "kiv/core/checks.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "accounts/accounts.h"
#include "approvekey/approvekey.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "kiv/core/host_rules.h"
#include "kiv/core/loaders.h"
#include "kiv/core/sudo_transport.h"
#include "net/client.h"
#include "platform/host_os.h"
#include "policy/policy.h"
#include "state/state.h"
#include "version/version.h"

namespace kiv::core {

namespace {

using namespace std::chrono_literals;
using appwire::checkResult;

// 1 MiB cap on each file read for the health report.
constexpr std::size_t kMaxFile = 1 << 20;

// checkResult fields in order are name, pass, a flag that only Note sets, detail and info.
// Failures carry detail and passes carry info.
checkResult Pass(std::string name, std::string info = "") { return {std::move(name), true, false, "", std::move(info)}; }
checkResult FailCheck(std::string name, std::string detail) { return {std::move(name), false, false, std::move(detail), ""}; }
checkResult Note(std::string name) { return {std::move(name), true, true, "", ""}; }

// A pass when err is empty; otherwise a failure whose detail is the error message.
checkResult Outcome(std::string name, const Error& err) {
  return err ? FailCheck(std::move(name), err.message()) : Pass(std::move(name));
}

std::string HexSum(std::string_view data) { return HexEncode(Sha256(data)); }

// Any OS not named here is reported as linux.
std::string OSName() {
  switch (platform::HostOS()) {
    case platform::OS::kFreeBSD:
      return "freebsd";
    case platform::OS::kDarwin:
      return "darwin";
    case platform::OS::kLinux:
      break;
  }
  return "linux";
}

// The port of a listen address "host:port" or ":port"; empty when it has none.
std::string PortOf(std::string_view address) {
  // Takes the text after the last colon, so "[::1]:8444" gives "8444", while "host:" or a string
  // with no colon gives "".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return "";
  return std::string(address.substr(colon + 1));
}

}  // namespace

// Builds the checks in a fixed order; a failing check never stops the later ones.
std::vector<checkResult> runChecks(const config& c, const Seams& seams) {
  std::vector<checkResult> out;
  // The site file is loaded only when a domain is set. When both pass they show as one result
  // carrying the domain.
  if (Error err = c.needDomain()) {
    out.push_back(FailCheck("domain", err.message()));
  } else if (Result<site::Site> s = loadSite(c); !s) {
    out.push_back(FailCheck("site file", s.error().message()));
  } else {
    out.push_back(Pass("site file, domain", c.domain));
  }

  if (!c.pushURL.empty()) {
    out.push_back(Pass("-push-url", c.pushURL));
    out.push_back(Note("kiv gate's and kiv expire's relay keys are checked by install.sh, not as kiv"));
  } else {
    out.push_back(FailCheck("-push-url", "no -push-url: grants cannot be announced"));
  }

  // Pins and policy each become one pass or fail from their loaders.
  Result<std::vector<grant::Pin>> pins = loadPins(c);
  out.push_back(Outcome("pinned_keys", pins ? Error() : pins.error()));
  Result<policy::Policy> pol = loadPolicy(c);
  out.push_back(Outcome("policy", pol ? Error() : pol.error()));
  out.push_back(Outcome("admin_signers", CheckOwnedBy(c.adminSigners(), c.ownerUID)));

  // Three outcomes: a load error fails, no file is only a note, and a loaded bundle reports its
  // credential count and goes on to the release key.
  Result<std::optional<split::Bundle>> bundle = loadSplit(c);
  if (!bundle) {
    out.push_back(FailCheck("split.json (signature, ownership, format)", bundle.error().message()));
  } else if (!*bundle) {
    out.push_back(Note("no split.json: this host holds no secrets"));
  } else {
    out.push_back(Pass("split.json signed by an admin key, credentials:", std::to_string((*bundle)->Credentials.size())));
    // The release key is checked only when there is a bundle, and only after the state directory
    // passes checkDir.
    if (Error err = state::checkDir(c.state)) {
      out.push_back(FailCheck("release key", err.message()));
    } else {
      Result<state::State> st = state::State::Load(c.state);
      Result<SecretBytes> key = st ? st->ReleaseKey(false) : Result<SecretBytes>(st.error());
      if (!key)
        out.push_back(FailCheck("release key (run kiv release-key as kiv)", key.error().message()));
      else
        out.push_back(Pass("release key"));
    }
  }

  // An approvers.json that fails to load is only a note. A loaded one with no keys fails, since
  // every approval would be refused.
  if (Result<approval::Approvers> a = loadApprovers(c); !a) {
    out.push_back(Note(fmt::format("approvers.json: {}", a.error())));
  } else if (a->approveKeys.empty()) {
    out.push_back(FailCheck("approval keys", "none pinned: every approval is refused (kiv approve-key as root)"));
  } else {
    for (const std::string& k : a->approveKeys) out.push_back(Pass("approval key", k));
  }

  // Each of the two groups must resolve to a gid.
  for (const std::string& g : {c.agentsGroup, c.reqportGroup}) {
    Result<std::uint32_t> gid = accounts::GroupID(g);
    out.push_back(Outcome("group " + g, gid ? Error() : gid.error()));
  }

  // Uses lstat, so a symlink to a directory fails. The mode must be exactly 0700, with no setuid,
  // setgid or sticky bit.
  struct stat st;
  if (::lstat(c.state.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700)
    out.push_back(Pass("state directory", c.state));
  else
    out.push_back(FailCheck("state directory", fmt::format("{} must be a 0700 directory", c.state)));

  for (const namedCheck& n : checkSudoTransport(c, seams)) {
    // A passing transport check puts its text in info, a failing one in detail.
    checkResult r{n.name, n.pass, false, "", ""};
    (n.pass ? r.info : r.detail) = n.detail;
    out.push_back(std::move(r));
  }
  // An error fails, and an empty tree adds nothing.
  if (Result<std::string> tree = cgroupTree(); !tree)
    out.push_back(FailCheck("control-group v2 tree", tree.error().message()));
  else if (!tree->empty())
    out.push_back(Pass("control-group v2 tree", *tree));

  // The note appears only when the kiv user exists and differs from the effective uid; nothing is
  // said if the user is not found.
  if (Result<accounts::User> kiv = accounts::ByName(c.kivUser); kiv && kiv->uid != ::geteuid())
    out.push_back(Note(fmt::format("running as uid {}, not as {}; results may differ", ::geteuid(), c.kivUser)));
  return out;
}

// Each of the two incoming files that exists and was modified more than 60 seconds ago fails,
// named by its base name. A file exactly 60 seconds old is not reported.
std::vector<checkResult> staleIncoming(const config& c, Time now) {
  std::vector<checkResult> out;
  for (const std::string& path : {c.policyIncoming(), c.bundleIncoming()}) {
    struct stat st;
    // A file lstat fails on, including one that is absent, is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    const Time modified = Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (now.Sub(modified) <= 60s) continue;
    out.push_back(FailCheck("root takes what the app sends",
                            fmt::format("{} has waited since {}: check kiv-policy.path (systemctl status "
                                        "kiv-policy.path)",
                                        path.substr(path.rfind('/') + 1), FormatRFC3339(modified))));
  }
  return out;
}

checkResult dialCheck(std::string_view name, std::string_view network, const std::string& address) {
  // Two seconds for the whole dial.
  const net::Deadline deadline = std::chrono::steady_clock::now() + 2s;
  Result<net::Conn> conn = Error::New("unknown network");
  if (network == "unix") {
    conn = net::DialUnix(address)("", 0, deadline);
  } else {
    // Splits at the last colon so IPv6 hosts keep theirs; "[fd00::1]:443" gives host "fd00::1" and
    // port 443.
    const std::size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon == std::string::npos ? 0 : colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::uint16_t port = 0;
    const std::string p = colon == std::string::npos ? "" : address.substr(colon + 1);
    // The port must be all digits and fit 16 bits, so "x:", "x:80a" and "x:70000" fail before any
    // dial.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size())
      conn = Errorf("dial tcp {}: invalid port", address);
    else
      conn = net::DialTCP(host, port, deadline);
  }
  if (conn) return Pass(std::string(name));
  std::string why = conn.error().message();
  // Keeps only the text after the last ": ", dropping whatever precedes it.
  if (const std::size_t at = why.rfind(": "); at != std::string::npos) why = why.substr(at + 2);
  return FailCheck(std::string(name), why);
}

// A version 2 full report: host, version and build, the checks from runChecks plus the dials and
// stale files, and the policy text and hashes.
appwire::healthReport buildHealth(const config& c, Time now, const Seams& seams) {
  appwire::healthReport r;
  r.v = 2;
  r.host = c.host;
  r.version = version::Build().version;
  r.build = version::String();
  r.at = now.UTC();
  r.full = true;
  r.os = OSName();
  r.checks = runChecks(c, seams);
  r.checks.push_back(dialCheck("kiv gate answers", "unix", c.gateSocket()));
  // The request port is dialed only when reqListen has a port and a domain is set. The dial goes
  // to the host's fqdn, not to the listen address.
  if (const std::string port = PortOf(c.reqListen); !port.empty() && !c.domain.empty()) {
    std::string name = c.fqdn();
    // A name with a colon is an IPv6 literal and gets brackets, so dialCheck's last-colon split
    // finds the port.
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    r.checks.push_back(dialCheck("the request port answers (kiv reqport)", "tcp", name + ":" + port));
  }

  Result<std::string> pol = readSmall(c.policy(), kMaxFile);
  if (!pol) {
    // A missing policy file is no failure; any other read error is.
    if (!pol.error().Is(ErrNotExist())) r.checks.push_back(FailCheck("policy readable", pol.error().message()));
  } else {
    r.policy = *pol;
    r.policySHA256 = HexSum(*pol);
    // A policy that parses and allows root needs a sudo log server. A policy that does not parse
    // adds nothing here, since runChecks already reported it.
    if (Result<policy::Policy> p = policy::Parse(*pol); p && p->AllowsRoot() && c.sudoLogServer.empty())
      r.checks.push_back(FailCheck("a sudo log server for root",
                                   "the policy allows root, but kiv has no sudo log server (the site's "
                                   "sudo_log_server): root grants are refused"));
  }
  // Credentials are counted only for a loaded bundle; otherwise the field keeps its default.
  if (Result<std::optional<split::Bundle>> b = loadSplit(c); b && *b)
    r.credentials = static_cast<std::int64_t>((*b)->Credentials.size());
  // The applied-version and part files are optional; when one cannot be read, its field stays
  // empty.
  if (Result<std::string> applied = readSmall(c.policyApplied(), kMaxFile))
    r.policyVersion = std::string(TrimSpace(*applied));
  if (Result<std::string> part = readSmall(c.policyPart(), kMaxFile)) r.partSHA256 = HexSum(*part);
  // A refusal message is carried only for a decoded result that is not ok and whose sum differs
  // from the current part's hash.
  if (Result<std::string> text = readSmall(c.policyResult(), kMaxFile))
    if (Result<appwire::policyResult> res = appwire::Decode<appwire::policyResult>(*text);
        res && !res->ok && res->sum != r.partSHA256)
      r.policyRefused = res->message;
  for (checkResult& s : staleIncoming(c, now)) r.checks.push_back(std::move(s));
  return r;
}

// Takes the report by value and returns it without build, policy text, refusal message, OS and
// each check's info. Check names, pass flags and failure details stay.
appwire::healthReport reducedHealth(appwire::healthReport r) {
  r.full = false;
  r.build.clear();
  r.policy.clear();
  r.policyRefused.clear();
  r.os.clear();
  for (checkResult& c : r.checks) c.info.clear();
  return r;
}

// value is "<unix seconds> <base64 signature>". It is accepted when the time is within 120 seconds
// of now either way and the signature verifies under any pinned approval key. For now 1000, t 880
// gives skew 120 and passes, while t 879 gives 121 and fails.
bool signedHealth(const config& c, std::string_view value, Time now) {
  const std::vector<std::string_view> w = Fields(value);
  if (w.size() != 2) return false;
  std::int64_t t = 0;
  auto [end, ec] = std::from_chars(w[0].data(), w[0].data() + w[0].size(), t);
  if (ec != std::errc() || end != w[0].data() + w[0].size()) return false;
  Result<Bytes> sig = Base64Decode(w[1]);
  if (!sig) return false;
  const std::int64_t skew = now.UnixSec() - t;
  if (skew < -120 || skew > 120) return false;
  Result<approval::Approvers> a = loadApprovers(c);
  if (!a) return false;
  // The seconds are signed as sent, leading zeros included, after the host and a newline.
  const std::string message = c.host + "\n" + std::string(w[0]);
  for (const std::string& k : a->approveKeys) {
    Result<approvekey::RawKey> key = approvekey::ParseAuthorizedKey(k);
    // Verify yields an error value that is empty when the signature holds; keys that fail to parse
    // are skipped.
    if (key && !approvekey::Verify(*key, kHealthTag, message, *sig)) return true;
  }
  return false;
}

bool listeningIn(std::string_view port, const std::vector<std::string>& tables) {
  std::uint16_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return false;
  // The tables give the local port as four uppercase hex digits after a colon: 8444 becomes
  // ":20FC" and 443 becomes ":01BB".
  const std::string suffix = fmt::format(":{:04X}", n);
  bool read = false;
  for (const std::string& table : tables) {
    std::ifstream in(table);
    if (!in) continue;
    read = true;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      const std::vector<std::string_view> f = Fields(line);
      // Field 1 is the local address and field 3 the state, where 0A is LISTEN.
      if (f.size() >= 4 && f[1].ends_with(suffix) && f[3] == "0A") return true;
    }
  }
  // At least one table was read, so its answer stands without a dial.
  if (read) return false;
  return static_cast<bool>(net::DialTCP("127.0.0.1", n, std::chrono::steady_clock::now() + 1s));
}

// Checks both the IPv4 and the IPv6 table.
bool listening(std::string_view port) { return listeningIn(port, {"/proc/net/tcp", "/proc/net/tcp6"}); }

}  // namespace kiv::core
