/*
 * Turns a site's settings into systemd drop-in files and drives systemctl or launchctl to reload,
 * restart and start kiv's services. writeUnits is the entry point. On Linux it resolves the relay
 * host through the ServiceManager's resolve hook and builds the file list with dropIns. It passes
 * each file to Apply, which writes or removes it only when its content differs. Any change leads
 * to daemon-reload and then either an immediate restartServices or a restartPending flag that
 * restartAfterAnswer acts on later. Every external command runs through systemctl or
 * launchctlKickstart, using the paths held in the ServiceManager.
 */
#include "kiv/install/units.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/url.h"
#include "net/client.h"
#include "platform/host_os.h"

namespace kiv::install {

namespace {

using namespace std::chrono_literals;
using platform::OS;

// Drop-ins larger than this are not kiv's: read only to compare.
constexpr std::size_t kMaxDropIn = 64 << 10;

// The services restarted when the site changes, and those started.
const std::vector<std::string> kSystemdRestart = {"kiv.service", "kiv-gate.service", "kiv-reqport.service",
                                                  "kiv-sudo-relay.service"};
// Each start list begins with its restart list in the same order and adds further units: three
// systemd units here, kiv.watch for launchd.
const std::vector<std::string> kSystemdStart = {"kiv.service",      "kiv-gate.service", "kiv-reqport.service",
                                                "kiv-sudo-relay.service", "kiv-expire.timer", "kiv-expire.path",
                                                "kiv-policy.path"};
const std::vector<std::string_view> kLaunchdRestart = {"kiv.serve", "kiv.gate", "kiv.reqport"};
const std::vector<std::string_view> kLaunchdStart = {"kiv.serve", "kiv.gate", "kiv.reqport", "kiv.watch"};

// The services whose outgoing connections reach the relay.
const std::vector<std::string> kRelayUnits = {"kiv.service", "kiv-gate.service", "kiv-expire.service"};

// No parts give an empty string and one part gets no separator; {"a", "b"} with " " gives "a b".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The port of a listening address (":8443", "host:8443"); 0 when it has
// none.
int PortOf(std::string_view addr) {
  // The last colon is used, so "[::1]:8443" yields 8443, and a bare "host" yields 0.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view digits = addr.substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // An empty or partly numeric tail gives 0: ":" leaves no digits and "host:84x" stops before "x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return port;
}

// The macOS runtime directory lives on a memory disk that is ready before
// the services start; on this system there is nothing to prepare.
Error PrepareRuntimeDisk() { return {}; }

// The relative limit becomes an absolute steady-clock deadline. Addresses come back as text in the
// order LookupIP returns them, duplicates included; writeUnits sorts them.
Result<std::vector<std::string>> SystemResolve(const std::string& host, Duration limit) {
  Result<std::vector<netaddr::Addr>> addrs =
      net::LookupIP(host, std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
  if (!addrs.ok()) return addrs.error();
  std::vector<std::string> out;
  for (const netaddr::Addr& a : *addrs) out.push_back(a.String());
  return out;
}

// Writes one drop-in where it differs from what is there; whether it did.
Result<bool> Apply(const std::string& dir, const DropIn& d) {
  const std::string path = dir + "/" + d.path;
  // Empty content means removal. The result is true only when a file was actually unlinked, so an
  // already absent local.conf triggers no reload.
  if (d.content.empty()) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return Error::Sys("remove", path, errno);
  }
  // A missing file, a read error or a file over kMaxDropIn all count as different, so the file is
  // rewritten.
  Result<std::string> old = readSmall(path, kMaxDropIn);
  if (old.ok() && *old == d.content) return false;
  // Only the drop-in's own directory is created, for example ".../kiv.service.d". The unit
  // directory itself must already exist, or mkdir fails.
  const std::string unitDir = path.substr(0, path.rfind('/'));
  // The mode is forced only on a directory made here; an existing directory keeps its mode.
  if (::mkdir(unitDir.c_str(), 0755) == 0) {
    // The mode whatever the umask is.
    if (::chmod(unitDir.c_str(), 0755) != 0) return Error::Sys("chmod", unitDir, errno);
  } else if (errno != EEXIST) {
    return Error::Sys("mkdir", unitDir, errno);
  }
  if (Error err = replaceFile(path, d.content)) return err;
  return true;
}

}  // namespace

// Production values; tests replace every field, including the resolve and sleep hooks.
ServiceManager ServiceManager::Defaults() {
  ServiceManager sm;
  sm.unitDir = "/etc/systemd/system";
  sm.systemctl = platform::Host().systemctl;
  sm.launchctl = platform::Host().launchctl;
  sm.resolve = SystemResolve;
  sm.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  return sm;
}

// The order is fixed: three site files, then push-net.conf for each of kRelayUnits, then a removal
// of local.conf for each, nine entries in all.
std::vector<DropIn> dropIns(const core::config& c, const site::Site& site, const std::string& relayHost,
                            const std::vector<std::string>& relayAddrs) {
  std::vector<std::string> networks;
  for (const netaddr::Prefix& p : site.Networks) networks.push_back(p.String());
  // A port of 0 falls back to the listening address: ApprovalPort 0 with c.listen ":9443" gives
  // 9443.
  const int approvalPort = site.ApprovalPort != 0 ? site.ApprovalPort : PortOf(c.listen);
  const int requestPort = site.RequestPort != 0 ? site.RequestPort : PortOf(c.reqListen);

  // Shared by both site-net files. kiv.service's copy adds a "# ports" line, so a port change
  // alters that file's content and leads to a rewrite and a restart.
  const std::string siteNet =
      "[Service]\n# the site's networks, from this host's part of the policy\nIPAddressAllow=" + Join(networks, " ") +
      "\n";
  std::vector<DropIn> out = {
      {"kiv.service.d/site-net.conf", siteNet + fmt::format("# ports {} {}\n", approvalPort, requestPort)},
      {"kiv-reqport.service.d/site-net.conf", siteNet},
      {"kiv-reqport.service.d/port.conf",
       fmt::format("[Service]\n# the request port, from this host's part of the policy\nExecStart=\n"
                   "ExecStart=/usr/local/bin/kiv reqport -run /run/kiv -reqport :{}\n",
                   requestPort)},
  };
  const std::string pushNet =
      fmt::format("[Service]\n# the push relay ({}), from this host's part of the policy\nIPAddressAllow={}\n",
                  relayHost, Join(relayAddrs, " "));
  for (const std::string& unit : kRelayUnits) out.push_back({unit + ".d/push-net.conf", pushNet});
  // Empty content makes Apply remove these files.
  for (const std::string& unit : kRelayUnits) out.push_back({unit + ".d/local.conf", ""});
  return out;
}

Error writeUnits(std::ostream& out, core::config& c, const site::Site& site, bool start, const ServiceManager& sm) {
  const OS os = platform::HostOS();
  // On macOS no drop-ins are written and the relay is never resolved.
  if (os == OS::kDarwin) return start ? startServices(sm) : Error();
  if (os != OS::kLinux) return {};

  Result<URL> relay = ParseURL(site.Relay);
  if (!relay.ok()) return relay.error();
  const std::string host = relay->Hostname();
  Result<std::vector<std::string>> addrs = sm.resolve(host, 10s);
  if (!addrs.ok()) return Errorf("cannot resolve the push relay {}: {}", host, addrs.error());
  // An empty answer is refused, so IPAddressAllow is never written without addresses.
  if (addrs->empty()) return Errorf("cannot resolve the push relay {}: {}", host, "no address");
  std::vector<std::string> sorted = *addrs;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  bool changed = false;
  for (const DropIn& d : dropIns(c, site, host, sorted)) {
    Result<bool> wrote = Apply(sm.unitDir, d);
    // The first failure stops the loop; files already applied stay, and no reload runs.
    if (!wrote.ok()) return wrote.error();
    changed = changed || *wrote;
  }
  if (changed) {
    // The reload comes before any restart so systemd reads the new drop-ins.
    if (Error err = systemctl(sm, {"daemon-reload"})) return err;
    if (c.deferRestart) {
      // The restart is left to restartAfterAnswer, which clears this flag.
      c.restartPending.store(true);
    } else if (Error err = restartServices(sm)) {
      return err;
    }
    // Printed only after the reload and the restart or deferral succeed.
    out << "kiv's services follow this host's networks and relay\n";
  }
  // Starting runs even when nothing changed.
  if (start) return startServices(sm);
  return {};
}

Error restartServices(const ServiceManager& sm) {
  if (platform::HostOS() == OS::kDarwin) {
    if (Error err = PrepareRuntimeDisk()) return err;
    for (std::string_view name : kLaunchdRestart)
      if (Error err = launchctlKickstart(sm, name, true)) return err;
    return {};
  }
  // try-restart acts on running units only.
  std::vector<std::string> args = {"try-restart"};
  args.insert(args.end(), kSystemdRestart.begin(), kSystemdRestart.end());
  return systemctl(sm, args);
}

Error startServices(const ServiceManager& sm) {
  if (platform::HostOS() == OS::kDarwin) {
    if (Error err = PrepareRuntimeDisk()) return err;
    for (std::string_view name : kLaunchdStart)
      if (Error err = launchctlKickstart(sm, name, false)) return err;
    return {};
  }
  std::vector<std::string> args = {"start"};
  args.insert(args.end(), kSystemdStart.begin(), kSystemdStart.end());
  return systemctl(sm, args);
}

Error restartAfterAnswer(core::config& c, const ServiceManager& sm) {
  if (!c.restartPending) return {};
  // The flag is cleared before the pause and the restart, so a failed restart is not retried by a
  // later call.
  c.restartPending.store(false);
  sm.sleep(2s);
  return restartServices(sm);
}

Error systemctl(const ServiceManager& sm, const std::vector<std::string>& args) {
  Command cmd;
  cmd.path = sm.systemctl;
  cmd.args = args;
  // The child gets no environment but this PATH.
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  cmd.timeout = 60s;
  std::string output;
  // The trimmed output follows the error, for example "systemctl daemon-reload: exit status 1
  // Failed to connect to bus: ...".
  if (Error err = Run(cmd, &output))
    return Errorf("systemctl {}: {} {}", Join(args, " "), err, TrimSpace(output));
  return {};
}

Error launchctlKickstart(const ServiceManager& sm, std::string_view name, bool kill) {
  Command cmd;
  cmd.path = sm.launchctl;
  cmd.args = {"kickstart"};
  // -k stops a running job before starting it again.
  if (kill) cmd.args.push_back("-k");
  cmd.args.push_back("system/" + std::string(name));
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  cmd.timeout = 30s;
  std::string output;
  if (Error err = Run(cmd, &output))
    return Errorf(
        "launchctl {}: {} {} (is the job loaded? launchctl bootstrap system /Library/LaunchDaemons/{}.plist)",
        Join(cmd.args, " "), err, TrimSpace(output), name);
  return {};
}

}  // namespace kiv::install
