/*
 * Creates one uniquely named directory per TempDir, offers path and file-writing helpers inside
 * it, and removes the whole tree on destruction. ReadFile and ListDir report failures through
 * gtest rather than as errors.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fd.h"

namespace kiv::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six Xs.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kiv-test-XXXXXX";
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    std::abort();
  }
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string TempDir::Write(std::string_view name, std::string_view data, unsigned mode) const {
  std::string p = Path(name);
  // The file is created owner-only and given its mode afterwards with fchmod, which the umask does
  // not narrow.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << "create " << p;
  // The path is returned even when the file could not be created.
  if (fd < 0) return p;
  Error err = WriteAll(fd, data, p);
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(::fchmod(fd, mode), 0);
  ::close(fd);
  return p;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "open " << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  EXPECT_NE(d, nullptr) << "open " << dir;
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir order is unspecified, so sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kiv::testing
