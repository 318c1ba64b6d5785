// kiv-request as a process, as agents run it: every usage and flag error
// and every check with its exact text and status; render and sudo against
// a thread of the test that plays kiv serve and kiv gate by writing the
// answer files; the countdown on a pseudo-terminal and its absence
// without one.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "kiv-request/cli.h"
#include "reqbody/body.h"
#include "support/spawn.h"
#include "support/temp_dir.h"
#include "version/version.h"

namespace kiv::kivrequest {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ListDir;
using kiv::testing::ReadFile;
using kiv::testing::SpawnEnd;
using kiv::testing::Spawned;
using kiv::testing::SpawnOptions;
using kiv::testing::TempDir;

// The client binary under test, whose path comes from the build.
constexpr char kBin[] = KIV_REQUEST_BIN_PATH;
// The numeric uid and gid the client runs as in these tests; the files it writes are expected to
// be owned by this id.
constexpr uid_t kNobody = 65534;

// Waits up to 60 s and fails the test if the process ended by a signal rather than an exit. The
// outcome is returned either way, so callers can still check status and output.
SpawnEnd RunClient(std::vector<std::string> args, SpawnOptions opts = {}) {
  Spawned p(kBin, std::move(args), std::move(opts));
  SpawnEnd end = p.Wait(60s);
  EXPECT_TRUE(end.exited) << "signal " << end.signal << "\n" << end.err;
  return end;
}

// The env list is the child's environment as the cases count on it: cases that pass only
// XDG_CONFIG_HOME expect "HOME is not set".
SpawnOptions AsNobody(std::vector<std::string> env = {}) {
  SpawnOptions o;
  o.uid = kNobody;
  o.gid = kNobody;
  o.env = std::move(env);
  return o;
}

// Running the client as another account needs effective uid 0, so the tests that do so skip
// without it.
bool Root() { return ::geteuid() == 0; }

// Waits for the one file with the given suffix in dir; its name without
// the suffix, or "" at the time limit.
std::string AwaitFiled(const std::string& dir, const std::string& suffix = ".req",
                       Duration limit = 20s) {
  // Polls every 20 ms until the limit. An unreadable directory is tried again, and if several
  // names match, the last one readdir returns is kept.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (DIR* d = ::opendir(dir.c_str())) {
      std::string found;
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
          found = name.substr(0, name.size() - suffix.size());
      }
      ::closedir(d);
      // The name must be longer than the suffix, so "" can only mean nothing was found.
      if (!found.empty()) return found;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "nothing filed in " << dir;
  return "";
}

// kiv serve's or kiv gate's side of a file: written whole, mode 0644.
void Answer(const std::string& path, std::string_view data) {
  // Written under a temporary name and renamed into place, so the client never reads a partial
  // answer. The mode is set before the rename.
  const std::string tmp = path + ".t";
  FILE* f = std::fopen(tmp.c_str(), "w");
  ASSERT_NE(f, nullptr) << tmp;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  ::chmod(tmp.c_str(), 0644);
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0) << path;
}

// A runtime directory as kiv prepare lays it out, open to the account the
// client runs as.
struct Runtime {
  // The temporary root of the layout; it is opened to 0755 so that the client's account can reach
  // inside.
  TempDir dir;
  std::string user;
  std::string requests, sudoIn, sudoState, out;

  // requests and sudo-in are made 01733 (sticky, with others able to create and enter but not
  // list), and the rest 0755. chmod after mkdir sets the exact mode, sticky bit included, whatever
  // the umask.
  explicit Runtime(std::string u) : user(std::move(u)) {
    ::chmod(dir.path().c_str(), 0755);
    requests = dir.Path("requests");
    sudoIn = dir.Path("sudo-in");
    sudoState = dir.Path("sudo-state");
    // Answers for the account go to out/<user>, which the client polls for "<id>" and "<id>.err".
    out = dir.Path("out/" + user);
    for (const std::string& d : {requests, sudoIn}) {
      EXPECT_EQ(::mkdir(d.c_str(), 0700), 0);
      ::chmod(d.c_str(), 01733);  // others stand for the agents' group
    }
    for (const std::string& d : {sudoState, dir.Path("out"), out}) {
      EXPECT_EQ(::mkdir(d.c_str(), 0755), 0);
    }
  }
};

// --- the command line -----------------------------------------------------

const char kRenderListing[] =
    "Usage of render:\n"
    "  -dir string\n"
    "    \tkiv request directory (default \"/var/run/kiv\")\n"
    "  -json\n"
    "    \tprint the answer as one JSON object on standard output\n"
    "  -ttl duration\n"
    "    \thow long the rendered file lives (default 10m0s)\n"
    "  -wait duration\n"
    "    \thow long to wait for approval (default 15m0s)\n";

// Like kRenderListing, the flag package's help text for sudo, compared byte for byte in the cases
// below.
const char kSudoListing[] =
    "Usage of sudo:\n"
    "  -command value\n"
    "    \tsudo for exactly this command line, e.g. \"/usr/bin/systemctl restart postfix\" "
    "(repeatable: several approved together)\n"
    "  -dir string\n"
    "    \tkiv runtime directory (default \"/var/run/kiv\")\n"
    "  -host string\n"
    "    \tthis host's short name (default the short hostname)\n"
    "  -json\n"
    "    \tprint the answer as one JSON object on standard output\n"
    "  -kiv string\n"
    "    \tkiv's installed path, which the sudo rule names (default \"/usr/local/bin/kiv\")\n"
    "  -reason string\n"
    "    \twhy sudo is needed, shown to the owner (required; one line, at most 200 characters)\n"
    "  -root\n"
    "    \task for any command as root during the window (only where the policy allows it)\n"
    "  -secret value\n"
    "    \ta secret each command gets as an environment variable of that name, which you never "
    "see (repeatable; with -command only)\n"
    "  -wait duration\n"
    "    \thow long to wait for approval (default 15m0s)\n";

const char kSSHListing[] =
    "Usage of ssh:\n"
    "  -command string\n"
    "    \tinstead of -root: sudo for exactly this command line, e.g. \"/usr/bin/systemctl "
    "restart postfix\"\n"
    "  -json\n"
    "    \tprint the answer as one JSON object on standard output\n"
    "  -key string\n"
    "    \tssh private key (default $HOME/.ssh/id_ed25519)\n"
    "  -machine string\n"
    "    \tmachine name (default short hostname)\n"
    "  -port int\n"
    "    \trequest port on the target (default: the site file's, else 8444)\n"
    "  -reason string\n"
    "    \twhy access is needed, shown to the owner (required; one line, at most 200 "
    "characters)\n"
    "  -root\n"
    "    \talso ask for root through sudo during the window (agent accounts only; every sudo "
    "session is recorded)\n"
    "  -wait duration\n"
    "    \thow long to wait for approval (default 15m0s)\n";

// The short usage lines each command prints on a wrong count of arguments, with status 64.
const char kRenderUsage[] = "usage: kiv-request render [flags] <template-file | -> \"<reason>\"\n";
const char kSudoUsage[] =
    "usage: kiv-request sudo [flags] -reason \"<why>\" (-command \"<path> <args>\"... | -root) "
    "<duration>\n";
const char kSSHUsage[] =
    "usage: kiv-request ssh [flags] -reason \"<why>\" <target>[,<target>...] <principal> "
    "<duration> [-root | -command \"<path> <args>\"]\n";

// kUsage is the dispatcher's usage, pinned verbatim so any change to it is seen here.
TEST(CommandLine, UsageLinesVerbatim) {
  EXPECT_EQ(std::string(kUsage),
            "usage: kiv-request render [-dir /var/run/kiv] [-ttl 10m] [-wait 15m] [-json] "
            "<template-file | -> \"<reason>\"\n"
            "       kiv-request ssh [-key FILE] [-machine NAME] [-port PORT] [-wait 15m] [-root] "
            "[-json] <target>[,<target>...] <principal> <duration>\n"
            "       kiv-request sudo [-wait 15m] [-json] -reason \"<why>\" (-command \"<path> "
            "<args>\" | -root) <duration>\n"
            "       kiv-request list [-json]\n"
            "       kiv-request wait [-wait 15m] [-json] <id>\n"
            "       kiv-request withdraw [-json] <id>\n"
            "       kiv-request -version\n");
}

// Help asked for in any of the usual ways is the usage, the exit statuses
// and an example of each command, on standard output, and status 0.
TEST(CommandLine, HelpOnStandardOutput) {
  // Each of the four spellings must exit 0 with nothing on standard error, with kUsage at the very
  // start of standard output.
  for (const char* ask : {"-h", "-help", "--help", "help"}) {
    SpawnEnd end = RunClient({ask});
    EXPECT_EQ(end.code, 0) << ask;
    EXPECT_EQ(end.err, "") << ask;
    EXPECT_EQ(end.out.rfind(kUsage, 0), 0u) << ask << ": " << end.out;
    for (const char* example :
         {"  kiv-request render ", "  kiv-request ssh ", "  kiv-request sudo ", "  kiv-request list\n",
          "  kiv-request wait ", "  kiv-request withdraw ", "  kiv-request -version\n",
          "Exit statuses:\n", "  3    timed out waiting for approval\n", "  130  interrupted"})
      EXPECT_NE(end.out.find(example), std::string::npos) << ask << ": " << example;
    // -url is not offered in the help; render rejects it as an undefined flag.
    EXPECT_EQ(end.out.find("-url"), std::string::npos) << ask;
  }
}

TEST(CommandLine, EveryUsageFlagAndCheckErrorAsAProcess) {
  // Skips when not root, since every case runs the client as another account.
  if (!Root()) GTEST_SKIP() << "needs root: runs the client as another account";
  // A site file on the machine itself would be read first and change the ssh cases' errors.
  if (::access(kSystemSiteFile, F_OK) == 0)
    GTEST_SKIP() << "this machine has a site file at " << kSystemSiteFile;
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string tmpl = dir.Write("template", "password: {{ secret \"DB\" }}\n");
  const std::string empty = dir.Write("empty", "");
  // 65537 bytes is one over the template limit and 65536 is exactly at it; the "exact" case must
  // pass every check.
  const std::string big = dir.Write("big", std::string(65537, 'x'));
  const std::string exact = dir.Write("exact", std::string(65536, 'x'));
  // The lone byte 0xE9 is not valid UTF-8 on its own, which gives the "not valid UTF-8" error.
  const std::string latin1 = dir.Write("latin1", "caf\xe9\n");
  ASSERT_EQ(::mkdir(dir.Path("xdg").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Path("xdg/kiv").c_str(), 0755), 0);
  dir.Write("xdg/kiv/site",
            "domain kiv.test\nnetworks 100.64.0.0/10\nrelay https://relay.kiv.test\n");
  ASSERT_EQ(::mkdir(dir.Path("bad").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Path("bad/kiv").c_str(), 0755), 0);
  dir.Write("bad/kiv/site", "domain kiv.test\nports 8443\n");
  const std::string xdg = "XDG_CONFIG_HOME=" + dir.Path("xdg");
  const std::string home = "HOME=" + dir.Path("home");

  // Status 64 unless given: 0 for -h, 1 for errors from the operating system. env and in are the
  // child's environment and standard input, and asRoot runs the case as root instead of nobody.
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int code = 64;
    std::vector<std::string> env = {};
    bool asRoot = false;
    std::string in = "";
  };
  const std::string v = "kiv-request " + version::String() + "\n";
  // 201 characters, one over the reason limit of 200.
  const std::string big32 = std::string(201, 'a');
  // Grouped as dispatcher, render, list/wait/withdraw, sudo, then ssh. Within ssh the order is the
  // arguments, then the site file, then the rest, so a case fails on the first check it meets.
  const std::vector<Case> cases = {
      // The dispatcher.
      {{}, kUsage},
      {{""}, kUsage},
      {{"Render"}, kUsage},
      {{"ssh-x"}, kUsage},
      {{"-h", "x"}, kUsage},
      {{"version", "x"}, kUsage},
      {{"-version", "--version"}, kUsage},
      // render.
      {{"render"}, kRenderUsage},
      {{"render", tmpl}, kRenderUsage},
      {{"render", tmpl, "why", "more"}, kRenderUsage},
      // Flags only before the arguments.
      {{"render", tmpl, "why", "-ttl", "5m"}, kRenderUsage},
      {{"render", "-url", "https://x", tmpl, "why"},
       std::string("flag provided but not defined: -url\n") + kRenderListing},
      {{"render", "-ttl", "soon", tmpl, "why"},
       std::string("invalid value \"soon\" for flag -ttl: parse error\n") + kRenderListing},
      {{"render", "-h"}, kRenderListing, 0},
      // A duration without its unit is named as such.
      {{"render", "-ttl", "10", tmpl, "why"},
       std::string("invalid value \"10\" for flag -ttl: parse error\n") + kRenderListing +
           "kiv-request: -ttl 10: a duration needs a unit, such as 10m, 10s or 10h\n"},
      {{"render", "-wait=15", tmpl, "why"},
       std::string("invalid value \"15\" for flag -wait: parse error\n") + kRenderListing +
           "kiv-request: -wait 15: a duration needs a unit, such as 15m, 15s or 15h\n"},
      // list, wait and withdraw.
      {{"list", "x"}, "usage: kiv-request list [-json]\n"},
      {{"wait"}, "usage: kiv-request wait [-wait 15m] [-json] <id>\n"},
      {{"withdraw", "a", "b"}, "usage: kiv-request withdraw [-json] <id>\n"},
      {{"withdraw", "abcdefghijklmnopqrstuvwxyz"},
       "kiv-request: no request abcdefghijklmnopqrstuvwxyz filed from this account (see "
       "kiv-request list)\n", 64, {home}},
      {{"wait", "-wait", "0s", "abcdefghijklmnopqrstuvwxyz"}, "kiv-request: wait must be positive\n"},
      {{"render", tmpl, ""}, "kiv-request: reason must be 1 to 200 printable characters on one line\n"},
      {{"render", tmpl, "two\tparts"},
       "kiv-request: reason must be 1 to 200 printable characters on one line\n"},
      {{"render", tmpl, big32},
       "kiv-request: reason must be 1 to 200 printable characters on one line\n"},
      {{"render", "-ttl", "30s", tmpl, "why"}, "kiv-request: ttl must be between 1m0s and 24h0m0s\n"},
      {{"render", "-ttl", "24h1s", tmpl, "why"}, "kiv-request: ttl must be between 1m0s and 24h0m0s\n"},
      {{"render", "-wait", "0s", tmpl, "why"}, "kiv-request: wait must be positive\n"},
      {{"render", "-wait", "-1m", tmpl, "why"}, "kiv-request: wait must be positive\n"},
      {{"render", dir.Path("missing"), "why"}, "kiv-request: cannot open template file\n"},
      {{"render", dir.path(), "why"}, "kiv-request: cannot read template\n"},
      {{"render", big, "why"}, "kiv-request: template larger than 65536 bytes\n"},
      {{"render", "-", "why"}, "kiv-request: template larger than 65536 bytes\n", 64, {}, false,
       std::string(65537, 'x')},
      {{"render", empty, "why"}, "kiv-request: template is empty\n"},
      {{"render", "-", "why"}, "kiv-request: template is empty\n"},
      {{"render", latin1, "why"}, "kiv-request: template is not valid UTF-8\n"},
      // A template of exactly the limit passes every check; the spool it
      // names does not exist.
      {{"render", "-dir", dir.Path("none"), exact, "why"},
       "kiv-request: cannot write request: open " + dir.Path("none/requests/") , 1},
      // sudo.
      {{"sudo"}, kSudoUsage},
      {{"sudo", "-root", "-reason", "why"}, kSudoUsage},
      {{"sudo", "1h", "2h"}, kSudoUsage},
      {{"sudo", "-root", "-reason", "why", "1h", "-wait", "5m", "extra"}, kSudoUsage},
      {{"sudo", "-h"}, kSudoListing, 0},
      {{"sudo", "1h", "-nope"}, std::string("flag provided but not defined: -nope\n") + kSudoListing},
      {{"sudo", "-root", "-reason", "why", "90.5s"},
       "kiv-request: duration must be whole seconds between 1m0s and 8h0m0s\n"},
      {{"sudo", "-root", "-reason", "why", "1.5s"},
       "kiv-request: duration must be whole seconds between 1m0s and 8h0m0s\n"},
      {{"sudo", "-root", "-reason", "why", "59s"},
       "kiv-request: duration must be whole seconds between 1m0s and 8h0m0s\n"},
      {{"sudo", "-root", "-reason", "why", "8h1s"},
       "kiv-request: duration must be whole seconds between 1m0s and 8h0m0s\n"},
      {{"sudo", "-root", "-reason", "why", "soon"},
       "kiv-request: duration must be whole seconds between 1m0s and 8h0m0s\n"},
      {{"sudo", "-root", "1h"},
       "kiv-request: -reason is required: why sudo is needed, one line of at most 200 characters\n"},
      {{"sudo", "-root", "-reason", "a\nb", "1h"},
       "kiv-request: -reason is required: why sudo is needed, one line of at most 200 characters\n"},
      {{"sudo", "-reason", "why", "1h"},
       "kiv-request: give -command \"<path> <args>\" (preferred) or -root, not both\n"},
      {{"sudo", "-root", "-command", "/bin/ls", "-reason", "why", "1h"},
       "kiv-request: give -command \"<path> <args>\" (preferred) or -root, not both\n"},
      {{"sudo", "-command", "/usr/bin/sudo -i", "-reason", "why", "1h"},
       "kiv-request: command: sudo is not allowed as one command\n"},
      {{"sudo", "-command", "bin/ls", "-reason", "why", "1h"},
       "kiv-request: command: the path must be absolute, without ..\n"},
      {{"sudo", "-command", "/bin/echo 'hi'", "-reason", "why", "1h"},
       "kiv-request: command: arguments may use letters, digits and . _ / @ % + = : , - only\n"},
      {{"sudo", "-command", "/bin/ls", "-command", "/bin/ls", "-reason", "why", "1h"},
       "kiv-request: commands: the same command twice\n"},
      {{"sudo", "-root", "-secret", "X", "-reason", "why", "1h"},
       "kiv-request: -secret is for -command only: in a root window you could read it\n"},
      {{"sudo", "-command", "/bin/ls", "-secret", "PATH", "-reason", "why", "1h"},
       "kiv-request: secrets: bad, repeated or reserved name\n"},
      {{"sudo", "-command", "/bin/ls", "-secret", "A", "-secret", "B", "-secret", "C", "-secret",
        "D", "-secret", "E", "-reason", "why", "1h"},
       "kiv-request: secrets: 1 to 4 names\n"},
      {{"sudo", "-command", "/usr/bin/systemctl set-environment X=1", "-secret", "API_TOKEN",
        "-reason", "why", "1h"},
       "kiv-request: command: systemctl set-environment would publish the secrets\n"},
      {{"sudo", "-root", "-reason", "why", "1h"},
       "kiv-request: \"root\" cannot ask for sudo through kiv (not root, not an agent-* account)\n",
       64, {}, true},
      {{"sudo", "-wait", "0s", "-root", "-reason", "why", "1h"},
       "kiv-request: wait must be positive\n"},
      {{"sudo", "-dir", dir.Path("none"), "-root", "-reason", "why", "1h"},
       "kiv-request: cannot file the request: open " + dir.Path("none/sudo-in/"), 1},
      // ssh: the arguments, then the site file, then the rest.
      {{"ssh"}, kSSHUsage, 64, {xdg}},
      {{"ssh", "a", "agent-x"}, kSSHUsage, 64, {xdg}},
      {{"ssh", "a", "agent-x", "1h", "-reason", "why", "extra"}, kSSHUsage, 64, {xdg}},
      {{"ssh", "-h"}, kSSHListing, 0},
      {{"ssh", "-port", "x", "a", "agent-x", "1h"},
       std::string("invalid value \"x\" for flag -port: parse error\n") + kSSHListing},
      {{"ssh", "a", "agent-x", "1h"},
       "kiv-request: open /usr/local/etc/kiv/site: no such file or directory (kiv's install puts "
       "the site file there)\n"},
      {{"ssh", "a", "agent-x", "1h"},
       "kiv-request: no site file at /usr/local/etc/kiv/site or " + dir.Path("home") +
           "/.config/kiv/site (kiv's install puts the site file there)\n",
       64, {home}},
      {{"ssh", "a", "agent-x", "1h"},
       "kiv-request: " + dir.Path("bad/kiv/site") +
           ": line 2: ports must be two different ports: approval, then request (kiv's install "
           "puts the site file there)\n",
       64, {"XDG_CONFIG_HOME=" + dir.Path("bad")}},
      {{"ssh", "a,a", "agent-x", "1h"}, "kiv-request: bad or repeated target\n", 64, {xdg}},
      {{"ssh", "Web1", "agent-x", "1h"}, "kiv-request: bad or repeated target\n", 64, {xdg}},
      {{"ssh", "a,,b", "agent-x", "1h"}, "kiv-request: bad or repeated target\n", 64, {xdg}},
      {{"ssh", "a.kiv.test", "agent-x", "1h"}, "kiv-request: bad or repeated target\n", 64, {xdg}},
      {{"ssh", "a,b,c,d,e,f", "agent-x", "1h"}, "kiv-request: at most 5 targets in one request\n",
       64, {xdg}},
      {{"ssh", "a", "root", "1h"}, "kiv-request: principal must be agent-<name>\n", 64, {xdg}},
      {{"ssh", "a", "agent-", "1h"}, "kiv-request: principal must be agent-<name>\n", 64, {xdg}},
      {{"ssh", "a", "agent-x", "59s"}, "kiv-request: duration must be between 1m0s and 8h0m0s\n",
       64, {xdg}},
      {{"ssh", "a", "agent-x", "8h0m1s"}, "kiv-request: duration must be between 1m0s and 8h0m0s\n",
       64, {xdg}},
      {{"ssh", "a", "agent-x", "1h"},
       "kiv-request: -reason is required: why access is needed, one line of at most 200 "
       "characters\n",
       64, {xdg}},
      {{"ssh", "-root", "-command", "/bin/ls", "a", "agent-x", "1h", "-reason", "why"},
       "kiv-request: -command or -root, not both\n", 64, {xdg}},
      {{"ssh", "a", "agent-x", "1h", "-reason", "why", "-command", "/usr/bin/su"},
       "kiv-request: command: su is not allowed as one command\n", 64, {xdg}},
      {{"ssh", "a", "agent-x", "1h", "-reason", "why", "-wait", "0s"},
       "kiv-request: wait must be positive\n", 64, {xdg}},
      {{"ssh", "a", "agent-x", "1h", "-reason", "why", "-port", "70000"},
       "kiv-request: bad port\n", 64, {xdg}},
      {{"ssh", "a", "agent-x", "1h", "-reason", "why", "-port", "-1"}, "kiv-request: bad port\n",
       64, {xdg}},
      {{"ssh", "a", "agent-x", "1h", "-reason", "why"}, "kiv-request: HOME is not set; use -key\n",
       64, {xdg}},
  };
  // Each case runs as nobody unless it asks for root. Its env replaces the default options' env,
  // so most cases run with neither HOME nor XDG_CONFIG_HOME.
  for (const Case& c : cases) {
    SpawnOptions opts = c.asRoot ? SpawnOptions{} : AsNobody();
    opts.env = c.env;
    opts.input = c.in;
    SpawnEnd end = RunClient(c.args, opts);
    std::string shown;
    // Quote makes each argument readable in failure messages, empty strings and spaces included.
    for (const std::string& a : c.args) shown += " " + Quote(a);
    // Status 1 errors end with the operating system's text, which varies, so only their start is
    // compared.
    EXPECT_EQ(end.code, c.code) << shown << "\n" << end.err;
    // The messages that name an operating-system error end with its text.
    if (c.code == 1)
      EXPECT_EQ(end.err.rfind(c.err, 0), 0u) << shown << "\n" << end.err;
    else
      EXPECT_EQ(end.err, c.err) << shown;
    // No failure writes anything to standard output.
    EXPECT_EQ(end.out, "") << shown;
  }
  // The version, on standard output.
  for (const char* word : {"version", "-version", "--version"}) {
    // Each of the three version words exits 0 with the version line v on standard output only.
    SpawnEnd end = RunClient({word}, AsNobody());
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.out, v);
    EXPECT_EQ(end.err, "");
  }
  EXPECT_EQ(v, "kiv-request 1.3.0 (031d98efcc4a, 2026-11-06T15:30:27Z)\n");
}

// --- render against a thread that plays kiv serve ------------------------

class RenderRoundTrip : public ::testing::Test {
 protected:
  // Skipped without root; the template is written inside the runtime directory.
  void SetUp() override {
    if (!Root()) GTEST_SKIP() << "needs root: runs the client as another account";
    tmpl = rt.dir.Write("template", "password: {{ secret \"DB\" }}\n");
  }
  // Flags go before the template and reason, since render takes flags only before its arguments.
  std::vector<std::string> Args(std::vector<std::string> flags = {}) {
    std::vector<std::string> a = {"render", "-dir", rt.dir.path()};
    a.insert(a.end(), flags.begin(), flags.end());
    a.insert(a.end(), {tmpl, "rotate the database password"});
    return a;
  }
  // The client's first two lines for the request filed.
  std::string Pending(const std::string& id) {
    // Rebuilds the first two lines the client prints, using the code from the request file it
    // wrote.
    Result<req::CheckedRender> r = req::DecodeRender(ReadFile(rt.requests + "/" + id + ".req"));
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return "";
    return "kiv: request " + id + " pending, code " + r->body.Code +
           "\nkiv: approve in the kiv approval app\n";
  }

  Runtime rt{"nobody"};
  std::string tmpl;
};

TEST_F(RenderRoundTrip, Approved) {
  // Runs in the background while the test plays serve's part.
  Spawned client(kBin, Args({"-ttl", "2h"}), AsNobody());
  const std::string id = AwaitFiled(rt.requests);
  ASSERT_FALSE(id.empty());
  // The request file, as serve finds it: complete, the client's, 0644.
  struct stat st;
  // lstat, so a link in place of the request file would fail the mode and owner checks instead of
  // being followed.
  ASSERT_EQ(::lstat((rt.requests + "/" + id + ".req").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Only the .req remains: no temporary file from the client's own write is left behind.
  EXPECT_EQ(ListDir(rt.requests), std::vector<std::string>{id + ".req"});
  Result<req::CheckedRender> body = req::DecodeRender(ReadFile(rt.requests + "/" + id + ".req"));
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body->body.Template, "password: {{ secret \"DB\" }}\n");
  // "-ttl 2h" is stored in its long form, "2h0m0s".
  EXPECT_EQ(body->body.TTL, "2h0m0s");
  EXPECT_EQ(body->body.ID, id);
  const std::string pending = Pending(id);
  // Answers only after the second line has appeared, so the whole standard error can be compared
  // with the pending lines.
  ASSERT_TRUE(client.WaitForErr("approve in the kiv approval app\n", 10s));

  // The answer file's path, not its content, is what the client prints on standard output, with
  // status 0.
  Answer(rt.out + "/" + id, "password: hunter2\n");
  SpawnEnd end = client.Wait(30s);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.out, rt.out + "/" + id + "\n");
  EXPECT_EQ(end.err, pending);
}

TEST_F(RenderRoundTrip, RefusedDeclinedAndShownThroughTheFilter) {
  struct Case {
    std::string note, last;
  };
  // Only the note's first line is shown. "declined in the kiv app" appears without "refused:".
  // Control bytes in the note come out as '?'.
  const std::vector<Case> cases = {
      {"no secret named DB on this host\n", "kiv: refused: no secret named DB on this host\n"},
      {"declined in the kiv app\n", "kiv: declined in the kiv app\n"},
      {"expired without approval\nmore\n", "kiv: refused: expired without approval\n"},
      {"\x1b]0;owned\a\x1b[2Jgone\n", "kiv: refused: ?]0;owned??[2Jgone\n"},
  };
  for (const Case& c : cases) {
    // A fresh runtime for each case, so AwaitFiled cannot find an earlier case's request.
    Runtime r("nobody");
    const std::string t = r.dir.Write("template", "x");
    Spawned client(kBin, {"render", "-dir", r.dir.path(), t, "why"}, AsNobody());
    const std::string id = AwaitFiled(r.requests);
    ASSERT_FALSE(id.empty());
    Answer(r.out + "/" + id + ".err", c.note);
    SpawnEnd end = client.Wait(30s);
    EXPECT_EQ(end.code, 2) << c.note;
    EXPECT_EQ(end.out, "");
    // Compares only what follows the "approve in the kiv approval app" line.
    EXPECT_EQ(end.err.substr(end.err.find("app\n") + 4), c.last);
  }
}

TEST_F(RenderRoundTrip, AnEmptyRefusalThatFillsLater) {
  Spawned client(kBin, Args(), AsNobody());
  const std::string id = AwaitFiled(rt.requests);
  ASSERT_FALSE(id.empty());
  const std::string err = rt.out + "/" + id + ".err";
  // An empty .err is not taken as the refusal. After 2.5 s its text is written in place with
  // fopen, not renamed, and only then does the client end with status 2 and that text.
  Answer(err, "");
  // serve has made the file but not written it yet.
  std::this_thread::sleep_for(2500ms);
  FILE* f = std::fopen(err.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("this requester already has a pending request\n", f);
  std::fclose(f);
  SpawnEnd end = client.Wait(30s);
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.err, Pending(id) + "kiv: refused: this requester already has a pending request\n");
}

TEST_F(RenderRoundTrip, TimesOutAndIgnoresLinksWhereTheAnswersGo) {
  // A 3 s wait that nothing answers ends in status 3.
  Spawned client(kBin, Args({"-wait", "3s"}), AsNobody());
  const std::string id = AwaitFiled(rt.requests);
  ASSERT_FALSE(id.empty());
  // Links planted by someone else where the answers go: one to a file that
  // would read as an answer, one to a refusal. Neither is followed.
  const std::string secret = rt.dir.Write("elsewhere", "declined in the kiv app\n");
  // The link at the answer path points to a readable file whose text reads as a refusal; the
  // client still times out with status 3, so neither link is followed.
  ASSERT_EQ(::symlink(secret.c_str(), (rt.out + "/" + id).c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (rt.out + "/" + id + ".err").c_str()), 0);
  SpawnEnd end = client.Wait(30s);
  EXPECT_EQ(end.code, 3);
  EXPECT_EQ(end.out, "");
  // The wait's end withdraws the request; nobody plays kiv serve's part of it.
  EXPECT_EQ(end.err, Pending(id) + "kiv: timed out waiting for approval\nkiv: the withdrawal of " +
                         id + " is filed, but the host has not confirmed it yet\n");
}

// "-" reads the template from standard input, and without -ttl the request carries 10m0s.
TEST_F(RenderRoundTrip, TemplateFromStandardInput) {
  SpawnOptions opts = AsNobody();
  opts.input = "token: {{ secret \"API\" }}\n";
  Spawned client(kBin, {"render", "-dir", rt.dir.path(), "-", "deploy"}, opts);
  const std::string id = AwaitFiled(rt.requests);
  ASSERT_FALSE(id.empty());
  Result<req::CheckedRender> body = req::DecodeRender(ReadFile(rt.requests + "/" + id + ".req"));
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body->body.Template, opts.input);
  EXPECT_EQ(body->body.TTL, "10m0s");
  Answer(rt.out + "/" + id, "token: x\n");
  SpawnEnd end = client.Wait(30s);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.out, rt.out + "/" + id + "\n");
}

// --- sudo against a thread that plays kiv gate ---------------------------

class SudoRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Root()) GTEST_SKIP() << "needs root: runs the client as another account";
  }
  // Every sudo case names the runtime directory and the host web1; the tail supplies the rest.
  std::vector<std::string> Args(std::vector<std::string> tail) {
    std::vector<std::string> a = {"sudo", "-dir", rt.dir.path(), "-host", "web1"};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }
  // Takes the one sudo request filed; checks it as the gate would.
  std::string TakeRequest(req::CheckedSudo* out = nullptr) {
    const std::string id = AwaitFiled(rt.sudoIn);
    if (id.empty()) return id;
    Result<req::CheckedSudo> s = req::DecodeSudo(ReadFile(rt.sudoIn + "/" + id + ".req"), kNobody);
    EXPECT_TRUE(s.ok()) << s.error();
    if (s.ok() && out != nullptr) *out = *s;
    return id;
  }
  // State files hold one word and a newline, written as serve's answers are, with a rename.
  void Publish(const std::string& id, const std::string& state) {
    Answer(rt.sudoState + "/" + id, state + "\n");
  }

  Runtime rt{"nobody"};
};

// Each verdict follows a "pending" state and ends the wait with status 2 and its own last line.
TEST_F(SudoRoundTrip, Verdicts) {
  struct Case {
    std::string state;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"declined", "kiv: declined in the kiv app\n"},
      {"denied", "kiv: refused: the host's policy does not allow this sudo request\n"},
      {"refused", "kiv: refused\n"},
      {"expired", "kiv: expired\n"},
  };
  for (const Case& c : cases) {
    Runtime r("nobody");
    Spawned client(kBin,
                   {"sudo", "-dir", r.dir.path(), "-host", "web1", "-command",
                    "/usr/bin/systemctl restart postfix", "-reason", "mail is stuck", "1h"},
                   AsNobody());
    const std::string id = AwaitFiled(r.sudoIn);
    ASSERT_FALSE(id.empty());
    Result<req::CheckedSudo> s = req::DecodeSudo(ReadFile(r.sudoIn + "/" + id + ".req"), kNobody);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->body.User, "nobody");
    Answer(r.sudoState + "/" + id, "pending\n");
    // pending stays in place for 1.2 s before the verdict replaces it.
    std::this_thread::sleep_for(1200ms);
    Answer(r.sudoState + "/" + id, c.state + "\n");
    SpawnEnd end = client.Wait(30s);
    EXPECT_EQ(end.code, 2) << c.state;
    EXPECT_EQ(end.out, "");
    // The header names the command, host, duration in long form ("1h" as "1h0m0s") and the code
    // from the request file.
    EXPECT_EQ(end.err, "kiv: sudo request " + id +
                           " for /usr/bin/systemctl restart postfix on web1, 1h0m0s (code " +
                           s->body.Code + "): waiting for approval in the kiv app\n" + c.last)
        << c.state;
  }
}

TEST_F(SudoRoundTrip, FlagsAfterTheDurationAndATimeout) {
  // Unlike render, sudo accepts flags after the duration; -root and -reason still reach the
  // request.
  Spawned client(kBin, Args({"1h", "-root", "-reason", "look around", "-wait", "2s"}), AsNobody());
  req::CheckedSudo s;
  const std::string id = TakeRequest(&s);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(s.body.Root);
  EXPECT_EQ(s.body.Reason, "look around");
  Publish(id, "pending");
  SpawnEnd end = client.Wait(30s);
  EXPECT_EQ(end.code, 3);
  // The header line is skipped and only the lines after it are compared.
  EXPECT_EQ(end.err.substr(end.err.find('\n') + 1),
            "kiv: timed out waiting for approval\nkiv: the withdrawal of " + id + " is filed, but the host has not confirmed it yet\n");
}

TEST_F(SudoRoundTrip, ALinkWhereTheStateGoesIsNotFollowed) {
  // A link to a file that reads "done" is not taken as the state, so the 3 s wait times out with
  // status 3.
  Spawned client(kBin, Args({"-root", "-reason", "why", "-wait", "3s", "10m"}), AsNobody());
  const std::string id = TakeRequest();
  ASSERT_FALSE(id.empty());
  const std::string forged = rt.dir.Write("forged", "done\n");
  ASSERT_EQ(::symlink(forged.c_str(), (rt.sudoState + "/" + id).c_str()), 0);
  SpawnEnd end = client.Wait(30s);
  EXPECT_EQ(end.code, 3);
  EXPECT_EQ(end.out, "");
}

TEST_F(SudoRoundTrip, TheSecretsRequestRefusedEndsTheWait) {
  // -secret files a second request in the requests directory alongside the sudo request.
  Spawned client(kBin, Args({"-command", "/usr/local/bin/deploy", "-secret", "API_TOKEN",
                             "-reason", "ship", "30m"}),
                 AsNobody());
  const std::string id = TakeRequest();
  ASSERT_FALSE(id.empty());
  const std::string secretsID = AwaitFiled(rt.requests);
  Result<req::CheckedSudoSecrets> sec =
      req::DecodeSudoSecrets(ReadFile(rt.requests + "/" + secretsID + ".req"));
  ASSERT_TRUE(sec.ok()) << sec.error();
  // The secrets request names the sudo request it belongs to; its TTL is pinned at 42m0s for a 30m
  // window.
  EXPECT_EQ(sec->body.Sudo, id);
  EXPECT_EQ(sec->body.TTL, "42m0s");
  Publish(id, "pending");
  // The sudo request is still pending when the secrets request is refused, and that refusal alone
  // ends the wait with status 2.
  Answer(rt.out + "/" + secretsID + ".err", "not allowed by policy\n");
  SpawnEnd end = client.Wait(30s);
  EXPECT_EQ(end.code, 2);
  // The window alone is of no use: it is withdrawn as well.
  EXPECT_EQ(end.err.substr(end.err.find('\n') + 1),
            "kiv: the secrets request was refused: not allowed by policy\nkiv: the withdrawal of " +
                id + " is filed, but the host has not confirmed it yet\n");
}

// Approved: sudo is the host's program, so the test binds a stand-in over
// /usr/bin/sudo in a mount namespace of the client's own: it allows the
// window once the test says so, and "runs" the command by printing its
// arguments and exiting 7.
TEST_F(SudoRoundTrip, ApprovedRunsTheOneCommandThroughSudo) {
  const std::string allowed = rt.dir.Path("allowed");
  const std::string sudo = rt.dir.Write(
      "sudo",
      "#!/bin/sh\n"
      "if [ \"$1\" = -n ] && [ \"$2\" = -l ]; then\n"
      "  [ -e " + allowed + " ] && exit 0\n"
      "  exit 1\n"
      "fi\n"
      "echo \"sudo $*\"\n"
      "exit 7\n",
      0755);
  SpawnOptions opts = AsNobody();
  opts.binds = {{sudo, "/usr/bin/sudo"}};
  Spawned client(kBin, Args({"-kiv", "/opt/kiv/kiv", "-command", "/usr/bin/systemctl restart postfix",
                             "-reason", "mail is stuck", "15m"}),
                 opts);
  const std::string id = TakeRequest();
  ASSERT_FALSE(id.empty());
  Publish(id, "pending");
  // After "done" the client keeps checking sudo -l; allowed appears only 2.2 s later, so it must
  // wait for it.
  Publish(id, "done");
  std::this_thread::sleep_for(2200ms);
  rt.dir.Write("allowed", "");
  SpawnEnd end = client.Wait(30s);
  // end.ran false means the spawn with the bind mount could not run here.
  if (!end.ran) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(end.code, 7);
  EXPECT_EQ(end.out, "sudo -n /opt/kiv/kiv sudo-run " + id + " 1\n");
  // The message repeats the sudo line, so the command can be run again within the window.
  EXPECT_EQ(end.err.substr(end.err.find('\n') + 1),
            "kiv: approved for 15m0s; running it now (again within the window: sudo /opt/kiv/kiv "
            "sudo-run " + id + " 1)\n");
}

// --- the countdown --------------------------------------------------------

TEST(Countdown, OnATerminalOneLineReplacedInPlaceAndWithoutOneExactlyTheMessages) {
  if (!Root()) GTEST_SKIP() << "needs root: runs the client as another account";
  // Runs once on a pseudo-terminal and once without one, with TERM=xterm both times.
  for (bool terminal : {true, false}) {
    Runtime rt("nobody");
    const std::string t = rt.dir.Write("template", "x");
    SpawnOptions opts = AsNobody({"TERM=xterm"});
    opts.terminal = terminal;
    SpawnEnd end = RunClient({"render", "-dir", rt.dir.path(), "-wait", "3s", t, "why"}, opts);
    EXPECT_EQ(end.code, 3);
    // "kiv: request " is 13 characters, so the 26-character id starts at offset 13. The code is
    // the 5 characters after "code ".
    const std::string id = end.err.substr(13, 26);
    const std::string code = end.err.substr(end.err.find("code ") + 5, 5);
    const std::string head = "kiv: request " + id + " pending, code " + code +
                             "\nkiv: approve in the kiv approval app\n";
    const std::string tail = "kiv: timed out waiting for approval\nkiv: the withdrawal of " + id +
                             " is filed, but the host has not confirmed it yet\n";
    if (!terminal) {
      EXPECT_EQ(end.err, head + tail);
      continue;
    }
    // The countdown lines sit between the messages, each starting with
    // "\r" and erase-line, counting down; the last message erases the line
    // first.
    ASSERT_EQ(end.err.rfind(head, 0), 0u) << end.err;
    ASSERT_GE(end.err.size(), head.size() + tail.size());
    // "\r\x1b[K" is 4 bytes (CR, ESC, '[', 'K'), and they erase the countdown line before the
    // tail.
    EXPECT_EQ(end.err.substr(end.err.size() - tail.size() - 4), std::string("\r\x1b[K") + tail);
    const std::string middle =
        end.err.substr(head.size(), end.err.size() - head.size() - tail.size() - 4);
    // A 3 s wait gives three countdown lines, 0:03, 0:02 and 0:01, with no newline between them.
    EXPECT_EQ(middle,
              "\r\x1b[Kkiv: waiting for approval, 0:03 left"
              "\r\x1b[Kkiv: waiting for approval, 0:02 left"
              "\r\x1b[Kkiv: waiting for approval, 0:01 left");
  }
}

TEST(Countdown, ADumbTerminalGetsNone) {
  if (!Root()) GTEST_SKIP() << "needs root: runs the client as another account";
  Runtime rt("nobody");
  const std::string t = rt.dir.Write("template", "x");
  // A pseudo-terminal with TERM=dumb gets no countdown, so standard error holds no "\r" at all.
  SpawnOptions opts = AsNobody({"TERM=dumb"});
  opts.terminal = true;
  SpawnEnd end = RunClient({"render", "-dir", rt.dir.path(), "-wait", "1s", t, "why"}, opts);
  EXPECT_EQ(end.code, 3);
  EXPECT_EQ(end.err.find('\r'), std::string::npos) << end.err;
}

}  // namespace
}  // namespace kiv::kivrequest
