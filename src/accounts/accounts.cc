#include "accounts/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/files.h"
#include "base/text.h"

namespace kiv::accounts {

namespace {

// passwd and group files larger than this are not read.
constexpr std::size_t kMaxAccountsFile = 16 << 20;

// Splits at every sep and keeps empty fields: "a,,b" gives "a", "", "b", and an empty s gives one
// empty string. A line therefore always yields at least one field.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// True only when the whole of s is a decimal number equal to want. For example, "01500" matches
// 1500, but "15x0" and "" do not, and a value too large for 32 bits fails in from_chars with
// result_out_of_range.
bool IsNumber(std::string_view s, std::uint32_t want) {
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() && n == want;
}

// The linear search keeps first-seen order, so callers get names in order of appearance.
void AddOnce(std::vector<std::string>& list, std::string name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
}

// The buffer size the reentrant database calls start with.
std::size_t StartSize(int name) {
  // sysconf returns -1 when the limit is indeterminate; 4096 is used then.
  long n = ::sysconf(name);
  return n > 0 ? static_cast<std::size_t>(n) : 4096;
}

// Calls a getXXX_r function with a buffer that grows while it is too small.
template <class Record, class Call>
Result<bool> Reentrant(int sizeName, Record* rec, Call call) {
  std::vector<char> buf(StartSize(sizeName));
  for (;;) {
    Record* found = nullptr;
    int err = call(rec, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small, so the call is retried with twice the size. Past 16
    // MiB (1 << 24) it stops growing, and the ERANGE falls through to the check below, where it
    // becomes a database error.
    if (err == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // ENOENT, ESRCH, EBADF and EPERM are among the codes POSIX lets these calls return for a
    // missing entry, so they are handled like 0 and decided by found.
    if (err != 0 && err != ENOENT && err != ESRCH && err != EBADF && err != EPERM)
      return Error::Sys("user database", "", err);
    if (found == nullptr) return false;
    // The strings point into buf: the caller copies them before it returns.
    return true;
  }
}

}  // namespace

// Each kept line becomes its vector of colon-separated fields, in file order. The first NIS or
// short line ends the read with an error, and no records are returned then.
Result<std::vector<std::vector<std::string>>> records(const std::string& path,
                                                      std::size_t minFields) {
  Result<std::string> text = readSmall(path, kMaxAccountsFile);
  if (!text) return text.error();
  std::vector<std::vector<std::string>> out;
  std::string_view rest = *text;
  // lineNo counts every line, skipped ones included, so an error names the line as it appears in
  // the file.
  for (std::size_t lineNo = 1; !rest.empty(); ++lineNo) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line feed is still read, and the loop ends once rest is empty.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = TrimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    // The test is on the untrimmed line, which is non-empty here because t is not empty.
    if (line.front() == '+' || line.front() == '-')
      return Errorf("{}:{}: NIS entry; accounts it names are not visible here", path, lineNo);
    // The untrimmed line is split, so spaces around a field stay part of it.
    std::vector<std::string> fields = Split(line, ':');
    // With minFields at 4, callers can index fields 0 to 3 without further checks.
    if (fields.size() < minFields) return Errorf("{}:{}: malformed line", path, lineNo);
    out.push_back(std::move(fields));
  }
  return out;
}

namespace {

// The ids of every group of the user name whose primary group is gid, that
// one included, each once.
Result<std::vector<std::uint32_t>> GroupIDs(const std::string& name, gid_t gid) {
  int count = 16;
  std::vector<gid_t> gids;
  for (;;) {
    gids.resize(static_cast<std::size_t>(count));
    int n = count;
    // getgrouplist returns -1 when gids is too small and may set n to the number it needs.
    if (::getgrouplist(name.c_str(), gid, gids.data(), &n) >= 0) {
      gids.resize(static_cast<std::size_t>(n));
      break;
    }
    // This guarantees growth when n is not raised: 16, then 32, then 64, and so on.
    if (n <= count) n = count * 2;  // some systems do not say how many
    if (n > 65536) return Errorf("user: too many groups for {}", name);
    count = n;
  }
  std::vector<std::uint32_t> out;
  // The primary gid can come back twice when it is also listed as a member, so duplicates are
  // dropped while keeping order.
  for (gid_t g : gids)
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  return out;
}

}  // namespace

Result<Account> System::ByUID(std::uint32_t uid) const {
  Account a;
  struct passwd pw {};
  // The lambda copies name and gid while the call runs, because rec's strings point into
  // Reentrant's buffer, which is freed when it returns.
  Result<bool> found = Reentrant(_SC_GETPW_R_SIZE_MAX, &pw,
                                 [&](struct passwd* rec, char* buf, std::size_t n, struct passwd** out) {
                                   int err = ::getpwuid_r(uid, rec, buf, n, out);
                                   if (err == 0 && *out != nullptr) {
                                     a.name = rec->pw_name;
                                     a.gid = rec->pw_gid;
                                   }
                                   return err;
                                 });
  if (!found) return found.error();
  if (!*found) return Errorf("user: unknown userid {}", uid);
  a.uid = uid;
  Result<std::vector<std::uint32_t>> gids = GroupIDs(a.name, a.gid);
  if (!gids) return gids.error();
  // Two gids can share one name, and AddOnce keeps that name only once.
  for (std::uint32_t g : *gids) {
    // A group without a name is left out, as is one the database fails on.
    Result<std::string> name = GroupName(g);
    if (name.ok()) AddOnce(a.groups, std::move(*name));
  }
  return a;
}

Result<User> ByName(const std::string& name) {
  User u;
  struct passwd pw {};
  Result<bool> found = Reentrant(_SC_GETPW_R_SIZE_MAX, &pw,
                                 [&](struct passwd* rec, char* buf, std::size_t n, struct passwd** out) {
                                   int err = ::getpwnam_r(name.c_str(), rec, buf, n, out);
                                   if (err == 0 && *out != nullptr) {
                                     u.uid = rec->pw_uid;
                                     u.name = rec->pw_name;
                                     u.gid = rec->pw_gid;
                                     // A null pw_dir gives an empty home.
                                     u.home = rec->pw_dir != nullptr ? rec->pw_dir : "";
                                   }
                                   return err;
                                 });
  if (!found) return found.error();
  if (!*found) return Errorf("user: unknown user {}", name);
  Result<std::vector<std::uint32_t>> gids = GroupIDs(u.name, u.gid);
  if (!gids) return gids.error();
  u.gids = std::move(*gids);
  return u;
}

Result<std::string> GroupName(std::uint32_t gid) {
  struct group gr {};
  std::string name;
  Result<bool> found = Reentrant(_SC_GETGR_R_SIZE_MAX, &gr,
                                 [&](struct group* rec, char* buf, std::size_t n, struct group** out) {
                                   int err = ::getgrgid_r(gid, rec, buf, n, out);
                                   if (err == 0 && *out != nullptr) name = rec->gr_name;
                                   return err;
                                 });
  if (!found) return found.error();
  if (!*found) return Errorf("group: unknown groupid {}", gid);
  return name;
}

Result<bool> HasUID(std::uint32_t uid) {
  struct passwd pw {};
  // The result is Reentrant's as it is: true when found, false when missing, and an error only on
  // a database failure.
  return Reentrant(_SC_GETPW_R_SIZE_MAX, &pw,
                   [&](struct passwd* rec, char* buf, std::size_t n, struct passwd** out) {
                     return ::getpwuid_r(uid, rec, buf, n, out);
                   });
}

Result<bool> HasGID(std::uint32_t gid) {
  struct group gr {};
  return Reentrant(_SC_GETGR_R_SIZE_MAX, &gr,
                   [&](struct group* rec, char* buf, std::size_t n, struct group** out) {
                     return ::getgrgid_r(gid, rec, buf, n, out);
                   });
}

Result<std::vector<std::string>> System::UsersWithPrimaryGID(std::uint32_t gid) const {
  auto recs = records(passwd_, 4);
  if (!recs) return recs.error();
  std::vector<std::string> out;
  for (const auto& f : *recs)
    if (IsNumber(f[3], gid)) out.push_back(f[0]);
  return out;
}

Result<std::vector<std::string>> System::GroupMembersByGID(std::uint32_t gid) const {
  auto recs = records(group_, 4);
  if (!recs) return recs.error();
  std::vector<std::string> out;
  for (const auto& f : *recs) {
    // f[2] is the group gid, and f[3] is the member list. Every line with that gid adds its
    // members, and empty names from ",," or a trailing comma are dropped.
    if (!IsNumber(f[2], gid)) continue;
    for (std::string& m : Split(f[3], ','))
      if (!m.empty()) AddOnce(out, std::move(m));
  }
  return out;
}

Result<std::vector<std::string>> System::Members(const std::string& group) const {
  auto groups = records(group_, 4);
  if (!groups) return groups.error();
  std::vector<std::string> out;
  const std::string* gidText = nullptr;
  for (const auto& f : *groups) {
    if (f[0] != group) continue;
    // Member lists are taken from every line of that name, but only the first line's gid is used.
    // For example, "staff:x:1600:erin" followed by "staff:x:1500:frank,erin" gives erin and frank,
    // then the primary users of gid 1600.
    if (gidText == nullptr) gidText = &f[2];
    for (std::string m : Split(f[3], ','))
      if (!m.empty()) AddOnce(out, std::move(m));
  }
  // An unknown group gives an empty list, not an error.
  if (gidText == nullptr) return out;
  std::uint32_t gid = 0;
  auto [end, ec] = std::from_chars(gidText->data(), gidText->data() + gidText->size(), gid);
  if (ec != std::errc() || end != gidText->data() + gidText->size() || gidText->empty())
    return Errorf("group {}: bad gid {}", group, Quote(*gidText));
  // This reads the passwd file, and its errors are returned unchanged.
  auto users = UsersWithPrimaryGID(gid);
  if (!users) return users.error();
  for (std::string& u : *users) AddOnce(out, std::move(u));
  return out;
}

void Table::Add(Account a) {
  std::lock_guard lock(mu_);
  // An account with the same uid is replaced.
  byUID_[a.uid] = std::move(a);
}

void Table::SetPrimary(std::uint32_t gid, std::vector<std::string> users) {
  std::lock_guard lock(mu_);
  primary_[gid] = std::move(users);
}

void Table::SetMembers(std::uint32_t gid, std::vector<std::string> members) {
  std::lock_guard lock(mu_);
  members_[gid] = std::move(members);
}

void Table::SetGroup(std::string name, std::uint32_t gid) {
  std::lock_guard lock(mu_);
  groupIDs_[std::move(name)] = gid;
}

Result<Account> Table::ByUID(std::uint32_t uid) const {
  std::lock_guard lock(mu_);
  auto it = byUID_.find(uid);
  if (it == byUID_.end()) return Errorf("user: unknown userid {}", uid);
  return it->second;
}

Result<std::vector<std::string>> Table::UsersWithPrimaryGID(std::uint32_t gid) const {
  std::lock_guard lock(mu_);
  auto it = primary_.find(gid);
  // An unknown gid gives an empty list, not an error.
  return it == primary_.end() ? std::vector<std::string>{} : it->second;
}

Result<std::vector<std::string>> Table::GroupMembersByGID(std::uint32_t gid) const {
  std::lock_guard lock(mu_);
  auto it = members_.find(gid);
  return it == members_.end() ? std::vector<std::string>{} : it->second;
}

Result<std::vector<std::string>> Table::Members(const std::string& group) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto g = groupIDs_.find(group);
  if (g == groupIDs_.end()) return out;
  // Listed members come first, then primary users, in the same order as System::Members.
  for (auto* table : {&members_, &primary_}) {
    auto it = table->find(g->second);
    if (it != table->end())
      for (const std::string& n : it->second) AddOnce(out, n);
  }
  return out;
}

Result<std::uint32_t> GroupID(const std::string& name) {
  struct group gr {};
  std::uint32_t gid = 0;
  Result<bool> found = Reentrant(_SC_GETGR_R_SIZE_MAX, &gr,
                                 [&](struct group* rec, char* buf, std::size_t n, struct group** out) {
                                   int err = ::getgrnam_r(name.c_str(), rec, buf, n, out);
                                   if (err == 0 && *out != nullptr) gid = rec->gr_gid;
                                   return err;
                                 });
  if (!found) return found.error();
  if (!*found) return Errorf("group: unknown group {}", name);
  return gid;
}

Result<std::uint32_t> UserID(const std::string& name) {
  struct passwd pw {};
  std::uint32_t uid = 0;
  Result<bool> found = Reentrant(_SC_GETPW_R_SIZE_MAX, &pw,
                                 [&](struct passwd* rec, char* buf, std::size_t n, struct passwd** out) {
                                   int err = ::getpwnam_r(name.c_str(), rec, buf, n, out);
                                   if (err == 0 && *out != nullptr) uid = rec->pw_uid;
                                   return err;
                                 });
  if (!found) return found.error();
  if (!*found) return Errorf("user: unknown user {}", name);
  return uid;
}

Error Private(const Lookup& lookup, std::string_view user, std::uint32_t gid) {
  auto users = lookup.UsersWithPrimaryGID(gid);
  if (!users) return users.error();
  // The primary users are checked before the listed members, so the first other primary user is
  // reported even if another member exists. The user itself may appear in either list, and two
  // empty lists mean the group is private.
  for (const std::string& u : *users)
    if (u != user) return Errorf("group {} is also the primary group of {}", gid, u);
  auto members = lookup.GroupMembersByGID(gid);
  if (!members) return members.error();
  for (const std::string& m : *members)
    if (m != user) return Errorf("group {} also has member {}", gid, m);
  return {};
}

}  // namespace kiv::accounts
