// kiv serve's start, its loop and the intake of requests: what ends the
// daemon at start, what it only logs, and where each refusal goes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "base/encoding.h"
#include "kiv/core/push_relay.h"
#include "kiv/serve/test_fixture.h"
#include "state/state.h"
#include "support/child.h"
#include "support/loopback.h"

namespace kiv::serve::testing {
namespace {

bool HasLine(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

std::string Lines(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

// ---- start ----

TEST_F(ServeTest, StartRefusals) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"no push url", [&] { c.pushURL = ""; },
       "no -push-url: grants cannot be announced: no device would hear of a request"},
      {"no domain", [&] { c.domain = ""; },
       "no domain: install " + c.siteFile() + " (the admin folder's site file) or pass -domain"},
      {"spool mode 0770", [&] { ::chmod(c.requestSpool().c_str(), 0770); },
       c.requestSpool() + " has the wrong owner, group or mode (run kiv prepare)"},
      {"no spool", [&] { ::rmdir(c.requestSpool().c_str()); },
       c.requestSpool() + ": lstat " + c.requestSpool() +
           ": no such file or directory (does kiv prepare run before kiv serve?)"},
      {"no agents group", [&] { c.agentsGroup = "kivtest-no-such-group"; },
       "agents group: group: unknown group kivtest-no-such-group"},
      {"no TLS key", [&] { ::unlink(c.tlsKeyFile().c_str()); },
       "state: open tls_key: open " + c.tlsKeyFile() +
           ": no such file or directory (run kiv tls-key as kiv)"},
      {"bad listen address", [&] { c.listen = "nowhere:1"; }, "listen tcp nowhere:1"},
  };
  const core::config good = c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c = good;
    ::mkdir(c.requestSpool().c_str(), 0700);
    ::chmod(c.requestSpool().c_str(), 01730);
    Result<state::State> st = state::State::Load(c.state);
    ASSERT_TRUE(st.ok() && st->TLSKey(true).ok());
    const bool noPush = std::string(k.name) == "no push url";
    // A request waiting in the spool is not touched by a daemon that
    // does not start.
    const std::string waiting = noPush ? Spool("waiting", RenderBody(RandomID(), "{{ secret \"DB_PASS\" }}")) : "";
    k.setup();
    Error err = StartFails();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().substr(0, k.want.size()), k.want) << err;
    if (noPush) {
      EXPECT_TRUE(err.Is(core::ErrNoPushURL()));
      EXPECT_TRUE(Exists(waiting));
      ::unlink(waiting.c_str());
    }
  }
}

TEST_F(ServeTest, SweepsExpiredOutputsBeforeAnything) {
  const std::string old = tmp.Write("run/out/alice/" + RandomID(), "gone", 0640);
  const std::string fresh = tmp.Write("run/out/alice/" + RandomID(), "stays", 0640);
  struct timespec past[2] = {{clock.Now().UnixSec() - 5, 0}, {clock.Now().UnixSec() - 5, 0}};
  struct timespec future[2] = {{clock.Now().UnixSec() + 60, 0}, {clock.Now().UnixSec() + 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), past, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), future, 0), 0);
  c.pushURL = "";
  kiv::testing::LogCapture logs;
  EXPECT_TRUE(StartFails());
  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(fresh));
  EXPECT_TRUE(HasLine(logs.messages(), "sweep: removed 1 expired outputs (<nil>)")) << Lines(logs.messages());
}

TEST_F(ServeTest, RunsWithoutSecretsWhenBundleAndPolicyAreBroken) {
  InstallBundle(DefaultCreds());
  // Signed under another namespace: the bundle does not load.
  ::unlink(c.splitSig().c_str());
  kiv::testing::WriteSshSignature(tmp, "etc/split.json.sig", admin, "kiv-policy", kiv::testing::ReadFile(c.splitBundle()));
  InstallPolicy("render: [\n");
  kiv::testing::LogCapture logs;
  Start();
  std::vector<std::string> lines;
  auto starts = [&](const std::string& prefix) {
    lines = logs.messages();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  // The minute job runs once at start and logs the bundle again.
  EXPECT_TRUE(WaitFor([&] { return starts("split bundle: split bundle signature: "); })) << Lines(lines);
  EXPECT_TRUE(starts("SECRETS UNAVAILABLE: split bundle: split bundle signature: not signed by an admin key ("))
      << Lines(lines);
  EXPECT_TRUE(starts("SECRETS UNAVAILABLE: policy: policy: parse: ")) << Lines(lines);
  EXPECT_TRUE(HasLine(lines, "serving the app on 127.0.0.1:0 (requests in " + c.requestSpool() + ")"))
      << Lines(lines);

  // Requests are still taken in, and told what is wrong.
  const std::string id = RandomID();
  Spool("r", RenderBody(id, "{{ secret \"DB_PASS\" }}"));
  ASSERT_TRUE(WaitFor([&] { return Exists(Err(id)); }));
  EXPECT_EQ(kiv::testing::ReadFile(Err(id)), "split credentials unavailable on this host\n");
}

// The real program: SIGTERM ends it with status 0.
TEST_F(ServeTest, SigtermStopsTheProgram) {
  const int port = kiv::testing::FreeLoopbackPort();
  std::vector<std::string> args = {"serve", "-host", c.host, "-domain", c.domain, "-etc", c.etc,
                                   "-run", c.run, "-state", c.state, "-listen",
                                   "127.0.0.1:" + std::to_string(port), "-push-url", c.pushURL,
                                   "-agents-group", c.agentsGroup, "-ssh-keygen", c.sshKeygen};
  kiv::testing::ChildProcess daemon(kiv::testing::ExecBody(KIV_BIN_PATH, args));
  ASSERT_TRUE(daemon.WaitForOutput("kiv: serving the app on 127.0.0.1:" + std::to_string(port), 20s));
  daemon.Signal(SIGTERM);
  kiv::testing::ChildEnd end = daemon.Wait(20s);
  EXPECT_TRUE(end.exited) << end.output;
  EXPECT_EQ(end.code, 0) << end.output;
}

// ---- intake ----

// A request that parses but is refused: the requester finds "<id>.err"
// with the reason, valid for 10 minutes.
TEST_F(ServeTest, RefusalsAreToldThroughErrFiles) {
  InstallBundle(DefaultCreds());
  Start();
  const std::string sudoPolicy =
      "render:\n  - group: agents\n    names: [\"*\"]\n    max_ttl: 15m\n"
      "sudo:\n  - user: alice\n    max_duration: 1h\n    secrets: [DB_PASS, API_TOKEN]\n";
  struct Case {
    const char* name;
    std::string body;  // with ID for the request id
    std::string want;
    std::string policy = "";  // installed for the case when given
  } cases[] = {
      {"name not in the bundle", RenderBody("ID", "x={{ secret \"NOPE\" }}"), "no secret named NOPE on this host"},
      {"hidden name", RenderBody("ID", "{{ secret \"DB_USER\" }}{{ secret \"API_TOKEN\" }}"),
       "API_TOKEN is hidden: it only goes to an approved sudo command (kiv-request sudo -secret)"},
      {"no names", RenderBody("ID", "just text"), "template references no secret"},
      {"other function", RenderBody("ID", "{{ printf \"x\" }}"),
       "render: template syntax error or unsupported construct"},
      {"ttl over the policy", RenderBody("ID", "{{ secret \"DB_PASS\" }}", "20m"), "not allowed by policy"},
      {"group not in the policy", RenderBody("ID", "{{ secret \"DB_PASS\" }}"), "not allowed by policy",
       "render:\n  - group: staff\n    names: [\"*\"]\n    max_ttl: 15m\n"},
      {"a sudo body", R"({"v":1,"kind":"sudo","id":"ID","code":"ABCDE"})", "unsupported request version or kind"},
      {"extra member", R"({"v":1,"kind":"render","id":"ID","x":1})",
       "request is not valid JSON of the expected shape"},
      {"sudo secrets ttl 8h13m", SudoSecretsBody("ID", RandomID(), {"DB_PASS"}, "8h13m"), "not allowed by policy",
       sudoPolicy},
      {"sudo secrets not in the rule", SudoSecretsBody("ID", RandomID(), {"DB_USER"}), "not allowed by policy",
       sudoPolicy},
      {"sudo secrets without a rule", SudoSecretsBody("ID", RandomID(), {"DB_PASS"}), "not allowed by policy"},
  };
  std::uint32_t next = 70000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ::unlink(c.policy().c_str());
    if (!k.policy.empty()) InstallPolicy(k.policy);
    // Each case from an account of its own (all named alice): one pending
    // request each at most.
    const std::uint32_t who = next++;
    accts->Add({who, "alice", gid, {"alice", "agents"}});
    const std::string id = RandomID();
    std::string body = k.body;
    body.replace(body.find("\"ID\""), 4, "\"" + id + "\"");
    kiv::testing::LogCapture logs;
    d->intake("x.req", who, body);
    ASSERT_TRUE(Exists(Err(id))) << Lines(logs.messages());
    EXPECT_EQ(kiv::testing::ReadFile(Err(id)), k.want + "\n");
    EXPECT_EQ(MTime(Err(id)), clock.Now().Add(10min));
    struct stat st {};
    ASSERT_EQ(::stat(Err(id).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(HasLine(logs.messages(), "refused " + id + " from alice: " + k.want)) << Lines(logs.messages());
    EXPECT_FALSE(d->queue().Pending(id, clock.Now()));
  }
  EXPECT_TRUE(Rings().empty());
}

// Faults of the host are told in general words and logged in detail.
TEST_F(ServeTest, HostFaultsAreToldInGeneralWords) {
  InstallBundle(DefaultCreds());
  Start();
  struct Case {
    const char* name;
    std::function<void()> setup, undo;
    std::string told;
    std::string logged;  // the start of the detailed log line, after "request <id>: "
  } cases[] = {
      {"no bundle", [&] { ::rename(c.splitBundle().c_str(), tmp.Path("aside").c_str()); },
       [&] { ::rename(tmp.Path("aside").c_str(), c.splitBundle().c_str()); }, "no secret named DB_PASS on this host",
       ""},
      {"bundle signature",
       [&] {
         ::unlink(c.splitSig().c_str());
         kiv::testing::WriteSshSignature(tmp, "etc/split.json.sig", admin, "kiv-other",
                                         kiv::testing::ReadFile(c.splitBundle()));
       },
       [&] {
         ::unlink(c.splitSig().c_str());
         kiv::testing::WriteSshSignature(tmp, "etc/split.json.sig", admin, "kiv-split",
                                         kiv::testing::ReadFile(c.splitBundle()));
       },
       "split credentials unavailable on this host", "split bundle signature: not signed by an admin key ("},
      {"policy", [&] { InstallPolicy("nonsense: 1\n"); }, [&] { ::unlink(c.policy().c_str()); },
       "policy unavailable on this host", "policy: "},
      {"policy of another owner", [&] { InstallPolicy("render: []\n"); ::chmod(c.policy().c_str(), 0666); },
       [&] { ::unlink(c.policy().c_str()); }, "policy unavailable on this host",
       "policy file: policy: writable by group or others"},
      {"no release key", [&] { ::rename(c.releaseKeyFile().c_str(), tmp.Path("key").c_str()); },
       [&] { ::rename(tmp.Path("key").c_str(), c.releaseKeyFile().c_str()); },
       "approval app unavailable on this host",
       "release key: state: open release_key: open " + c.releaseKeyFile() +
           ": no such file or directory (run kiv release-key)"},
      {"state directory open to others", [&] { ::chmod(c.state.c_str(), 0755); },
       [&] { ::chmod(c.state.c_str(), 0700); }, "approval app unavailable on this host",
       "state: state directory must be a real directory with mode 0700"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.setup();
    const std::string id = RandomID();
    kiv::testing::LogCapture logs;
    d->intake("x.req", uid, RenderBody(id, "{{ secret \"DB_PASS\" }}"));
    k.undo();
    ASSERT_TRUE(Exists(Err(id))) << Lines(logs.messages());
    EXPECT_EQ(kiv::testing::ReadFile(Err(id)), k.told + "\n");
    if (!k.logged.empty()) {
      const std::string prefix = "request " + id + ": " + k.logged;
      std::vector<std::string> lines = logs.messages();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }))
          << prefix << "\n" << Lines(lines);
    }
  }
}

// Refusals that cannot reach the requester are only logged.
TEST_F(ServeTest, RefusalsThatCannotBeToldAreLogged) {
  InstallBundle(DefaultCreds());
  accts->Add({uid + 1, "bob", gid + 1, {"bob"}});  // no output directory
  Start();
  const std::string id = RandomID();
  struct Case {
    const char* name;
    std::uint32_t who;
    std::string body;
    std::string want;
  } cases[] = {
      {"not JSON", uid, "garbage",
       fmt::format("refused request from uid {}: request is not valid JSON of the expected shape (requester not told)", uid)},
      {"malformed id", uid, RenderBody("BAD", "{{ secret \"DB_PASS\" }}"),
       fmt::format("refused request from uid {}: bad request id or code (requester not told)", uid)},
      {"unknown uid", 777, RenderBody(id, "{{ secret \"DB_PASS\" }}"), "request " + id + ": unknown uid 777"},
      {"parse error of an unknown uid", 778, "{}",
       "refused request from uid 778: unsupported request version or kind (requester not told)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    kiv::testing::LogCapture logs;
    d->intake("x.req", k.who, k.body);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{k.want});
  }
  // Bob has no output directory: his refusal is logged with the reason it
  // could not be told.
  const std::string bobs = RandomID();
  kiv::testing::LogCapture logs;
  d->intake("x.req", uid + 1, RenderBody(bobs, "{{ secret \"NOPE\" }}"));
  ASSERT_EQ(logs.messages().size(), 1u) << Lines(logs.messages());
  EXPECT_EQ(logs.messages()[0].rfind("refused " + bobs + " from bob: no secret named NOPE on this host; could not tell: " +
                                         c.outDir("bob") + ": lstat ",
                                     0),
            0u)
      << logs.messages()[0];
  EXPECT_TRUE(kiv::testing::ListDir(c.outDir("alice")).empty());
}

// An account whose primary group has another member gets no output: the
// log names the group problem, nothing is written.
TEST_F(ServeTest, AGroupWithAnotherMemberGetsNothing) {
  InstallBundle(DefaultCreds());
  Start();
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string problem;
  } cases[] = {
      {"another member", [&] { accts->SetMembers(gid, {"alice", "bob"}); },
       fmt::format("group {} also has member bob", gid)},
      {"another primary user", [&] { accts->SetPrimary(gid, {"alice", "carol"}); },
       fmt::format("group {} is also the primary group of carol", gid)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.spoil();
    const std::string id = RandomID();
    kiv::testing::LogCapture logs;
    d->intake("x.req", uid, RenderBody(id, "{{ secret \"DB_PASS\" }}"));
    std::vector<std::string> want = {
        "request " + id + ": output directory for alice: " + k.problem,
        "refused " + id + " from alice: output directory unavailable: the requester needs a private primary group; could not tell: " +
            k.problem,
    };
    EXPECT_EQ(logs.messages(), want);
    EXPECT_TRUE(kiv::testing::ListDir(c.outDir("alice")).empty());
    EXPECT_FALSE(d->queue().Pending(id, clock.Now()));
    accts->SetMembers(gid, {});
    accts->SetPrimary(gid, {"alice"});
  }
}

TEST_F(ServeTest, OutDirRules) {
  Start();
  struct Case {
    const char* name;
    std::string user;
    std::uint32_t group;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"good", "alice", gid, [] {}, ""},
      {"dot dot", "..", gid, [] {}, "unusable user name"},
      {"slash", "a/b", gid, [] {}, "unusable user name"},
      {"too long", std::string(33, 'a'), gid, [] {}, "unusable user name"},
      {"wrong group", "alice", gid + 7, [] {},
       c.outDir("alice") + " has the wrong owner, group or mode (run kiv prepare)"},
      {"mode 0750", "alice", gid, [&] { ::chmod(c.outDir("alice").c_str(), 0750); },
       c.outDir("alice") + " has the wrong owner, group or mode (run kiv prepare)"},
      {"a link", "link", gid, [&] { ASSERT_EQ(::symlink(c.outDir("alice").c_str(), c.outDir("link").c_str()), 0); },
       c.outDir("link") + " has the wrong owner, group or mode (run kiv prepare)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ::chmod(c.outDir("alice").c_str(), 02750);
    k.setup();
    Result<std::string> dir = d->outDir(k.user, k.group);
    EXPECT_EQ(dir.ok() ? std::string() : dir.error().message(), k.want);
    if (dir.ok()) {
      EXPECT_EQ(*dir, c.outDir("alice"));
    }
  }
}

// Through the spool: a request is queued, the doorbell rings once; a second
// one from the same account is told to wait; a pending request expires
// within a second of its time.
TEST_F(ServeTest, QueuesRingsAndExpires) {
  InstallBundle(DefaultCreds());
  Start();
  kiv::testing::LogCapture logs;
  const std::string first = RandomID(), second = RandomID();
  Spool("one", RenderBody(first, "user={{ secret \"DB_USER\" }} pass={{ secret \"DB_PASS\" }}"));
  ASSERT_TRUE(WaitPending(first));
  // The request is pending a moment before its log line and its doorbell.
  ASSERT_TRUE(WaitFor([&] { return !Rings().empty(); }));
  EXPECT_EQ(Rings(), std::vector<std::string>{first});
  EXPECT_TRUE(HasLine(logs.messages(), "pending release " + first + " from alice: DB_PASS,DB_USER (approve in the app)"))
      << Lines(logs.messages());

  Spool("two", RenderBody(second, "{{ secret \"DB_PASS\" }}"));
  ASSERT_TRUE(WaitFor([&] { return Exists(Err(second)); }));
  EXPECT_EQ(kiv::testing::ReadFile(Err(second)), "this requester already has a pending request\n");
  EXPECT_EQ(Rings().size(), 1u);

  clock.Advance(c.pendingTTL);
  ASSERT_TRUE(WaitFor([&] { return HasLine(logs.messages(), "refused " + first + " from alice: expired without approval"); }, 5s));
  EXPECT_EQ(kiv::testing::ReadFile(Err(first)), "expired without approval\n");
  EXPECT_EQ(Get("/app/v1/request/" + first).status, 404);
}

// Secrets for a sudo window: queued without a doorbell, signed as a
// sudo-release naming the hidden ones; written with their lifetime.
TEST_F(ServeTest, SudoSecretsLifetimes) {
  InstallBundle(DefaultCreds());
  InstallPolicy("sudo:\n  - user: alice\n    max_duration: 1h\n    secrets: [\"*\"]\n");
  Start();
  const std::string id = RandomID(), sudoID = RandomID();
  d->intake("x.req", uid, SudoSecretsBody(id, sudoID, {"API_TOKEN", "DB_PASS"}, "8h12m"));
  ASSERT_TRUE(d->queue().Pending(id, clock.Now())) << (Exists(Err(id)) ? kiv::testing::ReadFile(Err(id)) : "");
  EXPECT_TRUE(Rings().empty());
  SeenRequest seen = Fetch(id);
  EXPECT_TRUE(seen.verified) << seen.verifyOutput;
  EXPECT_EQ(seen.kind, "sudo-release");
  EXPECT_EQ(seen.sudo, sudoID);
  EXPECT_EQ(seen.hidden, std::vector<std::string>{"API_TOKEN"});
  EXPECT_EQ(seen.ttl, "8h12m0s");
  { Error e_ = d->queue().Finish(id, "declined", clock.Now()); ASSERT_FALSE(e_) << e_; }

  struct Case {
    Duration ttl, life;
  } cases[] = {{10min, 2min}, {1h, 48min}, {13min, 2min}, {20min, 8min}};
  for (const Case& k : cases) {
    SCOPED_TRACE(DurationString(k.ttl));
    req::Request r;
    r.ID = RandomID();
    r.Kind = "release";
    r.UID = uid;
    r.Requester = "alice";
    r.Render = std::make_shared<req::RenderReq>();
    r.Render->Names = {"DB_PASS"};
    r.Render->TTL = k.ttl;
    r.Render->SudoFor = RandomID();
    render::Values values;
    values.emplace("DB_PASS", SecretBytes::CopyOf(std::string_view("pw")));
    const std::size_t timersBefore = Timers().size();
    kiv::testing::LogCapture logs;
    { Error e_ = d->writeRender(std::move(values), r); ASSERT_FALSE(e_) << e_; }
    const Time expiry = clock.Now().Add(k.life);
    const std::string secret = c.sudoSecretsDir() + "/" + r.Render->SudoFor + "/DB_PASS";
    EXPECT_EQ(kiv::testing::ReadFile(secret), "pw");
    EXPECT_EQ(MTime(secret), expiry);
    EXPECT_EQ(kiv::testing::ReadFile(Out(r.ID)), "delivered to sudo request " + r.Render->SudoFor + "\n");
    EXPECT_EQ(MTime(Out(r.ID)), expiry);
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{fmt::format("released DB_PASS for sudo request {} of alice (uid {}), kept until {}",
                                                   r.Render->SudoFor, uid, Stamp(expiry))});
    std::vector<Timer> timers = Timers();
    ASSERT_EQ(timers.size(), timersBefore + 1);
    EXPECT_EQ(timers.back().after, k.life);
    // The timer sweeps with the clock of its moment plus a second.
    clock.Advance(k.life);
    timers.back().run();
    EXPECT_FALSE(Exists(secret));
    clock.Advance(-k.life);
  }
}

}  // namespace
}  // namespace kiv::serve::testing
