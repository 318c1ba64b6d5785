/*
 * Holds the host-OS value and the per-OS tables of program and file paths. The value starts as the
 * OS the preprocessor saw at build time, and SetHostOS can replace it at run time. HostOS and Host
 * read it on each call, so every later path lookup follows the last value set. Each table is built
 * on the first call to LocationsFor and lives until the program ends.
 */
#include "platform/host_os.h"

#include <atomic>

namespace kiv::platform {

namespace {

// A build that is neither FreeBSD nor Apple counts as Linux, so any other platform takes the Linux
// paths.
constexpr OS kBuildOS =
#if defined(__FreeBSD__)
    OS::kFreeBSD;
#elif defined(__APPLE__)
    OS::kDarwin;
#else
    OS::kLinux;
#endif

// The value is atomic so that a read racing SetHostOS sees one whole value. Relaxed order is
// enough because no other data is published with it.
std::atomic<OS> host_os{kBuildOS};

// This is the base table. FreeBSD and Darwin copy it and override only the paths that differ, so
// every other field, including the FreeBSD tools, is the same on all three.
Locations Linux() {
  Locations l;
  l.sshKeygen = "/usr/bin/ssh-keygen";
  l.visudo = "/usr/sbin/visudo";
  l.sudo = "/usr/bin/sudo";
  l.systemctl = "/usr/bin/systemctl";
  l.systemdRun = "/usr/bin/systemd-run";
  l.loginctl = "/usr/bin/loginctl";
  l.launchctl = "/bin/launchctl";
  l.service = "/usr/sbin/service";
  l.daemon = "/usr/sbin/daemon";
  l.pkg = "/usr/sbin/pkg";
  l.sockstat = "/usr/bin/sockstat";
  l.pgrep = "/usr/bin/pgrep";
  l.pkill = "/bin/pkill";
  l.kill = "/bin/kill";
  l.id = "/usr/bin/id";
  l.sudoersMain = "/etc/sudoers";
  l.sudoersDir = "/etc/sudoers.d";
  l.cronDeny = "/etc/cron.deny";
  l.atDeny = "/etc/at.deny";
  return l;
}

Locations FreeBSD() {
  Locations l = Linux();
  l.sshKeygen = "/usr/local/bin/ssh-keygen";
  l.visudo = "/usr/local/sbin/visudo";
  l.sudo = "/usr/local/bin/sudo";
  l.sudoersMain = "/usr/local/etc/sudoers";
  l.sudoersDir = "/usr/local/etc/sudoers.d";
  l.cronDeny = "/var/cron/deny";
  l.atDeny = "/var/at/at.deny";
  return l;
}

// Darwin differs from Linux only in the cron and at deny files.
Locations Darwin() {
  Locations l = Linux();
  l.cronDeny = "/usr/lib/cron/cron.deny";
  l.atDeny = "/usr/lib/cron/at.deny";
  return l;
}

}  // namespace

OS BuildOS() { return kBuildOS; }

OS HostOS() { return host_os.load(std::memory_order_relaxed); }

void SetHostOS(OS os) { host_os.store(os, std::memory_order_relaxed); }

std::string_view OSName(OS os) {
  switch (os) {
    case OS::kLinux:
      return "linux";
    case OS::kFreeBSD:
      return "freebsd";
    case OS::kDarwin:
      return "darwin";
  }
  // This is reached only for a value outside the three enumerators, such as one cast from an
  // integer. Such a value is named like Linux, which matches LocationsFor's fallback.
  return "linux";
}

// Function-local statics are built once, on the first call, and initialised thread-safely.
// References to them stay valid for the life of the program.
const Locations& LocationsFor(OS os) {
  static const Locations linux_l = Linux();
  static const Locations freebsd_l = FreeBSD();
  static const Locations darwin_l = Darwin();
  switch (os) {
    case OS::kFreeBSD:
      return freebsd_l;
    case OS::kDarwin:
      return darwin_l;
    case OS::kLinux:
      break;
  }
  return linux_l;
}

// The host value is read at each call. A reference taken before a later SetHostOS still points at
// the old OS's table.
const Locations& Host() { return LocationsFor(HostOS()); }

}  // namespace kiv::platform
