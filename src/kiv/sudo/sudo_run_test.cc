// kiv sudo-run: the checks of the window, the command it picks, the
// released secrets it passes on, and what replaces the process.
#include "kiv/sudo/sudo_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/ids.h"
#include "grant/grant.h"
#include "kiv/core/sudo_windows.h"
#include "render/render.h"
#include "support/child.h"
#include "support/owner.h"
#include "support/temp_dir.h"

namespace kiv::sudo {
namespace {

using namespace std::chrono_literals;

// Written into the config, the approvers and every statement, so they all agree on the host.
constexpr char kHost[] = "web1";
// The SUDO_UID each World gives sudo-run, and the uid its windows and releases are for.
constexpr uid_t kCaller = 1234;

// 2026-01-02T15:00:00Z
Time T0() { return Time::Unix(1767366000); }

// "ok" for no error, so the expected text can name success as well.
std::string Msg(const Error& e) { return e ? e.message() : "ok"; }

// Requires each entry to end in a zero byte, then strips it for comparison.
std::vector<std::string> Texts(const std::vector<SecretBytes>& env) {
  std::vector<std::string> out;
  for (const SecretBytes& e : env) {
    std::string_view v = e.view();
    EXPECT_FALSE(v.empty());
    EXPECT_EQ(v.back(), '\0');
    if (!v.empty()) v.remove_suffix(1);
    out.emplace_back(v);
  }
  return out;
}

// A host with announced windows: announced-sudo.json, the approvers and
// the released secrets are the test's; the caller is kCaller through
// sudo.
struct World {
  // All of kiv's directories live in the temporary directory, owned by the test's own uid.
  World() {
    c = core::config::Defaults();
    c.host = kHost;
    c.etc = dir.path();
    c.run = dir.Path("run");
    c.expireState = dir.Path("expire");
    c.ownerUID = ::geteuid();
    EXPECT_EQ(::mkdir(c.run.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(c.expireState.c_str(), 0700), 0);
    // Mode 0700 and owned by the test's euid, which accountUID below returns, so OpenOwnDir
    // accepts it as the serve account's.
    EXPECT_EQ(::mkdir(c.sudoSecretsDir().c_str(), 0700), 0);
    kiv::testing::WriteApprovers(dir, kHost, {&owner});
    // The caller's environment as getenv sees it; cases edit vars to change it.
    vars = {{"SUDO_UID", std::to_string(kCaller)}, {"TERM", "xterm-256color"}};
    env = RunEnv::Defaults();
    // Stands in for root without being root.
    env.euid = [] { return uid_t{0}; };
    env.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.now = [this] { return now; };
    // The serve account is the test's own uid, so files the test writes count as kiv's own.
    env.accountUID = [](const std::string&) -> std::optional<uid_t> { return ::geteuid(); };
    // Only /opt/bad/tool fails the program check; every other path passes.
    env.checkProgram = [](const std::string& p) {
      return p == "/opt/bad/tool" ? Errorf("{} is not root's alone", p) : Error();
    };
  }

  // A window approved at T0 for an hour, announced live.
  grant::SudoGrant Window(bool root, std::vector<std::vector<std::string>> commands = {},
                          std::vector<std::string> secrets = {}, uid_t uid = kCaller) {
    // Approved at T0 for an hour; World's now of T0+10min leaves 3000 seconds.
    approval::SudoStatement st = kiv::testing::NewSudo(kHost, "alice", uid, T0(), 1h);
    st.root = root;
    st.commands = std::move(commands);
    st.secrets = std::move(secrets);
    grant::SudoGrant g;
    g.requestID = st.requestID;
    g.user = "alice";
    g.uid = uid;
    g.expiry = T0().Add(1h);
    // Signed by the owner key that the constructor listed as an approver.
    g.proof = kiv::testing::SignSudo(owner, st);
    g.request = {'{', '}'};
    // The whole file is saved again each time, so windows accumulate across calls.
    file.live.push_back(g);
    EXPECT_FALSE(core::saveAnnouncedSudo(c, file));
    return g;
  }

  // expiry becomes the files' mtime: T0 makes them expired at World's now, and the default T0+1h
  // keeps them valid.
  void Release(const std::string& id, std::map<std::string, std::string> values, uid_t to = kCaller,
               Time expiry = T0().Add(1h)) {
    render::Values v;
    for (const auto& [name, value] : values) v[name] = SecretBytes::CopyOf(value);
    ASSERT_FALSE(render::WriteSudoSecrets(c.run, id, to, v, expiry));
  }

  Result<Launch> Prepare(std::vector<std::string> args) { return prepareSudoRun(c, args, env); }
  // The error text, or "ok" when the launch is built.
  std::string Refusal(std::vector<std::string> args) {
    Result<Launch> l = Prepare(std::move(args));
    return l.ok() ? "ok" : l.error().message();
  }

  kiv::testing::TempDir dir;
  kiv::testing::ApprovalKey owner = kiv::testing::MakeApprovalKey();
  core::config c;
  core::AnnouncedSudoFile file;
  std::map<std::string, std::string> vars;
  RunEnv env;
  // Ten minutes into the hour-long windows.
  Time now = T0().Add(10min);
};

class SudoRunTest : public ::testing::Test, public World {};

// The launcher's arguments up to "--", with the tag checked and replaced
// by "<tag>".
std::vector<std::string> Launcher(const Launch& l, const std::string& id) {
  // Keeps the first eight elements, the launcher up to "--", and replaces the random tag after it
  // has been checked.
  std::vector<std::string> out(l.argv.begin(), l.argv.begin() + std::min<std::size_t>(l.argv.size(), 8));
  const std::string unit = "--unit=kivsudo-" + id + "-";
  if (out.size() > 5 && out[5].rfind(unit, 0) == 0) {
    const std::string tag = out[5].substr(unit.size());
    EXPECT_EQ(tag.size(), 8u) << tag;
    // Eight characters from the lower-case base32 alphabet.
    EXPECT_EQ(tag.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << tag;
    out[5] = unit + "<tag>";
  }
  return out;
}

TEST_F(SudoRunTest, AFullRootWindowRunsAnyCommand) {
  grant::SudoGrant g = Window(true);
  Result<Launch> l = Prepare({g.requestID, "/usr/bin/id", "-u"});
  ASSERT_TRUE(l.ok()) << l.error();
  // RuntimeMaxSec is 3600 minus the 600 seconds already gone.
  EXPECT_EQ(Launcher(*l, g.requestID),
            (std::vector<std::string>{"/usr/bin/systemd-run", "--scope", "--quiet", "--collect",
                                      "--slice=kivsudo-" + g.requestID + ".slice",
                                      "--unit=kivsudo-" + g.requestID + "-<tag>", "--property=RuntimeMaxSec=3000",
                                      "--"}));
  EXPECT_EQ(std::vector<std::string>(l->argv.begin() + 8, l->argv.end()),
            (std::vector<std::string>{"/usr/bin/id", "-u"}));
  EXPECT_FALSE(l->confined);
  // Full root: no fixed environment and no secrets.
  EXPECT_TRUE(l->env.empty());
  // Two runs, two scopes.
  Result<Launch> again = Prepare({g.requestID, "/usr/bin/id"});
  ASSERT_TRUE(again.ok());
  // A fresh tag each run gives each run its own scope unit.
  EXPECT_NE(again->argv[5], l->argv[5]);

  // A program name is looked up in the fixed path; the first regular,
  // executable file of the name wins.
  std::string ls;
  // The same search sudoArgv does, to learn which ls it should pick on this machine.
  for (const char* d : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    struct stat st;
    const std::string p = std::string(d) + "/ls";
    if (ls.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) ls = p;
  }
  ASSERT_FALSE(ls.empty());
  l = Prepare({g.requestID, "ls", "-l"});
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(std::vector<std::string>(l->argv.begin() + 8, l->argv.end()), (std::vector<std::string>{ls, "-l"}));

  // Each one fails in sudoArgv after every window check has passed.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{}, "give the command to run as root: kiv sudo-run <id> <command> [args...]"},
      {{"bin/ls"}, "\"bin/ls\": give an absolute path or a program name"},
      {{""}, "\"\": give an absolute path or a program name"},
      {{"no-such-program-here"},
       "no-such-program-here: not found in /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
  };
  for (const auto& [rest, want] : refused) {
    std::vector<std::string> args = {g.requestID};
    args.insert(args.end(), rest.begin(), rest.end());
    EXPECT_EQ(Refusal(args), want);
  }
}

TEST_F(SudoRunTest, ACommandWindowRunsItsCommandsByNumber) {
  // Two commands and two secrets, named in the statement's order.
  grant::SudoGrant g = Window(false, {{"/usr/bin/systemctl", "restart", "a:b"}, {"/usr/bin/true"}}, {"DB_PASS", "API"});
  Release(g.requestID, {{"DB_PASS", "s3cret value"}, {"API", "k=v"}});
  Result<Launch> l = Prepare({g.requestID, "1"});
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(std::vector<std::string>(l->argv.begin() + 8, l->argv.end()),
            (std::vector<std::string>{"/usr/bin/systemctl", "restart", "a:b"}));
  EXPECT_TRUE(l->confined);
  // The fixed environment, then TERM, then the secrets in statement order; values keep spaces and
  // '='.
  EXPECT_EQ(Texts(l->env), (std::vector<std::string>{
                               "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                               "HOME=/root", "PAGER=cat", "SYSTEMD_PAGER=cat", "EDITOR=/bin/false",
                               "VISUAL=/bin/false", "SYSTEMD_EDITOR=/bin/false", "TERM=xterm-256color",
                               "DB_PASS=s3cret value", "API=k=v"}));
  l = Prepare({g.requestID, "2"});
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(std::vector<std::string>(l->argv.begin() + 8, l->argv.end()), std::vector<std::string>{"/usr/bin/true"});

  // TERM only when it is one clean line.
  for (const std::string term : {"", "xterm\nPATH=/tmp"}) {
    vars["TERM"] = term;
    l = Prepare({g.requestID, "1"});
    ASSERT_TRUE(l.ok()) << l.error();
    EXPECT_EQ(Texts(l->env)[8], "DB_PASS=s3cret value");
  }

  // n is 2, the number of approved commands.
  const std::string usage = "this window allows only its approved commands, by number: kiv sudo-run <id> <1 to 2>";
  for (const std::vector<std::string>& rest : std::vector<std::vector<std::string>>{
           {"01"}, {"+1"}, {"0"}, {"3"}, {"1", "2"}, {}, {"/usr/bin/true"}, {" 1"}, {"99999999999999999999"}}) {
    std::vector<std::string> args = {g.requestID};
    args.insert(args.end(), rest.begin(), rest.end());
    EXPECT_EQ(Refusal(args), usage) << ::testing::PrintToString(rest);
  }
}

// The program check runs per command at run time, so only the command whose program fails it is
// refused.
TEST_F(SudoRunTest, ACommandWhoseProgramIsNoLongerRootsAlone) {
  grant::SudoGrant g = Window(false, {{"/usr/bin/true"}, {"/opt/bad/tool", "x"}});
  EXPECT_EQ(Refusal({g.requestID, "1"}), "ok");
  EXPECT_EQ(Refusal({g.requestID, "2"}), "/opt/bad/tool is not root's alone");
}

TEST_F(SudoRunTest, WhoMayRunWhat) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(World&)> setup;  // the arguments
    std::string want;
  };
  // Each use announces a fresh full-root window for kCaller and runs /usr/bin/id in it.
  auto id = [](World& t) { return std::vector<std::string>{t.Window(true).requestID, "/usr/bin/id"}; };
  const std::vector<Case> cases = {
      {"not root",
       [id](World& t) {
         // A non-zero euid fails the first check.
         t.env.euid = [] { return uid_t{1000}; };
         return id(t);
       },
       "kiv sudo-run runs as root through sudo: sudo /usr/local/bin/kiv sudo-run <id> (<number> | <command>)"},
      {"no id", [](World&) { return std::vector<std::string>{}; },
       "usage: sudo /usr/local/bin/kiv sudo-run <id> (<number> | <command> [args...])"},
      {"not an id", [](World&) { return std::vector<std::string>{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "1"}; },
       "usage: sudo /usr/local/bin/kiv sudo-run <id> (<number> | <command> [args...])"},
      {"without sudo",
       [id](World& t) {
         // No SUDO_UID means no caller.
         t.vars.erase("SUDO_UID");
         return id(t);
       },
       "kiv sudo-run runs only through sudo, for a local sudo window"},
      {"sudo from root",
       [id](World& t) {
         // Root calling through sudo is refused.
         t.vars["SUDO_UID"] = "0";
         return id(t);
       },
       "kiv sudo-run runs only through sudo, for a local sudo window"},
      {"a uid past 32 bits",
       [id](World& t) {
         // 2 to the 32nd overflows the 32-bit parse.
         t.vars["SUDO_UID"] = "4294967296";
         return id(t);
       },
       "kiv sudo-run runs only through sudo, for a local sudo window"},
      {"a uid with a sign",
       [id](World& t) {
         // The sign fails the digit scan.
         t.vars["SUDO_UID"] = "+1234";
         return id(t);
       },
       "kiv sudo-run runs only through sudo, for a local sudo window"},
      {"no such window",
       [](World&) { return std::vector<std::string>{"abcdefghijklmnopqrstuvwxyz", "/usr/bin/id"}; },
       "no open sudo window with that ID for you"},
      {"someone else's window",
       [](World& t) {
         // A live window for another uid does not match this caller.
         return std::vector<std::string>{t.Window(true, {}, {}, kCaller + 1).requestID, "/usr/bin/id"};
       },
       "no open sudo window with that ID for you"},
      {"ended by the owner",
       [](World& t) {
         grant::SudoGrant g = t.Window(true);
         // An ended entry with the same id cancels the live one.
         t.file.ended.push_back({g, T0().Add(5min), true});
         EXPECT_FALSE(core::saveAnnouncedSudo(t.c, t.file));
         return std::vector<std::string>{g.requestID, "/usr/bin/id"};
       },
       "no open sudo window with that ID for you"},
      {"past its end",
       [id](World& t) {
         // An expiry equal to now is not after it, so the window does not match.
         t.now = T0().Add(1h);
         return id(t);
       },
       "no open sudo window with that ID for you"},
      {"half a second left",
       [id](World& t) {
         // It matches, but the whole seconds left truncate to 0.
         t.now = T0().Add(1h - 500ms);
         return id(t);
       },
       "the window has ended"},
      {"a damaged announced-sudo.json",
       [](World& t) {
         ::unlink(t.c.announcedSudo().c_str());
         // loadAnnouncedSudo's error for the unreadable file comes before any window lookup.
         t.dir.Write("expire/announced-sudo.json", "{", 0600);
         return std::vector<std::string>{"abcdefghijklmnopqrstuvwxyz", "1"};
       },
       "announced-sudo.json is malformed"},
      {"a statement the owner did not sign",
       [](World& t) {
         grant::SudoGrant g = t.Window(true);
         // One flipped bit in the stored proof; the window still matches, and verification refuses
         // it.
         t.file.live.back().proof.sig[3] ^= 1;
         EXPECT_FALSE(core::saveAnnouncedSudo(t.c, t.file));
         return std::vector<std::string>{g.requestID, "/usr/bin/id"};
       },
       "signature does not verify"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh World for each case, so one case's changes never reach the next.
    World t;
    std::vector<std::string> args = k.setup(t);
    std::string got = t.Refusal(args);
    // A want that starts with "prefix:" is compared only against the start of the error.
    if (k.want.rfind("prefix:", 0) == 0)
      EXPECT_EQ(got.rfind(k.want.substr(7), 0), 0u) << got;
    else
      EXPECT_EQ(got, k.want);
  }
}

TEST_F(SudoRunTest, TheReleasedSecrets) {
  const std::string id = "abcdefghijklmnopqrstuvwxyz";
  struct Case {
    std::string name;
    std::function<void(World&)> setup;
    std::string want;
  };
  // The window's directory under sudo-secrets.
  auto WinDir = [&id](World& t) { return t.c.sudoSecretsDir() + "/" + id; };
  const std::vector<Case> cases = {
      {"released", [&id, &WinDir](World& t) { t.Release(id, {{"A", "1"}, {"B", "two words\n"}}); }, "ok"},
      {"not released", [](World&) {},
       "the secrets for this window have not been released yet (approve them in the app)"},
      {"the directory is open to others",
       [](World& t) { ::chmod(t.c.sudoSecretsDir().c_str(), 0755); },
       "<top> is not kiv's own directory"},
      {"no directory at all", [](World& t) { ::rmdir(t.c.sudoSecretsDir().c_str()); },
       "open <top>: no such file or directory"},
      {"a link for the directory",
       [](World& t) {
         ::rmdir(t.c.sudoSecretsDir().c_str());
         ::mkdir(t.dir.Path("elsewhere").c_str(), 0700);
         // The top directory is a link to a directory of the right owner and mode, and is still
         // refused at open.
         EXPECT_EQ(::symlink(t.dir.Path("elsewhere").c_str(), t.c.sudoSecretsDir().c_str()), 0);
       },
       "open <top>: not a directory"},
      {"no uid file",
       [&id, &WinDir](World& t) {
         // The secrets are there, but there is no uid file.
         t.Release(id, {{"A", "1"}, {"B", "2"}});
         ::unlink((WinDir(t) + "/uid").c_str());
       },
       "the secrets for this window are not complete yet"},
      {"released to another uid", [&id, &WinDir](World& t) { t.Release(id, {{"A", "1"}, {"B", "2"}}, kCaller + 1); },
       "the secrets for this window were released to someone else"},
      {"a secret missing", [&id, &WinDir](World& t) { t.Release(id, {{"A", "1"}}); },
       "secret B: open <win>/B: no such file or directory"},
      {"a secret readable by the group",
       [&id, &WinDir](World& t) {
         // A single group-read bit makes B foreign.
         t.Release(id, {{"A", "1"}, {"B", "2"}});
         ::chmod((WinDir(t) + "/B").c_str(), 0640);
       },
       "secret B: <win>/B is not kiv's own secret file"},
      {"a secret with a second link",
       [&id, &WinDir](World& t) {
         t.Release(id, {{"A", "1"}, {"B", "2"}});
         // A second hard link raises A's link count to 2.
         EXPECT_EQ(::link((WinDir(t) + "/A").c_str(), t.dir.Path("copy").c_str()), 0);
       },
       "secret A: <win>/A is not kiv's own secret file"},
      {"a secret that expired", [&id, &WinDir](World& t) { t.Release(id, {{"A", "1"}, {"B", "2"}}, kCaller, T0()); },
       "the secrets for this window are not complete yet"},
      {"a secret with a NUL byte",
       [&id, &WinDir](World& t) { t.Release(id, {{"A", std::string("x\0y", 3)}, {"B", "2"}}); },
       "secret A contains a NUL byte and cannot be an environment variable"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    World t;
    k.setup(t);
    // A and B, in that order, for the caller, with the test's uid as the serve account.
    Result<std::vector<SecretBytes>> got = sudoSecrets(t.c, id, kCaller, {"A", "B"}, ::geteuid(), t.now);
    std::string want = k.want;
    // Expands the path placeholders into this World's paths.
    for (auto [from, to] : {std::pair<std::string, std::string>{"<top>", t.c.sudoSecretsDir()},
                            {"<win>", t.c.sudoSecretsDir() + "/" + id}})
      if (std::size_t at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    EXPECT_EQ(got.ok() ? "ok" : got.error().message(), want);
    if (got.ok()) {
      EXPECT_EQ(Texts(*got), (std::vector<std::string>{"A=1", "B=two words\n"}));
    }
  }
  // One expired secret beside a good uid file.
  World t;
  t.Release(id, {{"A", "1"}});
  // Moves only A's mtime back to T0, so the uid file stays valid and A alone has expired.
  struct timespec ts[2] = {{T0().UnixSec(), 0}, {T0().UnixSec(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t.c.sudoSecretsDir() + "/" + id + "/A").c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  Result<std::vector<SecretBytes>> got = sudoSecrets(t.c, id, kCaller, {"A"}, ::geteuid(), t.now);
  EXPECT_EQ(got.ok() ? "ok" : got.error().message(),
            "secret A: " + t.c.sudoSecretsDir() + "/" + id + "/A has expired");
  // No serve account, no secrets; no names, nothing is looked at.
  EXPECT_EQ(Msg(sudoSecrets(t.c, id, kCaller, {"A"}, std::nullopt, t.now).error()), "no kiv user");
  // With no names it succeeds even for an id that has no directory.
  EXPECT_TRUE(sudoSecrets(t.c, "whatever", kCaller, {}, std::nullopt, t.now).ok());
}

// Whether the SigIgn line of /proc/<pid>/status in output has SIGQUIT.
bool QuitIgnored(const std::string& output) {
  // SigIgn is a hex mask with bit signo-1 set for each ignored signal; SIGQUIT is signal 3, bit 2.
  const std::size_t at = output.find("SigIgn:");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::stoull(output.substr(at + 7), nullptr, 16);
  return (mask >> (SIGQUIT - 1)) & 1;
}

// What replaces the process: a command window's working directory,
// environment, limits and ignored SIGQUIT reach the program; a full-root
// window's environment is the caller's.
TEST(ExecLaunch, TheProcessTheCommandFinds) {
  // Runs execLaunch in a child, so the exec replaces the child and not the test.
  auto run = [](bool confined) {
    kiv::testing::ChildProcess child([confined] {
      Launch l;
      // Prints, in order, the working directory, the core and file-size limits, the ignored
      // signals and the sorted environment.
      l.argv = {"/bin/sh", "-c", "pwd; ulimit -c; ulimit -f; grep SigIgn /proc/self/status; env | sort"};
      l.confined = confined;
      for (const char* e : {"PATH=/usr/bin:/bin", "SECRET=v"}) {
        SecretBytes b(std::strlen(e) + 1);
        std::memcpy(b.data(), e, std::strlen(e));
        l.env.push_back(std::move(b));
      }
      // A working directory other than "/" shows whether the launch changes it.
      if (::chdir("/tmp") != 0) return 4;
      ::setenv("FROM_SUDO", "1", 1);
      Error err = execLaunch(l);
      std::fprintf(stderr, "%s\n", err.message().c_str());
      // Exit code 3 means execLaunch returned, that is, the exec failed.
      return 3;
    });
    return child.Wait(10s);
  };
  kiv::testing::ChildEnd confined = run(true);
  EXPECT_EQ(confined.code, 0) << confined.output;
  // "/" first, then core limit 0, then an unlimited file size.
  EXPECT_EQ(confined.output.rfind("/\n0\nunlimited\n", 0), 0u) << confined.output;
  EXPECT_TRUE(QuitIgnored(confined.output)) << confined.output;
  EXPECT_NE(confined.output.find("\nSECRET=v\n"), std::string::npos) << confined.output;
  // A confined launch drops the inherited environment completely.
  EXPECT_EQ(confined.output.find("FROM_SUDO"), std::string::npos) << confined.output;
  kiv::testing::ChildEnd open = run(false);
  // An open launch keeps the working directory, the environment and the default SIGQUIT.
  EXPECT_EQ(open.output.rfind("/tmp\n", 0), 0u) << open.output;
  EXPECT_NE(open.output.find("FROM_SUDO=1"), std::string::npos) << open.output;
  EXPECT_EQ(open.output.find("SECRET"), std::string::npos) << open.output;
  EXPECT_FALSE(QuitIgnored(open.output)) << open.output;

  Launch missing;
  missing.argv = {"/nonexistent/systemd-run"};
  // With no chdir or limits to set, the only error is the exec's.
  EXPECT_EQ(Msg(execLaunch(missing)), "exec /nonexistent/systemd-run: no such file or directory");
}

}  // namespace
}  // namespace kiv::sudo
