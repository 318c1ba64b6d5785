// A temporary directory for one test, removed with everything in it when the
// fixture goes away.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Path(std::string_view name) const;
  // Writes a file under the directory with the given mode; returns its path.
  std::string Write(std::string_view name, std::string_view data, unsigned mode = 0644) const;

 private:
  std::string path_;
};

// Reads a whole file; fails the current test if it cannot.
std::string ReadFile(const std::string& path);

// The names in a directory, sorted, without "." and ".."; fails the current
// test if the directory cannot be read.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace kiv::testing
