// The gate with its real unix-socket server: start-up, the SSH intake
// feeding the queue, and the approval app's endpoints as kiv serve
// forwards them, with statements signed by the owner's approval key.
#include "kiv/gate/gate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "base/files.h"
#include "grant/grant.h"
#include "grant/pins.h"
#include "kiv/core/push_relay.h"
#include "kiv/gate/handler.h"
#include "kiv/gate/test_world.h"
#include "reqport/state.h"
#include "reqport/verifier.h"
#include "support/logs.h"
#include "support/program.h"

namespace kiv::gate {
namespace {

using namespace std::chrono_literals;
using kiv::testing::LogCapture;
using kiv::testing::ReadFile;
using testing::HasLine;
using testing::Refusal;
using testing::RunningGate;
using testing::World;
namespace t = kiv::testing;

// Waits until the log holds line.
bool WaitLog(const LogCapture& log, const std::string& line, Duration timeout = 10s) {
  // Polls every 20ms until the deadline, because the gate logs from its own threads at times the
  // test cannot know.
  for (auto end = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
    if (HasLine(log.messages(), line)) return true;
  return false;
}

// Spools b signed by m and waits until the gate has queued it.
std::string Submit(World& w, const reqport::signedBody& b, const reqport::testing::Machine& m) {
  // The gate picks up the spooled file on its own time, so the test waits for the published state
  // to read "pending"; EXPECT rather than ASSERT still hands the id back.
  const std::string id = w.Spool(b, m);
  EXPECT_TRUE(w.WaitState(id, "pending")) << "state: " << w.State(id);
  return id;
}

std::vector<grant::Grant> Grants(const World& w) {
  // A load failure is recorded as a test failure and an empty list comes back, so any size check
  // that follows fails as well.
  Result<std::vector<grant::Grant>> g = grant::LoadGrants(w.c.grants());
  EXPECT_TRUE(g.ok()) << g.error();
  return g.ok() ? *g : std::vector<grant::Grant>{};
}

const char kApproved[] = "{\"result\":\"approved\"}\n";

// Each case spoils one thing in a fresh World; Serve must return that exact error before it serves
// anything, so the stop is never needed.
TEST(GateStart, FailuresEndItWithTheirMessage) {
  struct Case {
    std::string name;
    std::function<void(World&)> spoil;
    std::function<std::string(const World&)> message;
  };
  const std::vector<Case> cases = {
      {"no push URL", [](World& w) { w.c.pushURL.clear(); },
       [](const World&) {
         return std::string(
             "no -push-url: grants cannot be announced: no device would hear of a request");
       }},
      {"no approvers file", [](World& w) { ::unlink(w.c.approvers().c_str()); },
       [](const World& w) {
         // The approvers error keeps its file-level prefixes and gains the hint about kiv prepare
         // and kiv approve-key.
         return "approvers.json: policy: stat: lstat " + w.c.approvers() +
                ": no such file or directory (run kiv prepare as root, then kiv approve-key)";
       }},
      {"approvers of another host", [](World& w) { w.c.host = "db1"; },
       [](const World&) {
         // Approvers written for web1 are refused once the configuration names another host.
         return std::string(
             "approvers.json is for host \"web1\", this host is \"db1\" (run kiv prepare as root, "
             "then kiv approve-key)");
       }},
      {"no socket directory", [](World& w) { ::rmdir((w.c.run + "/gate").c_str()); },
       [](const World& w) {
         // With the socket's directory removed, listening fails and gateListener adds its hint.
         return "gate socket: listen unix " + w.c.gateSocket() +
                ": no such file or directory (kiv prepare makes its directory)";
       }},
      {"no request-port group", [](World& w) { w.c.reqportGroup = "kiv-no-group"; },
       [](const World&) { return std::string("SSH grants are disabled here (no kiv-reqport group)"); }},
      {"a spool of the wrong mode", [](World& w) { ::chmod(w.c.sshSpool().c_str(), 0770); },
       [](const World& w) {
         // A mode other than the one kiv prepare sets makes the SSH intake refuse the spool.
         return w.c.sshSpool() + " has the wrong owner, group or mode (run kiv prepare)";
       }},
  };
  for (const Case& c : cases) {
    World w;
    c.spoil(w);
    LogCapture log;
    core::Shutdown stop;
    Error err = Serve(w.c, stop, w.Opts());
    EXPECT_EQ(err.message(), c.message(w)) << c.name;
    // The error wraps core::ErrNoPushURL(), so Is() still finds it under the longer message.
    if (c.name == "no push URL") {
      EXPECT_TRUE(Is(err, core::ErrNoPushURL()));
    }
    // The intake logs the missing group before Serve returns its own message.
    if (c.name == "no request-port group") {
      EXPECT_EQ(log.messages(),
                std::vector<std::string>{"ssh grants disabled: group kiv-no-group not found"});
    }
  }
}

// A regular file left at the socket path is unlinked and replaced by a socket of mode 0666; Stop
// returning a false Error means the gate ended cleanly.
TEST(GateStart, ReplacesAStaleSocketAndStopsCleanly) {
  World w;
  w.tmp.Write("var/run/kiv/gate/gate.sock", "left over", 0600);
  LogCapture log;
  RunningGate gate(w);
  struct stat st;
  ASSERT_EQ(::lstat(w.c.gateSocket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_TRUE(HasLine(log.messages(), "gate serving the app's SSH and sudo endpoints on " +
                                          w.c.gateSocket() + " (through kiv serve)"));
  EXPECT_FALSE(gate.Stop());
}

TEST(GateEndpoints, OnlyOtherMachinesMayAsk) {
  World w;
  RunningGate gate(w);
  const std::string path = "/app/v1/ssh/" + RandomID();
  struct Case {
    std::string client;  // the X-Kiv-Client header; empty: none
    int status;
  };
  const std::vector<Case> cases = {
      {"", 403},        {"127.0.0.1", 403}, {"::1", 403},           {"10.9.9.9", 403},
      {"::ffff:10.9.9.9", 403}, {"not an address", 403}, {"100.64.0.9:443", 403},
      {"100.64.0.9", 404}, {"::ffff:100.64.0.9", 404}, {"fd7a:115c::9", 404},
  };
  for (const Case& c : cases) {
    net::ClientResponse res = gate.Call("GET", path, "", c.client);
    EXPECT_EQ(res.status, c.status) << c.client;
    // The two refusals differ, so the body shows whether the address check or the lookup answered.
    EXPECT_EQ(res.body, c.status == 403 ? Refusal("not reachable from this host")
                                        : Refusal("no pending batch request with that ID"))
        << c.client;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json") << c.client;
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store") << c.client;
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff") << c.client;
  }
  // Paths the gate does not serve, and the wrong method, are answered in
  // JSON with the headers too.
  for (const auto& [method, p, status, error] :
       std::vector<std::tuple<std::string, std::string, int, std::string>>{
           {"GET", "/", 404, "not found"},
           {"GET", "/app/v1/ssh/", 404, "not found"},
           {"PUT", path, 405, "method not allowed"},
           {"GET", "/app/v1/ssh-batch/" + RandomID(), 405, "method not allowed"}}) {
    // These calls send no client header and still get 404 or 405, so routing and method checks
    // come before the address check.
    net::ClientResponse res = gate.Call(method, p);
    EXPECT_EQ(res.status, status) << method << " " << p;
    EXPECT_EQ(res.body, Refusal(error)) << method << " " << p;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json") << p;
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store") << p;
    if (status == 405) {
      EXPECT_FALSE(res.headers.Get("Allow").empty()) << p;
    }
  }
  // A body over the server's cap is refused unread.
  net::ClientResponse big = gate.Post("/app/v1/ssh-batch/" + RandomID(), std::string(70000, ' '));
  // 70000 bytes is over the server's body cap, so the request is answered 400 before any handler
  // reads it.
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, Refusal("bad request"));
}

TEST(GateEndpoints, ShowsAPendingRequest) {
  World w;
  RunningGate gate(w);
  EXPECT_EQ(gate.Get("/app/v1/ssh/" + RandomID()).body,
            Refusal("no pending batch request with that ID"));
  // A malformed id is answered just like an unknown one.
  EXPECT_EQ(gate.Get("/app/v1/ssh/NOT-AN-ID").status, 404);

  reqport::signedBody alone = w.Body();
  const std::string id = Submit(w, alone, w.builder);
  net::ClientResponse res = gate.Get("/app/v1/ssh/" + id);
  EXPECT_EQ(res.status, 200);
  // When it was taken in and when it stops waiting: the pending lifetime
  // apart, in UTC with whole seconds.
  const std::string times = R"("asked":")" + FormatRFC3339(w.clock.Now().Truncate(1s)) + R"(","expires":")" +
                            FormatRFC3339(w.clock.Now().Add(w.c.pendingTTL).Truncate(1s)) + "\"";
  // The code ABCDE comes from the World. duration is in seconds (1h gives 3600), an unbatched
  // request shows itself as a batch of one host under its own id, and approveKeys lists the
  // owner's key.
  EXPECT_EQ(res.body, R"({"v":1,"host":"web1","id":")" + id + R"(","code":"ABCDE",)" +
                          R"("machine":"builder","fingerprint":")" + w.builder.pin.Fingerprint +
                          R"(","principal":"agent-ci","duration":3600,)" +
                          R"("reason":"deploy the new release",)" + R"("batch":{"id":")" + id +
                          R"(","targets":["web1"]},"approveKeys":[")" + w.owner.text() + "\"]," + times + "}\n");

  // Batch and command as asked; without a readable approvers file no keys.
  reqport::signedBody batched = w.Body("laptop");
  // "1h30m0s" is shown as 5400 seconds, that is 90 × 60.
  batched.duration = "1h30m0s";
  batched.batch = req::Batch{RandomID(), {"db1", "web1"}};
  const std::string id2 = Submit(w, batched, w.laptop);
  // At 0666 the approvers file is refused as writable by others, so approveKeys is left out while
  // the rest is still served.
  ASSERT_EQ(::chmod(w.c.approvers().c_str(), 0666), 0);
  res = gate.Get("/app/v1/ssh/" + id2);
  EXPECT_EQ(res.body, R"({"v":1,"host":"web1","id":")" + id2 + R"(","code":"ABCDE",)" +
                          R"("machine":"laptop","fingerprint":")" + w.laptop.pin.Fingerprint +
                          R"(","principal":"agent-dev","duration":5400,)" +
                          R"("reason":"deploy the new release","batch":{"id":")" +
                          batched.batch->ID + R"(","targets":["db1","web1"]},)" + times + "}\n");
}

// The one approval whose statement is written here byte for byte rather
// than by the encoder: the gate must take the app's bytes as they are.
TEST(GateEndpoints, ApprovesABatchWrittenByHand) {
  World w;
  LogCapture log;
  RunningGate gate(w);
  const std::string id = Submit(w, w.Body(), w.builder);
  const Time now = w.clock.Now();
  // {0} fills both the batch and the requestID, since an unbatched request is its own batch;
  // notAfter is one hour after issuedAt, and the nonce is fixed.
  const std::string statement = fmt::format(
      R"({{"v":1,"kind":"ssh-batch","batch":"{0}","grants":[{{"host":"web1","machine":"builder",)"
      R"("fingerprint":"{1}","principal":"agent-ci","requestID":"{0}"}}],)"
      R"("issuedAt":"{2}","notAfter":"{3}","nonce":"AAECAwQFBgcICQoLDA0ODw=="}})",
      id, w.builder.pin.Fingerprint, FormatRFC3339(now), FormatRFC3339(now.Add(1h)));
  // Signed under the batch tag, the same tag the gate verifies with.
  const Bytes sig = t::SignStatement(w.owner, approval::kBatchTag, statement);
  const std::string body = R"({"statement":")" + Base64Encode(statement) + R"(","sig":")" +
                           Base64Encode(sig) + "\"}";

  net::ClientResponse res = gate.Post("/app/v1/ssh-batch/" + id, body);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kApproved);
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  // "done" is the published state that the agent's client waits for.
  EXPECT_TRUE(w.WaitState(id, "done"));
  EXPECT_TRUE(HasLine(log.messages(), "approved ssh " + id + " from builder in the approval app"));
  // The expiry is now+1h: the request asked for one hour and the statement's notAfter is at the
  // same instant.
  EXPECT_TRUE(HasLine(log.messages(), "granted ssh agent-ci from builder until " +
                                          Stamp(now.Add(1h))));

  // The grant as the store's own loader reads it back, still backed by the
  // owner's signature.
  std::vector<grant::Grant> grants = Grants(w);
  ASSERT_EQ(grants.size(), 1u);
  const grant::Grant& g = grants[0];
  EXPECT_EQ(g.principal, "agent-ci");
  EXPECT_EQ(g.machine, "builder");
  EXPECT_EQ(g.fingerprint, w.builder.pin.Fingerprint);
  EXPECT_EQ(g.expiry, now.Add(1h));
  ASSERT_TRUE(g.batch);
  // The stored statement must be the app's bytes exactly, or the owner's signature would no longer
  // cover it.
  EXPECT_EQ(std::string(g.batch->statement.begin(), g.batch->statement.end()), statement);
  ASSERT_TRUE(g.request);
  // A batch grant carries its batch proof instead of a single-request proof, and no extension yet.
  EXPECT_TRUE(g.proof.empty());
  EXPECT_FALSE(g.extension);
  Result<approval::Approvers> ap = approval::Load(w.c.approvers());
  ASSERT_TRUE(ap.ok());
  // VerifyGrant and CheckSigned both return a false Error on success, so the record still proves
  // itself from the owner's key and the builder's pin.
  EXPECT_FALSE(grant::VerifyGrant(&*ap, now, g));
  EXPECT_FALSE(reqport::CheckSigned(&*g.request, w.builder.pin).error());

  // Approved once: the same batch again is too late.
  res = gate.Post("/app/v1/ssh-batch/" + id, body);
  // Once approved, the request has left the queue, so replaying the same signed body gets 409 and
  // adds no grant.
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, Refusal("request is not pending"));
  EXPECT_EQ(Grants(w).size(), 1u);

  // sshd's authorized-keys command, run as sshd runs it over the same
  // files, with the grant announced as kiv expire would.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: authorized-keys trusts root's files only";
  // authorized-keys reads the announced copy, so it is written here as kiv expire would write it.
  ASSERT_FALSE(grant::SaveGrants(w.c.announced(), grants, 0644));
  // The World's directories are mounted over /usr/local/etc and /var, so the binary finds the test
  // files at its fixed paths.
  t::NamespacedOutcome out = t::RunInMountNamespace(
      KIV_BIN_PATH, {"authorized-keys", "agent-ci", w.builder.pin.Fingerprint},
      {{w.tmp.Path("usr/local/etc"), "/usr/local/etc"}, {w.tmp.Path("var"), "/var"}});
  if (!out.ran) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.out, grant::AuthorizedKeyLine(w.builder.pin, now.Add(1h)));
}

TEST(GateEndpoints, BatchRefusals) {
  World w;
  LogCapture log;
  RunningGate gate(w);
  reqport::signedBody b = w.Body();
  const std::string id = Submit(w, b, w.builder);
  const Time now = w.clock.Now();
  const t::ApprovalKey stranger = t::MakeApprovalKey();
  // good builds a valid statement, and changed alters a copy before it is signed, so each case
  // differs from good in one field only.
  auto good = [&] { return w.BatchFor(b, w.builder, now, 1h); };
  auto changed = [&](std::function<void(approval::BatchStatement&)> f) {
    approval::BatchStatement s = good();
    f(s);
    return w.BatchBody(s);
  };
  std::string big = w.BatchBody(good());
  // A valid body padded with spaces to 8193 bytes is still refused as bad request, so the batch
  // endpoint caps bodies below that size.
  big.resize(8193, ' ');

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;
  };
  // "signed as a decline" uses the owner's own key under the decline tag, so a signature is only
  // good for the kind it was made for. "signed three minutes ago" stretches its duration by 3min
  // so notAfter stays now+1h and only the age is wrong.
  const std::vector<Case> cases = {
      {"not JSON", "approve", 400, "bad request"},
      {"an unknown member", R"({"statement":"","sig":"","x":1})", 400, "bad request"},
      {"8193 bytes", big, 400, "bad request"},
      {"another key", json::EncodeCompact(t::SignBatch(stranger, good())), 403,
       "batch signature does not verify"},
      {"signed as a decline",
       json::EncodeCompact(t::SignBytes<approval::BatchStatement>(w.owner, approval::kDeclineTag,
                                                                  json::EncodeCompact(good()))),
       403, "batch signature does not verify"},
      {"no entry for this host",
       changed([](approval::BatchStatement& s) { s.grants[0].host = "db1"; }), 403,
       "batch has no grant for this host"},
      {"another principal",
       changed([](approval::BatchStatement& s) { s.grants[0].principal = "agent-x"; }), 403,
       "the batch's entry for this host does not match its request"},
      {"root the agent did not ask for",
       changed([](approval::BatchStatement& s) { s.grants[0].root = true; }), 403,
       "the batch's entry for this host does not match its request"},
      {"a command the agent did not ask for",
       changed([](approval::BatchStatement& s) { s.grants[0].command = {"id"}; }), 403,
       "the batch's entry for this host does not match its request"},
      {"another request",
       changed([](approval::BatchStatement& s) { s.grants[0].requestID = RandomID(); }), 403,
       "the batch's entry for this host does not match its request"},
      {"another batch id", changed([](approval::BatchStatement& s) { s.batch = RandomID(); }), 403,
       "the batch's ID or hosts differ from the agent's request"},
      {"another host too",
       changed([](approval::BatchStatement& s) { s.grants.push_back(t::NewBatchGrant("db1")); }),
       403, "the batch's ID or hosts differ from the agent's request"},
      {"signed three minutes ago",
       w.BatchBody(w.BatchFor(b, w.builder, now.Add(-3min), 1h + 3min)), 403,
       "the batch statement is not from now"},
      {"half an hour for an hour", w.BatchBody(w.BatchFor(b, w.builder, now, 30min)), 403,
       "the batch statement covers less than the requested duration"},
  };
  // Only the 403 refusals are logged, as "batch <id>: refused: <error>", and the line is checked
  // for each.
  for (const Case& c : cases) {
    net::ClientResponse res = gate.Post("/app/v1/ssh-batch/" + id, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, Refusal(c.error)) << c.name;
    if (c.status == 403) {
      EXPECT_TRUE(HasLine(log.messages(), "batch " + id + ": refused: " + c.error)) << c.name;
    }
  }
  // Unknown or malformed ids.
  for (const std::string& other : {RandomID(), std::string("NOT-AN-ID")}) {
    // Unknown and malformed ids get 409 here, unlike the 404 of the GET endpoint.
    net::ClientResponse res = gate.Post("/app/v1/ssh-batch/" + other, w.BatchBody(good()));
    EXPECT_EQ(res.status, 409) << other;
    EXPECT_EQ(res.body, Refusal("request is not pending")) << other;
  }
  // Approvers that cannot be read.
  ASSERT_EQ(::chmod(w.c.approvers().c_str(), 0666), 0);
  // Approvers that cannot be read give a 500, and the log carries the loader's full error.
  net::ClientResponse res = gate.Post("/app/v1/ssh-batch/" + id, w.BatchBody(good()));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, Refusal("approvers unavailable"));
  EXPECT_TRUE(HasLine(log.messages(), "batch " + id +
                                          ": approvers.json: approvers.json: policy: writable by "
                                          "group or others"));
  ASSERT_EQ(::chmod(w.c.approvers().c_str(), 0644), 0);

  // No refusal changed anything: still pending, and no grant.
  EXPECT_EQ(w.State(id), "pending\n");
  // No refusal used the request up: its state is still pending, it can still be viewed, no grant
  // exists, and a correct approval still succeeds.
  EXPECT_EQ(gate.Get("/app/v1/ssh/" + id).status, 200);
  EXPECT_TRUE(Grants(w).empty());
  EXPECT_EQ(gate.Post("/app/v1/ssh-batch/" + id, w.BatchBody(good())).body, kApproved);
}

TEST(GateEndpoints, ABatchMustListTheHostsAsTheAgentDid) {
  World w;
  LogCapture log;
  RunningGate gate(w);
  reqport::signedBody b = w.Body("laptop");
  // The agent listed web1, db1, db2; swapping the last two entries gives web1, db2, db1, which is
  // refused.
  b.batch = req::Batch{RandomID(), {"web1", "db1", "db2"}};
  const std::string id = Submit(w, b, w.laptop);
  approval::BatchStatement s = w.BatchFor(b, w.laptop, w.clock.Now(), 1h);
  std::swap(s.grants[1], s.grants[2]);
  net::ClientResponse res = gate.Post("/app/v1/ssh-batch/" + id, w.BatchBody(s));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, Refusal("the batch's ID or hosts differ from the agent's request"));

  std::swap(s.grants[1], s.grants[2]);
  // A host left out that did not take the request: the others in order
  // still make the batch.
  approval::BatchStatement partial = s;
  // Dropping db1 leaves web1, db2 in the agent's order and is accepted; swapping them to db2, web1
  // is refused.
  partial.grants.erase(partial.grants.begin() + 1);
  approval::BatchStatement partialSwapped = partial;
  std::swap(partialSwapped.grants[0], partialSwapped.grants[1]);
  res = gate.Post("/app/v1/ssh-batch/" + id, w.BatchBody(partialSwapped));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, Refusal("the batch's ID or hosts differ from the agent's request"));
  EXPECT_EQ(gate.Post("/app/v1/ssh-batch/" + id, w.BatchBody(partial)).body, kApproved);
  // When the agent asked in a batch, the log names the batch id as well.
  EXPECT_TRUE(HasLine(log.messages(), "approved ssh " + id + " from laptop in batch " +
                                          b.batch->ID + " in the approval app"));
}

TEST(GateEndpoints, TwoApprovalsAtOnceMakeOneGrant) {
  World w;
  RunningGate gate(w);
  for (int round = 0; round < 3; ++round) {
    reqport::signedBody b = w.Body();
    const std::string id = Submit(w, b, w.builder);
    const std::string body = w.BatchBody(w.BatchFor(b, w.builder, w.clock.Now(), 1h));
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    // Both posts wait on one shared future, so they are released together and race for the same
    // pending request.
    auto post = [&] {
      ready.wait();
      return gate.Post("/app/v1/ssh-batch/" + id, body);
    };
    auto first = std::async(std::launch::async, post);
    auto second = std::async(std::launch::async, post);
    go.set_value();
    std::vector<net::ClientResponse> answers = {first.get(), second.get()};
    // Sorting by status puts the 200 first, whichever thread won.
    std::sort(answers.begin(), answers.end(),
              [](const auto& a, const auto& b) { return a.status < b.status; });
    EXPECT_EQ(answers[0].status, 200) << round;
    EXPECT_EQ(answers[0].body, kApproved);
    EXPECT_EQ(answers[1].status, 409) << round;
    EXPECT_EQ(answers[1].body, Refusal("request is not pending"));
    std::vector<grant::Grant> grants = Grants(w);
    // Exactly one grant per request id, with three rounds giving three grants in all.
    EXPECT_EQ(std::count_if(grants.begin(), grants.end(),
                            [&](const grant::Grant& g) { return g.statement->requestID == id; }),
              1)
        << round;
    EXPECT_TRUE(w.WaitState(id, "done"));
  }
  EXPECT_EQ(Grants(w).size(), 3u);
}

TEST(GateEndpoints, AGrantThatCannotBeRecordedFailsTheRequest) {
  World w;
  LogCapture log;
  RunningGate gate(w);
  reqport::signedBody b = w.Body();
  const std::string id = Submit(w, b, w.builder);
  // A directory where grants.json should be makes recording fail.
  ASSERT_EQ(::mkdir(w.c.grants().c_str(), 0700), 0);
  net::ClientResponse res =
      gate.Post("/app/v1/ssh-batch/" + id, w.BatchBody(w.BatchFor(b, w.builder, w.clock.Now(), 1h)));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, Refusal("approved, but the grant could not be recorded"));
  EXPECT_TRUE(HasLine(log.messages(), "batch " + id + ": approved, but: grants: not a regular file"));
  // The request has left the queue even though no grant was recorded, so it cannot be approved a
  // second time.
  EXPECT_EQ(gate.Get("/app/v1/ssh/" + id).status, 404) << "no longer pending";
}

// A grant of builder approved through the gate; returns the request id.
std::string Granted(World& w, RunningGate& gate, Duration asked = 1h) {
  reqport::signedBody b = w.Body();
  // The duration is sent as text and the statement covers exactly the time asked, so the approval
  // is accepted.
  b.duration = DurationString(asked);
  const std::string id = Submit(w, b, w.builder);
  net::ClientResponse res = gate.Post("/app/v1/ssh-batch/" + id,
                                      w.BatchBody(w.BatchFor(b, w.builder, w.clock.Now(), asked)));
  EXPECT_EQ(res.body, kApproved);
  return id;
}

std::string EndBody(const World& w, Time issued, std::vector<approval::HostRequest> ends) {
  // The signed end statement names (host, request id) pairs, and one statement may cover several
  // hosts.
  return json::EncodeCompact(t::SignEnd(w.owner, t::NewEnd(issued, std::move(ends))));
}

TEST(GateEndpoints, EndsALiveGrantOnce) {
  World w;
  LogCapture log;
  RunningGate gate(w);
  const std::string id = Granted(w, gate);
  const Time now = w.clock.Now();
  const std::string end = EndBody(w, now, {{"web1", id}, {"db1", id}});

  struct Case {
    std::string name, id, body;
    int status;
    std::string error;
  };
  // "NOT-AN-ID" is refused as "no grant with that ID", while a well-formed unknown id further down
  // gets "no live grant". Refusals are logged under the id in the path.
  const std::vector<Case> cases = {
      {"not an id", "NOT-AN-ID", end, 404, "no grant with that ID"},
      {"not JSON", id, "end", 400, "bad request"},
      {"another grant only", id, EndBody(w, now, {{"web1", RandomID()}}), 403,
       "the statement does not name this grant"},
      {"another host only", id, EndBody(w, now, {{"db1", id}}), 403,
       "end statement names no grant on this host"},
      {"three minutes old", id, EndBody(w, now.Add(-3min), {{"web1", id}}), 403,
       "the statement is not from now"},
      {"signed as an extension", id,
       json::EncodeCompact(t::SignBytes<approval::EndStatement>(
           w.owner, approval::kExtendTag, json::EncodeCompact(t::NewEnd(now, {{"web1", id}})))),
       403, "signature does not verify"},
  };
  for (const Case& c : cases) {
    net::ClientResponse res = gate.Post("/app/v1/ssh-end/" + c.id, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, Refusal(c.error)) << c.name;
    if (c.status == 403) {
      EXPECT_TRUE(HasLine(log.messages(), "end " + id + ": refused: " + c.error)) << c.name;
    }
  }
  const std::string unknown = RandomID();
  net::ClientResponse res =
      gate.Post("/app/v1/ssh-end/" + unknown, EndBody(w, now, {{"web1", unknown}}));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, Refusal("no live grant with that ID"));
  struct stat st;
  // No failed end writes anything: the ended file does not exist yet.
  EXPECT_NE(::lstat(w.c.ended().c_str(), &st), 0) << "nothing recorded yet";

  res = gate.Post("/app/v1/ssh-end/" + id, end);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"result\":\"ended\"}\n");
  EXPECT_TRUE(HasLine(log.messages(), "ended " + id + " early in the approval app"));
  Result<std::vector<approval::EndProof>> ends = grant::LoadEnded(w.c.ended());
  ASSERT_TRUE(ends.ok());
  ASSERT_EQ(ends->size(), 1u);
  const std::string recorded = ReadFile(w.c.ended());

  // Ended already: another end of it is answered as ended before, and
  // nothing is written.
  res = gate.Post("/app/v1/ssh-end/" + id, EndBody(w, now, {{"web1", id}}));
  // A repeat end reports already:true, and the file's bytes stay the same.
  EXPECT_EQ(res.body, "{\"result\":\"ended\",\"already\":true}\n");
  EXPECT_EQ(ReadFile(w.c.ended()), recorded);
}

std::string ExtendBody(const World& w, Time issued, const std::string& id, Time until) {
  return json::EncodeCompact(
      t::SignExtend(w.owner, t::NewExtend(issued, {approval::ExtendEntry{"web1", id, until}})));
}

TEST(GateEndpoints, EndsASudoWindowToo) {
  World w;
  RunningGate gate(w);
  const Time now = w.clock.Now();
  approval::SudoStatement s = t::NewSudo("web1", "alice", 1001, now, 1h);
  grant::SudoGrant g;
  g.requestID = s.requestID;
  g.user = "alice";
  g.uid = 1001;
  g.expiry = now.Add(1h);
  g.proof = t::SignSudo(w.owner, s);
  g.request = Bytes{'{', '}'};
  // The sudo window is added straight to its store and ended through the same ssh-end endpoint as
  // an SSH grant.
  ASSERT_FALSE(grant::AddSudoGrant(w.c.sudoGrants(), now, nullptr, g));
  net::ClientResponse res =
      gate.Post("/app/v1/ssh-end/" + s.requestID, EndBody(w, now, {{"web1", s.requestID}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"result\":\"ended\"}\n");

  // A sudo window is not extended; the answer says why, not that nothing
  // lives under its id. (A fresh one: the one above has ended.)
  approval::SudoStatement s2 = t::NewSudo("web1", "alice", 1001, now, 1h);
  g.requestID = s2.requestID;
  g.proof = t::SignSudo(w.owner, s2);
  ASSERT_FALSE(grant::AddSudoGrant(w.c.sudoGrants(), now, nullptr, g));
  // Extending a sudo window is refused with its reason, not with "no live grant".
  res = gate.Post("/app/v1/ssh-extend/" + s2.requestID, ExtendBody(w, now, s2.requestID, now.Add(2h)));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, Refusal("a sudo window is not extended: extension is for SSH logins"));

  // A sudo grants file that cannot be read: the gate cannot tell.
  w.tmp.Write("var/db/kiv-gate/sudo-grants.json.new", "{", 0600);
  // The bad file is renamed into place so it is replaced whole; since the gate cannot read sudo
  // grants, it cannot tell whether an unknown id names one and answers 500.
  ASSERT_EQ(::rename(w.tmp.Path("var/db/kiv-gate/sudo-grants.json.new").c_str(),
                     w.c.sudoGrants().c_str()),
            0);
  const std::string other = RandomID();
  res = gate.Post("/app/v1/ssh-end/" + other, EndBody(w, now, {{"web1", other}}));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, Refusal("grants unavailable"));
}

TEST(GateEndpoints, ExtendsALiveGrantWithinItsBounds) {
  World w;
  LogCapture log;
  RunningGate gate(w);
  const std::string id = Granted(w, gate);
  const Time approvedAt = w.clock.Now();
  const Time until = approvedAt.Add(2h);

  struct Case {
    std::string name, id, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not an id", "x", ExtendBody(w, approvedAt, id, until), 404, "no grant with that ID"},
      {"not JSON", id, "[]", 400, "bad request"},
      {"another grant", id, ExtendBody(w, approvedAt, RandomID(), until), 403,
       "the statement does not name this grant"},
      {"three minutes old", id, ExtendBody(w, approvedAt.Add(-3min), id, until), 403,
       "the statement is not from now"},
      {"no live grant", RandomID(), "", 404, "no live grant with that ID"},
  };
  for (Case c : cases) {
    // This body needs the case's own random id, which is why the loop copies each case.
    if (c.body.empty()) c.body = ExtendBody(w, approvedAt, c.id, until);
    net::ClientResponse res = gate.Post("/app/v1/ssh-extend/" + c.id, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, Refusal(c.error)) << c.name;
  }

  // The policy decides how long from now.
  w.WritePolicy("ssh:\n  - machine: builder\n    principals: [agent-ci]\n    max_duration: 2h\n    sudo: root\n");
  // With max_duration at 2h and the clock not yet moved, approvedAt+3h is three hours from now and
  // is refused.
  net::ClientResponse res =
      gate.Post("/app/v1/ssh-extend/" + id, ExtendBody(w, approvedAt, id, approvedAt.Add(3h)));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, Refusal("longer than the policy allows from now"));
  EXPECT_TRUE(HasLine(log.messages(),
                      "extend " + id + ": refused: longer than the policy allows from now"));
  // A policy file writable by others cannot be used, so the extension is refused as "policy
  // unavailable".
  ASSERT_EQ(::chmod(w.c.policy().c_str(), 0666), 0);
  res = gate.Post("/app/v1/ssh-extend/" + id, ExtendBody(w, approvedAt, id, until));
  EXPECT_EQ(res.body, Refusal("policy unavailable"));
  w.WritePolicy(testing::kPolicy);

  // approvedAt+2h fits the restored policy; the answer gives the new end in RFC 3339.
  res = gate.Post("/app/v1/ssh-extend/" + id, ExtendBody(w, approvedAt, id, until));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"result\":\"extended\",\"until\":\"" + FormatRFC3339(until) + "\"}\n");

  // An end that is not later than the one the grant has changes nothing:
  // refused, with the end it keeps.
  for (const Time earlier : {until, until.Add(-30min)}) {
    // An end equal to or 30min before the current one is refused, and the refusal names the end
    // the grant keeps.
    res = gate.Post("/app/v1/ssh-extend/" + id, ExtendBody(w, approvedAt, id, earlier));
    EXPECT_EQ(res.status, 403) << FormatRFC3339(earlier);
    EXPECT_EQ(res.body, Refusal("the grant already lasts until " + Stamp(until) +
                                ": an extension can only lengthen it"));
  }
  EXPECT_TRUE(HasLine(log.messages(), "extended ssh " + id + " until " + FormatRFC3339(until) +
                                          " in the approval app"));
  // Only the one accepted extension was recorded; none of the refusals wrote to the file.
  Result<std::vector<approval::ExtendProof>> ext = grant::LoadExtended(w.c.extended());
  ASSERT_TRUE(ext.ok());
  EXPECT_EQ(ext->size(), 1u);

  // Half an hour on, no extension reaches past 8 hours 1 minute from the
  // approval, however recent it is.
  w.clock.Advance(30min);
  // After 30 minutes the cap still counts from the approval: approvedAt+8h1min+1s is refused and
  // approvedAt+8h1min is accepted.
  const Time later = w.clock.Now();
  res = gate.Post("/app/v1/ssh-extend/" + id,
                  ExtendBody(w, later, id, approvedAt.Add(8h + 1min + 1s)));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, Refusal("access can last at most 8 hours from the approval"));
  res = gate.Post("/app/v1/ssh-extend/" + id, ExtendBody(w, later, id, approvedAt.Add(8h + 1min)));
  EXPECT_EQ(res.status, 200);

  // An ended grant is extended no more.
  ASSERT_EQ(gate.Post("/app/v1/ssh-end/" + id, EndBody(w, later, {{"web1", id}})).status, 200);
  // After an end, the grant is no longer live for extension.
  res = gate.Post("/app/v1/ssh-extend/" + id, ExtendBody(w, later, id, later.Add(1h)));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, Refusal("no live grant with that ID"));
}

// An extension keeps a grant live past its first expiry: the owner can
// still extend it and end it early, also once grants.json has dropped it
// and only kiv expire's announced copy carries its extended end.
TEST(GateEndpoints, AnExtendedGrantStaysLiveForTheOwner) {
  World w;
  RunningGate gate(w);
  // Granted for 1h, then extended to 3h; at 90 minutes the first expiry has passed and a further
  // extension to 4h still succeeds.
  const std::string id = Granted(w, gate, 1h);
  const Time approvedAt = w.clock.Now();
  ASSERT_EQ(gate.Post("/app/v1/ssh-extend/" + id, ExtendBody(w, approvedAt, id, approvedAt.Add(3h))).status,
            200);

  w.clock.Advance(90min);
  Time now = w.clock.Now();
  net::ClientResponse res =
      gate.Post("/app/v1/ssh-extend/" + id, ExtendBody(w, now, id, approvedAt.Add(4h)));
  EXPECT_EQ(res.status, 200) << res.body;

  // The gate's file without it, as after the next grant it records.
  Result<std::vector<grant::Grant>> grants = grant::LoadGrants(w.c.grants());
  // The record is copied with its extended end, as the announced copy carries it, and grants.json
  // is then emptied.
  ASSERT_TRUE(grants.ok() && grants->size() == 1u);
  grant::Grant announced = grants->front();
  announced.expiry = approvedAt.Add(4h);
  ASSERT_FALSE(grant::SaveGrants(w.c.grants(), {}, 0600));
  const std::string end = EndBody(w, now, {{"web1", id}});
  res = gate.Post("/app/v1/ssh-end/" + id, end);
  // Held in neither grants.json nor the announced copy, the grant is unknown.
  EXPECT_EQ(res.status, 404) << "known nowhere";
  EXPECT_EQ(res.body, Refusal("no live grant with that ID"));

  ::mkdir(w.c.expireState.c_str(), 0755);
  // With the announced copy alone holding it, the same end statement now succeeds.
  ASSERT_FALSE(grant::SaveGrants(w.c.announced(), {announced}, 0644));
  res = gate.Post("/app/v1/ssh-end/" + id, end);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"result\":\"ended\"}\n");

  // Ended, it is extended no more.
  res = gate.Post("/app/v1/ssh-extend/" + id, ExtendBody(w, now, id, approvedAt.Add(5h)));
  // Ended from the announced copy, the grant cannot be extended either.
  EXPECT_EQ(res.status, 404);
}

std::string DeclineBody(const World& w, Time issued, const std::string& id,
                        const std::string& host = "web1") {
  // The signed decline names one (host, request id) pair, with web1 by default.
  return json::EncodeCompact(
      t::SignDecline(w.owner, t::NewDecline(issued, {approval::HostRequest{host, id}})));
}

TEST(GateEndpoints, DeclinesAPendingRequest) {
  World w;
  LogCapture log;
  RunningGate gate(w);
  const std::string id = Submit(w, w.Body(), w.builder);
  const Time now = w.clock.Now();
  struct Case {
    std::string name, id, body;
    int status;
    std::string error;
  };
  // An unknown id gets 409 like a late approval; the 403 refusals are logged under the id in the
  // path.
  const std::vector<Case> cases = {
      {"unknown", RandomID(), DeclineBody(w, now, id), 409, "request is not pending"},
      {"not JSON", id, "no", 400, "bad request"},
      {"another request", id, DeclineBody(w, now, RandomID()), 403,
       "the statement does not name this request"},
      {"another host", id, DeclineBody(w, now, id, "db1"), 403,
       "decline statement names no request on this host"},
      {"three minutes old", id, DeclineBody(w, now.Add(-3min), id), 403,
       "the statement is not from now"},
  };
  for (const Case& c : cases) {
    net::ClientResponse res = gate.Post("/app/v1/decline/" + c.id, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, Refusal(c.error)) << c.name;
    if (c.status == 403) {
      EXPECT_TRUE(HasLine(log.messages(), "decline " + id + ": refused: " + c.error)) << c.name;
    }
  }
  ASSERT_EQ(::chmod(w.c.approvers().c_str(), 0666), 0);
  // Unreadable approvers refuse a decline as well.
  EXPECT_EQ(gate.Post("/app/v1/decline/" + id, DeclineBody(w, now, id)).body,
            Refusal("approvers unavailable"));
  ASSERT_EQ(::chmod(w.c.approvers().c_str(), 0644), 0);

  net::ClientResponse res = gate.Post("/app/v1/decline/" + id, DeclineBody(w, now, id));
  EXPECT_EQ(res.status, 200);
  // A decline answers with the state, not a result, and publishes "declined" for the agent.
  EXPECT_EQ(res.body, "{\"state\":\"declined\"}\n");
  EXPECT_TRUE(HasLine(log.messages(), "decline " + id + ": declined in the app"));
  EXPECT_TRUE(w.WaitState(id, "declined"));
  res = gate.Post("/app/v1/decline/" + id, DeclineBody(w, now, id));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, Refusal("request is not pending"));
}

TEST(GateEndpoints, UnansweredRequestsExpire) {
  World w;
  LogCapture log;
  RunningGate gate(w);
  const std::string id = Submit(w, w.Body(), w.builder);
  // Moving the clock by pendingTTL makes the request due; the sweep runs on its own schedule, so
  // the log is polled for.
  w.clock.Advance(w.c.pendingTTL);
  EXPECT_TRUE(WaitLog(log, "ssh " + id + " from builder: expired without approval"));
  EXPECT_TRUE(w.WaitState(id, "expired"));
  // An expired request is gone from the queue.
  EXPECT_EQ(gate.Get("/app/v1/ssh/" + id).status, 404);
}

// The queue lives in memory: what a stopped gate had pending is gone, and
// the next gate settles the states it left before taking anything in, so
// that the agent's client stops waiting.
TEST(GateRestart, SettlesTheStatesTheLastRunLeftPending) {
  World w;
  std::string unanswered, recorded, over;
  {
    RunningGate gate(w);
    unanswered = Submit(w, w.Body("laptop"), w.laptop);
    // over is granted for one minute and recorded for an hour; the first gate stops when its scope
    // closes.
    over = Granted(w, gate, 1min);
    recorded = Granted(w, gate);
    ASSERT_TRUE(w.WaitState(recorded, "done"));
  }
  // Gates stopped after recording a grant and before publishing it; one of
  // the grants has ended since.
  for (const std::string& id : {recorded, over})
    ASSERT_FALSE(reqport::WriteState(w.c.sshStateDir(), id, "pending"));
  // A "declined" state is already final, and settling must leave it alone.
  const std::string declined = RandomID();
  ASSERT_FALSE(reqport::WriteState(w.c.sshStateDir(), declined, "declined"));
  ASSERT_EQ(w.State(unanswered), "pending\n");

  LogCapture log;
  // After two minutes over's grant has ended and settles as expired, recorded's grant is still
  // live and settles as done, and unanswered had no grant, so it expires.
  w.clock.Advance(2min);
  RunningGate gate(w);
  const std::vector<std::pair<std::string, std::string>> settled = {
      {unanswered, "expired"}, {recorded, "done"}, {over, "expired"}};
  for (const auto& [id, state] : settled) {
    EXPECT_EQ(w.State(id), state + "\n") << id;
    EXPECT_TRUE(HasLine(log.messages(), "ssh intake: " + id + " was pending when the gate last stopped: " + state))
        << id;
  }
  EXPECT_EQ(w.State(declined), "declined\n");
  EXPECT_EQ(gate.Get("/app/v1/ssh/" + unanswered).status, 404);
  // The machine may ask again at once.
  Submit(w, w.Body("laptop"), w.laptop);
  // The new request is taken at once, and the settled state of the old one stays as it was.
  EXPECT_EQ(w.State(unanswered), "expired\n");
}

TEST(GateDaemon, RecordsTheGrantUntilTheEarlierEnd) {
  World w;
  LogCapture log;
  auto q = req::NewQueue(w.c.pendingTTL, w.clock.Fn());
  // The daemon runs on its own queue and clock here, without a server.
  gateDaemon d(w.c, q, w.clock.Fn());
  const Time now = w.clock.Now();
  auto request = [&](Duration asked, Duration window) {
    req::Request r;
    r.ID = RandomID();
    r.Kind = "ssh";
    r.Requester = "builder";
    auto g = std::make_shared<req::GrantReq>();
    g->Machine = "builder";
    g->Fingerprint = w.builder.pin.Fingerprint;
    g->Principal = "agent-ci";
    g->Duration = asked;
    approval::Statement st;
    st.requestID = r.ID;
    st.issuedAt = now;
    st.notAfter = now.Add(window);
    g->Statement = st;
    g->BatchProof = approval::BatchProof{Bytes{'x'}, Bytes{'y'}};
    r.Grant = g;
    return r;
  };
  // Two hours asked on a statement that ends in one: the statement's end.
  ASSERT_FALSE(d.approve(request(2h, 1h)));
  // 2h asked on a 1h statement gives now+1h; 30min asked gives now+30min. Grants are read back in
  // the order they were added.
  ASSERT_FALSE(d.approve(request(30min, 1h)));
  std::vector<grant::Grant> grants = Grants(w);
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].expiry, now.Add(1h));
  EXPECT_EQ(grants[1].expiry, now.Add(30min));
  EXPECT_TRUE(HasLine(log.messages(),
                      "granted ssh agent-ci from builder until " + Stamp(now.Add(1h))));

  req::Request unsigned_ = request(1h, 1h);
  // Without its batch proof, or with a kind other than ssh, the request is refused before anything
  // is written.
  unsigned_.Grant->BatchProof.reset();
  EXPECT_EQ(d.approve(unsigned_).message(), "not a signed ssh grant");
  req::Request sudo = request(1h, 1h);
  sudo.Kind = "sudo";
  EXPECT_EQ(d.approve(sudo).message(), "not a signed ssh grant");

  // refuse only logs, as "<kind> <id> from <requester>: <reason>".
  d.refuse("expired without approval", unsigned_);
  EXPECT_TRUE(HasLine(log.messages(),
                      "ssh " + unsigned_.ID + " from builder: expired without approval"));
}

TEST(CheckBatch, NotAnSSHRequest) {
  World w;
  req::Request r;
  r.ID = RandomID();
  r.Kind = "sudo";
  approval::BatchStatement s = w.BatchFor(w.Body(), w.builder, w.clock.Now(), 1h);
  approval::BatchProof p = t::SignBatch(w.owner, s);
  approval::Approvers ap = t::ApproversFor("web1", {&w.owner});
  // The statement is validly signed by the owner for web1, so the refusal comes from the request's
  // kind alone.
  EXPECT_EQ(checkBatch(ap, p.statement, p.sig, r, w.clock.Now()).error().message(),
            "not an SSH request");
}

}  // namespace
}  // namespace kiv::gate
