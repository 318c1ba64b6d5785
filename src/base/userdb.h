// The system's user and group database, looked up by name or number with
// the reentrant calls (safe from any thread).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kiv {

// The uid of the account name; none when there is no such account (or the
// database cannot be read).
std::optional<uid_t> LookupUserID(const std::string& name);

// The gid of the group name; none when there is no such group.
std::optional<gid_t> LookupGroupID(const std::string& name);

// The name of the account with uid; none when there is none.
std::optional<std::string> UserName(uid_t uid);

}  // namespace kiv
