// Sudo windows as several parts of the program see them: what kiv expire
// announced (announced-sudo.json, which `kiv sudo-run` trusts), how a
// window's commands are shown, and the local sudo users of the policy with
// the warnings about their groups (kiv expire and `kiv sudoers-check`).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "approval/approval.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "grant/grant.h"
#include "kiv/core/config.h"

namespace kiv::core {

// A window stopped before its expiry.
struct endedSudo {
  grant::SudoGrant grant;
  Time at;                 // when it was stopped
  bool announced = false;  // its end has been announced

  bool operator==(const endedSudo&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("grant", &endedSudo::grant), Field("at", &endedSudo::at),
                      Field("announced", &endedSudo::announced)};
  }
};

// A request id that has been announced, blocked until until.
struct seenSudo {
  std::string id;
  Time until;

  bool operator==(const seenSudo&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("id", &seenSudo::id), Field("until", &seenSudo::until)};
  }
};

// announced-sudo.json in expire's state directory (mode 0600).
struct AnnouncedSudoFile {
  std::int64_t v = 1;
  std::vector<grant::SudoGrant> live;  // announced and still open
  std::vector<endedSudo> ended;        // stopped before their expiry
  std::vector<seenSudo> seen;          // single-use request ids

  bool operator==(const AnnouncedSudoFile&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("v", &AnnouncedSudoFile::v, json::kVersion), Field("live", &AnnouncedSudoFile::live),
                      Field("ended", &AnnouncedSudoFile::ended), Field("seen", &AnnouncedSudoFile::seen)};
  }
};

// The file of c. A missing file (not followed) is an empty one. Errors:
//   "announced-sudo.json: <CheckOwnedBy's error>"   (not root's alone)
//   "announced-sudo.json: <read error>"
//   "announced-sudo.json is malformed"             (any decoding error, v not 1)
Result<AnnouncedSudoFile> loadAnnouncedSudo(const config& c);

// Writes the file atomically with mode 0600.
Error saveAnnouncedSudo(const config& c, const AnnouncedSudoFile& f);

// An open window: the grant with its verified statement.
struct liveSudo {
  grant::SudoGrant G;
  approval::SudoStatement St;
};

// Each command's arguments joined with blanks, the commands with "; ".
std::string commandsText(const std::vector<std::vector<std::string>>& commands);

// The user of every sudo rule of the installed policy, in policy order;
// empty when the policy cannot be loaded.
std::vector<std::string> sudoPolicyUsers(const config& c);

// The names of a user's groups: "/usr/bin/id" "-Gn" "--" user, split at
// white space (at most 10 seconds). Error: "id -Gn <user>: <how it ended>".
Result<std::vector<std::string>> groupNames(const std::string& user);

// One warning per user and privileged group the user is in: "<user> is in
// group <group>: it has root, or what its sudo windows keep from it,
// without kiv's approval". A user whose groups cannot be found is skipped.
using GroupLookup = std::function<Result<std::vector<std::string>>(const std::string& user)>;
std::vector<std::string> warnPrivileged(const std::vector<std::string>& users, const GroupLookup& groups);

// What could undercut the generated sudoers file: the lines of the other
// sudoers files (mainPath, then the generated file's directory) that name
// an agent account or a local sudo user of the policy or change recording
// (sudoers::sudoersConflicts), and the privileged groups of those users
// (warnPrivileged). kiv expire logs both; kiv sudoers-check prints them.
struct SudoersFindings {
  std::vector<std::string> conflicts;
  std::vector<std::string> privileged;
};
SudoersFindings sudoersFindings(const config& c, const std::string& mainPath, const GroupLookup& groups);

}  // namespace kiv::core
