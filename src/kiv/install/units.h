// kiv's services under the host's service manager: on Linux the host
// part's site settings become systemd drop-in files (the networks the
// services may reach, the relay's addresses, the request port), and the
// services are started and restarted through systemctl; on macOS through
// launchctl; on FreeBSD rc.d and kiv watch look after them.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "kiv/core/config.h"
#include "site/site.h"

namespace kiv::install {

// Where the service manager is and how the relay's name is resolved; tests
// point them at directories and stand-ins of their own.
struct ServiceManager {
  // The directory of the unit files and their drop-ins.
  std::string unitDir;
  // systemctl and launchctl, by fixed path.
  std::string systemctl;
  std::string launchctl;
  // The addresses of a host name as texts, looked up within limit. An
  // error, or no address, means it cannot be resolved.
  std::function<Result<std::vector<std::string>>(const std::string& host, Duration limit)> resolve;
  // Waits (restartAfterAnswer's pause).
  std::function<void(Duration)> sleep;

  // "/etc/systemd/system", the host's systemctl and launchctl, the system's
  // resolver, a real sleep.
  static ServiceManager Defaults();
};

// One drop-in file: its path under the unit directory and its content;
// an empty content means the file must not be there.
struct DropIn {
  std::string path;  // relative to the unit directory: "kiv.service.d/site-net.conf"
  std::string content;
};

// The drop-ins of site, with the relay's host name and its addresses
// (sorted, each once, joined by blanks), in the order they are written:
//   kiv.service.d/site-net.conf          the networks and the two ports
//   kiv-reqport.service.d/site-net.conf  the networks
//   kiv-reqport.service.d/port.conf      kiv reqport on the request port
//   kiv.service.d, kiv-gate.service.d, kiv-expire.service.d: push-net.conf
//                                        the relay's addresses
//   the same three: local.conf           removed
// A port the site leaves at 0 is the one c listens on.
std::vector<DropIn> dropIns(const core::config& c, const site::Site& site, const std::string& relayHost,
                            const std::vector<std::string>& relayAddrs);

// Brings the service manager in line with site (policy installation calls
// it with start unless an enrollment is running):
//   macOS: startServices when start; nothing else.
//   Linux: resolves the relay's host name within 10 seconds ("cannot
//   resolve the push relay <host>: <error>"), writes the drop-ins that
//   changed (replaceFile; their directories made with mode 0755) and
//   removes those that must go; when anything changed, systemctl
//   daemon-reload, then restartServices, or, while c.deferRestart is set,
//   c.restartPending is set instead, and out gets "kiv's services follow
//   this host's networks and relay"; then startServices when start.
//   FreeBSD: nothing.
// A drop-in whose content is already in place is not written again.
Error writeUnits(std::ostream& out, core::config& c, const site::Site& site, bool start,
                 const ServiceManager& sm = ServiceManager::Defaults());

// Restarts the running services: on macOS launchctl kickstart -k of
// kiv.serve, kiv.gate and kiv.reqport, stopping at the first failure;
// elsewhere systemctl try-restart kiv.service kiv-gate.service
// kiv-reqport.service kiv-sudo-relay.service (the relay reads the site's
// sudo log server when it starts).
Error restartServices(const ServiceManager& sm = ServiceManager::Defaults());

// Starts the services: on macOS launchctl kickstart of kiv.serve, kiv.gate,
// kiv.reqport and kiv.watch, stopping at the first failure; elsewhere
// systemctl start kiv.service kiv-gate.service kiv-reqport.service
// kiv-sudo-relay.service kiv-expire.timer kiv-expire.path kiv-policy.path
// (the path unit that hands serve's incoming policies and bundles to kiv
// apply-incoming: without it a host would take its first part and no
// other until the next boot).
Error startServices(const ServiceManager& sm = ServiceManager::Defaults());

// The restart an incoming policy postponed until its result was written:
// when c.restartPending is set, it is cleared and, 2 seconds later, the
// services are restarted.
Error restartAfterAnswer(core::config& c, const ServiceManager& sm = ServiceManager::Defaults());

// Runs systemctl with args: a 60-second limit, the environment only PATH.
// Error: "systemctl <args>: <error> <trimmed output>".
Error systemctl(const ServiceManager& sm, const std::vector<std::string>& args);

// launchctl kickstart [-k] system/<name>, 30-second limit. Error:
// "launchctl <args>: <error> <trimmed output> (is the job loaded? launchctl
// bootstrap system /Library/LaunchDaemons/<name>.plist)".
Error launchctlKickstart(const ServiceManager& sm, std::string_view name, bool kill);

}  // namespace kiv::install
