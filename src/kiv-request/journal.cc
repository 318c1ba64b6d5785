/*
 * Keeps one small JSON file per filed request in the account's state directory, so that later runs
 * can list, wait on and withdraw what earlier runs filed. Record finds the directory through
 * JournalDir and creates each missing level with mode 0700. It then writes the encoded record
 * atomically as <ID>.json with mode 0600, and KeepNote turns a failure of Record into one line for
 * the user. Records reads the directory back, deletes records older than kKeep and returns the
 * rest oldest first. Find searches that list by a request's, batch's or target's id.
 */
#include "kiv-request/journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/ids.h"

namespace kiv::kivrequest {

namespace {

constexpr Duration kKeep = std::chrono::hours(24);
// Cap on a record's size when read back; a larger file fails to load and Records skips it.
constexpr std::size_t kMaxRecord = 64 * 1024;

std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string s;
  for (const std::string& w : words) {
    if (!s.empty()) s += sep;
    s += w;
  }
  return s;
}

Error MakeDir(const std::string& dir) {
  // Each missing directory of the path, made private to the account.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    // Acts at each slash and at the end, so "/a/b" makes "/a", then "/a/b". Starting at 1 skips
    // the empty prefix before a leading slash.
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys("mkdir", part, errno);
  }
  return {};
}

Result<Filed> Load(const std::string& path) {
  Result<std::string> data = readSmall(path, kMaxRecord);
  if (!data.ok()) return data.error();
  Filed f;
  if (Error e = json::Decode(*data, &f)) return e;
  return f;
}

}  // namespace

std::string Filed::What() const {
  if (Kind == "render") return "render";
  if (Kind == "sudo") {
    std::vector<std::string> lines;
    for (const auto& c : Commands) lines.push_back(Join(c, " "));
    return "sudo " + (Root ? std::string("root") : Join(lines, "; ")) + " on " + Host + " for " +
           Duration;
  }
  std::vector<std::string> hosts;
  for (const FiledTarget& t : Targets) hosts.push_back(t.Target);
  return "ssh " + Principal + "@" + Join(hosts, ",") + " for " + Duration + (Root ? " with root" : "");
}

std::optional<std::string> JournalDir(const Env& env) {
  std::optional<std::string> xdg = env.Getenv("XDG_STATE_HOME");
  // An empty or relative XDG_STATE_HOME counts as unset and falls through to HOME.
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg + "/kiv-request";
  if (std::optional<std::string> home = env.Getenv("HOME"); home && !home->empty())
    return *home + "/.local/state/kiv-request";
  return std::nullopt;
}

std::string KeepNote(const Env& env, const Filed& f) {
  // No directory means no note and no message; only a failed write is reported.
  if (!JournalDir(env)) return "";
  if (Error err = Record(env, f))
    return fmt::format("kiv-request: cannot keep a note of the request for list, wait and withdraw: {}\n", err);
  return "";
}

Error Record(const Env& env, const Filed& f) {
  std::optional<std::string> dir = JournalDir(env);
  if (!dir) return Error::New("neither XDG_STATE_HOME nor HOME is set");
  // The id becomes the file name, so only an id that ValidID accepts is written.
  if (!ValidID(f.ID)) return Error::New("bad id");
  if (Error e = MakeDir(*dir)) return e;
  AtomicOptions how;
  how.mode = 0600;
  return AtomicWriteFile(*dir + "/" + f.ID + ".json", json::EncodeCompact(f) + "\n", how, nullptr);
}

std::vector<Filed> Records(const Env& env) {
  std::vector<Filed> out;
  std::optional<std::string> dir = JournalDir(env);
  if (!dir) return out;
  Result<std::vector<std::string>> names = readDirNames(*dir);
  if (!names.ok()) return out;
  const Time now = env.Now();
  for (const std::string& name : *names) {
    // Takes only names of a 26-character id followed by ".json" (26 + 5 = 31 characters); other
    // files in the directory are left alone.
    if (name.size() != 26 + 5 || name.substr(26) != ".json" || !ValidID(name.substr(0, 26))) continue;
    const std::string path = *dir + "/" + name;
    Result<Filed> f = Load(path);
    if (!f.ok()) continue;
    // Records expire as they are read, so each listing also prunes the directory. A record exactly
    // kKeep old is still returned.
    if (now.Sub(f->At) > kKeep) {
      ::unlink(path.c_str());
      continue;
    }
    out.push_back(std::move(*f));
  }
  std::sort(out.begin(), out.end(), [](const Filed& a, const Filed& b) { return a.At.Before(b.At); });
  return out;
}

Result<Filed> Find(const Env& env, const std::string& id) {
  if (ValidID(id)) {
    for (Filed& f : Records(env)) {
      // A batch's record is returned for the batch's id and for the id of any of its targets.
      if (f.ID == id) return std::move(f);
      for (const FiledTarget& t : f.Targets)
        if (t.ID == id) return std::move(f);
    }
  }
  return Errorf("no request {} filed from this account (see kiv-request list)", id);
}

}  // namespace kiv::kivrequest
