/*
 * Vets what sudo rules name. checkProgramFile trims trailing slashes, requires an absolute path,
 * then uses lstat on each component from the path itself up to "/", and fails at the first one not
 * owned by uid 0, writable by group or others, or a symlink. Only after that walk must the path be
 * a regular file. validateSudoers runs the host's visudo with a fixed PATH and locale, from "/",
 * and puts its trimmed output into the error.
 */
#include "kiv/core/sudo_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/process.h"
#include "base/text.h"
#include "platform/host_os.h"

namespace kiv::core {

namespace {

// The directory of an absolute path ("/" for "/x" and for "/").
std::string Parent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

Error checkProgramFile(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p.front() != '/') return Errorf("{} is not a program file", path);
  // The walk starts at the path itself, so the file's own owner and mode are checked as well.
  // Parent turns "/x" into "/", and the loop ends once "/" has passed.
  for (std::string component = p;; component = Parent(component)) {
    struct stat st;
    if (::lstat(component.c_str(), &st) != 0)
      return Error::Wrap(component, Error::Sys("lstat", component, errno));
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || S_ISLNK(st.st_mode))
      return Errorf("{} is not root's alone (owner, group or others may change it, or it is a link)", component);
    if (component == "/") break;
  }
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Errorf("{} is not a program file", path);
  return Error();
}

Error validateSudoers(const std::string& path) {
  Command cmd;
  cmd.path = platform::Host().visudo;
  cmd.args = {"-cqf", path};
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  cmd.dir = "/";
  cmd.timeout = std::chrono::seconds(10);
  std::string output;
  if (Error e = Run(cmd, &output)) return Errorf("visudo: {}: {}", e, TrimSpace(output));
  return Error();
}

}  // namespace kiv::core
