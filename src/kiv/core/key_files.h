// The authorized-keys files of the host's accounts: kiv expire warns about
// pinned machine keys found in them (standing access that bypasses every
// approval), and the service start check looks at them too.
#pragma once

#include <string>
#include <vector>

namespace kiv::core {

// One authorized-keys file: its path and its content.
struct keyFile {
  std::string path;
  std::string content;

  bool operator==(const keyFile&) const = default;
};

// Files are read up to this size.
inline constexpr std::size_t kMaxKeyFile = 1048576;

// The authorized-keys files of root and of the home directories: "/root",
// then every directory entry of "/home" that is a directory (in directory
// order; only "/root" when "/home" cannot be read). In each home the ".ssh"
// directory is opened without following a symbolic link (a home without
// one is skipped) and "authorized_keys" and "authorized_keys2" are read in
// it (readRegularAt, 1 MiB); every file read gives a keyFile with the path
// <home>/.ssh/<name>.
std::vector<keyFile> authorizedKeyFiles();

// The same with other places for root's home and the home directories.
std::vector<keyFile> authorizedKeyFilesIn(const std::string& rootHome, const std::string& homes);

}  // namespace kiv::core
