// Small helpers of the tests that run kiv beside real system programs in a
// host of their own (NamespaceHost).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace kiv::expire::testing {

// The lines of a text, without their ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

inline bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Writes a file anew with mode and owner (uid, and the group of that
// number).
inline void WriteFile(const std::string& path, const std::string& data, mode_t mode, uid_t uid = 0) {
  ::unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
}

// A directory (made unless there) with mode and owner.
inline void MkDir(const std::string& path, mode_t mode = 0755, uid_t uid = 0) {
  ASSERT_TRUE(::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
}

}  // namespace kiv::expire::testing
