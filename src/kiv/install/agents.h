// The agent accounts: every SSH principal of the policy (agent-<name>) is a
// local account that an agent machine may log in as during an approved
// window. Installing a policy makes the missing ones with the host's
// account tools, checks that each can do no more than kiv allows, takes
// away standing keys (.ssh), keeps them out of cron and at, and puts the
// host part's agent users into the agents group.
//
// Every account tool runs through the tool runner of the seams
// (core::Seams::runTool); the differences between Linux (useradd, passwd,
// usermod and sudo), FreeBSD (pw) and macOS (dscl) are chosen by the
// host-OS value.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kiv/core/config.h"
#include "kiv/core/seams.h"
#include "platform/host_os.h"

namespace kiv::install {

// The id ranges of agent accounts (uid and own gid are the same number),
// both ends included. On FreeBSD it is the range that the router's
// confinement rules keep away from its configuration daemon; on Linux
// useradd picks the ids.
inline constexpr std::uint32_t kFreeBSDFirstID = 1910, kFreeBSDLastID = 1989;
inline constexpr std::uint32_t kDarwinFirstID = 480, kDarwinLastID = 499;

// The macOS group whose members may log in through Remote Login.
inline constexpr std::string_view kRemoteLoginGroup = "com.apple.access_ssh";

// The groups an agent account must not be in on os: each gives more than
// kiv allows (root, the disks, the journal, kiv's own accounts' files).
const std::vector<std::string_view>& forbiddenGroups(platform::OS os);

// Makes the agent accounts of principals (the policy's SSH principals,
// sorted) and checks them, then puts agentUsers (the host part's agent
// users) into the agents group c.agentsGroup. For each principal in order:
//   - a missing account is made (createAgentAccount): "created the agent
//     account <name>"; a failure: "creating <name>: <error>";
//   - checkAgentAccount (its error as it is);
//   - its home's .ssh is removed with everything in it, when the home is an
//     absolute path other than "/": agent accounts hold no standing keys,
//     their logins go through kiv authorized-keys alone;
//   - macOS: when the Remote Login group exists, the account is made a
//     member: "added <name> to com.apple.access_ssh (Remote Login)"; a
//     failure: "letting <name> in through Remote Login: <error> <output>";
//   - the name is in the cron and at deny files (appendLineOnce).
// Then each agent user outside the agents group is added: "added <user> to
// <group>"; a failure: "adding <user> to <group>: <error> <output>".
// Progress lines go to out. The first failure stops it; what was done
// before stays done.
Error ensureAccounts(std::ostream& out, const core::config& c, const core::Seams& seams,
                     const std::vector<std::string>& principals, const std::vector<std::string>& agentUsers);

// Makes the agent account name with the host's tools:
//   FreeBSD: a free id in 1910..1989 (freeID), pw groupadd, pw useradd with
//            a home, /bin/sh and no password;
//   Linux:   useradd --create-home --shell /bin/bash, then passwd -l;
//   macOS:   a free id in 480..499, twelve dscl . -create (the group, then
//            the hidden user with /bin/zsh and no password), then its home
//            /Users/<name>: made if missing (it must be a directory: "<path>
//            is not a directory"), given to the account without following
//            a link, mode 0700.
// The first failing command gives "<command line>: <error> <output>" (the
// tool's name and arguments joined by blanks, its trimmed output).
Error createAgentAccount(const core::Seams& seams, const std::string& name);

// What the agent account name may do must be no more than kiv allows:
// none of its groups is forbidden ("<name> is in group <group>, which gives
// it more than kiv allows: remove it from that group"); on FreeBSD its uid
// lies in 1910..1989, its primary group is its own and pw usershow shows
// neither a lock nor a password; on macOS its uid lies in 480..499, its
// primary group is its own and dscl shows no password; on Linux and macOS
// it may run sudo only through kiv (sudoOnlyThroughKiv). Each refusal names
// the command that fixes it.
Error checkAgentAccount(const core::config& c, const core::Seams& seams, const std::string& name);

// The agent account name may run sudo only through a kiv window: nothing
// to check without /usr/bin/sudo; the generated sudoers file c.sudoers
// holding a rule of the account ("<name> ALL=" at the start of a line)
// passes; otherwise sudo -n -l -U <name> must say that it "is not allowed
// to run sudo": "<name> may run sudo outside a kiv window; check: sudo -l
// -U <name>".
Error sudoOnlyThroughKiv(const core::config& c, const core::Seams& seams, const std::string& name);

// Adds line to the file at path unless a line of it, trimmed, equals line
// already. A missing file counts as empty (it is made with mode 0644, and
// its directories with 0755); a file that does not end in a line feed gets
// one before the line. Read, directory and write errors are returned.
Error appendLineOnce(const std::string& path, std::string_view line);

// The first number of first..last that is neither a uid nor a gid of the
// user database. Error: "no free id left in <first>..<last>", or the
// database's own.
Result<std::uint32_t> freeID(std::uint32_t first, std::uint32_t last);

// Whether user belongs to group (its primary group included); false when
// either cannot be looked up.
bool userInGroup(const std::string& user, const std::string& group);

// Whether the user database has a user, or a group, of that name.
bool userExists(const std::string& name);
bool groupExists(const std::string& name);

}  // namespace kiv::install
