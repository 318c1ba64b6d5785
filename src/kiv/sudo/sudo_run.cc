/*
 * Checks and performs kiv sudo-run. prepareSudoRun checks that it runs as root with a valid id and
 * SUDO_UID, finds the caller's live window in the announced file, and verifies its signed
 * statement. It then asks sudoArgv for the command and sudoSecrets for the released secrets, and
 * builds a systemd-run launch. execLaunch sets up the process the launch asks for and replaces it.
 * sudoRun chains the two through RunEnv, whose members stand in for the uid, environment, clock,
 * account lookup, program check and exec.
 */
#include "kiv/sudo/sudo_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/ids.h"
#include "base/text.h"
#include "grant/grant.h"
#include "kiv/core/end_account.h"
#include "kiv/core/loaders.h"
#include "kiv/core/sudo_checks.h"
#include "kiv/core/sudo_slices.h"
#include "kiv/core/sudo_windows.h"
#include "reqbody/validate.h"

extern char** environ;

namespace kiv::sudo {

namespace {

using namespace std::chrono_literals;

// A secret file is at most this long.
constexpr std::size_t kMaxSecretFile = 65536;

// The first failure of sudoSecrets other than those of the files.
const char kNotReleased[] = "the secrets for this window have not been released yet (approve them in the app)";

// A plain decimal number: digits only, no sign, no leading zero.
std::optional<std::uint64_t> PlainNumber(std::string_view s) {
  // Nineteen characters at most, so the digits always fit 64 bits. The leading-zero test refuses
  // "0" and "01"; from_chars itself refuses a sign or a leading space. Examples: "2" gives 2, "+1"
  // and " 1" give nullopt.
  if (s.empty() || s.size() > 19 || s[0] == '0') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// SUDO_UID: a decimal unsigned 32-bit number other than 0.
std::optional<uid_t> CallerUID(const std::optional<std::string>& v) {
  // The digit scan refuses a sign before from_chars sees it. Leading zeros pass, so "01234" reads
  // as 1234.
  if (!v || v->empty() || !std::all_of(v->begin(), v->end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // from_chars reports "4294967296" as out of range for 32 bits. Zero is refused, because sudo
  // called from root has no caller to serve.
  if (ec != std::errc() || end != v->data() + v->size() || n == 0) return std::nullopt;
  return static_cast<uid_t>(n);
}

// A directory of the serve account's alone, opened without following a
// link; nullopt with errno set or, for an owner or mode that is wrong,
// with *foreign set.
Fd OpenOwnDir(int at, const char* name, uid_t owner, bool* foreign, int* err) {
  // With O_NOFOLLOW a symbolic link fails here, and only errno is reported; the test expects "not
  // a directory" for a linked top directory.
  Fd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    *err = errno;
    return fd;
  }
  struct stat st;
  // A failed fstat also counts as foreign. No group or other permission bit may be set. On this
  // path *err is left as it was, so callers check foreign first.
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != owner || (st.st_mode & 077) != 0) {
    *foreign = true;
    return Fd();
  }
  return fd;
}

// One file of a window's secrets directory, as the serve account wrote it.
Result<SecretBytes> ReadSecretFile(int dir, const std::string& dirPath, const std::string& name, uid_t owner,
                                   Time now) {
  const std::string path = dirPath + "/" + name;
  // O_NONBLOCK keeps an open of a FIFO from hanging before fstat refuses anything that is not a
  // regular file.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open", path, errno);
  struct stat st;
  // A link count of one refuses a file that has a second hard link elsewhere; the size bound
  // refuses anything over 64 KiB before reading.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner || st.st_nlink != 1 ||
      (st.st_mode & 077) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxSecretFile)
    return Errorf("{} is not kiv's own secret file", path);
  // The file's mtime holds its expiry. It must still lie after now: a secret released with expiry
  // T0 and read at T0+10min has expired.
  if (!Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).After(now)) return Errorf("{} has expired", path);
  // One byte more than the limit shows a file that grew since fstat.
  SecretBytes buf(kMaxSecretFile + 1);
  // The buffer has one byte past the limit, so a result larger than kMaxSecretFile means the file
  // grew after fstat.
  Result<std::size_t> n = ReadInto(fd.get(), buf.span(), path);
  if (!n.ok()) return n.error();
  if (*n > kMaxSecretFile) return Errorf("{} is not kiv's own secret file", path);
  buf.Resize(*n);
  return buf;
}

// Lets the uid file end in a newline or other blanks.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// One byte longer than the text; only the text is copied, and the last byte is left for the zero
// that ends an environment entry.
SecretBytes Entry(std::string_view text) {
  SecretBytes e(text.size() + 1);
  std::memcpy(e.data(), text.data(), text.size());
  return e;
}

}  // namespace

// The real process: its effective uid, its environment, the wall clock, the account database and a
// real exec.
RunEnv RunEnv::Defaults() {
  RunEnv e;
  e.euid = [] { return ::geteuid(); };
  e.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  e.now = Now;
  // Any lookup failure becomes nullopt, which sudoSecrets reports as "no kiv user".
  e.accountUID = [](const std::string& name) -> std::optional<uid_t> {
    Result<core::AccountIDs> a = core::lookupAccount(name);
    if (!a.ok()) return std::nullopt;
    return a->uid;
  };
  e.checkProgram = core::checkProgramFile;
  e.exec = execLaunch;
  return e;
}

// Five bytes are 40 bits, eight base32 characters with no padding, so each scope's unit name
// differs between runs.
std::string randomTag() {
  const Bytes b = RandomBytes(5);
  return Base32Encode(b);
}

Result<std::vector<std::string>> sudoArgv(const approval::SudoStatement& st, const std::vector<std::string>& args,
                                          const std::function<Error(const std::string&)>& checkProgram) {
  if (st.root) {
    if (args.empty()) return Error::New("give the command to run as root: kiv sudo-run <id> <command> [args...]");
    std::vector<std::string> argv = args;
    const std::string& first = argv[0];
    // An absolute path is returned as given, with no lookup or program check.
    if (!first.empty() && first[0] == '/') return argv;
    // A relative path such as "bin/ls", and the empty name, are refused.
    if (first.empty() || first.find('/') != std::string::npos)
      return Errorf("{}: give an absolute path or a program name", Quote(first));
    // Walks kSearchPath one segment at a time; when no colon is left, the rest is the last
    // directory. Example: "ls" is tried as /usr/local/sbin/ls, then /usr/local/bin/ls, and so on.
    std::string_view dirs = kSearchPath;
    while (!dirs.empty()) {
      const std::size_t colon = dirs.find(':');
      const std::string dir(dirs.substr(0, colon));
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      const std::string candidate = dir + "/" + first;
      struct stat sb;
      // stat follows links, so a link to an executable regular file counts. The first hit wins.
      if (::stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && (sb.st_mode & 0111) != 0) {
        argv[0] = candidate;
        return argv;
      }
    }
    return Errorf("{}: not found in {}", first, kSearchPath);
  }
  const std::size_t n = st.commands.size();
  // A command window takes exactly one argument. "1 2", no argument or a path all fall through to
  // the usage error.
  std::optional<std::uint64_t> k = args.size() == 1 ? PlainNumber(args[0]) : std::nullopt;
  // k runs from 1 to n; a statement with no commands refuses every number.
  if (!k || *k < 1 || *k > n)
    return Errorf("this window allows only its approved commands, by number: kiv sudo-run <id> <1 to {}>", n);
  // The commands are validated again at run time, before one of them is indexed.
  if (Error e = req::ValidCommands(st.commands)) return e;
  const std::vector<std::string>& cmd = st.commands[*k - 1];
  // The program file is checked now, not at approval, so one that has since changed hands is
  // refused.
  if (Error e = checkProgram(cmd[0])) return e;
  return cmd;
}

Result<std::vector<SecretBytes>> sudoSecrets(const core::config& c, std::string_view id, uid_t caller,
                                             const std::vector<std::string>& names, std::optional<uid_t> kivUID,
                                             Time now) {
  std::vector<SecretBytes> out;
  // Returns before the serve account or any file is looked at, so no names succeed even without a
  // kiv user.
  if (names.empty()) return out;
  if (!kivUID) return Error::New("no kiv user");
  const std::string top = c.sudoSecretsDir();
  bool foreign = false;
  int err = 0;
  Fd dir = OpenOwnDir(AT_FDCWD, top.c_str(), *kivUID, &foreign, &err);
  // Tested before validity because a foreign directory comes back invalid with err unset.
  if (foreign) return Errorf("{} is not kiv's own directory", top);
  if (!dir.valid()) return Error::Sys("open", top, err);
  const std::string idName(id);
  // Opened relative to the descriptor of the top directory just checked, not by path again.
  Fd win = OpenOwnDir(dir.get(), idName.c_str(), *kivUID, &foreign, &err);
  // Any failure here, whether the directory is missing, foreign or a link, reads as not released
  // yet.
  if (!win.valid()) return Error::New(kNotReleased);
  const std::string winPath = top + "/" + idName;

  // The uid file is read first; if it is missing or expired, the error is "not complete".
  Result<SecretBytes> uid = ReadSecretFile(win.get(), winPath, "uid", *kivUID, now);
  if (!uid.ok()) return Error::New("the secrets for this window are not complete yet");
  // Compared as decimal text after trimming, so "1234\n" matches caller 1234.
  if (TrimSpace(uid->view()) != std::to_string(caller))
    return Error::New("the secrets for this window were released to someone else");

  // Entries follow the order of names; the first bad secret fails the whole call, and the entries
  // built so far are dropped.
  for (const std::string& name : names) {
    Result<SecretBytes> value = ReadSecretFile(win.get(), winPath, name, *kivUID, now);
    if (!value.ok()) return Error::Wrap("secret " + name, value.error());
    // An environment entry is a zero-terminated string, so an inner zero byte would cut the value
    // short.
    if (value->view().find('\0') != std::string_view::npos)
      return Errorf("secret {} contains a NUL byte and cannot be an environment variable", name);
    // Name, '=', value and the final zero: "A" with value "1" takes four bytes, "A=1" and a zero.
    SecretBytes e(name.size() + 1 + value->size() + 1);
    std::memcpy(e.data(), name.data(), name.size());
    e.data()[name.size()] = '=';
    std::memcpy(e.data() + name.size() + 1, value->data(), value->size());
    out.push_back(std::move(e));
    // value is wiped as it goes.
  }
  return out;
}

Result<Launch> prepareSudoRun(const core::config& c, const std::vector<std::string>& args, const RunEnv& env) {
  // The order of checks sets which error wins when several apply.
  if (env.euid() != 0)
    return Error::New(
        "kiv sudo-run runs as root through sudo: sudo /usr/local/bin/kiv sudo-run <id> (<number> | <command>)");
  if (args.empty() || !ValidID(args[0]))
    return Error::New("usage: sudo /usr/local/bin/kiv sudo-run <id> (<number> | <command> [args...])");
  const std::string& id = args[0];
  const std::optional<uid_t> caller = CallerUID(env.getenv("SUDO_UID"));
  if (!caller) return Error::New("kiv sudo-run runs only through sudo, for a local sudo window");

  Result<core::AnnouncedSudoFile> announced = core::loadAnnouncedSudo(c);
  if (!announced.ok()) return announced.error();
  const Time now = env.now();
  const grant::SudoGrant* window = nullptr;
  // A window matches only on the same id, an expiry still after now and the caller's uid. With
  // several matches, the last one wins.
  for (const grant::SudoGrant& g : announced->live)
    if (g.requestID == id && g.expiry.After(now) && g.uid == *caller) window = &g;
  // Any ended entry with the id cancels the window, whatever its uid or expiry.
  for (const core::endedSudo& e : announced->ended)
    if (e.grant.requestID == id) window = nullptr;
  if (window == nullptr) return Error::New("no open sudo window with that ID for you");

  Result<approval::Approvers> approvers = core::loadApprovers(c);
  if (!approvers.ok()) return approvers.error();
  // The verified statement, not the announced grant, supplies the root flag, the commands and the
  // secret names used below.
  Result<approval::SudoStatement> st = grant::VerifySudoGrant(&*approvers, now, *window);
  if (!st.ok()) return st.error();

  const std::vector<std::string> rest(args.begin() + 1, args.end());
  Result<std::vector<std::string>> command = sudoArgv(*st, rest, env.checkProgram);
  if (!command.ok()) return command.error();
  Result<std::vector<SecretBytes>> secrets =
      sudoSecrets(c, id, *caller, st->secrets, env.accountUID(c.kivUser), now);
  if (!secrets.ok()) return secrets.error();

  // duration_cast truncates, so with expiry T0+1h and now T0+10min this gives 3000. With half a
  // second left it gives 0, and the window is refused although it matched above.
  const std::int64_t left = std::chrono::duration_cast<std::chrono::seconds>(window->expiry.Sub(now)).count();
  if (left <= 0) return Error::New("the window has ended");

  Launch l;
  // Eight fixed elements: the unit is at index 5, and the command starts at index 8.
  l.argv = {kSystemdRun,
            "--scope",
            "--quiet",
            "--collect",
            "--slice=" + core::sudoSliceName(id),
            "--unit=kivsudo-" + id + "-" + randomTag(),
            "--property=RuntimeMaxSec=" + std::to_string(left),
            "--"};
  l.argv.insert(l.argv.end(), command->begin(), command->end());
  // A full-root launch has an empty env and confined false, so execLaunch keeps sudo's
  // environment.
  if (st->root) return l;
  l.confined = true;
  // The command window's whole environment, in this order, then TERM, then the secrets.
  for (const char* e : {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                        "HOME=/root", "PAGER=cat", "SYSTEMD_PAGER=cat", "EDITOR=/bin/false", "VISUAL=/bin/false",
                        "SYSTEMD_EDITOR=/bin/false"})
    l.env.push_back(Entry(e));
  // TERM is passed on only when it is non-empty with no zero byte or newline.
  if (std::optional<std::string> term = env.getenv("TERM");
      term && !term->empty() && term->find('\0') == std::string::npos && term->find('\n') == std::string::npos)
    l.env.push_back(Entry("TERM=" + *term));
  // Moved, not copied, so each secret lives only in the launch.
  for (SecretBytes& s : *secrets) l.env.push_back(std::move(s));
  return l;
}

Error execLaunch(Launch& l) {
  std::vector<char*> argv;
  // The pointers point into l.argv's strings, so l must stay unchanged until the exec.
  for (std::string& a : l.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  // execv keeps the current environment and working directory.
  if (!l.confined) {
    ::execv(argv[0], argv.data());
    return Error::Sys("exec", argv[0], errno);
  }
  // The working directory, limits and signal disposition are set before execve, because the new
  // program inherits them.
  if (::chdir("/") != 0) return Error::Sys("chdir", "/", errno);
  // Core files are turned off and the file-size limit is lifted.
  const struct rlimit none = {0, 0}, unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return Error::Sys("setrlimit", "RLIMIT_CORE", errno);
  if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) return Error::Sys("setrlimit", "RLIMIT_FSIZE", errno);
  // An ignored signal stays ignored across execve, so SIGQUIT cannot make the command dump core.
  std::signal(SIGQUIT, SIG_IGN);
  std::vector<char*> envp;
  // Each SecretBytes entry already ends in a zero byte, as execve requires.
  for (SecretBytes& e : l.env) envp.push_back(reinterpret_cast<char*>(e.data()));
  envp.push_back(nullptr);
  ::execve(argv[0], argv.data(), envp.data());
  // Reached only when execve fails.
  return Error::Sys("exec", argv[0], errno);
}

Error sudoRun(const core::config& c, const std::vector<std::string>& args, const RunEnv& env) {
  // Nothing about the process changes until every check has passed.
  Result<Launch> l = prepareSudoRun(c, args, env);
  if (!l.ok()) return l.error();
  return env.exec(*l);
}

}  // namespace kiv::sudo
