/*
 * Builds a private mount and PID namespace, optionally with its own cgroup2 group, in which tests
 * run programs as root. The constructor prepares overlay layers, whiteouts and trimmed account
 * files in the parent. It then forks a holder that joins the group and unshares, and the holder
 * forks the namespace's init. Init mounts /proc, the overlays, memory file systems, cgroup2 and
 * binds, reports over one pipe and then only reaps, while the holder sends init's pid over another
 * pipe and waits for it. On failure why_ holds the reason; otherwise Path, Enter, Run, Start and
 * Processes reach the namespace through init's pid.
 */
#include "support/namespace_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/process.h"

namespace kiv::testing {

namespace {

using namespace std::chrono_literals;

// The steps of making the namespace, reported to the test with errno.
enum Stage : int {
  // Zero means every step succeeded; each other value names the failing step in StageName and
  // gives the exit code 100 + stage in Fail.
  kReady = 0,
  kCgroupJoin,
  kUnshare,
  kFork,
  kPrivate,
  kProc,
  kOverlay,
  kTmpfs,
  kCgroupMount,
  kBindTarget,
  kBind,
};

// Turns a Report's stage into text for why_; any value not listed, kReady included, gives "?".
const char* StageName(int stage) {
  switch (stage) {
    case kCgroupJoin: return "joining the control group";
    case kUnshare: return "unshare";
    case kFork: return "fork";
    case kPrivate: return "making / private";
    case kProc: return "mounting /proc";
    case kOverlay: return "mounting an overlay";
    case kTmpfs: return "mounting a memory file system";
    case kCgroupMount: return "mounting the control groups";
    case kBindTarget: return "making a bind target";
    case kBind: return "binding";
    default: return "?";
  }
}

// The fixed-size record a child writes to the ready pipe: the failing stage with the errno it saw,
// or kReady with 0.
struct Report {
  int stage;
  int err;
};

// Takes errno before any other call can change it and retries the write through EINTR. It leaves
// with _exit, so the atexit handlers and destructors the fork copied from the test process never
// run.
[[noreturn]] void Fail(int fd, int stage) {
  Report r{stage, errno};
  ssize_t n;
  do {
    n = ::write(fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  ::_exit(100 + stage);
}

// The mount point of the machine's cgroup2 tree; "" when there is none.
std::string Cgroup2Mount() {
  // Each mounts line is read as device, mount point and type, then the rest of the line; the first
  // cgroup2 entry wins.
  std::ifstream in("/proc/self/mounts");
  std::string dev, dir, type, rest;
  while (in >> dev >> dir >> type && std::getline(in, rest))
    if (type == "cgroup2") return dir;
  return "";
}

// A file that is missing or cannot be read gives an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One byte of buf is held back, so a target longer than 255 bytes comes back cut; an error gives
// "".
std::string Link(const std::string& path) {
  char buf[256];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// Removes a tree of control groups, deepest first; groups whose
// processes are still ending are tried again for a while.
void RemoveCgroups(const std::string& dir) {
  // Subdirectories are collected and the stream is closed before recursing, so no directory stream
  // stays open while deeper groups are removed.
  DIR* d = ::opendir(dir.c_str());
  if (d != nullptr) {
    std::vector<std::string> subs;
    while (struct dirent* e = ::readdir(d))
      if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        subs.push_back(dir + "/" + e->d_name);
    ::closedir(d);
    for (const std::string& s : subs) RemoveCgroups(s);
  }
  // Up to 500 tries 10 ms apart, about five seconds in all; ENOENT counts as already removed.
  for (int i = 0; i < 500; ++i) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "control group " << dir << " could not be removed: " << std::strerror(errno);
}

// ---------------------------------------------------------------- accounts

// Ids from here on are people's accounts, not the system's.
constexpr unsigned long kFirstPersonID = 1000;
// kNobody lies above kFirstPersonID but SystemNames still counts it as a system id.
constexpr unsigned long kNobody = 65534;

// A name is kiv's when it is exactly "kiv" or starts with "kiv-" or "agent-"; rfind at position 0
// is a prefix test.
bool KivName(std::string_view name) {
  return name == "kiv" || name.rfind("kiv-", 0) == 0 || name.rfind("agent-", 0) == 0;
}

// Empty fields are kept, so "a::b" gives three fields and "" gives one empty field; n colons
// always give n + 1 fields.
std::vector<std::string> SplitColons(std::string_view line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t c = line.find(':', start);
    out.emplace_back(line.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) return out;
    start = c + 1;
  }
}

// Undoes SplitColons when sep is ':': joining the fields it returned gives the line back.
std::string JoinWith(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// A comma-separated member list with only the names in keep.
std::string KeepMembers(const std::string& list, const std::set<std::string>& keep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs once past the last comma so the final name is read; empty names from ",," or a
  // trailing comma are dropped. Example: "a,x,b" with keep {a,b} gives "a,b".
  while (start <= list.size()) {
    std::size_t c = list.find(',', start);
    if (c == std::string::npos) c = list.size();
    const std::string name = list.substr(start, c - start);
    if (!name.empty() && keep.count(name)) out.push_back(name);
    start = c + 1;
  }
  return JoinWith(out, ',');
}

// The names of the entries of a passwd or group text whose id (the third
// field) is a system one, less kiv's.
std::set<std::string> SystemNames(const std::string& text) {
  // Lines with fewer than four fields, an empty name or a kiv name are skipped. Example:
  // "daemon:x:1:1:..." is kept because 1 < 1000, while "u:x:1000:..." is not.
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = SplitColons(line);
    if (f.size() < 4 || f[0].empty() || KivName(f[0])) continue;
    char* end = nullptr;
    // errno is cleared so an ERANGE from strtoul is not confused with an earlier error; the id
    // must also be all digits.
    errno = 0;
    const unsigned long id = std::strtoul(f[2].c_str(), &end, 10);
    if (f[2].empty() || *end != '\0' || errno != 0) continue;
    if (id < kFirstPersonID || id == kNobody) out.insert(f[0]);
  }
  return out;
}

// The lines of one account file that stay: those of the names in keep, with
// the member fields (by index) cut down to members.
std::string KeepLines(const std::string& text, const std::set<std::string>& keep,
                      const std::vector<std::size_t>& memberFields, const std::set<std::string>& members) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Lines whose name is not in keep are dropped whole; apart from the member fields, every field
    // of a kept line is written back unchanged.
    std::vector<std::string> f = SplitColons(line);
    if (f.empty() || !keep.count(f[0])) continue;
    for (std::size_t i : memberFields)
      if (i < f.size()) f[i] = KeepMembers(f[i], members);
    out += JoinWith(f, ':') + "\n";
  }
  return out;
}

// Makes every directory of rel (a path inside the layer, "/a/b") that is
// missing in upper, with the owner and mode of the same directory in lower.
bool MakeLayerDirs(const std::string& lower, const std::string& upper, const std::string& rel) {
  // Walks each prefix of rel that ends before a slash: for "/a/b/c" it makes /a and then /a/b,
  // never c itself. It stops with false at the first prefix that is missing in lower or is not a
  // directory there.
  std::size_t pos = 0;
  while ((pos = rel.find('/', pos + 1)) != std::string::npos) {
    const std::string part = rel.substr(0, pos);
    struct stat st;
    if (::lstat((lower + part).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const std::string made = upper + part;
    // mkdir's mode is narrowed by the umask, so the later chmod sets lower's mode exactly; a
    // directory that already exists is also given lower's owner and mode.
    if (::mkdir(made.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) return false;
    if (::chown(made.c_str(), st.st_uid, st.st_gid) != 0 || ::chmod(made.c_str(), st.st_mode & 07777) != 0)
      return false;
  }
  return true;
}

// Covers path of the machine in the overlay of lower (its layer's upper
// directory): every entry it names that the machine has gets a whiteout.
bool Hide(const std::string& lower, const std::string& upper, const std::string& path, std::string* why) {
  // The caller makes sure path starts with lower and a '/', so rel starts with '/' and slash is
  // always found. Example: lower "/etc" and path "/etc/kiv/agent*" give parentRel "/kiv" and last
  // "agent*".
  const std::string rel = path.substr(lower.size());  // "/etc/kiv"
  const std::size_t slash = rel.rfind('/');
  const std::string parentRel = rel.substr(0, slash);
  std::string last = rel.substr(slash + 1);
  // Every directory on the way must be a directory of the machine's, not
  // a link to elsewhere.
  std::size_t pos = 0;
  // When a directory on the way is missing or is a link, the machine has nothing there to cover,
  // so Hide returns true and changes nothing.
  while (pos < parentRel.size()) {
    std::size_t next = parentRel.find('/', pos + 1);
    if (next == std::string::npos) next = parentRel.size();
    struct stat st;
    if (::lstat((lower + parentRel.substr(0, next)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    pos = next;
  }
  std::vector<std::string> names;
  // A trailing '*' makes last a prefix, and every entry of the parent that starts with it is
  // covered. So "kiv-*" matches "kiv-a" and "kiv-b", and a bare "*" matches every entry.
  if (!last.empty() && last.back() == '*') {
    last.pop_back();
    DIR* d = ::opendir((lower + parentRel).c_str());
    if (d == nullptr) return true;
    while (struct dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != ".." && n.rfind(last, 0) == 0) names.push_back(n);
    }
    ::closedir(d);
  } else {
    struct stat st;
    // lstat is used, so a link is covered even when its target is missing.
    if (::lstat((lower + rel).c_str(), &st) == 0) names.push_back(last);
  }
  for (const std::string& n : names) {
    // entry keeps its leading slash, so upper + entry lands inside the layer under the same
    // relative path.
    const std::string entry = parentRel + "/" + n;
    if (!MakeLayerDirs(lower, upper, entry)) {
      *why = "cannot make the layer's directories for " + lower + entry;
      return false;
    }
    // An overlay takes a character device 0/0 in its upper layer for a
    // name that is gone.
    if (::mknod((upper + entry).c_str(), S_IFCHR | 0, ::makedev(0, 0)) != 0 && errno != EEXIST) {
      *why = "cannot cover " + lower + entry + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Reads exactly n bytes within the time limit.
bool ReadFull(int fd, void* buf, std::size_t n, int timeoutMs) {
  // Each read gets its own poll with the full limit, so several partial reads can wait longer than
  // timeoutMs in total. EINTR restarts the step, while a timeout, an error or end of file returns
  // false.
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = ::read(fd, static_cast<char*>(buf) + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace

// Writes trimmed copies of etc's account files into upper, keeping only system accounts, so kiv's
// own users and groups are absent in the overlay. A file that does not exist is skipped, and one
// that is not a regular file fails the copy.
bool WriteOwnAccounts(const std::string& etc, const std::string& upper, std::string* why) {
  const std::string passwd = ReadText(etc + "/passwd"), group = ReadText(etc + "/group");
  const std::set<std::string> users = SystemNames(passwd), groups = SystemNames(group);
  struct File {
    const char* name;
    const std::set<std::string>* keep;
    std::vector<std::size_t> memberFields;
  };
  // These are the field indexes of member lists: group's fourth field holds its members, and
  // gshadow's third and fourth hold its administrators and members.
  const File files[] = {
      {"passwd", &users, {}},  {"shadow", &users, {}},       {"group", &groups, {3}},
      {"gshadow", &groups, {2, 3}}, {"subuid", &users, {}}, {"subgid", &users, {}},
  };
  for (const File& f : files) {
    const std::string from = etc + "/" + f.name, to = upper + "/" + f.name;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      *why = from + " is not a regular file";
      return false;
    }
    // Member lists are filtered against users for every file, groups included, because a member
    // list names users.
    const std::string text = KeepLines(ReadText(from), *f.keep, f.memberFields, users);
    // O_NOFOLLOW makes the open fail when the destination is a symbolic link. The file is created
    // 0600 and gets the source's owner and mode only after its text is written.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fchown(fd, st.st_uid, st.st_gid) == 0 && ::fchmod(fd, st.st_mode & 07777) == 0;
    // A failing close also fails the copy.
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
      *why = "cannot write " + to + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

NamespaceHost::NamespaceHost(NamespaceHostOptions options) : options_(std::move(options)) {
  // Each check that fails returns with why_ set, before any process is started.
  if (::geteuid() != 0) {
    why_ = "needs root for its namespaces";
    return;
  }
  if (::access("/usr/bin/nsenter", X_OK) != 0) {
    why_ = "no /usr/bin/nsenter";
    return;
  }
  if (options_.cgroups) {
    const std::string mount = Cgroup2Mount();
    if (mount.empty()) {
      why_ = "no cgroup2 tree on this machine";
      return;
    }
    // A random suffix gives each host its own group, which is removed again on failure and by the
    // destructor.
    cgroup_ = mount + "/kiv-test-" + RandomID();
    if (::mkdir(cgroup_.c_str(), 0755) != 0 || ::access((cgroup_ + "/cgroup.kill").c_str(), W_OK) != 0) {
      why_ = "cannot make a control group with cgroup.kill under " + mount;
      ::rmdir(cgroup_.c_str());
      cgroup_.clear();
      return;
    }
  }

  // Everything the children use is made before fork.
  struct Overlay {
    std::string dir, opts;
  };
  std::vector<Overlay> overlays;
  // Each overlay gets layerN/upper and layerN/work under dir_ and is later mounted back onto its
  // own lower directory. Inside the namespace, lower's path then shows the machine's files with
  // the layer's changes on top.
  for (std::size_t i = 0; i < options_.overlays.size(); ++i) {
    const std::string base = dir_.Path("layer" + std::to_string(i));
    ::mkdir(base.c_str(), 0755);
    ::mkdir((base + "/upper").c_str(), 0755);
    ::mkdir((base + "/work").c_str(), 0755);
    overlays.push_back({options_.overlays[i], "lowerdir=" + options_.overlays[i] + ",upperdir=" + base +
                                                  "/upper,workdir=" + base + "/work"});
    // What the machine has of kiv is covered in the layer before it is
    // mounted: the machine's own files are only read.
    const std::string& lower = options_.overlays[i];
    // Account trimming applies only to an overlay whose lower directory is exactly "/etc".
    if (options_.ownAccounts && lower == "/etc" && !WriteOwnAccounts(lower, base + "/upper", &why_)) {
      why_ = "namespace: " + why_;
      if (!cgroup_.empty()) RemoveCgroups(cgroup_);
      cgroup_.clear();
      return;
    }
    // A hidden path goes to the overlay that contains it: it must start with lower and have a '/'
    // right after, so "/etcx" is not under "/etc".
    for (const std::string& h : options_.hidden)
      if (h.size() > lower.size() && h.compare(0, lower.size(), lower) == 0 && h[lower.size()] == '/' &&
          !Hide(lower, base + "/upper", h, &why_)) {
        why_ = "namespace: " + why_;
        if (!cgroup_.empty()) RemoveCgroups(cgroup_);
        cgroup_.clear();
        return;
      }
  }
  // Each bind source is checked here, outside the namespace, so init knows whether to make a
  // directory or a file as the target; a source that is missing counts as a file.
  std::vector<bool> bindIsDir;
  for (const Bind& b : options_.binds) {
    struct stat st;
    bindIsDir.push_back(::stat(b.from.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  }
  const std::string procs = cgroup_.empty() ? "" : cgroup_ + "/cgroup.procs";
  const bool cgroups = options_.cgroups;

  // pidPipe carries init's pid from the holder. readyPipe carries a Report, either from whichever
  // child fails or kReady from init.
  int pidPipe[2], readyPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0 || ::pipe2(readyPipe, O_CLOEXEC) != 0) {
    why_ = "pipe failed";
    return;
  }
  holder_ = ::fork();
  if (holder_ < 0) {
    why_ = "fork failed";
    return;
  }
  if (holder_ == 0) {
    // Keep only the two pipes, on 3 and 4: nothing of the test's stays
    // open in the namespace.
    int a = ::fcntl(pidPipe[1], F_DUPFD, 100);
    // Copying above 100 first keeps the two ends from being overwritten when one of them already
    // sits on 3 or 4 and dup2 moves the other one there.
    int b = ::fcntl(readyPipe[1], F_DUPFD, 101);
    ::dup2(a, 3);
    ::dup2(b, 4);
    ::syscall(SYS_close_range, 5u, UINT_MAX, 0u);
    // close_range has closed everything from 5 up, including the original ends and the copies
    // above 100.
    const int pidW = 3, readyW = 4;
    if (cgroups) {
      // Writing "0" to cgroup.procs moves the writer itself into the group before unsharing. The
      // cgroup namespace made next is then rooted at that group, and init starts in it.
      int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "0", 1) != 1) Fail(readyW, kCgroupJoin);
      ::close(fd);
    }
    // unshare with CLONE_NEWPID does not move the caller; only the child of the next fork becomes
    // pid 1 of the new namespace, which is why init is forked.
    if (::unshare(CLONE_NEWNS | CLONE_NEWPID | (cgroups ? CLONE_NEWCGROUP : 0)) != 0) Fail(readyW, kUnshare);
    pid_t init = ::fork();
    if (init < 0) Fail(readyW, kFork);
    if (init == 0) {
      ::close(pidW);
      // Marking every mount private stops the mounts made below from spreading back to the
      // machine's mount namespace.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail(readyW, kPrivate);
      // /proc is mounted again so that it shows this PID namespace's processes.
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) Fail(readyW, kProc);
      for (const Overlay& o : overlays)
        if (::mount("overlay", o.dir.c_str(), "overlay", 0, o.opts.c_str()) != 0) Fail(readyW, kOverlay);
      for (const std::string& t : options_.tmpfs)
        if (::mount("tmpfs", t.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) Fail(readyW, kTmpfs);
      if (cgroups &&
          ::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        Fail(readyW, kCgroupMount);
      // A bind target that is missing is made on the spot: a directory for a directory source,
      // otherwise an empty file.
      for (std::size_t i = 0; i < options_.binds.size(); ++i) {
        const char* onto = options_.binds[i].onto.c_str();
        struct stat st;
        if (::lstat(onto, &st) != 0) {
          if (bindIsDir[i]) {
            if (::mkdir(onto, 0755) != 0) Fail(readyW, kBindTarget);
          } else {
            int fd = ::open(onto, O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
            if (fd < 0) Fail(readyW, kBindTarget);
            ::close(fd);
          }
        }
        if (::mount(options_.binds[i].from.c_str(), onto, nullptr, MS_BIND, nullptr) != 0) Fail(readyW, kBind);
      }
      // init reports kReady only after every mount has succeeded; each earlier failure reports its
      // own stage and exits instead.
      Report ok{kReady, 0};
      if (::write(readyW, &ok, sizeof ok) != sizeof ok) ::_exit(1);
      ::close(readyW);
      // The namespace's init: reaps whatever ends in it.
      sigset_t chld;
      // SIGCHLD is blocked so that sigwaitinfo can wait for it. Each wakeup reaps every finished
      // child with WNOHANG before waiting again, so children that end together are all reaped, and
      // as pid 1 init also reaps the namespace's orphans.
      sigemptyset(&chld);
      sigaddset(&chld, SIGCHLD);
      ::sigprocmask(SIG_BLOCK, &chld, nullptr);
      for (;;) {
        int status;
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
        siginfo_t info;
        ::sigwaitinfo(&chld, &info);
      }
    }
    ::close(readyW);
    // The pid sent is the one fork returned in the holder, which stays outside the new namespace,
    // so it is the pid the parent can signal and that nsenter can target.
    ssize_t n = ::write(pidW, &init, sizeof init);
    ::close(pidW);
    // If the pid cannot be sent, init is killed so that the holder does not wait for it forever.
    if (n != sizeof init) {
      ::kill(init, SIGKILL);
    }
    // The holder ends only after init does, so the destructor can kill init and then reap the
    // holder.
    int status;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(pidPipe[1]);
  ::close(readyPipe[1]);
  pid_t init = -1;
  Report report{-1, 0};
  // The report is read first, and the pid only when the report is kReady; each read waits up to 30
  // seconds.
  const bool gotReport = ReadFull(readyPipe[0], &report, sizeof report, 30000);
  const bool gotPid = report.stage == kReady && ReadFull(pidPipe[0], &init, sizeof init, 30000);
  ::close(pidPipe[0]);
  ::close(readyPipe[0]);
  if (gotReport && gotPid && report.stage == kReady && init > 0) {
    init_ = init;
    return;
  }
  // A report names the failing step and its errno; with no report, the children ended or hung
  // before writing one.
  why_ = gotReport ? std::string("namespace: ") + StageName(report.stage) + ": " + std::strerror(report.err)
                   : "namespace: no answer from its first process";
  // Killing the holder alone would not stop init, which the holder forked, so init is also killed
  // when its pid is known.
  if (gotPid && init > 0) ::kill(init, SIGKILL);
  ::kill(holder_, SIGKILL);
  int status;
  while (::waitpid(holder_, &status, 0) < 0 && errno == EINTR) {
  }
  holder_ = -1;
  // The group is removed only after the holder has been reaped.
  if (!cgroup_.empty()) RemoveCgroups(cgroup_);
}

NamespaceHost::~NamespaceHost() {
  // init is pid 1 of its namespace, so killing it makes the kernel kill every other process in
  // that namespace.
  if (init_ > 0) ::kill(init_, SIGKILL);
  if (holder_ > 0) {
    int status;
    while (::waitpid(holder_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // RemoveCgroups retries because the killed processes may still be leaving the group.
  if (!cgroup_.empty()) RemoveCgroups(cgroup_);
}

// /proc/<pid>/root shows the file system as init sees it. With init 4321, "/etc/passwd" gives
// /proc/4321/root/etc/passwd, which is the overlay's copy.
std::string NamespaceHost::Path(std::string_view inside) const {
  return "/proc/" + std::to_string(init_) + "/root" + std::string(inside);
}

// Builds an nsenter command that joins init's mount and PID namespaces, and its cgroup namespace
// when one is used, then starts in its /. Example: argv {"ls"} with init 4321 and no cgroups gives
// /usr/bin/nsenter -t 4321 -m -p --wd=/ -- ls.
std::vector<std::string> NamespaceHost::Enter(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"/usr/bin/nsenter", "-t", std::to_string(init_), "-m", "-p"};
  if (options_.cgroups) out.push_back("-C");
  out.push_back("--wd=/");
  out.push_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Outcome NamespaceHost::Run(const std::vector<std::string>& argv, Duration timeout) const {
  std::vector<std::string> full = Enter(argv);
  RunOptions opts;
  opts.timeout = timeout;
  // RunProgram gets nsenter as the program and the rest of the command as its arguments.
  return RunProgram(full[0], std::vector<std::string>(full.begin() + 1, full.end()), opts);
}

std::unique_ptr<ChildProcess> NamespaceHost::Start(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = Enter(argv);
  std::vector<char*> cargv;
  // cargv points into full's strings. The body reads them by reference in the child forked inside
  // ChildProcess's constructor, so both must still be alive at that point, and they are, since
  // Start has not returned yet.
  for (std::string& a : full) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  return std::make_unique<ChildProcess>([&cargv] {
    // The program gets an empty environment; 127 is returned only when execve fails.
    char* envp[] = {nullptr};
    ::execve(cargv[0], cargv.data(), envp);
    return 127;
  });
}

std::vector<NamespaceProcess> NamespaceHost::Processes() const {
  std::vector<NamespaceProcess> out;
  // A process belongs to the namespace when its ns/pid link equals init's. Names in /proc that are
  // not numbers give atoi 0 and are skipped, as is init itself.
  const std::string ns = Link("/proc/" + std::to_string(init_) + "/ns/pid");
  if (ns.empty()) return out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == init_) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    if (Link(dir + "/ns/pid") != ns) continue;
    NamespaceProcess p;
    p.pid = pid;
    std::istringstream status(ReadText(dir + "/status"));
    std::string line;
    bool zombie = false;
    // NSpid lists the process's pid in each nested namespace from outermost to innermost, and the
    // loop keeps the last. Example: "NSpid: 5123 7" gives nspid 7.
    while (std::getline(status, line)) {
      std::istringstream f(line);
      std::string key;
      f >> key;
      if (key == "State:") {
        std::string st;
        f >> st;
        zombie = st == "Z";
      } else if (key == "PPid:") {
        f >> p.ppid;
      } else if (key == "Uid:") {
        f >> p.uid;
      } else if (key == "NSpid:") {
        pid_t v;
        while (f >> v) p.nspid = v;
      }
    }
    // Zombies are skipped, and so is any entry whose NSpid was never read, such as a process that
    // ended while it was being read.
    if (zombie || p.nspid == 0) continue;
    // cmdline is kept as read: the arguments, each ended by a NUL byte.
    p.cmdline = ReadText(dir + "/cmdline");
    out.push_back(std::move(p));
  }
  ::closedir(d);
  return out;
}

}  // namespace kiv::testing
