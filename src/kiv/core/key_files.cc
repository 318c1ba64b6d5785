/*
 * Gathers the authorized-keys files of root's home and of each directory under the homes
 * directory, reading each one through a .ssh directory opened without following links. Homes,
 * directories or files that cannot be opened or read are skipped without an error, so the result
 * holds only files that were read, root's first.
 */
#include "kiv/core/key_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/fd.h"
#include "base/files.h"

namespace kiv::core {

namespace {

// The directories in homes, in directory order, not following links.
std::vector<std::string> HomeDirs(const std::string& homes) {
  std::vector<std::string> out;
  DIR* d = ::opendir(homes.c_str());
  // An unreadable homes directory gives no homes, leaving only root's home.
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Links report DT_LNK and so are never homes; where the file system gives DT_UNKNOWN, fstatat
    // without following a link decides.
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir) out.push_back(homes + "/" + name);
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::vector<keyFile> authorizedKeyFilesIn(const std::string& rootHome, const std::string& homes) {
  std::vector<std::string> candidates = {rootHome};
  for (std::string& h : HomeDirs(homes)) candidates.push_back(std::move(h));
  std::vector<keyFile> out;
  for (const std::string& home : candidates) {
    const std::string ssh = home + "/.ssh";
    // O_NOFOLLOW makes a .ssh that is a symbolic link fail to open, so that home is skipped.
    Fd dir(::open(ssh.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) continue;
    for (const char* name : {"authorized_keys", "authorized_keys2"}) {
      // As the tests show, links, directories and FIFOs give no content, and a longer file is cut
      // to kMaxKeyFile bytes.
      Result<std::string> content = readRegularAt(dir.get(), name, kMaxKeyFile);
      if (content.ok()) out.push_back({ssh + "/" + name, std::move(*content)});
    }
  }
  return out;
}

std::vector<keyFile> authorizedKeyFiles() { return authorizedKeyFilesIn("/root", "/home"); }

}  // namespace kiv::core
