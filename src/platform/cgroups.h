// Where the control-group v2 tree (the kernel's unified hierarchy) is
// mounted. The kill paths write to cgroup.kill files in it: an agent's user
// slice, a login's session scope, a sudo window's slice. Most systems mount
// it at /sys/fs/cgroup; hybrid ones keep the v1 controllers there and the
// v2 tree at /sys/fs/cgroup/unified; a container may have it elsewhere or
// not at all. So the tree is looked up in the mount table, never assumed.
//
// Which lookup is made follows the host-OS value:
//   linux    the mount table of this process (/proc/self/mounts)
//   others   none: FreeBSD and macOS have no such tree and end processes
//            without it
#pragma once

#include <string>
#include <string_view>

namespace kiv::platform {

// The mount point of the cgroup2 file system in a mount table (the text of
// /proc/self/mounts: device, mount point, type, options and two numbers a
// line, with blanks and backslashes in names as octal escapes such as
// \040). A mount that a later mount at the same place or above it covers is
// not visible and does not count; of the visible ones the first wins. ""
// when there is none.
std::string Cgroup2MountIn(std::string_view mounts);

// This process's control-group v2 tree by the host-OS value (above): on
// Linux Cgroup2MountIn of the mount table, "" when the table lists none or
// cannot be read; "" elsewhere.
std::string Cgroup2Mount();

// The mount table Cgroup2Mount reads: "/proc/self/mounts", unless a test
// set another file. An empty path puts the real one back.
std::string MountTable();
void SetMountTable(std::string path);

}  // namespace kiv::platform
