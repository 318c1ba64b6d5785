/*
 * Creates, vets and prepares the local accounts that agents log in as, using each host OS's own
 * account tools. ensureAccounts drives everything else. For each principal it creates a missing
 * account with createAgentAccount and vets it with checkAgentAccount (groups, id range, own
 * primary group, password state, sudo). It then removes the home's .ssh, adds Remote Login
 * membership on macOS and appends the name to the cron and at deny files through appendLineOnce.
 * Every external command goes through core::Seams::runTool by way of Run or RunAll, and the
 * host-OS value picks pw, dscl or the Linux tools at call time.
 */
#include "kiv/install/agents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "accounts/accounts.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "kiv/core/sudo_windows.h"

namespace kiv::install {

namespace {

using platform::OS;

// Deny files and sudoers files larger than this are not read.
constexpr std::size_t kMaxReadFile = 16 << 20;

// What an agent account is called in the account tools' records.
constexpr std::string_view kRealName = "kiv agent account";

// A command of an account tool: the tool's name and its arguments.
struct ToolCommand {
  std::string tool;
  std::vector<std::string> args;

  // Joins tool and args with single blanks and no quoting, so the result only serves messages. For
  // example, the FreeBSD useradd reads "... -c kiv agent account", while the tool still receives
  // the comment as one argument.
  std::string Line() const {
    std::string line = tool;
    for (const std::string& a : args) line += " " + a;
    return line;
  }
};

// Runs cmd through the tool runner; the combined output goes to *output.
Error Run(const core::Seams& seams, const ToolCommand& cmd, std::string* output) {
  // Every tool call in this file passes through here or RunAll, so the seams' runTool alone
  // decides how a command runs and what *output holds.
  return seams.runTool(cmd.tool, cmd.args, output);
}

// Runs the commands in order; the first failure gives "<command line>:
// <error> <trimmed output>".
Error RunAll(const core::Seams& seams, const std::vector<ToolCommand>& cmds) {
  // Stops at the first failure without undoing earlier commands, so a FreeBSD groupadd that
  // succeeded stays when useradd then fails. Example: "pw groupadd agent-x -g 1910: exit status 1"
  // followed by pw's trimmed message.
  for (const ToolCommand& cmd : cmds) {
    // Fresh for each command, so an error message carries only the failing command's output.
    std::string output;
    if (Error err = Run(seams, cmd, &output))
      return Errorf("{}: {} {}", cmd.Line(), err, TrimSpace(output));
  }
  return {};
}

// The command that puts user into group on this host's OS.
ToolCommand AddToGroup(OS os, const std::string& group, const std::string& user) {
  // pw groupmod -m and dscl -append add one member to an existing group. kLinux, and any value the
  // switch does not list, reach usermod -aG, where -a keeps the user's other supplementary groups.
  switch (os) {
    case OS::kFreeBSD:
      return {"pw", {"groupmod", group, "-m", user}};
    case OS::kDarwin:
      return {"dscl", {".", "-append", "/Groups/" + group, "GroupMembership", user}};
    case OS::kLinux:
      break;
  }
  return {"usermod", {"-aG", group, user}};
}

// The uid's primary group must be the account's own: a group that exists
// and is named like it.
Error OwnPrimaryGroup(const accounts::User& u) {
  // Fails both when the primary gid has no group and when that group has another name. Example:
  // agent-x with gid 1700, whose group is kiv-agents, is refused.
  Result<std::string> group = accounts::GroupName(u.gid);
  if (!group.ok() || *group != u.name) return Errorf("{}'s primary group is not its own", u.name);
  return {};
}

// Makes the home of a macOS agent account: /Users/<name>, a directory of
// the account's with mode 0700. The directory is entered without following
// a link, so a link in its place is refused rather than followed.
Error MakeDarwinHome(const std::string& name, std::uint32_t id) {
  // The same fixed path that createAgentAccount writes as NFSHomeDirectory; the account record is
  // not read back.
  const std::string home = "/Users/" + name;
  // EEXIST passes so that a home left from an earlier run is reused; the open below then vets
  // whatever is at the path. The umask may cut mkdir's 0700, which the fchmod below restores.
  if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys("mkdir", home, errno);
  // O_NOFOLLOW makes a symbolic link as the last component fail with ELOOP, and O_DIRECTORY makes
  // any other non-directory fail with ENOTDIR. chown and chmod then act on this descriptor, so
  // they reach exactly the directory that was opened.
  Fd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!dir.valid()) {
    if (errno == ENOTDIR || errno == ELOOP) return Errorf("{} is not a directory", home);
    return Error::Sys("open", home, errno);
  }
  int rc;
  do {
    // Owner and group get the same number because createAgentAccount gives the user and its group
    // one id; an EINTR retries the call.
    rc = ::fchown(dir.get(), id, id);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::Sys("chown", home, errno);
  // Sets exactly 0700, whether the umask trimmed the mkdir or the directory already existed with
  // another mode.
  if (::fchmod(dir.get(), 0700) != 0) return Error::Sys("chmod", home, errno);
  return {};
}

// Whether dscl's answer shows the password "*" (none): a line that reads
// "Password: *" and nothing more. A set password shows as "Password:
// ********", which is not that.
bool NoPassword(std::string_view dsclOutput) {
  // Scans line by line; on the last line nl is npos and substr takes the rest. Example: "
  // Password: *  " matches after trimming, while "Password: ********" and "Password: $1$..." do
  // not.
  while (!dsclOutput.empty()) {
    std::size_t nl = dsclOutput.find('\n');
    if (TrimSpace(dsclOutput.substr(0, nl)) == "Password: *") return true;
    if (nl == std::string_view::npos) break;
    dsclOutput.remove_prefix(nl + 1);
  }
  return false;
}

// The deny files of cron and at on this host's OS.
std::vector<std::string> DenyFiles() {
  // Taken from the host's platform locations, cron's file first and then at's.
  const platform::Locations& loc = platform::Host();
  return {loc.cronDeny, loc.atDeny};
}

// Creates the directories of path's parent that are missing, mode 0755.
Error MakeParents(const std::string& path) {
  // Only the last slash counts: "/var/cron/deny" gives "/var/cron". With no slash, or only a
  // leading one as in "/deny", there is no parent to make.
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  const std::string dir = path.substr(0, slash);
  struct stat st;
  // An existing parent that is not a directory is reported as an ENOTDIR error under mkdir.
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Error::Sys("mkdir", dir, ENOTDIR);
    return {};
  }
  // Recursing first makes ancestors from the top down: for "/a/b/c/f" with only /a present, /a/b
  // is made before /a/b/c.
  if (Error err = MakeParents(dir)) return err;
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // EEXIST after a failed stat means the path appeared in between; it counts as success.
    if (errno == EEXIST) return {};
    return Error::Sys("mkdir", dir, errno);
  }
  // The mode whatever the umask is.
  if (::chmod(dir.c_str(), 0755) != 0) return Error::Sys("chmod", dir, errno);
  return {};
}

}  // namespace

// Each list is a function-local static built on the first call, so the returned reference stays
// valid for the program's life. checkAgentAccount compares names exactly.
const std::vector<std::string_view>& forbiddenGroups(platform::OS os) {
  static const std::vector<std::string_view> freebsd = {
      "wheel", "operator", "admins", "staff",       "kmem",     "tty",      "network",
      "kiv",   "kiv-gate", "kiv-reqport", "kiv-keys", "kiv-announce"};
  static const std::vector<std::string_view> linux_groups = {
      "sudo",    "admin", "wheel", "root",   "docker",          "lxd", "incus", "incus-admin", "libvirt",
      "kvm",     "disk",  "shadow", "systemd-journal", "adm", "kiv",   "kiv-gate", "kiv-reqport",
      "kiv-keys"};
  static const std::vector<std::string_view> darwin = {
      "admin",    "wheel",    "daemon",   "kmem",         "sys",
      "tty",      "operator", "procmod",  "procview",     "_developer",
      "_lpadmin", "com.apple.access_screensharing",       "com.apple.access_remote_ae",
      "kiv",      "kiv-gate", "kiv-reqport", "kiv-keys",  "kiv-announce"};
  // kLinux, and any value not listed, fall through to the Linux list.
  switch (os) {
    case OS::kFreeBSD:
      return freebsd;
    case OS::kDarwin:
      return darwin;
    case OS::kLinux:
      break;
  }
  return linux_groups;
}

// Only the lookup's success counts, so any lookup failure reads as "no such user", and
// ensureAccounts would then try to create the account.
bool userExists(const std::string& name) { return accounts::UserID(name).ok(); }

bool groupExists(const std::string& name) { return accounts::GroupID(name).ok(); }

// Tests the gid list of the user lookup; an unknown user or group gives false, which
// ensureAccounts reads as "add it".
bool userInGroup(const std::string& user, const std::string& group) {
  Result<accounts::User> u = accounts::ByName(user);
  if (!u.ok()) return false;
  Result<std::uint32_t> gid = accounts::GroupID(group);
  if (!gid.ok()) return false;
  return std::find(u->gids.begin(), u->gids.end(), *gid) != u->gids.end();
}

// An id is free only when neither HasUID nor HasGID finds it, because the account's own group
// takes the same number. Example: a group holding 1910 makes the result 1911. A lookup error ends
// the search instead of counting as free.
Result<std::uint32_t> freeID(std::uint32_t first, std::uint32_t last) {
  // For a first above zero, id >= first also ends the loop when ++id wraps past the top of
  // uint32_t.
  for (std::uint32_t id = first; id <= last && id >= first; ++id) {
    Result<bool> uid = accounts::HasUID(id);
    if (!uid.ok()) return uid.error();
    if (*uid) continue;
    Result<bool> gid = accounts::HasGID(id);
    if (!gid.ok()) return gid.error();
    if (!*gid) return id;
  }
  return Errorf("no free id left in {}..{}", first, last);
}

// A missing file counts as empty text; any other read error is returned before anything is
// written.
Error appendLineOnce(const std::string& path, std::string_view line) {
  std::string text;
  Result<std::string> read = readSmall(path, kMaxReadFile);
  if (read.ok()) {
    text = std::move(*read);
  } else if (!Is(read.error(), ErrNotExist())) {
    return read.error();
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    // Only the file's lines are trimmed, so the file line "  agent-x" matches line "agent-x" and
    // nothing is written.
    if (TrimSpace(rest.substr(0, nl)) == line) return {};
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Parents are made only once a write is certain.
  if (Error err = MakeParents(path)) return err;
  // A new file gets its mode whatever the umask is.
  bool created = true;
  // O_EXCL tells a new file from an existing one. Only a file created here is set to 0644; an
  // existing file keeps its mode.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  // EEXIST means the file exists, even if it appeared after the read; it is reopened for append
  // without O_CREAT.
  if (!fd.valid() && errno == EEXIST) {
    created = false;
    fd = Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  }
  if (!fd.valid()) return Error::Sys("open", path, errno);
  if (created && ::fchmod(fd.get(), 0644) != 0) return Error::Sys("chmod", path, errno);
  std::string add;
  // A last line without a line feed gets one first, so "root" becomes "root\nagent-x\n" rather
  // than "rootagent-x".
  if (!text.empty() && text.back() != '\n') add += '\n';
  add += line;
  add += '\n';
  if (Error err = WriteAll(fd.get(), add, path)) return err;
  // The close's result is checked too, so a failed close is never reported as success.
  if (fd.Close() != 0) return Error::Sys("close", path, errno);
  return {};
}

// Picks the tool set by the host OS at call time. FreeBSD and macOS pick the id with freeID and
// use it as both uid and gid; Linux leaves the ids to useradd.
Error createAgentAccount(const core::Seams& seams, const std::string& name) {
  switch (platform::HostOS()) {
    case OS::kFreeBSD: {
      // The group goes first because useradd names it with -g. Here -m makes the home and "-w no"
      // sets no password.
      Result<std::uint32_t> id = freeID(kFreeBSDFirstID, kFreeBSDLastID);
      if (!id.ok()) return id.error();
      const std::string n = std::to_string(*id);
      return RunAll(seams, {
                               {"pw", {"groupadd", name, "-g", n}},
                               {"pw",
                                {"useradd", name, "-u", n, "-g", name, "-m", "-d", "/home/" + name, "-s",
                                 "/bin/sh", "-w", "no", "-c", std::string(kRealName)}},
                           });
    }
    case OS::kDarwin: {
      Result<std::uint32_t> id = freeID(kDarwinFirstID, kDarwinLastID);
      if (!id.ok()) return id.error();
      const std::string n = std::to_string(*id);
      const std::string group = "/Groups/" + name, user = "/Users/" + name;
      // Builds "dscl . -create <record> <rest...>". An empty rest creates the bare record that the
      // following commands fill.
      auto create = [](const std::string& record, std::vector<std::string> rest) {
        std::vector<std::string> args = {".", "-create", record};
        args.insert(args.end(), rest.begin(), rest.end());
        return ToolCommand{"dscl", std::move(args)};
      };
      // The group record comes first, so the user's PrimaryGroupID names a group that exists.
      // Password "*" on the user is the state that NoPassword later accepts. Records made before a
      // failure stay.
      if (Error err = RunAll(seams, {
                                        create(group, {}),
                                        create(group, {"PrimaryGroupID", n}),
                                        create(group, {"RealName", std::string(kRealName)}),
                                        create(group, {"Password", "*"}),
                                        create(user, {}),
                                        create(user, {"UniqueID", n}),
                                        create(user, {"PrimaryGroupID", n}),
                                        create(user, {"UserShell", "/bin/zsh"}),
                                        create(user, {"NFSHomeDirectory", user}),
                                        create(user, {"RealName", std::string(kRealName)}),
                                        create(user, {"IsHidden", "1"}),
                                        create(user, {"Password", "*"}),
                                    }))
        return err;
      return MakeDarwinHome(name, *id);
    }
    case OS::kLinux:
      break;
  }
  // passwd -l locks the password, so the new account has no password login.
  return RunAll(seams, {
                           {"useradd", {"--create-home", "--shell", "/bin/bash", name}},
                           {"passwd", {"-l", name}},
                       });
}

// Three outcomes. Without a sudo binary there is nothing to check. A rule for the account in kiv's
// generated sudoers file passes. Otherwise sudo's own listing must refuse the account.
Error sudoOnlyThroughKiv(const core::config& c, const core::Seams& seams, const std::string& name) {
  struct stat st;
  if (::stat("/usr/bin/sudo", &st) != 0) return {};
  // A window that kiv opened shows as the account's rule in the generated
  // file; sudo -l would list that one too.
  Result<std::string> generated = readSmall(c.sudoers, kMaxReadFile);
  // A missing or unreadable generated file skips this shortcut and leads to the sudo -l check.
  if (generated.ok()) {
    // The " ALL=" suffix keeps similar names apart: "agent-a ALL=" does not match a line starting
    // "agent-ab ALL=". A match counts only at the file's start or right after a line feed.
    const std::string rule = name + " ALL=";
    if (generated->compare(0, rule.size(), rule) == 0 || generated->find("\n" + rule) != std::string::npos)
      return {};
  }
  std::string output;
  (void)Run(seams, {"sudo", {"-n", "-l", "-U", name}}, &output);
  if (output.find("is not allowed to run sudo") == std::string::npos)
    return Errorf("{} may run sudo outside a kiv window; check: sudo -l -U {}", name, name);
  return {};
}

// Checks run in a fixed order and the first failure is returned. Forbidden groups are checked on
// every OS; Linux then goes straight to the sudo check, while FreeBSD and macOS first check uid
// range, own primary group and password.
Error checkAgentAccount(const core::config& c, const core::Seams& seams, const std::string& name) {
  const OS os = platform::HostOS();
  Result<std::vector<std::string>> groups = core::groupNames(name);
  // Fails when the group list cannot be read, for example when the primary gid has no group,
  // before OwnPrimaryGroup is reached.
  if (!groups.ok()) return Error::Wrap(name, groups.error());
  const std::vector<std::string_view>& forbidden = forbiddenGroups(os);
  for (const std::string& g : *groups)
    if (std::find(forbidden.begin(), forbidden.end(), g) != forbidden.end())
      return Errorf("{} is in group {}, which gives it more than kiv allows: remove it from that group", name, g);

  if (os == OS::kLinux) return sudoOnlyThroughKiv(c, seams, name);

  Result<accounts::User> u = accounts::ByName(name);
  if (!u.ok()) return Error::Wrap(name, u.error());

  if (os == OS::kFreeBSD) {
    // Both ends are included: 1910 and 1989 pass, 2000 fails.
    if (u->uid < kFreeBSDFirstID || u->uid > kFreeBSDLastID)
      return Errorf(
          "{} has uid {}, outside {}..{} where confine.sh keeps agents off configd: remove it (pw userdel -r {}) "
          "and publish again",
          name, u->uid, kFreeBSDFirstID, kFreeBSDLastID, name);
    if (Error err = OwnPrimaryGroup(*u)) return err;
    std::string output;
    if (Error err = Run(seams, {"pw", {"usershow", name}}, &output))
      return Errorf("pw usershow {}: {}", name, err);
    // The password is the second colon field. "a:*:1910:..." gives "*"; "a:*LOCKED*:..." is
    // locked; "a::1910:..." gives an empty field, which like a hash fails the != "*" test.
    std::string_view shown = TrimSpace(output);
    std::size_t colon = shown.find(':');
    if (colon == std::string_view::npos) return Errorf("pw usershow {}: unexpected output", name);
    std::string_view password = shown.substr(colon + 1);
    // With no second colon, find gives npos and the whole rest is kept.
    password = password.substr(0, password.find(':'));
    // Checked before the != "*" test, since a locked field also differs from "*".
    if (password.starts_with("*LOCKED*"))
      return Errorf("{} is locked (pw lock), so sshd refuses its key logins: pw unlock {}", name, name);
    if (password != "*") return Errorf("{} has a password: set none (pw usermod {} -w no)", name, name);
    return {};
  }

  // macOS.
  if (u->uid < kDarwinFirstID || u->uid > kDarwinLastID)
    return Errorf(
        "{} has uid {}, outside {}..{} where kiv makes agent accounts: remove it (sysadminctl -deleteUser {}) and "
        "publish again",
        name, u->uid, kDarwinFirstID, kDarwinLastID, name);
  if (Error err = OwnPrimaryGroup(*u)) return err;
  std::string output;
  // The error is kept rather than returned; what the output holds decides.
  Error read = Run(seams, {"dscl", {".", "-read", "/Users/" + name, "Password", "AuthenticationAuthority"}}, &output);
  // Any AuthenticationAuthority key is refused, whatever the Password line says.
  if (output.find("AuthenticationAuthority:") != std::string::npos)
    return Errorf(
        "{} has a password (AuthenticationAuthority): remove it (dscl . -delete /Users/{} AuthenticationAuthority)",
        name, name);
  // A failed read passes when no "AuthenticationAuthority:" is present, as with "No such key:
  // AuthenticationAuthority". A successful read passes only when NoPassword finds "Password: *".
  if (read || NoPassword(output)) return sudoOnlyThroughKiv(c, seams, name);
  return Errorf("{} has a password: set none (dscl . -create /Users/{} Password '*')", name, name);
}

Error ensureAccounts(std::ostream& out, const core::config& c, const core::Seams& seams,
                     const std::vector<std::string>& principals, const std::vector<std::string>& agentUsers) {
  const OS os = platform::HostOS();
  for (const std::string& name : principals) {
    // An existing account is never recreated, and the progress line follows only a successful
    // creation.
    if (!userExists(name)) {
      if (Error err = createAgentAccount(seams, name)) return Error::Wrap("creating " + name, err);
      out << "created the agent account " << name << "\n";
    }
    // Each account, whether made or found, is checked before anything else is done for it. A
    // refused account therefore loses no .ssh, gains no Remote Login membership and gets no
    // deny-file lines.
    if (Error err = checkAgentAccount(c, seams, name)) return err;

    // Looked up again because the account may have just been created and its home is needed.
    Result<accounts::User> u = accounts::ByName(name);
    if (!u.ok()) return Error::Wrap(name, u.error());
    // Only an absolute home other than "/" qualifies. Trailing slashes are then dropped, so
    // "/home/a/" gives "/home/a/.ssh".
    if (u->home.starts_with("/") && u->home != "/") {
      std::string home = u->home;
      while (home.size() > 1 && home.back() == '/') home.pop_back();
      if (Error err = removeTree(home + "/.ssh")) return err;
    }

    // Membership is added only when the group exists and the account is not in it yet, so a
    // repeated run issues no dscl call.
    if (os == OS::kDarwin && groupExists(std::string(kRemoteLoginGroup)) &&
        !userInGroup(name, std::string(kRemoteLoginGroup))) {
      std::string output;
      if (Error err = Run(seams, AddToGroup(os, std::string(kRemoteLoginGroup), name), &output))
        return Errorf("letting {} in through Remote Login: {} {}", name, err, TrimSpace(output));
      out << "added " << name << " to " << kRemoteLoginGroup << " (Remote Login)\n";
    }

    // Runs on every pass; appendLineOnce leaves a file alone when the name is already one of its
    // lines.
    for (const std::string& deny : DenyFiles())
      if (Error err = appendLineOnce(deny, name)) return err;
  }

  // Runs after all principals; a user already in the agents group is skipped.
  for (const std::string& user : agentUsers) {
    if (userInGroup(user, c.agentsGroup)) continue;
    std::string output;
    if (Error err = Run(seams, AddToGroup(os, c.agentsGroup, user), &output))
      return Errorf("adding {} to {}: {} {}", user, c.agentsGroup, err, TrimSpace(output));
    out << "added " << user << " to " << c.agentsGroup << "\n";
  }
  return {};
}

}  // namespace kiv::install
