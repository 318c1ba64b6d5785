/*
 * Loads and saves announced-sudo.json, formats a window's commands, and gathers warnings about the
 * policy's sudo users. An absent file loads as an empty one. A file that exists must pass the
 * owner check, be read as a regular file within the size cap, and decode. sudoersFindings ties the
 * rest together: it takes the users from the policy, looks up their groups through the given
 * lookup, and pairs the privileged-group warnings with sudoersConflicts over the main sudoers file
 * and the generated file's directory.
 */
#include "kiv/core/sudo_windows.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/process.h"
#include "kiv/core/loaders.h"
#include "platform/host_os.h"
#include "sudoers/sudoers.h"

namespace kiv::core {

namespace {

// announced-sudo.json is read up to this size.
constexpr std::size_t kMaxAnnouncedSudo = grant::kMaxFileSize;

// The groups that hold root, or what a window keeps from its user, without
// kiv's approval.
constexpr std::string_view kPrivileged[] = {
    "sudo", "admin", "wheel",  "root",            "docker", "lxd", "incus", "incus-admin", "libvirt",
    "kvm",  "disk",  "shadow", "systemd-journal", "adm",    "kiv", "kiv-gate", "kiv-reqport", "kiv-keys",
};

}  // namespace

Result<AnnouncedSudoFile> loadAnnouncedSudo(const config& c) {
  const std::string path = c.announcedSudo();
  struct stat st;
  // Uses lstat so a dangling symlink counts as present and goes on to the checks below rather than
  // loading as empty. Any lstat error other than ENOENT also falls through to those checks.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return AnnouncedSudoFile{};
  if (Error e = CheckOwnedBy(path, c.ownerUID)) return Error::Wrap("announced-sudo.json", e);
  // Reads one byte past the cap, so an oversized file shows up as longer than kMaxAnnouncedSudo
  // and is refused as malformed rather than cut short.
  Result<std::string> data = readRegular(path, kMaxAnnouncedSudo + 1);
  if (!data.ok()) return Error::Wrap("announced-sudo.json", data.error());
  AnnouncedSudoFile f;
  if (data->size() > kMaxAnnouncedSudo || json::Decode(*data, &f))
    return Error::New("announced-sudo.json is malformed");
  return f;
}

Error saveAnnouncedSudo(const config& c, const AnnouncedSudoFile& f) {
  return writeFileAtomic(c.announcedSudo(), json::EncodeCompact(f), 0600);
}

std::string commandsText(const std::vector<std::vector<std::string>>& commands) {
  std::string out;
  for (const std::vector<std::string>& argv : commands) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < argv.size(); ++i) out += (i ? " " : "") + argv[i];
  }
  return out;
}

std::vector<std::string> sudoPolicyUsers(const config& c) {
  Result<policy::Policy> pol = loadPolicy(c);
  std::vector<std::string> users;
  if (!pol.ok()) return users;
  // A user with several rules is listed once per rule.
  for (const policy::SudoRule& r : pol->Sudo) users.push_back(r.User);
  return users;
}

Result<std::vector<std::string>> groupNames(const std::string& user) {
  Command cmd;
  // The id path comes from the host platform. The fixed PATH and LC_ALL=C pin the environment, and
  // "--" makes a name beginning with "-" an operand.
  cmd.path = platform::Host().id;
  cmd.args = {"-Gn", "--", user};
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  cmd.dir = "/";
  cmd.discard_stderr = true;
  cmd.timeout = std::chrono::seconds(10);
  std::string output;
  if (Error e = Run(cmd, &output)) return Errorf("id -Gn {}: {}", user, e);
  std::vector<std::string> groups;
  std::size_t i = 0;
  // Splits on any run of white space, so leading, trailing or repeated blanks and the final
  // newline yield no empty names.
  while (i < output.size()) {
    while (i < output.size() && std::isspace(static_cast<unsigned char>(output[i]))) ++i;
    std::size_t start = i;
    while (i < output.size() && !std::isspace(static_cast<unsigned char>(output[i]))) ++i;
    if (i > start) groups.push_back(output.substr(start, i - start));
  }
  return groups;
}

std::vector<std::string> warnPrivileged(const std::vector<std::string>& users, const GroupLookup& groups) {
  std::vector<std::string> warnings;
  for (const std::string& user : users) {
    Result<std::vector<std::string>> gs = groups(user);
    // A user whose groups cannot be found gets no warning and no error.
    if (!gs.ok()) continue;
    for (const std::string& g : *gs)
      if (std::find(std::begin(kPrivileged), std::end(kPrivileged), g) != std::end(kPrivileged))
        warnings.push_back(fmt::format(
            "{} is in group {}: it has root, or what its sudo windows keep from it, without kiv's approval", user,
            g));
  }
  return warnings;
}

SudoersFindings sudoersFindings(const config& c, const std::string& mainPath, const GroupLookup& groups) {
  const std::vector<std::string> users = sudoPolicyUsers(c);
  const std::string& generated = c.sudoers;
  const std::size_t slash = generated.find_last_of('/');
  // Gives the generated file's directory: "/etc/sudoers.d/kiv" gives "/etc/sudoers.d", "/kiv"
  // gives "/", and a bare "kiv" gives ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : generated.substr(0, slash);
  return {sudoers::sudoersConflicts(mainPath, dir, generated, users), warnPrivileged(users, groups)};
}

}  // namespace kiv::core
