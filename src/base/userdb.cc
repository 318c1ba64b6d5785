#include "base/userdb.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kiv {

namespace {

// The buffers the reentrant calls fill grow up to this size.
constexpr std::size_t kMaxBuffer = 1u << 20;

std::vector<char> Buffer(int which) {
  long size = ::sysconf(which);
  return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

// Calls lookup(buf, size, &found) with a growing buffer; true when an entry
// was found.
template <class F>
bool Lookup(int which, F lookup) {
  std::vector<char> buf = Buffer(which);
  for (;;) {
    bool found = false;
    int rc = lookup(buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < kMaxBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return rc == 0 && found;
  }
}

}  // namespace

std::optional<uid_t> LookupUserID(const std::string& name) {
  uid_t uid = 0;
  bool ok = Lookup(_SC_GETPW_R_SIZE_MAX, [&](char* buf, std::size_t size, bool* found) {
    passwd pw;
    passwd* res = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buf, size, &res);
    if (rc == 0 && res != nullptr) {
      uid = pw.pw_uid;
      *found = true;
    }
    return rc;
  });
  if (!ok) return std::nullopt;
  return uid;
}

std::optional<gid_t> LookupGroupID(const std::string& name) {
  gid_t gid = 0;
  bool ok = Lookup(_SC_GETGR_R_SIZE_MAX, [&](char* buf, std::size_t size, bool* found) {
    group gr;
    group* res = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &gr, buf, size, &res);
    if (rc == 0 && res != nullptr) {
      gid = gr.gr_gid;
      *found = true;
    }
    return rc;
  });
  if (!ok) return std::nullopt;
  return gid;
}

std::optional<std::string> UserName(uid_t uid) {
  std::string name;
  bool ok = Lookup(_SC_GETPW_R_SIZE_MAX, [&](char* buf, std::size_t size, bool* found) {
    passwd pw;
    passwd* res = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf, size, &res);
    if (rc == 0 && res != nullptr) {
      name = pw.pw_name;
      *found = true;
    }
    return rc;
  });
  if (!ok) return std::nullopt;
  return name;
}

}  // namespace kiv
