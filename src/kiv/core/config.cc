/*
 * Builds the config for one process in a fixed order: fixed defaults, then every shared flag bound
 * to its field and parsed, then the site file filling only what no flag gave. parseFlags runs that
 * order and returns its errors, and flags turns them into a logged exit. loadSite checks ownership
 * before parsing. A missing site file leaves defaults and flags standing, and reqport never reads
 * the site file at all. accountTool is a fixed name-to-path table.
 */
#include "kiv/core/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/files.h"
#include "base/flags.h"
#include "base/hostname.h"
#include "base/log.h"
#include "base/text.h"
#include "kiv/core/exit.h"
#include "platform/host_os.h"

namespace kiv::core {

using namespace std::chrono_literals;

// Only the sudoers directory and ssh-keygen depend on the platform's locations; everything else is
// the same on every OS. ownerUID 0 means trusted files must belong to root unless a caller changes
// the field.
config config::Defaults() {
  const platform::Locations& loc = platform::Host();
  config c;
  c.host = shortHost();
  c.etc = "/usr/local/etc/kiv";
  c.run = "/var/run/kiv";
  c.state = "/var/db/kiv";
  c.listen = ":8443";
  c.reqListen = ":8444";
  c.gateState = "/var/db/kiv-gate";
  c.gateUser = "kiv-gate";
  c.expireState = "/var/db/kiv-expire";
  c.sudoers = loc.sudoersDir + "/zz-kiv-root";
  c.kivBin = "/usr/local/bin/kiv";
  c.sudoRelay = "127.0.0.1:344";
  c.sudoRelayUser = "kiv-sudorelay";
  c.agentsGroup = "kiv-agents";
  c.sshKeygen = loc.sshKeygen;
  c.kivUser = "kiv";
  c.reqportUser = "kiv-reqport";
  c.reqportGroup = "kiv-reqport";
  c.pendingTTL = 10min;
  c.sshPort = 22;
  c.ownerUID = 0;
  return c;
}

// An empty Error means ok; the message names this config's own site path, so a different -etc
// shows in the hint.
Error config::needDomain() const {
  if (!domain.empty()) return Error();
  return Errorf("no domain: install {} (the admin folder's site file) or pass -domain", siteFile());
}

namespace {

// Each flag writes straight into c's field, so a flag that is not given keeps whatever Defaults
// put there. FillFromSite later asks fs.Given to tell "not given" apart from "given as empty".
void Register(FlagSet& fs, config& c) {
  fs.String(&c.host, "host", "this host's short name (RP ID is <host>.<domain>)");
  fs.String(&c.domain, "domain",
            "DNS domain the hosts are named in, <host>.<domain> (default: the site file's)");
  fs.String(&c.etc, "etc", "root-owned configuration directory");
  fs.String(&c.run, "run", "runtime directory (tmpfs): requests and outputs");
  fs.String(&c.state, "state", "state directory (0700)");
  fs.String(&c.listen, "listen", "address of the approval app's port");
  fs.String(&c.gateState, "gate-state", "kiv gate's state directory (grants)");
  fs.String(&c.gateUser, "gate-user", "user kiv gate runs as");
  fs.String(&c.expireState, "expire-state", "kiv expire's state (announced grants)");
  fs.String(&c.sudoers, "sudoers", "sudo rules kiv expire writes for approved root windows");
  fs.String(&c.sudoLogServer, "sudo-log-server",
            "sudo_logsrvd host:port (TLS) that records every root window's sudo sessions; empty: "
            "no root is granted");
  fs.String(&c.sudoLogCA, "sudo-log-ca",
            "CA bundle for the log server's certificate (default: the system's)");
  fs.String(&c.sudoTransport, "sudo-transport",
            "how sudo reaches the log server: tls (sudo speaks TLS itself) or relay (kiv sudo-relay on "
            "loopback carries it over TLS); empty: tls when the installed sudo speaks TLS, else relay");
  fs.String(&c.sudoRelay, "sudo-relay",
            "loopback address and port below 1024 where kiv sudo-relay takes sudo's sessions");
  fs.String(&c.sudoRelayUser, "sudo-relay-user", "user kiv sudo-relay runs as");
  fs.String(&c.kivBin, "kiv-bin",
            "this program's installed path, which local sudo rules allow (kiv sudo-run)");
  fs.String(&c.reqListen, "reqport", "address kiv reqport listens on (plain HTTP over the tailnet)");
  fs.String(&c.agentsGroup, "agents-group", "group allowed to write requests");
  fs.String(&c.kivUser, "kiv-user", "user kiv serve runs as (for kiv prepare)");
  fs.String(&c.reqportUser, "reqport-user", "user kiv reqport runs as");
  fs.String(&c.reqportGroup, "reqport-group",
            "group of kiv reqport (no group: SSH grants disabled)");
  fs.String(&c.sshKeygen, "ssh-keygen", "ssh-keygen used to verify request signatures");
  fs.String(&c.pushURL, "push-url",
            "push relay URL (plan B.13), required for doorbells and announcements (default: the "
            "site file's relay)");
  fs.Dur(&c.pendingTTL, "pending-ttl", "how long a request may wait for approval");
  fs.Int(&c.sshPort, "ssh-port", "sshd's port: kiv expire ends the agent sessions on it");
}

// False both when stat fails and when the file has zero bytes, so an empty PEM file is never taken
// as the log server's CA.
bool NonEmptyFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Fills what the command line did not give from the site file.
void FillFromSite(config& c, const FlagSet& fs, const site::Site& s) {
  if (!fs.Given("domain")) c.domain = s.Domain;
  if (!fs.Given("push-url")) c.pushURL = s.Relay;
  if (!fs.Given("listen") && s.ApprovalPort != 0) c.listen = ":" + std::to_string(s.ApprovalPort);
  if (!fs.Given("reqport") && s.RequestPort != 0) c.reqListen = ":" + std::to_string(s.RequestPort);
  // On macOS the plain server is copied even when the site's value is empty, and sudoLogCA is left
  // untouched.
  if (platform::HostOS() == platform::OS::kDarwin) {
    // macOS records sudo sessions over plain TCP; the CA is not used.
    if (!fs.Given("sudo-log-server")) c.sudoLogServer = s.SudoLogServerPlain;
    return;
  }
  // Elsewhere an empty SudoLogServer in the site keeps the current value. The CA comes only from
  // sudo-log-server.pem in etc, and only when that file has content.
  if (!s.SudoLogServer.empty() && !fs.Given("sudo-log-server")) c.sudoLogServer = s.SudoLogServer;
  if (!fs.Given("sudo-log-ca") && NonEmptyFile(c.sudoLogServerPEM())) c.sudoLogCA = c.sudoLogServerPEM();
}

}  // namespace

Result<config> parseFlags(std::string_view name, const std::vector<std::string>& args) {
  config c = config::Defaults();
  FlagSet fs{std::string(name)};
  Register(fs, c);
  // The flag set prints its message and listing; the process ends here.
  fs.SetExitOnError(false);
  // Help requests end with status 0; any other flag error ends with status 2, before any site file
  // is read.
  if (Error err = fs.Parse(args)) Exit(err.Is(FlagSet::ErrHelp()) ? 0 : 2);
  // Positional arguments are refused rather than ignored, e.g. "serve: unexpected arguments
  // [\"extra\" \"two\"]".
  if (!fs.Args().empty()) return Errorf("{}: unexpected arguments {}", name, QuoteList(fs.Args()));
  // reqport returns here, so its domain and push URL come only from flags, and even a garbage or
  // world-writable site file cannot fail it.
  if (name == "reqport") return c;
  Result<site::Site> s = loadSite(c);
  if (!s.ok()) {
    // A site file that does not exist is not an error: the flags and defaults stand. Ownership and
    // parse errors are prefixed with the subcommand name.
    if (Is(s.error(), ErrNotExist())) return c;
    return Errorf("{}: {}", name, s.error());
  }
  FillFromSite(c, fs, *s);
  return c;
}

config flags(std::string_view name, const std::vector<std::string>& args) {
  Result<config> c = parseFlags(name, args);
  if (!c.ok()) {
    // The error text is logged and the process ends with status 1; callers of flags never see a
    // failed result.
    LogLine(c.error().message());
    Exit(1);
  }
  return std::move(c).value();
}

Result<site::Site> loadSite(const config& c) {
  std::string path = c.siteFile();
  // Ownership is checked before the file is opened for parsing; that check's error is returned as
  // it came.
  if (Error err = CheckOwnedBy(path, c.ownerUID)) return err;
  return site::Load(path);
}

std::string shortHost() { return ShortHostname(); }

// A linear scan of six fixed entries; any unknown name, such as "sh", yields an empty view rather
// than an error.
std::string_view accountTool(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTools[] = {
      {"useradd", "/usr/sbin/useradd"}, {"usermod", "/usr/sbin/usermod"},
      {"passwd", "/usr/bin/passwd"},    {"sudo", "/usr/bin/sudo"},
      {"pw", "/usr/sbin/pw"},           {"dscl", "/usr/bin/dscl"},
  };
  for (const auto& [tool, path] : kTools)
    if (tool == name) return path;
  return {};
}

}  // namespace kiv::core
