// Closing sudo windows where control groups exist: every `kiv sudo-run`
// runs its command in a transient scope inside the window's slice,
// "kivsudo-<id>.slice" (inside "kivsudo.slice"), so that the processes a
// window leaves behind can be found and ended once its rules are gone.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/cgroups.h"

namespace kiv::core {

// "kivsudo-<id>.slice": the slice of a window.
std::string sudoSliceName(std::string_view id);

// "/usr/bin/systemctl" "stop" "--no-block" "--" unit, at most 5 seconds.
// Error: "systemctl stop <unit>: <how it ended>: <its output, trimmed>".
Error stopSlice(std::string_view unit);

struct SudoSlices {
  // The root of the control-group v2 tree: where the mount table has it
  // (platform::Cgroup2Mount); "" when there is none.
  std::string cgroupRoot = platform::Cgroup2Mount();
  // Stops a slice unit (stopSlice).
  std::function<Error(std::string_view unit)> stop = stopSlice;

  // The window-closing function: for every window slice in
  // <cgroupRoot>/kivsudo.slice whose id is not in open, kills what is
  // still in it ("1" to its cgroup.kill; logged as "expire: sudo window
  // <id> closed: killed its processes", or "expire: sudo window <id>:
  // <error>; stopping its slice") and stops its unit. No tree, or no
  // kivsudo.slice in it: nothing (a host without the tree grants no
  // windows: rootWindowsAllowed, host_rules.h). Errors: the listing's, or the first
  // failure to stop, "sudo window <id>: <stop's error>".
  Error close(const std::set<std::string>& open) const;

  // Whether anything may still run in the slice at path: its
  // cgroup.events cannot be read or does not say "populated 0".
  bool populated(const std::string& path) const;
};

}  // namespace kiv::core
