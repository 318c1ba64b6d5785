// The host-OS value and the locations of the host's programs and files.
//
// kiv runs on Linux, FreeBSD and macOS from one code base; every difference
// between them is chosen by the host-OS value, which is the build's own OS
// unless a test sets another. The location table is the one place that
// spells where a host program or file lives on each OS. kiv's own
// directories (/usr/local/etc/kiv, /var/run/kiv, /var/db/kiv...) are the
// same everywhere and are not in this table.
#pragma once

#include <string>
#include <string_view>

namespace kiv::platform {

enum class OS { kLinux, kFreeBSD, kDarwin };

// The OS this program was built for.
OS BuildOS();

// The host-OS value in force: BuildOS() unless SetHostOS changed it.
OS HostOS();

// For tests: run the code paths of another OS on this machine.
void SetHostOS(OS os);

// "linux", "freebsd", "darwin".
std::string_view OSName(OS os);

// Host programs and files, by fixed path.
struct Locations {
  // Programs.
  std::string sshKeygen;   // verifies and makes SSH signatures
  std::string visudo;
  std::string sudo;        // asked how it was built (kiv check, kiv expire)
  std::string systemctl;
  std::string systemdRun;
  std::string loginctl;
  std::string launchctl;
  std::string service;     // FreeBSD rc.d
  std::string daemon;      // FreeBSD daemon(8)
  std::string pkg;         // FreeBSD package tool
  std::string sockstat;
  std::string pgrep;
  std::string pkill;
  std::string kill;
  std::string id;
  // Files.
  std::string sudoersMain;  // the main sudoers file
  std::string sudoersDir;   // the drop-in directory the generated rules go in
  std::string cronDeny;
  std::string atDeny;
};

const Locations& LocationsFor(OS os);

// LocationsFor(HostOS()).
const Locations& Host();

}  // namespace kiv::platform
