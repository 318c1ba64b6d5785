/*
 * Finds the slices of sudo windows that are no longer open and shuts them down. Slice names have
 * the form kivsudo-<id>.slice; WindowOf recovers and validates the id, and sudoSliceName builds
 * the name back. SudoSlices::close lists <cgroupRoot>/kivsudo.slice and keeps the directories
 * whose id is not in open. For each of those it kills the processes through AccountEnder when
 * populated says something may still run. It then stops the unit through the stop member, which
 * defaults to stopSlice running systemctl.
 */
#include "kiv/core/sudo_slices.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "kiv/core/end_account.h"
#include "platform/host_os.h"

namespace kiv::core {

namespace {

constexpr std::string_view kPrefix = "kivsudo-";
constexpr std::string_view kSuffix = ".slice";

// The window id of a slice's name, or empty.
std::string_view WindowOf(std::string_view name) {
  // The name must be strictly longer than prefix plus suffix, so "kivsudo-.slice" with an empty id
  // is rejected.
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return {};
  std::string_view id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return ValidID(id) ? id : std::string_view();
}

}  // namespace

std::string sudoSliceName(std::string_view id) { return fmt::format("{}{}{}", kPrefix, id, kSuffix); }

Error stopSlice(std::string_view unit) {
  Command cmd;
  cmd.path = platform::Host().systemctl;
  cmd.args = {"stop", "--no-block", "--", std::string(unit)};
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  cmd.dir = "/";
  cmd.timeout = std::chrono::seconds(5);
  std::string output;
  if (Error e = Run(cmd, &output)) return Errorf("systemctl stop {}: {}: {}", unit, e, TrimSpace(output));
  return Error();
}

bool SudoSlices::populated(const std::string& path) const {
  Result<std::string> events = readRegular(path + "/cgroup.events", 4096);
  // An unreadable cgroup.events counts as populated, so a slice in an unknown state is killed
  // rather than skipped.
  if (!events.ok()) return true;
  std::string_view rest = *events;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // Only a line reading exactly "populated 0" after trimming means empty. It may appear on any
    // line of the file.
    if (TrimSpace(rest.substr(0, nl)) == "populated 0") return false;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return true;
}

Error SudoSlices::close(const std::set<std::string>& open) const {
  if (cgroupRoot.empty()) return Error();
  const std::string parent = cgroupRoot + "/kivsudo.slice";
  DIR* d = ::opendir(parent.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return Error();
    return Error::Sys("open", parent, errno);
  }
  std::vector<std::string> closed;
  while (dirent* e = ::readdir(d)) {
    std::string_view id = WindowOf(e->d_name);
    if (id.empty() || open.count(std::string(id))) continue;
    struct stat st;
    // Some filesystems report DT_UNKNOWN. fstatat without following links then decides, so
    // symlinks and plain files named like slices are skipped.
    const bool dir = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN &&
                                             ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                             S_ISDIR(st.st_mode));
    if (!dir) continue;
    closed.emplace_back(e->d_name);
  }
  ::closedir(d);

  // Killing and stopping happen only after the directory is closed. Kill failures are just logged
  // and the slice is stopped anyway. Only the first stop failure is returned, and the rest of the
  // slices are still handled.
  Error first;
  const AccountEnder killer{.cgroupRoot = cgroupRoot};
  for (const std::string& name : closed) {
    const std::string id(WindowOf(name));
    if (populated(parent + "/" + name)) {
      if (Error err = killer.killCgroup("/kivsudo.slice/" + name))
        Logf("expire: sudo window {}: {}; stopping its slice", id, err);
      else
        Logf("expire: sudo window {} closed: killed its processes", id);
    }
    if (Error err = stop(name); err && !first) first = Error::Wrap("sudo window " + id, err);
  }
  return first;
}

}  // namespace kiv::core
