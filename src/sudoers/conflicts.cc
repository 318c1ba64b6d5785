#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "sudoers/sudoers.h"

namespace kiv::sudoers {

namespace {

constexpr std::size_t kMaxFile = 1u << 20;

std::string_view NextLine(std::string_view& content) {
  const std::size_t nl = content.find('\n');
  std::string_view line = content.substr(0, nl);
  content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
  return line;
}

std::optional<std::string> Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The names of dir's entries, sorted; the listing error.
Result<std::vector<std::string>> Names(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::Sys("open", dir, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool sameDir(std::string_view line, const std::string& dir) {
  const std::string tail = " " + dir;
  if (line.size() >= tail.size() && line.substr(line.size() - tail.size()) == tail) return true;
  std::vector<std::string_view> f = Fields(line);
  if (f.size() != 2 || !StartsWith(f[1], "/")) return false;
  std::optional<std::string> named = Resolved(std::string(f[1])), own = Resolved(dir);
  return named && own && *named == *own;
}

ConflictScan::ConflictScan(std::string dir, const std::vector<std::string>& users) : dir_(std::move(dir)) {
  if (users.empty()) return;
  std::string alternatives;
  for (const std::string& u : users) {
    if (!alternatives.empty()) alternatives += '|';
    alternatives += RE2::QuoteMeta(u);
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  users_ = std::make_unique<RE2>("(^|[^A-Za-z0-9_-])(" + alternatives + ")($|[^A-Za-z0-9_-])", opts);
  if (!users_->ok()) users_.reset();
}

ConflictScan::~ConflictScan() = default;

void ConflictScan::scan(const std::string& path, std::string_view content,
                        std::vector<std::string>& findings) const {
  for (int number = 1; !content.empty(); ++number) {
    std::string_view line = TrimSpace(NextLine(content));
    if (line.empty()) continue;
    const bool numeric = RE2::PartialMatch(line, numericUserPattern());
    if (line.front() == '#' && !StartsWith(line, "#include") && !numeric) continue;
    const bool finding = RE2::PartialMatch(line, conflictPattern()) || numeric || StartsWith(line, "%#") ||
                         (users_ && RE2::PartialMatch(line, *users_)) ||
                         (RE2::PartialMatch(line, includePattern()) && !sameDir(line, dir_));
    if (finding) findings.push_back(fmt::format("{}:{}: {}", path, number, line));
  }
}

std::vector<std::string> sudoersConflicts(const std::string& mainPath, const std::string& dir,
                                          const std::string& generated,
                                          const std::vector<std::string>& users) {
  std::vector<std::string> findings;
  const ConflictScan scanner(dir, users);
  auto scanFile = [&](const std::string& path) {
    Result<std::string> content = readRegular(path, kMaxFile);
    if (content.ok()) {
      scanner.scan(path, *content, findings);
    } else if (!content.error().Is(ErrNotExist())) {
      findings.push_back(fmt::format("{}: unreadable ({})", path, content.error()));
    }
  };

  scanFile(mainPath);
  Result<std::vector<std::string>> names = Names(dir);
  if (!names.ok()) {
    if (!names.error().Is(ErrNotExist())) findings.push_back(fmt::format("{}: unreadable ({})", dir, names.error()));
    return findings;
  }
  for (const std::string& name : *names) {
    const std::string path = dir + "/" + name;
    if (name.find('.') == std::string::npos && name.back() != '~' && path != generated) scanFile(path);
  }
  return findings;
}

}  // namespace kiv::sudoers
