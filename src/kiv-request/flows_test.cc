// render and sudo in-process, on a clock that moves only when the client
// pauses between checks: each pause plays kiv serve or kiv gate, so the
// long waits of the client (20 checks, 2 minutes) take no time here. The
// same commands run as processes against a real thread in process_test.cc.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv-request/cli.h"
#include "kiv-request/env.h"
#include "kiv-request/test_env.h"
#include "reqbody/body.h"
#include "support/temp_dir.h"

namespace kiv::kivrequest {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ListDir;
using kiv::testing::ReadFile;
using testing::FakeEnv;
using testing::Runtime;

// The ids of the files filed in a spool.
std::vector<std::string> AllFiled(const std::string& spool) {
  std::vector<std::string> ids;
  // Takes every entry ending in ".req" and strips that suffix to get the id. The size check of
  // more than 4 skips a name that is only ".req", so an id is never empty. For example, "abc.req"
  // gives "abc", while "abc.req.tmp" and "abc" are skipped.
  for (const std::string& name : ListDir(spool))
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".req") == 0)
      ids.push_back(name.substr(0, name.size() - 4));
  return ids;
}

// The ids of the requests filed in a spool (not the withdrawals).
std::vector<std::string> Filed(const std::string& spool) {
  std::vector<std::string> ids;
  // A file counts as a withdrawal when its body contains the literal text "kind":"withdraw"
  // anywhere. Every other ".req" file counts as a request, and each one is read whole for this
  // check.
  for (const std::string& id : AllFiled(spool))
    if (ReadFile(spool + "/" + id + ".req").find("\"kind\":\"withdraw\"") == std::string::npos)
      ids.push_back(id);
  return ids;
}

// The one request filed in a spool; fails the test unless there is one.
std::string OnlyFiled(const std::string& spool) {
  std::vector<std::string> ids = Filed(spool);
  // EXPECT rather than ASSERT, so the test goes on. With none filed it returns "" and callers
  // build paths from an empty id. With several it returns the first one listed.
  EXPECT_EQ(ids.size(), 1u) << spool;
  return ids.empty() ? "" : ids[0];
}

// Mode "w" creates or truncates the file, so writing "" leaves an empty file, which the
// empty-refusal test relies on. The ASSERT_NE returns only from this helper, not from the test
// that called it.
void Write(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Each test gets a fresh fake environment, a fresh Runtime and a temporary directory, all dropped
// when the test ends.
class Flows : public ::testing::Test {
 protected:
  // Runs the client in-process against fake.env and returns the exit status that Main would give.
  int Run(std::vector<std::string> args) { return Main(args, fake.env); }
  // Puts the subcommand and "-dir" before the test's own arguments, so the client works in the
  // runtime directory of this test.
  std::vector<std::string> Render(std::vector<std::string> tail) {
    std::vector<std::string> a = {"render", "-dir", rt.dir.path()};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }
  // Same as Render but for the sudo subcommand; the rest of the arguments follow in the order
  // given.
  std::vector<std::string> Sudo(std::vector<std::string> tail) {
    std::vector<std::string> a = {"sudo", "-dir", rt.dir.path()};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }

  FakeEnv fake;
  Runtime rt;
  kiv::testing::TempDir files;
};

// --- render ---------------------------------------------------------------

TEST_F(Flows, RenderFilesTheBodyAndPrintsTheAnswersPath) {
  // What the fake hands back when the client reads standard input for the template "-".
  fake.input = "password: {{ secret \"DB\" }}\n";
  std::string id;
  // Called at each pause with its running count n. By the second pause the request is filed, so
  // the answer is written then and the client finds it at its next check.
  fake.onPause = [&](int n) {
    if (n == 2) {
      id = OnlyFiled(rt.requests);
      Write(rt.out + "/" + id, "password: hunter2\n");
    }
  };
  // "-ttl 1h" is filed in its normalized form, "1h0m0s", as the check below shows.
  EXPECT_EQ(Run(Render({"-ttl", "1h", "-", "rotate the password"})), 0);
  // id is set only inside the callback; had pause 2 never come, this would read a file named
  // ".req".
  const std::string body = ReadFile(rt.requests + "/" + id + ".req");
  Result<req::CheckedRender> r = req::DecodeRender(body);
  ASSERT_TRUE(r.ok()) << r.error() << "\n" << body;
  EXPECT_EQ(r->body.Template, fake.input);
  EXPECT_EQ(r->body.Reason, "rotate the password");
  EXPECT_EQ(r->body.TTL, "1h0m0s");
  // Standard output carries only the answer's path and a newline; every message goes to standard
  // error.
  EXPECT_EQ(fake.out, rt.out + "/" + id + "\n");
  EXPECT_EQ(fake.err, "kiv: request " + id + " pending, code " + r->body.Code +
                          "\nkiv: approve in the kiv approval app\n");
}

// An empty ".err" file is not taken as a refusal at once: the client checks it 20 more times
// before it reports the refusal with exit status 2.
TEST_F(Flows, RenderAnEmptyRefusalThatStaysEmptyIsReportedAfterTwentyChecks) {
  const std::string tmpl = files.Write("t", "x");
  std::string id;
  int appeared = 0;
  fake.onPause = [&](int n) {
    if (n == 1) {
      id = OnlyFiled(rt.requests);
      // Writing "" creates an empty file, which is the refusal whose text never arrives.
      Write(rt.out + "/" + id + ".err", "");
      appeared = n;
    }
  };
  EXPECT_EQ(Run(Render({tmpl, "why"})), 2);
  // Pauses counted from the one where the empty refusal appeared give exactly 20.
  EXPECT_EQ(fake.pauses - appeared, 20);
  // rfind keeps only the last message, the one that reports the refusal with its empty text.
  EXPECT_EQ(fake.err.substr(fake.err.rfind("kiv: ")), "kiv: refused: \n");
}

// With -wait 2500ms there is one countdown line per check, with the time left rounded up: 2.5 s
// shows 0:03, then 0:02 and 0:01. "\r\x1b[K" clears the line before the timeout message, and the
// exit status is 3.
TEST_F(Flows, RenderTimesOutWithACountdownOnATerminal) {
  fake.env.ErrIsTerminal = true;
  const std::string tmpl = files.Write("t", "x");
  EXPECT_EQ(Run(Render({"-wait", "2500ms", tmpl, "why"})), 3);
  const std::string id = OnlyFiled(rt.requests);
  // Takes the 5 characters after "code "; this test relies on a code being exactly that long.
  const std::string code = fake.err.substr(fake.err.find("code ") + 5, 5);
  EXPECT_EQ(fake.err, "kiv: request " + id + " pending, code " + code +
                          "\nkiv: approve in the kiv approval app\n"
                          "\r\x1b[Kkiv: waiting for approval, 0:03 left"
                          "\r\x1b[Kkiv: waiting for approval, 0:02 left"
                          "\r\x1b[Kkiv: waiting for approval, 0:01 left"
                          "\r\x1b[K"
                          "kiv: timed out waiting for approval\n"
                          // Nobody plays kiv serve: the withdrawal is not confirmed.
                          "kiv: the withdrawal of " + id +
                          " is filed, but the host has not confirmed it yet\n");
  EXPECT_EQ(fake.out, "");
}

TEST_F(Flows, RenderAStandardInputTemplateTooLarge) {
  // One byte over the limit given in the message below, 65537 against 65536.
  fake.input = std::string(65537, 'x');
  // Exit status 64 for the oversize template, and the check after it shows nothing was filed.
  EXPECT_EQ(Run(Render({"-", "why"})), 64);
  EXPECT_EQ(fake.err, "kiv-request: template larger than 65536 bytes\n");
  EXPECT_TRUE(Filed(rt.requests).empty());
}

// --- waking on a change ------------------------------------------------------

// The waits with the system's watch in place of the test's pauses: a change
// to what a wait looks at ends its pause at once, long before the second
// that the pace would take; without a change it still looks again every
// second.
struct Waking {
  // Uses the system's watch in place of the fake's pauses, so a watched change wakes the client at
  // once.
  Waking() {
    fake.env.Watch = WatchChanges;
    // The rules directory is made fresh in the temporary directory and used as SudoersDir, so the
    // watch never touches the host's sudoers directory.
    rules = files.Path("sudoers.d");
    EXPECT_EQ(::mkdir(rules.c_str(), 0755), 0);
    fake.env.SudoersDir = rules;
    // Reads the atomic allowed flag, because the writer thread changes it while the client checks.
    fake.sudoAllows = [this](int) { return allowed.load(); };
  }
  ~Waking() {
    // Joins the thread if it is still running, since destroying a joinable std::thread calls
    // std::terminate. This covers a test that fails before SinceChange.
    if (writer.joinable()) writer.join();
  }

  int Run(const std::string& cmd, std::vector<std::string> tail) {
    // Like Flows::Render and Flows::Sudo, the command comes first, then "-dir" with this runtime's
    // directory.
    std::vector<std::string> a = {cmd, "-dir", rt.dir.path()};
    a.insert(a.end(), tail.begin(), tail.end());
    return Main(a, fake.env);
  }

  // In a thread of its own: once spool holds a filed request, waits
  // 200 ms, then makes the change and notes when.
  void ChangeAfterFiling(const std::string& spool, std::function<void(const std::string& id)> change) {
    // spool and change are captured by value, so the thread does not depend on the caller's
    // locals.
    writer = std::thread([this, spool, change] {
      std::vector<std::string> ids;
      // Polls every 5 ms, up to 2000 times (about 10 s), until exactly one request is filed.
      for (int i = 0; i < 2000 && (ids = Filed(spool)).size() != 1; ++i) std::this_thread::sleep_for(5ms);
      // If it gives up, it returns silently and changed stays false, which SinceChange then
      // reports.
      if (ids.size() != 1) return;
      // The 200 ms delay lets the client reach its pause first, so the test sees the watch waking
      // it and not the client's first look.
      std::this_thread::sleep_for(200ms);
      change(ids[0]);
      // Set before the flag; SinceChange reads both only after join, which orders the writes
      // before the read.
      changedAt = std::chrono::steady_clock::now();
      changed = true;
    });
  }

  // How long after the change the command ended.
  std::chrono::steady_clock::duration SinceChange() {
    // The end time is taken before join: Main has already returned, so this is when the command
    // ended, not when the thread did.
    const auto end = std::chrono::steady_clock::now();
    writer.join();
    EXPECT_TRUE(changed) << "the change was never made";
    return end - changedAt;
  }

  FakeEnv fake;
  Runtime rt;
  kiv::testing::TempDir files;
  std::string rules;
  // Atomic because the writer thread sets it while the client's SudoCheck reads it on the test
  // thread.
  std::atomic<bool> allowed{true};  // what sudo -n -l says
  std::thread writer;
  std::atomic<bool> changed{false};
  std::chrono::steady_clock::time_point changedAt;
};

TEST(Waking, AChangeEndsThePauseAtOnce) {
  // Each case names the spool to wait on, the change that answers the request, and the exit status
  // expected.
  struct Case {
    const char* name;
    std::string cmd;
    std::vector<std::string> tail;
    std::function<std::string(Waking&)> spool;
    std::function<void(Waking&, const std::string& id)> change;
    int status;
  } cases[] = {
      {"render: the answer arrives", "render", {"-", "why"},
       [](Waking& w) { return w.rt.requests; },
       [](Waking& w, const std::string& id) { Write(w.rt.out + "/" + id, "answer\n"); }, 0},
      {"render: the refusal arrives", "render", {"-", "why"},
       [](Waking& w) { return w.rt.requests; },
       [](Waking& w, const std::string& id) { Write(w.rt.out + "/" + id + ".err", "no\n"); }, 2},
      {"sudo: the gate publishes its verdict", "sudo", {"-command", "/bin/ls", "-reason", "r", "10m"},
       [](Waking& w) { return w.rt.sudoIn; },
       [](Waking& w, const std::string& id) { Write(w.rt.sudoState + "/" + id, "done\n"); }, 0},
      {"sudo: expire writes the rules", "sudo", {"-command", "/bin/ls", "-reason", "r", "10m"},
       [](Waking& w) { return w.rt.sudoIn; },
       [](Waking& w, const std::string& id) {
         // Approved at once; sudo allows the window once the rules are
         // there.
         w.allowed = false;
         // allowed is made false before "done" is published, so the first sudo check after
         // approval fails. The wait then depends on the rules file written 200 ms later in the
         // watched directory.
         Write(w.rt.sudoState + "/" + id, "done\n");
         std::this_thread::sleep_for(200ms);
         w.allowed = true;
         Write(w.rules + "/kiv", "rules\n");
       },
       0},
  };
  // A fresh Waking for each case, so no spool, rules file or thread carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Waking w;
    // Read by the render cases, whose template is "-".
    w.fake.input = "tmpl";
    w.ChangeAfterFiling(c.spool(w), [&w, &c](const std::string& id) { c.change(w, id); });
    EXPECT_EQ(w.Run(c.cmd, c.tail), c.status) << w.fake.err;
    // Well under the one-second pace, so the change itself ended the pause.
    EXPECT_LT(w.SinceChange(), 600ms) << "not left for the next second";
    // fake.pauses counts only the fake's own pauses; 0 shows that every pause went through the
    // watch.
    EXPECT_EQ(w.fake.pauses, 0) << "no plain sleep";
  }
}

TEST(Waking, WithoutAChangeItStillLooksEverySecond) {
  // sudo allows the window at its second look; nothing changes in the
  // rules' directory meanwhile.
  Waking w;
  // The first check after "done" is refused and the second is allowed. Nothing is written to the
  // rules directory, so the second check comes only after the full pause.
  w.fake.sudoAllows = [](int look) { return look >= 2; };
  w.ChangeAfterFiling(w.rt.sudoIn, [&w](const std::string& id) { Write(w.rt.sudoState + "/" + id, "done\n"); });
  EXPECT_EQ(w.Run("sudo", {"-command", "/bin/ls", "-reason", "r", "10m"}), 0) << w.fake.err;
  const auto since = w.SinceChange();
  EXPECT_EQ(w.fake.sudoChecks.size(), 2u);
  // At least about a second after the change shows that the client waited out its pace; the upper
  // bound rules out a hang.
  EXPECT_GE(since, 900ms) << "the second look came with the pace";
  EXPECT_LT(since, 3s);
}

// --- sudo -----------------------------------------------------------------

// Plays kiv gate: at the given pause, publishes state for the one sudo
// request filed.
struct Gate {
  // Holds a reference, so the Runtime must outlive the Gate.
  explicit Gate(Runtime& r) : rt(r) {}
  Runtime& rt;
  std::string id;
  void Publish(const std::string& state) {
    // The id is looked up on the first publish and reused, so each later state goes to the same
    // file.
    if (id.empty()) id = OnlyFiled(rt.sudoIn);
    // The state is written with a trailing newline.
    Write(rt.sudoState + "/" + id, state + "\n");
  }
};

TEST_F(Flows, SudoWritesTheSecretsRequestFirstAndBothBodiesAsTheGateReadsThem) {
  Gate gate(rt);
  // "pending" at the first pause, then "declined" at the third, which ends the wait with exit
  // status 2.
  fake.onPause = [&](int n) {
    if (n == 1) gate.Publish("pending");
    if (n == 3) gate.Publish("declined");
  };
  EXPECT_EQ(Run(Sudo({"-command", "/usr/bin/deploy --now", "-secret", "API_TOKEN", "-secret",
                      "DB_PASS", "-reason", "ship it", "1h"})),
            2);
  // The secrets request is filed in rt.requests; the sudo request with its own id, gate.id, is in
  // rt.sudoIn.
  const std::string secretsID = OnlyFiled(rt.requests);
  const std::string sudoBody = ReadFile(rt.sudoIn + "/" + gate.id + ".req");
  Result<req::CheckedSudo> s = req::DecodeSudo(sudoBody, 1000);
  ASSERT_TRUE(s.ok()) << s.error() << "\n" << sudoBody;
  // The host and user come from the fake environment's ShortHost and UserName.
  EXPECT_EQ(s->body.Host, "web1");
  EXPECT_EQ(s->body.User, "alice");
  EXPECT_EQ(s->body.Duration, "1h0m0s");
  EXPECT_FALSE(s->body.Root);
  // The command string is split on whitespace into one argument vector.
  EXPECT_EQ(s->body.Commands, (std::vector<std::vector<std::string>>{{"/usr/bin/deploy", "--now"}}));
  EXPECT_EQ(s->body.Secrets, (std::vector<std::string>{"API_TOKEN", "DB_PASS"}));
  // The sudo body points to the secrets request by its id, and the secrets body below points back
  // by gate.id.
  EXPECT_EQ(s->body.SecretsRequest, secretsID);
  // The time of asking, in UTC and whole seconds.
  EXPECT_NE(sudoBody.find("\"ts\":\"2026-01-02T15:00:00Z\""), std::string::npos) << sudoBody;

  Result<req::CheckedSudoSecrets> sec =
      req::DecodeSudoSecrets(ReadFile(rt.requests + "/" + secretsID + ".req"));
  ASSERT_TRUE(sec.ok()) << sec.error();
  EXPECT_EQ(sec->body.Sudo, gate.id);
  // The two requests carry different approval codes.
  EXPECT_NE(sec->body.Code, s->body.Code);
  EXPECT_EQ(sec->body.Names, s->body.Secrets);
  EXPECT_EQ(sec->body.Reason, "ship it");
  // For this 1h window the secrets request asks for 12 minutes more than the window itself.
  EXPECT_EQ(sec->body.TTL, "1h12m0s");

  EXPECT_EQ(fake.err, "kiv: sudo request " + gate.id +
                          " for /usr/bin/deploy --now on web1, 1h0m0s (code " + s->body.Code +
                          "): waiting for approval in the kiv app\n"
                          "kiv: declined in the kiv app\n");
}

TEST_F(Flows, SudoFilesTheSecretsRequestBeforeTheWindow) {
  // Without rt.requests the secrets request cannot be filed. The empty rt.sudoIn afterwards shows
  // the window was never filed, so the secrets go first.
  ASSERT_EQ(::rmdir(rt.requests.c_str()), 0);
  EXPECT_EQ(Run(Sudo({"-command", "/bin/ls", "-secret", "X", "-reason", "r", "1h"})), 1);
  // rfind(prefix, 0) == 0 checks that the output starts with the prefix.
  EXPECT_EQ(fake.err.rfind("kiv-request: cannot file the secrets request: open " + rt.requests, 0),
            0u)
      << fake.err;
  EXPECT_TRUE(ListDir(rt.sudoIn).empty());
}

TEST_F(Flows, SudoTakesTheSecretsRequestBackWhenTheWindowCannotBeFiled) {
  // Here the window is what fails to be filed. The empty rt.requests afterwards shows the secrets
  // request already filed was taken back.
  ASSERT_EQ(::rmdir(rt.sudoIn.c_str()), 0);
  EXPECT_EQ(Run(Sudo({"-command", "/bin/ls", "-secret", "X", "-reason", "r", "1h"})), 1);
  EXPECT_EQ(fake.err.rfind("kiv-request: cannot file the request: open " + rt.sudoIn, 0), 0u)
      << fake.err;
  EXPECT_TRUE(ListDir(rt.requests).empty());
}

TEST_F(Flows, SudoVerdicts) {
  struct Case {
    std::string state;
    int code;
    std::string last;
  };
  // Every verdict exits 2. A state the client does not know is shown as it is, with the escape
  // byte printed as "?".
  const std::vector<Case> cases = {
      {"denied", 2, "kiv: refused: the host's policy does not allow this sudo request\n"},
      {"declined", 2, "kiv: declined in the kiv app\n"},
      {"refused", 2, "kiv: refused\n"},
      {"expired", 2, "kiv: expired\n"},
      {"failed", 2, "kiv: failed\n"},
      {"something \x1b[2J new", 2, "kiv: something ?[2J new\n"},
  };
  for (const Case& c : cases) {
    // Fresh fakes for each case, so neither pauses nor output carry over.
    FakeEnv f;
    Runtime r;
    Gate gate(r);
    f.onPause = [&](int n) {
      if (n == 1) gate.Publish("pending");
      if (n == 4) gate.Publish(c.state);
    };
    // "-root" with no -command asks for a root window.
    EXPECT_EQ(Main({"sudo", "-dir", r.dir.path(), "-root", "-reason", "r", "10m"}, f.env), c.code)
        << c.state;
    // Drops the first line, the announcement of the pending request, and compares the rest.
    EXPECT_EQ(f.err.substr(f.err.find('\n') + 1), c.last) << c.state;
    // The verdict published at pause 4 ends the wait at that pause.
    EXPECT_EQ(f.pauses, 4) << c.state;
  }
}

TEST_F(Flows, SudoTimesOutWhilePending) {
  Gate gate(rt);
  fake.onPause = [&](int n) {
    if (n == 1) gate.Publish("pending");
  };
  EXPECT_EQ(Run(Sudo({"-wait", "1m", "-root", "-reason", "r", "10m"})), 3);
  // 60 checks, then the withdrawal's wait for the gate's word (6 s in
  // half seconds), which this gate never gives.
  EXPECT_EQ(fake.pauses, 60 + 13);
  const std::string id = OnlyFiled(rt.sudoIn);
  EXPECT_EQ(fake.err.substr(fake.err.find('\n') + 1),
            "kiv: timed out waiting for approval\nkiv: the withdrawal of " + id +
                " is filed, but the host has not confirmed it yet\n");
}

TEST_F(Flows, SudoRootApproved) {
  // A window only: the client prints the line to run and never calls SudoRun.
  Gate gate(rt);
  fake.onPause = [&](int n) {
    if (n == 2) gate.Publish("done");
  };
  // sudo allows the window at its third look, once expire has announced it.
  fake.sudoAllows = [](int look) { return look >= 3; };
  EXPECT_EQ(Run(Sudo({"-kiv", "/opt/kiv", "-root", "-reason", "r", "90m"})), 0);
  ASSERT_EQ(fake.sudoChecks.size(), 3u);
  // The root window is checked with /bin/true after the id, under the kiv path given by -kiv.
  EXPECT_EQ(fake.sudoChecks[0], (std::vector<std::string>{"/opt/kiv", "sudo-run", gate.id, "/bin/true"}));
  // With no -kiv, as in the tests below, /usr/local/bin/kiv is used instead.
  EXPECT_EQ(fake.out, "sudo /opt/kiv sudo-run " + gate.id + " <command> [args...]\n");
  EXPECT_EQ(fake.err.substr(fake.err.find('\n') + 1),
            "kiv: approved: root for 1h30m0s; run commands as root with the line above (every "
            "session is recorded)\n");
  EXPECT_TRUE(fake.sudoRuns.empty());
}

TEST_F(Flows, SudoOneCommandRunsAtOnceAndExitsWithItsStatus) {
  Gate gate(rt);
  fake.onPause = [&](int n) {
    if (n == 1) gate.Publish("done");
  };
  // The fake's sudo exits 7, and the client exits with that same status.
  fake.sudoStatus = 7;
  EXPECT_EQ(Run(Sudo({"-command", "/usr/bin/systemctl restart postfix", "-reason", "r", "10m"})), 7);
  // A single command is checked and then run by its number, "1", after the window's id.
  const std::vector<std::string> line = {"/usr/local/bin/kiv", "sudo-run", gate.id, "1"};
  EXPECT_EQ(fake.sudoChecks, std::vector<std::vector<std::string>>{line});
  EXPECT_EQ(fake.sudoRuns, std::vector<std::vector<std::string>>{line});
  EXPECT_EQ(fake.out, "");
  EXPECT_EQ(fake.err.substr(fake.err.find('\n') + 1),
            "kiv: approved for 10m0s; running it now (again within the window: sudo "
            "/usr/local/bin/kiv sudo-run " +
                gate.id + " 1)\n");

  // sudo that cannot be started.
  FakeEnv f;
  Runtime r;
  Gate g(r);
  f.onPause = [&](int n) {
    if (n == 1) g.Publish("done");
  };
  // When sudo cannot be started, the client reports the error under the "kiv-request" prefix and
  // exits 1.
  f.sudoStatus = Error::New("fork/exec /usr/bin/sudo: no such file or directory");
  EXPECT_EQ(Main({"sudo", "-dir", r.dir.path(), "-command", "/bin/ls", "-reason", "r", "10m"}, f.env), 1);
  EXPECT_EQ(f.err.substr(f.err.rfind("kiv-request")),
            "kiv-request: fork/exec /usr/bin/sudo: no such file or directory\n");
}

TEST_F(Flows, SudoSeveralCommandsAreListedByNumber) {
  Gate gate(rt);
  fake.onPause = [&](int n) {
    if (n == 1) gate.Publish("done");
  };
  // The double space and the tab are collapsed when the command is shown, so the spacing of a
  // command does not matter.
  EXPECT_EQ(Run(Sudo({"-command", "/bin/systemctl  restart\tpostfix", "-command", "/bin/journalctl -u postfix",
                      "-reason", "r", "10m"})),
            0);
  // One line per command on standard output, numbered from 1, with the command shown after "#".
  EXPECT_EQ(fake.out, "sudo /usr/local/bin/kiv sudo-run " + gate.id +
                          " 1   # /bin/systemctl restart postfix\n"
                          "sudo /usr/local/bin/kiv sudo-run " +
                          gate.id + " 2   # /bin/journalctl -u postfix\n");
  EXPECT_EQ(fake.err.substr(fake.err.find('\n') + 1),
            "kiv: approved for 10m0s: run each command with its line above, by number (every "
            "session is recorded)\n");
  EXPECT_NE(fake.err.find("for /bin/systemctl restart postfix; /bin/journalctl -u postfix on web1"),
            std::string::npos)
      << fake.err;
}

TEST_F(Flows, SudoApprovedButNeverAllowedGivesUpAfterTwoMinutes) {
  Gate gate(rt);
  int doneAt = 0;
  // "done" at the first pause; doneAt marks where the sudo checks begin.
  fake.onPause = [&](int n) {
    if (n == 1) {
      gate.Publish("done");
      doneAt = n;
    }
  };
  // sudo never allows it: the client keeps checking at its pace and then gives up with exit status
  // 3.
  fake.sudoAllows = [](int) { return false; };
  EXPECT_EQ(Run(Sudo({"-root", "-reason", "r", "10m"})), 3);
  EXPECT_EQ(fake.pauses - doneAt, 120);
  // 121 checks for 120 pauses: one check before each pause and a last one after the final pause.
  EXPECT_EQ(fake.sudoChecks.size(), 121u);
  EXPECT_EQ(fake.err.substr(fake.err.find('\n') + 1),
            "kiv: approved, but sudo does not allow it yet (has the host announced it? see "
            "journalctl -u kiv-expire)\n");
  EXPECT_EQ(fake.out, "");
}

TEST_F(Flows, SudoSecretsRefusedWhileWaitingStopsTheWait) {
  fake.onPause = [&](int n) {
    // A refusal of the secrets request at pause 2 ends the wait for the window as well.
    if (n == 2) Write(rt.out + "/" + OnlyFiled(rt.requests) + ".err", "not allowed by policy\n");
  };
  EXPECT_EQ(Run(Sudo({"-command", "/bin/ls", "-secret", "X", "-reason", "r", "10m"})), 2);
  // The window alone is of no use: it is withdrawn too (this gate never
  // confirms it).
  const std::string id = OnlyFiled(rt.sudoIn);
  EXPECT_EQ(fake.err.substr(fake.err.find('\n') + 1),
            "kiv: the secrets request was refused: not allowed by policy\nkiv: the withdrawal of " +
                id + " is filed, but the host has not confirmed it yet\n");
  // 2 pauses before the refusal, then 13 waiting for a confirmation of the withdrawal that never
  // comes.
  EXPECT_EQ(fake.pauses, 2 + 13);
}

TEST_F(Flows, SudoSecretsAfterApproval) {
  struct Case {
    std::string name;
    std::string answer;  // written at pause 3: "" none, "note" the delivery note, else a refusal
    int code;
    std::string tail;
  };
  // Approval at pause 1, then the secrets answer at pause 3. A delivery note lets the command run
  // (exit 7); a refusal exits 2; no answer times out with 3.
  const std::vector<Case> cases = {
      {"delivered", "note", 7,
       "kiv: approved for 10m0s; running it now (again within the window: sudo "
       "/usr/local/bin/kiv sudo-run ID 1)\n"},
      {"refused", "declined in the kiv app\n", 2,
       "kiv: declined in the kiv app\n"
       "kiv: the sudo request was approved, but its secrets were not released\n"},
      {"never", "", 3,
       "kiv: timed out waiting for approval\n"
       "kiv: the sudo request was approved, but its secrets were not released\n"},
  };
  for (const Case& c : cases) {
    FakeEnv f;
    Runtime r;
    Gate gate(r);
    f.sudoStatus = 7;
    // The window is approved first; the secrets answer, when there is one, comes two pauses later.
    f.onPause = [&](int n) {
      if (n == 1) gate.Publish("done");
      if (n == 3 && !c.answer.empty()) {
        const std::string secretsID = OnlyFiled(r.requests);
        if (c.answer == "note")
          Write(r.out + "/" + secretsID, "delivered to sudo request " + gate.id + "\n");
        else
          Write(r.out + "/" + secretsID + ".err", c.answer);
      }
    };
    EXPECT_EQ(Main({"sudo", "-dir", r.dir.path(), "-command", "/bin/ls", "-secret", "X", "-reason",
                    "r", "10m"},
                   f.env),
              c.code)
        << c.name;
    std::string tail = c.tail;
    // Replaces the placeholder: at + 1 points at "I", and its 2 characters are swapped for
    // gate.id.
    if (auto at = tail.find(" ID "); at != std::string::npos) tail.replace(at + 1, 2, gate.id);
    EXPECT_EQ(f.err.substr(f.err.find('\n') + 1), tail) << c.name;
    EXPECT_EQ(f.out, "") << c.name;  // the secrets' answer path is not shown
  }
}

TEST_F(Flows, SudoWhoMayAsk) {
  struct Case {
    uid_t uid;
    std::string err;
  };
  // A uid whose account is neither root nor agent-* is refused, and so is a uid with no account
  // name. Each case exits 64.
  const std::vector<Case> cases = {
      {0, "kiv-request: \"root\" cannot ask for sudo through kiv (not root, not an agent-* account)\n"},
      {1001,
       "kiv-request: \"agent-ci\" cannot ask for sudo through kiv (not root, not an agent-* "
       "account)\n"},
      {4242, "kiv-request: cannot determine current user\n"},
  };
  for (const Case& c : cases) {
    FakeEnv f;
    f.env.UID = c.uid;
    // Every case uses the fixture's runtime, so the empty spool checked after the loop covers all
    // three.
    EXPECT_EQ(Main({"sudo", "-dir", rt.dir.path(), "-root", "-reason", "r", "10m"}, f.env), 64);
    EXPECT_EQ(f.err, c.err);
  }
  EXPECT_TRUE(ListDir(rt.sudoIn).empty());
}

TEST_F(Flows, SudoHostFromTheFlagOrTheHostName) {
  struct Case {
    std::vector<std::string> flag;
    std::string shortHost;
    std::string host;
  };
  // The -host flag comes before the host name, and an empty host name gives "localhost".
  const std::vector<Case> cases = {
      {{"-host", "db2"}, "web1", "db2"},
      {{}, "web1", "web1"},
      {{}, "", "localhost"},
  };
  for (const Case& c : cases) {
    FakeEnv f;
    Runtime r;
    f.env.ShortHost = [&] { return c.shortHost; };
    // "-wait 1s" makes each run time out quickly, with exit status 3, once its request is filed.
    std::vector<std::string> args = {"sudo", "-dir", r.dir.path(), "-wait", "1s"};
    args.insert(args.end(), c.flag.begin(), c.flag.end());
    args.insert(args.end(), {"-root", "-reason", "r", "10m"});
    EXPECT_EQ(Main(args, f.env), 3);
    Result<req::CheckedSudo> s = req::DecodeSudo(ReadFile(r.sudoIn + "/" + OnlyFiled(r.sudoIn) + ".req"), 1000);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->body.Host, c.host);
  }
}


// --- withdrawing, waiting again, listing ------------------------------------

// The one withdrawal filed in a spool: its body.
std::optional<req::WithdrawBody> Withdrawal(const std::string& spool) {
  // Returns the first file that decodes as a withdrawal; a request fails DecodeWithdraw and is
  // passed over.
  for (const std::string& id : AllFiled(spool)) {
    Result<req::WithdrawBody> w = req::DecodeWithdraw(ReadFile(spool + "/" + id + ".req"));
    if (w.ok()) {
      // The withdrawal's own ID must match the name of its file.
      EXPECT_EQ(w->ID, id);
      return *w;
    }
  }
  return std::nullopt;
}

class Withdrawing : public Flows {
 protected:
  // HOME points at the temporary directory, so whatever the client keeps under HOME stays in this
  // test's directory.
  void SetUp() override { fake.vars["HOME"] = files.path(); }
};

// Ctrl-C, or the end of -wait, takes the request back: a withdrawal in the
// spool the request went to, confirmed by the host, and said.
TEST_F(Withdrawing, InterruptOrEndOfWaitWithdrawsAndSaysSo) {
  struct Case {
    std::string name;
    bool sudo;
    bool interrupt;
    std::string confirm;  // what the host answers; empty: nothing
    int status;
    std::string last;  // the last line, with ID for the request's id
  };
  const std::vector<Case> cases = {
      {"render, Ctrl-C", false, true, "withdrawn by the requester", 130, "kiv: request ID withdrawn\n"},
      {"render, wait over", false, false, "withdrawn by the requester", 3, "kiv: request ID withdrawn\n"},
      {"render, no answer", false, true, "", 130,
       "kiv: the withdrawal of ID is filed, but the host has not confirmed it yet\n"},
      {"render, approved first", false, true, "APPROVED", 130,
       "kiv: request ID is no longer pending (approved)\n"},
      {"sudo, Ctrl-C", true, true, "declined", 130, "kiv: request ID withdrawn\n"},
      {"sudo, wait over", true, false, "declined", 3, "kiv: request ID withdrawn\n"},
      {"sudo, approved first", true, false, "done", 3, "kiv: request ID is no longer pending (done)\n"},
  };
  for (const Case& c : cases) {
    FakeEnv f;
    f.vars["HOME"] = files.path();
    Runtime r;
    const std::string tmpl = files.Write("t", "x");
    std::string id;
    // Runs at every pause. At pause 1 it notes the id and may set the interrupt; at any pause it
    // answers a withdrawal already filed the way the host would.
    f.onPause = [&](int n) {
      const std::string spool = c.sudo ? r.sudoIn : r.requests;
      if (n == 1) {
        id = OnlyFiled(spool);
        if (c.interrupt) f.interrupted = true;
      }
      std::optional<req::WithdrawBody> w = Withdrawal(spool);
      // When confirm is empty, the withdrawal is never answered.
      if (!w || c.confirm.empty()) return;
      EXPECT_EQ(w->Request, id) << c.name;
      // sudo is answered through its state file. A render is answered either by an answer file
      // ("APPROVED") or by an ".err" refusal carrying the confirmation text.
      if (c.sudo)
        Write(r.sudoState + "/" + id, c.confirm + "\n");
      else if (c.confirm == "APPROVED")
        Write(r.out + "/" + id, "x");
      else
        Write(r.out + "/" + id + ".err", c.confirm + "\n");
    };
    std::vector<std::string> args =
        c.sudo ? std::vector<std::string>{"sudo", "-dir", r.dir.path(), "-wait", "3s", "-reason", "why",
                                          "-command", "/bin/ls", "5m"}
               : std::vector<std::string>{"render", "-dir", r.dir.path(), "-wait", "3s", tmpl, "why"};
    EXPECT_EQ(Main(args, f.env), c.status) << c.name << "\n" << f.err;
    std::string last = c.last;
    // Puts the real id in place of the placeholder "ID".
    last.replace(last.find("ID"), 2, id);
    // Asserted first, because substr below would throw when err is shorter than the expected tail.
    ASSERT_GE(f.err.size(), last.size()) << c.name;
    EXPECT_EQ(f.err.substr(f.err.size() - last.size()), last) << c.name << "\n" << f.err;
    // An interrupt exits 130 and says that it is withdrawing; the end of -wait exits 3 after the
    // timeout message.
    if (c.interrupt)
      EXPECT_NE(f.err.find("kiv: interrupted: withdrawing request " + id + "\n"), std::string::npos)
          << c.name;
    else
      EXPECT_NE(f.err.find("kiv: timed out waiting for approval\n"), std::string::npos) << c.name;
    EXPECT_EQ(f.out, "") << c.name;
  }
}

// wait ID picks up a request filed by an earlier run and gets its answer
// as that run would have; list shows it while it pends.
TEST_F(Withdrawing, WaitResumesAndListShowsThePending) {
  const std::string tmpl = files.Write("t", "x");
  std::string id;
  fake.onPause = [&](int n) {
    if (n == 1) id = OnlyFiled(rt.requests);
    // Interrupted at pause 2. Nobody confirms the withdrawal, so the request stays pending in the
    // spool.
    if (n == 2) fake.interrupted = true;
  };
  // An interrupted render whose host never confirms the withdrawal: it
  // stays pending there.
  EXPECT_EQ(Run(Render({tmpl, "why"})), 130);
  ASSERT_FALSE(id.empty());
  const std::string code = fake.err.substr(fake.err.find("code ") + 5, 5);

  FakeEnv list;
  list.vars["HOME"] = files.path();
  // Shares the first run's clock, so the time shown by list continues from where that run stopped.
  list.clock = fake.clock;
  EXPECT_EQ(Main({"list"}, list.env), 0);
  // rfind(..., 0) == 0: the listing starts with the id, the kind and the code.
  EXPECT_EQ(list.out.rfind(id + "  render  code " + code + "  9:", 0), 0u) << list.out;
  FakeEnv listJSON;
  listJSON.vars["HOME"] = files.path();
  EXPECT_EQ(Main({"list", "-json"}, listJSON.env), 0);
  EXPECT_EQ(listJSON.out.rfind("[{\"v\":1,\"kind\":\"render\",\"id\":\"" + id + "\",\"code\":\"" + code +
                                   "\",\"what\":\"render\",\"filed\":",
                               0),
            0u)
      << listJSON.out;

  FakeEnv again;
  again.vars["HOME"] = files.path();
  again.onPause = [&](int n) {
    // The answer arrives during the resumed wait, at its third pause.
    if (n == 3) Write(rt.out + "/" + id, "rendered");
  };
  // With -json the result goes to standard output as one object; standard error carries only the
  // line saying the wait has resumed.
  EXPECT_EQ(Main({"wait", "-json", id}, again.env), 0) << again.err;
  EXPECT_EQ(again.err, "kiv: waiting again for render request " + id + ", code " + code + "\n");
  EXPECT_EQ(again.out, "{\"v\":1,\"kind\":\"render\",\"id\":\"" + id + "\",\"code\":\"" + code +
                           "\",\"result\":\"approved\",\"path\":\"" + rt.out + "/" + id +
                           "\",\"status\":0}\n");

  // Answered: no longer listed, and nothing left to withdraw.
  FakeEnv after;
  after.vars["HOME"] = files.path();
  EXPECT_EQ(Main({"list"}, after.env), 0);
  // The answered request is gone from the listing; the "no pending requests" note goes to standard
  // error.
  EXPECT_EQ(after.out, "");
  EXPECT_EQ(after.err, "kiv: no pending requests\n");
  FakeEnv late;
  late.vars["HOME"] = files.path();
  // A withdrawal after the answer exits 2 and reports how the request ended.
  EXPECT_EQ(Main({"withdraw", id}, late.env), 2);
  EXPECT_EQ(late.err, "kiv: request " + id + " is no longer pending (approved)\n");
}

}  // namespace
}  // namespace kiv::kivrequest
