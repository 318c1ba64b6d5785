/*
 * Tests the request port client against loopback servers. ScriptedPort answers GET polls from a
 * script, so Wait's counting of failed and pending polls can be traced poll by poll. TakingPort
 * records each POST, so SubmitBatch's envelope and signed body can be parsed back with the
 * protocol functions. Keys are fresh Ed25519 keys made in a temporary directory, and ssh-keygen
 * does the signing. Quick clients poll every 5 ms so that long scripts finish fast, while one
 * context test uses a 30 s interval to show that cancellation, not the interval, ends the wait.
 */
#include "reqport/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "reqport/client/protocol.h"
#include "reqport/client/test_server.h"
#include "sshsig/public_key.h"
#include "sshsig/sshsig.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::reqport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LoopbackServer;

// Twenty-six lowercase letters, a form Wait accepts as a request id; the bad-id test shows that
// uppercase letters or a trailing digit in the same length are refused.
constexpr char kID[] = "aaaaaaaaaaaaaaaaaaaaaaaaaa";

// A request port that answers polls from a script: one answer per poll,
// the last one repeated.
class ScriptedPort {
 public:
  struct Reply {
    int status;
    std::string body;
  };

  // The script is a queue: each poll takes the front reply and pops it only while more than one
  // remains, so the last reply answers every later poll. The poll count and the ids asked for are
  // kept under mu_, which the accessors below also take.
  explicit ScriptedPort(std::vector<Reply> script) : script_(script.begin(), script.end()) {
    server_.router().Handle("GET", "/request/{id}", [this](const net::Request& req, net::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      ++polls_;
      ids_.push_back(req.Param("id"));
      Reply r = script_.front();
      if (script_.size() > 1) script_.pop_front();
      res = net::Response::JSON(r.status, r.body);
    });
    server_.Start();
  }

  std::string URL() const { return server_.URL(); }
  int polls() {
    std::lock_guard<std::mutex> lock(mu_);
    return polls_;
  }
  std::vector<std::string> ids() {
    std::lock_guard<std::mutex> lock(mu_);
    return ids_;
  }

 private:
  LoopbackServer server_;
  std::mutex mu_;
  std::deque<Reply> script_;
  int polls_ = 0;
  std::vector<std::string> ids_;
};

// A pending 200, and a 404 that Wait counts as a failed poll; State builds a 200 naming any state,
// known or not.
const ScriptedPort::Reply kPending{200, "{\"state\":\"pending\"}\n"};
const ScriptedPort::Reply kUnknown{404, "{\"error\":\"not found\"}\n"};
ScriptedPort::Reply State(std::string s) { return {200, "{\"state\":\"" + s + "\"}\n"}; }

// A client with a 5 ms interval, so a ten-poll script sleeps about 50 ms rather than the 2 seconds
// per poll used when Interval is not positive.
Client Quick() {
  Client c;
  c.Interval = 5ms;
  return c;
}

// For each final state the script gives two pendings and then that state, so Wait must poll
// exactly three times, each time for kID, and stop at the first final answer.
TEST(Wait, ReturnsAFinalStateAsSoonAsItIsPublished) {
  for (const char* final : {"denied", "done", "refused", "declined", "expired", "failed"}) {
    ScriptedPort port({kPending, kPending, State(final)});
    Result<std::string> s = Quick().Wait(Context(), port.URL(), kID);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(*s, final);
    EXPECT_EQ(port.polls(), 3) << final;
    EXPECT_EQ(port.ids(), std::vector<std::string>(3, kID));
  }
}

// Only 404s: five failures in a row with no pending between them, so the fifth ends the wait with
// its own error and no sixth poll is made.
TEST(Wait, GivesUpAfterFiveFailedPolls) {
  ScriptedPort port({kUnknown});
  Result<std::string> s = Quick().Wait(Context(), port.URL(), kID);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "polling failed: HTTP 404 (request unknown to the server?)");
  EXPECT_EQ(port.polls(), 5);
}

// Trace: four 404s make four failures, the pending at poll five resets the count, then the 503 and
// three 404s make four more, and the tenth poll's done ends the wait before any run of five.
TEST(Wait, PendingStartsTheCountAgain) {
  ScriptedPort port({kUnknown, kUnknown, kUnknown, kUnknown, kPending, {503, "busy"}, kUnknown,
                     kUnknown, kUnknown, State("done")});
  Result<std::string> s = Quick().Wait(Context(), port.URL(), kID);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, "done");
  EXPECT_EQ(port.polls(), 10);

  // The pending at poll one resets the count, then polls two to six fail five times in a row, so
  // the sixth (a 503) ends the wait and its status is the one in the message.
  ScriptedPort failing({kPending, kUnknown, {500, ""}, kUnknown, kUnknown, {503, ""}});
  s = Quick().Wait(Context(), failing.URL(), kID);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "polling failed: HTTP 503 (request unknown to the server?)");
  EXPECT_EQ(failing.polls(), 6);
}

TEST(Wait, AnswersThatMakeNoSense) {
  // Every answer is a 200; the table holds plain texts, since g++ 12 at -O3
  // misreads an initializer list of records that hold strings as reading
  // uninitialised memory (-Wmaybe-uninitialized).
  struct Case {
    const char* body;
    const char* err;
  };
  // Every body is a 200 that cannot end the wait: not JSON, no state, a non-string state, data
  // after the object, and states outside the known list including the empty one. Their errors are
  // Wait's own, not the failed-poll message.
  const std::vector<Case> cases = {
      {"pending", "unreadable response"},
      {"{}", "unreadable response"},
      {"{\"state\":3}", "unreadable response"},
      {"{\"state\":\"pending\"} {}", "unreadable response"},
      {"{\"state\":\"approved\"}", "unknown state in response"},
      {"{\"state\":\"\"}", "unknown state in response"},
  };
  for (const Case& c : cases) {
    ScriptedPort port({ScriptedPort::Reply{200, c.body}});
    Result<std::string> s = Quick().Wait(Context(), port.URL(), kID);
    ASSERT_FALSE(s.ok()) << c.body;
    EXPECT_EQ(s.error().message(), c.err) << c.body;
  }
  // Extra members are no reason to stop.
  ScriptedPort port({{200, "{\"state\":\"done\",\"since\":1}"}});
  Result<std::string> s = Quick().Wait(Context(), port.URL(), kID);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, "done");
}

// Wait checks the id before any request is made: empty, uppercase, too short, ending in a digit,
// and a path-like value are all refused, and the port records no poll, so none of them reaches the
// URL.
TEST(Wait, BadIdIsRefusedWithoutAPoll) {
  ScriptedPort port({kPending});
  for (const char* id : {"", "AAAAAAAAAAAAAAAAAAAAAAAAAA", "aaaa", "aaaaaaaaaaaaaaaaaaaaaaaaa1", "../../etc"}) {
    Result<std::string> s = Quick().Wait(Context(), port.URL(), id);
    ASSERT_FALSE(s.ok()) << id;
    EXPECT_EQ(s.error().message(), "bad request id");
  }
  EXPECT_EQ(port.polls(), 0);
}

TEST(Wait, TransportFailuresCountAsFailedPolls) {
  // A port that nobody listens on: take one from a server and close it.
  std::string url;
  {
    LoopbackServer gone;
    gone.Start();
    url = gone.URL();
  }
  Result<std::string> s = Quick().Wait(Context(), url, kID);
  ASSERT_FALSE(s.ok());
  // The failed-poll message wraps the transport error, which starts with the method and the full
  // URL; Quick's interval keeps the five connection failures short.
  const std::string want = "polling failed: GET " + url + "/request/" + kID + ": ";
  EXPECT_EQ(s.error().message().rfind(want, 0), 0u) << s.error();
}

// The first wait sleeps up to 30 s after its first pending poll; the other thread cancels after 50
// ms, so Wait must wake through the context and return ErrCanceled after exactly one poll. The
// second wait polls every 5 ms until its 100 ms timeout, and the deadline's message comes back
// unwrapped.
TEST(Wait, EndsWithItsContext) {
  ScriptedPort port({kPending});
  Client slow;
  slow.Interval = 30s;
  Context ctx;
  // Captured by copy: the copy shares the context's state, so cancelling it ends the ctx that Wait
  // holds.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto start = Clock::now();
  Result<std::string> s = slow.Wait(ctx, port.URL(), kID);
  canceller.join();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrCanceled())) << s.error();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(port.polls(), 1);

  s = Quick().Wait(Context::WithTimeout(100ms), port.URL(), kID);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded())) << s.error();
  EXPECT_EQ(s.error().message(), "context deadline exceeded");
}

// A request port that takes every POST and keeps what came.
class TakingPort {
 public:
  // Every POST to /request is stored and answered with the same status and body; the default 202
  // with an empty body is what SubmitBatch accepts here, while any other status, even 200, is a
  // refusal.
  explicit TakingPort(int status = 202, std::string answer = "") {
    server_.router().Handle("POST", "/request", [=, this](const net::Request& req, net::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      posts_.push_back(req);
      res = net::Response::JSON(status, answer);
    });
    server_.Start();
  }
  std::string URL() const { return server_.URL(); }
  std::vector<net::Request> posts() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }

 private:
  LoopbackServer server_;
  std::mutex mu_;
  std::vector<net::Request> posts_;
};

// What a client asks a target for in the plainest case: a login of
// agent-ci from builder for 90 minutes, with its reason.
RequestAsk LoginAsk() {
  RequestAsk a;
  a.Machine = "builder";
  a.Principal = "agent-ci";
  a.Duration = 90min;
  a.Reason = "rotate the certificates";
  return a;
}

// Signs a batch request with a command and checks each field of the posted body against the ask:
// the 90-minute Duration appears as "1h30m0s", root is false, id and code match what SubmitBatch
// returned, and the nonce is a fresh id distinct from the request id.
TEST(SubmitBatch, SignsAndPostsTheEnvelope) {
  kiv::testing::TempDir dir;
  kiv::testing::SshKey key = kiv::testing::MakeEd25519Key(dir, "id_ed25519");
  TakingPort port;
  RequestAsk asked = LoginAsk();
  asked.Batch = req::Batch{"cccccccccccccccccccccccccc", {"web1", "db1"}};
  asked.Command = {"/usr/bin/systemctl", "restart", "postfix"};

  // The body's time stamp holds whole seconds, so the lower bound is truncated too; an untruncated
  // bound taken in the same second could sort after the stamp.
  const Time before = Now().Truncate(1s);
  Result<Submitted> sub = Client().SubmitBatch(Context(), port.URL(), key.path, "web1", asked);
  ASSERT_TRUE(sub.ok()) << sub.error();
  EXPECT_TRUE(ValidID(sub->ID));
  EXPECT_TRUE(ValidCode(sub->Code));

  std::vector<net::Request> posts = port.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].headers.Get("Content-Type"), "application/json");
  Result<parsedEnvelope> env = parseEnvelope(posts[0].body);
  ASSERT_TRUE(env.ok()) << env.error();
  // Compact, with the body's members in their order.
  EXPECT_EQ(posts[0].body, encodeEnvelope(env->env));
  Result<signedBody> b = parseBody(env->body);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(AsText(env->body), encodeBody(*b));
  EXPECT_EQ(b->v, 1);
  EXPECT_EQ(b->kind, "ssh");
  EXPECT_EQ(b->target, "web1");
  EXPECT_EQ(b->machine, "builder");
  EXPECT_EQ(b->principal, "agent-ci");
  EXPECT_EQ(b->duration, "1h30m0s");
  EXPECT_FALSE(b->root);
  EXPECT_EQ(b->batch, asked.Batch);
  EXPECT_EQ(b->reason, asked.Reason);
  EXPECT_EQ(b->command, asked.Command);
  EXPECT_EQ(b->id, sub->ID);
  EXPECT_EQ(b->code, sub->Code);
  EXPECT_TRUE(ValidID(b->nonce));
  EXPECT_NE(b->nonce, b->id);
  Result<Time> ts = parseUTC(b->ts);
  ASSERT_TRUE(ts.ok()) << b->ts;
  EXPECT_GE(*ts, before);
  EXPECT_LE(*ts, Now());

  // The signature is ssh-keygen's, over the body bytes, under "kiv-ssh".
  Result<sshsig::AuthorizedKeyLine> pub = sshsig::ParseAuthorizedKey(key.public_key);
  ASSERT_TRUE(pub.ok()) << pub.error();
  EXPECT_FALSE(sshsig::Verify(pub->key, "kiv-ssh", env->body, env->env.sig)) << env->env.sig;
  EXPECT_TRUE(sshsig::Verify(pub->key, "kiv-push", env->body, env->env.sig));

  // Every request is new.
  Result<Submitted> again = Client().SubmitBatch(Context(), port.URL(), key.path, "web1", LoginAsk());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(again->ID, sub->ID);
  Result<parsedEnvelope> env2 = parseEnvelope(port.posts().at(1).body);
  ASSERT_TRUE(env2.ok());
  Result<signedBody> b2 = parseBody(env2->body);
  ASSERT_TRUE(b2.ok());
  EXPECT_NE(b2->nonce, b->nonce);
  // LoginAsk has no batch and no command, so both members are omitted from the body and decode
  // back as absent and empty.
  EXPECT_FALSE(b2->batch.has_value());
  EXPECT_TRUE(b2->command.empty());
}

// Every answer but the accepted one becomes "request refused by web1: HTTP <status>", with the
// answer's error text in parentheses only when it is a non-empty JSON string of at most 80
// characters without control characters such as escape or line feed; 81 characters or a number
// drop it. A 429 without Retry-After adds the 10-second window.
TEST(SubmitBatch, Refusals) {
  kiv::testing::TempDir dir;
  kiv::testing::SshKey key = kiv::testing::MakeEd25519Key(dir, "id_ed25519");
  struct Case {
    int status;
    std::string answer;
    std::string err;
  };
  const std::vector<Case> cases = {
      {403, "{\"error\":\"refused\"}\n", "request refused by web1: HTTP 403 (refused)"},
      // Without a Retry-After, the request port limiter's window.
      {429, "{\"error\":\"rate limited\"}\n",
       "request refused by web1: HTTP 429 (rate limited); try again in 10 seconds"},
      {200, "{\"id\":\"x\"}\n", "request refused by web1: HTTP 200"},
      {500, "internal", "request refused by web1: HTTP 500"},
      {400, "{\"error\":\"\"}", "request refused by web1: HTTP 400"},
      {400, "{\"error\":\"" + std::string(80, 'x') + "\"}", "request refused by web1: HTTP 400 (" + std::string(80, 'x') + ")"},
      {400, "{\"error\":\"" + std::string(81, 'x') + "\"}", "request refused by web1: HTTP 400"},
      {400, "{\"error\":\"bad\\u001b[31m\"}", "request refused by web1: HTTP 400"},
      {400, "{\"error\":\"bad\\nline\"}", "request refused by web1: HTTP 400"},
      {400, "{\"error\":7}", "request refused by web1: HTTP 400"},
  };
  for (const Case& c : cases) {
    TakingPort port(c.status, c.answer);
    Result<Submitted> sub = Client().SubmitBatch(Context(), port.URL(), key.path, "web1", LoginAsk());
    ASSERT_FALSE(sub.ok()) << c.answer;
    EXPECT_EQ(sub.error().message(), c.err);
  }
}

// Each failure comes before any POST, as the port's empty record at the end shows: a batch whose
// list lacks web1, keys ssh-keygen cannot read (exit 255), a signer that produces nothing, a
// signer that cannot be started, a base URL with a line feed, and a context cancelled before the
// call.
TEST(SubmitBatch, FailsBeforePostingWhenTheRequestCannotBeMade) {
  kiv::testing::TempDir dir;
  kiv::testing::SshKey key = kiv::testing::MakeEd25519Key(dir, "id_ed25519");
  dir.Write("not-a-key", "hello\n", 0600);
  TakingPort port;

  RequestAsk bad = LoginAsk();
  bad.Batch = req::Batch{"cccccccccccccccccccccccccc", {"db1", "db2"}};
  Result<Submitted> sub = Client().SubmitBatch(Context(), port.URL(), key.path, "web1", bad);
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().message(), "batch: the request's own target is not in it");

  for (const std::string& file : {dir.Path("missing"), dir.Path("not-a-key")}) {
    sub = Client().SubmitBatch(Context(), port.URL(), file, "web1", LoginAsk());
    ASSERT_FALSE(sub.ok());
    EXPECT_EQ(sub.error().message(), "ssh-keygen sign failed (is " + file +
                                         " a readable, unencrypted private key?): exit status 255");
  }

  // /bin/true exits with success but yields no signature, which gives the separate "produced no
  // signature" error rather than a sign failure.
  Client odd;
  odd.SSHKeygen = "/bin/true";
  sub = odd.SubmitBatch(Context(), port.URL(), key.path, "web1", LoginAsk());
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().message(), "ssh-keygen produced no signature");

  odd.SSHKeygen = dir.Path("no-such-program");
  sub = odd.SubmitBatch(Context(), port.URL(), key.path, "web1", LoginAsk());
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().message(), "ssh-keygen sign failed (is " + key.path +
                                       " a readable, unencrypted private key?): fork/exec " +
                                       dir.Path("no-such-program") + ": no such file or directory");

  sub = Client().SubmitBatch(Context(), "http://127.0.0.1:8444\n", key.path, "web1", LoginAsk());
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().message().rfind("build request: ", 0), 0u) << sub.error();

  // Cancelled before the call, so SubmitBatch returns the context's own error, recognisable
  // through Is.
  Context ended;
  ended.Cancel();
  sub = Client().SubmitBatch(ended, port.URL(), key.path, "web1", LoginAsk());
  ASSERT_FALSE(sub.ok());
  EXPECT_TRUE(Is(sub.error(), ErrCanceled())) << sub.error();

  EXPECT_TRUE(port.posts().empty());
}

// The base URL carries a user and password; the transport error must show the URL with the
// password replaced by xxxxx and the password itself nowhere in the message.
TEST(SubmitBatch, TransportErrorsHideAPassword) {
  kiv::testing::TempDir dir;
  kiv::testing::SshKey key = kiv::testing::MakeEd25519Key(dir, "id_ed25519");
  std::string hostport;
  {
    LoopbackServer gone;
    gone.Start();
    hostport = gone.server.Address();
  }
  Result<Submitted> sub =
      Client().SubmitBatch(Context(), "http://agent:s3cret@" + hostport, key.path, "web1", LoginAsk());
  ASSERT_FALSE(sub.ok());
  const std::string want = "POST http://agent:xxxxx@" + hostport + "/request: ";
  EXPECT_EQ(sub.error().message().rfind(want, 0), 0u) << sub.error();
  EXPECT_EQ(sub.error().message().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace kiv::reqport
