// The host's accounts as kiv asks about them: who owns a uid (the
// requester of a spooled request), whether a group is private to one user
// (an output directory's group), and the names, ids, homes and groups that
// the agent accounts are made and checked with.
//
// Two sources: the account with a uid comes from the system's user
// database (getpwuid_r, getgrouplist, getgrgid_r, so every NSS source
// counts); the primary-group and member questions read the passwd and
// group files directly, refusing a file with NIS entries whose accounts
// would not be visible there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::accounts {

// An account of the user database.
struct Account {
  std::uint32_t uid = 0;
  std::string name;
  std::uint32_t gid = 0;            // the primary group
  std::vector<std::string> groups;  // the names of every group it belongs to
};

// An account of the user database as the agent-account checks see it.
struct User {
  std::uint32_t uid = 0;
  std::string name;
  std::uint32_t gid = 0;              // the primary group
  std::string home;                   // the home directory
  std::vector<std::uint32_t> gids;    // every group it belongs to, the primary one included
};

// The questions kiv asks of the accounts; tests replace the answers.
class Lookup {
 public:
  virtual ~Lookup() = default;

  // The account with that uid: its name, its primary gid and the names of
  // all its groups, the primary one included (a group whose name cannot
  // be found is skipped). Error: "user: unknown userid <uid>", or the
  // database's own.
  virtual Result<Account> ByUID(std::uint32_t uid) const = 0;

  // The names of the users whose primary group is gid, in file order.
  virtual Result<std::vector<std::string>> UsersWithPrimaryGID(std::uint32_t gid) const = 0;

  // The members listed for the groups with that gid: the non-empty names
  // of their member lists, each once, in order of appearance.
  virtual Result<std::vector<std::string>> GroupMembersByGID(std::uint32_t gid) const = 0;

  // The members of the group of that name: the names of its member list,
  // then the users whose primary group it is, each once, in that order.
  // A group that is not there has none.
  virtual Result<std::vector<std::string>> Members(const std::string& group) const = 0;
};

// The host's own accounts: ByUID through the user database, the group
// questions from the passwd and group files at the given paths.
//
// Reading a file: lines are split at line feeds, a trailing carriage
// return is dropped, blank lines and lines starting with "#" (after
// trimming) are skipped; a line starting with "+" or "-" is refused with
//   "<path>:<line>: NIS entry; accounts it names are not visible here"
// and a line of fewer than 4 ":"-separated fields with
//   "<path>:<line>: malformed line"
// Other errors are those of reading the file ("open <path>: ...").
//
// Members reads the member lists of the group lines of that name; when
// there is one, the gid of the first is read as a number ("group <name>:
// bad gid "<gid>"" when it is not one) and the users whose primary
// group it is follow.
class System : public Lookup {
 public:
  explicit System(std::string passwd = "/etc/passwd", std::string group = "/etc/group")
      : passwd_(std::move(passwd)), group_(std::move(group)) {}

  Result<Account> ByUID(std::uint32_t uid) const override;
  Result<std::vector<std::string>> UsersWithPrimaryGID(std::uint32_t gid) const override;
  Result<std::vector<std::string>> GroupMembersByGID(std::uint32_t gid) const override;
  Result<std::vector<std::string>> Members(const std::string& group) const override;

 private:
  std::string passwd_, group_;
};

// Accounts from tables held in memory, changeable at any time from any
// thread: for tests, benchmarks and fuzzers, and wherever the accounts are
// known without the system's database.
class Table : public Lookup {
 public:
  void Add(Account a);
  void SetPrimary(std::uint32_t gid, std::vector<std::string> users);
  void SetMembers(std::uint32_t gid, std::vector<std::string> members);
  // Names the group with that gid (for Members).
  void SetGroup(std::string name, std::uint32_t gid);

  Result<Account> ByUID(std::uint32_t uid) const override;
  Result<std::vector<std::string>> UsersWithPrimaryGID(std::uint32_t gid) const override;
  Result<std::vector<std::string>> GroupMembersByGID(std::uint32_t gid) const override;
  Result<std::vector<std::string>> Members(const std::string& group) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, Account> byUID_;
  std::map<std::uint32_t, std::vector<std::string>> primary_, members_;
  std::map<std::string, std::uint32_t> groupIDs_;
};

// The fields of the records of a passwd or group file, as described for
// System.
Result<std::vector<std::vector<std::string>>> records(const std::string& path,
                                                      std::size_t minFields);

// The gid of the group of that name in the user database. Error:
// "group: unknown group <name>", or the database's own.
Result<std::uint32_t> GroupID(const std::string& name);

// The uid of the account of that name in the user database. Error:
// "user: unknown user <name>", or the database's own.
Result<std::uint32_t> UserID(const std::string& name);

// The account of that name in the user database, with its home and every
// group it belongs to (the primary one included). Error: "user: unknown
// user <name>", or the database's own.
Result<User> ByName(const std::string& name);

// The name of the group with that gid in the user database. Error:
// "group: unknown groupid <gid>", or the database's own.
Result<std::string> GroupName(std::uint32_t gid);

// Whether the user database has an account with that uid, or a group with
// that gid; an error only when the database fails.
Result<bool> HasUID(std::uint32_t uid);
Result<bool> HasGID(std::uint32_t gid);

// The group gid is private to user: every user whose primary group it is
// is user, and every member listed for it is user. Errors, the first that
// applies (the lookup's errors as they are):
//   "group <gid> is also the primary group of <name>"
//   "group <gid> also has member <name>"
Error Private(const Lookup& lookup, std::string_view user, std::uint32_t gid);

}  // namespace kiv::accounts
