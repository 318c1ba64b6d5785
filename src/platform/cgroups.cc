#include "platform/cgroups.h"

#include <mutex>
#include <vector>

#include "base/files.h"
#include "platform/host_os.h"

namespace kiv::platform {

namespace {

constexpr char kMounts[] = "/proc/self/mounts";

// A mount table is read up to this size; a table cut there still gives the
// mounts before the cut.
constexpr std::size_t kMaxMountTable = 4 << 20;

std::mutex table_mu;
std::string& TableOverride() {
  static std::string path;
  return path;
}

// A field of the mount table with its octal escapes (\040, \011, \012,
// \134) decoded.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view d = field.substr(i + 1, 3);
      if (d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' &&
          d[2] <= '7') {
        out.push_back(static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The fields of a line, split at blanks and tabs.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Whether a mount at over hides what is mounted at dir: the same place, or
// a directory above it.
bool Covers(const std::string& over, const std::string& dir) {
  if (over == dir || over == "/") return true;
  return dir.size() > over.size() && dir.compare(0, over.size(), over) == 0 && dir[over.size()] == '/';
}

}  // namespace

std::string Cgroup2MountIn(std::string_view mounts) {
  struct Mount {
    std::string dir;
    bool cgroup2;
  };
  std::vector<Mount> table;
  while (!mounts.empty()) {
    const std::size_t nl = mounts.find('\n');
    const std::string_view line = mounts.substr(0, nl);
    mounts = nl == std::string_view::npos ? std::string_view() : mounts.substr(nl + 1);
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() < 3 || f[1].empty() || f[1][0] != '/') continue;
    table.push_back({Unescape(f[1]), f[2] == "cgroup2"});
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!table[i].cgroup2) continue;
    bool hidden = false;
    for (std::size_t j = i + 1; j < table.size() && !hidden; ++j) hidden = Covers(table[j].dir, table[i].dir);
    if (!hidden) return table[i].dir;
  }
  return "";
}

std::string MountTable() {
  std::lock_guard<std::mutex> lock(table_mu);
  const std::string& set = TableOverride();
  return set.empty() ? kMounts : set;
}

void SetMountTable(std::string path) {
  std::lock_guard<std::mutex> lock(table_mu);
  TableOverride() = std::move(path);
}

std::string Cgroup2Mount() {
  if (HostOS() != OS::kLinux) return "";
  Result<std::string> table = readRegular(MountTable(), kMaxMountTable);
  if (!table.ok()) return "";
  return Cgroup2MountIn(*table);
}

}  // namespace kiv::platform
