#include "policy/owned.h"

#include <sys/stat.h>

#include <cerrno>

namespace kiv::policy {

Error CheckOwnedBy(const std::string& path, uid_t uid) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return Error::Wrap("policy: stat", Error::Sys("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Error::New("policy: not a regular file");
  // The status always carries an owner; (uid_t)-1 is the value that names
  // no one, so it counts as an owner that cannot be determined.
  if (st.st_uid == static_cast<uid_t>(-1)) return Error::New("policy: cannot determine owner");
  if (st.st_uid != uid) return Error::New("policy: not owned by root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Error::New("policy: writable by group or others");
  return Error();
}

}  // namespace kiv::policy
