/*
 * Tests the verifier end to end with real ssh-keygen keys and signatures. They cover the accepted
 * request and its grant, the refusal order and kinds with their log lines, the replaceable
 * signature hook, and the four non-waiting slots. They also cover the checkFields table, nonce
 * expiry and cap, and CheckSigned errors. VerifierTest builds a config whose hooks read fixture
 * fields, so each case sets pinsError, policyError or fullRootError before building a fresh
 * Verifier. The hooks also record every policy call, which lets tests assert the machine,
 * principal, duration and level passed.
 */
#include "reqport/verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reqport/test_fixture.h"

namespace kiv::reqport {
namespace {

using namespace std::chrono_literals;
using kiv::testing::TempDir;
using testing::Body;
using testing::FakeClock;
using testing::kSelf;
using testing::LogLines;
using testing::Machine;
using testing::SignedEnvelope;

// One recorded call of the Allow hook, so tests can assert what the verifier asked the policy.
struct PolicyCall {
  std::string machine, principal;
  kiv::Duration duration;
  policy::Level level;
};

// The fixture pins two machines, builder and other, each with its own key in the temporary
// directory. Tests sign with builder's key unless they test a wrong key.
class VerifierTest : public ::testing::Test {
 protected:
  VerifierTest() : builder(dir, "builder"), other(dir, "other") {}

  VerifyConfig Config() {
    VerifyConfig c;
    c.Self = kSelf;
    // other comes first in the list, so a match on builder shows that the lookup compares machine
    // names rather than taking the first pin.
    c.Pins = [this]() -> Result<std::vector<grant::Pin>> {
      if (pinsError) return pinsError;
      return std::vector<grant::Pin>{other.pin, builder.pin};
    };
    // The hook records under a mutex because FourSlotsAndNoWaiting calls Verify from several
    // threads. A default Error means allowed.
    c.Allow = [this](const std::string& m, const std::string& p, kiv::Duration d,
                     policy::Level l) -> Error {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back({m, p, d, l});
      return policyError;
    };
    c.FullRoot = [this] { return fullRootError; };
    c.Now = clock.Func();
    c.Start = start;
    c.Logf = log.Func();
    return c;
  }

  TempDir dir;
  Machine builder;
  Machine other;  // pinned too
  FakeClock clock{Now()};
  // The start is an hour back, so bodies stamped at clock.Now() pass the process-start check.
  Time start = Now().Add(-1h);
  LogLines log;
  Error pinsError, policyError, fullRootError;
  std::mutex mu;
  std::vector<PolicyCall> calls;
};

TEST_F(VerifierTest, AcceptsARequestSignedBySshKeygen) {
  Verifier v(Config());
  signedBody b = Body(clock.Now());
  // The batch names kSelf alongside db1, which the batch check accepts.
  b.batch = req::Batch{RandomID(), {"db1", kSelf}};
  // A non-root command makes the policy level kCommand, which is asserted below.
  b.command = {"/usr/bin/systemctl", "restart", "postfix"};
  b.duration = "90m";
  const std::string body = encodeBody(b);
  const std::string env = SignedEnvelope(dir, builder.key, body);

  Verified out = v.Verify(env);
  ASSERT_TRUE(out.ok()) << out.refused->reason;
  EXPECT_EQ(out.id, b.id);
  const req::Request& r = out.request;
  EXPECT_EQ(r.ID, b.id);
  EXPECT_EQ(r.Kind, "ssh");
  EXPECT_EQ(r.Code, "ABCDE");
  EXPECT_EQ(r.Requester, "builder");
  // Verify never sets UID, so it keeps its default of zero.
  EXPECT_EQ(r.UID, 0u);
  EXPECT_EQ(r.Created, clock.Now());
  ASSERT_NE(r.Grant, nullptr);
  const req::GrantReq& g = *r.Grant;
  EXPECT_EQ(g.Target, kSelf);
  EXPECT_EQ(g.Machine, "builder");
  EXPECT_EQ(g.Fingerprint, builder.pin.Fingerprint);
  EXPECT_EQ(g.Principal, "agent-ci");
  EXPECT_EQ(g.Duration, kiv::Duration(90min));
  EXPECT_FALSE(g.Root);
  EXPECT_EQ(g.Reason, b.reason);
  EXPECT_EQ(g.Command, b.command);
  EXPECT_EQ(g.Batch, b.batch);
  // The signed request is kept exactly as received.
  EXPECT_EQ(AsText(g.Signed.body), body);
  Result<parsedEnvelope> pe = parseEnvelope(env);
  ASSERT_TRUE(pe.ok());
  EXPECT_EQ(g.Signed.sig, pe->env.sig);

  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].machine, "builder");
  EXPECT_EQ(calls[0].principal, "agent-ci");
  EXPECT_EQ(calls[0].duration, kiv::Duration(90min));
  EXPECT_EQ(calls[0].level, policy::Level::kCommand);
  // Success logs exactly one line, and the policy was asked exactly once.
  EXPECT_EQ(log.Take(), std::vector<std::string>{"reqport: verified machine=builder"});

  // The same envelope again: its nonce has been seen.
  out = v.Verify(env);
  // The replay is refused as rejected, yet the id and machine are still reported because both were
  // found before the nonce check.
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.refused->kind, RefusalKind::kRejected);
  EXPECT_EQ(out.refused->reason, "nonce replayed or cache full");
  EXPECT_EQ(out.refused->error().message(), "nonce replayed or cache full");
  EXPECT_EQ(out.id, b.id);
  EXPECT_EQ(log.Take(),
            std::vector<std::string>{"reqport: refused (nonce replayed or cache full) machine=builder"});
}

TEST_F(VerifierTest, AsksThePolicyAtTheRightLevel) {
  Verifier v(Config());
  signedBody root = Body(clock.Now());
  root.root = true;
  signedBody login = Body(clock.Now());
  // Each Body call yields a fresh nonce, since the second Verify is not refused as a replay.
  ASSERT_TRUE(v.Verify(SignedEnvelope(dir, builder.key, root)).ok());
  Verified out = v.Verify(SignedEnvelope(dir, builder.key, login));
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out.request.Grant->Root);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].level, policy::Level::kRoot);
  // The plain login asks at kNone, with the fixture's default duration of one hour.
  EXPECT_EQ(calls[1].level, policy::Level::kNone);
  EXPECT_EQ(calls[1].duration, kiv::Duration(1h));
}

TEST_F(VerifierTest, Refusals) {
  struct Case {
    std::string name;
    std::function<std::string()> envelope;  // made after setup ran
    std::function<void()> setup;
    RefusalKind kind;
    std::string reason;
    bool machineKnown;
    bool idKnown;
  };
  signedBody wrong = Body(clock.Now());
  wrong.target = "db1";
  signedBody unknown = Body(clock.Now(), "stranger");
  signedBody old = Body(clock.Now().Add(-3min));
  signedBody root = Body(clock.Now());
  root.root = true;
  signedBody withCommand = Body(clock.Now());
  withCommand.command = {"/usr/bin/true"};
  signedBody badID = Body(clock.Now());
  badID.id = "not-an-id";
  std::string extra = encodeBody(Body(clock.Now()));
  // An extra key inserted just before the closing brace makes the body fail the strict parse while
  // it is still signed correctly.
  extra.insert(extra.size() - 1, ",\"more\":1");

  // The cases follow Verify's check order. machineKnown is false until the pin is found, and
  // idKnown is false when no body parsed or its id had the wrong form.
  const std::vector<Case> cases = {
      {"not an envelope", [] { return std::string("{}"); }, nullptr, RefusalKind::kMalformed,
       "envelope", false, false},
      {"body not strict", [&] { return SignedEnvelope(dir, builder.key, extra); }, nullptr,
       RefusalKind::kMalformed, "body shape", false, false},
      {"another target", [&] { return SignedEnvelope(dir, builder.key, wrong); }, nullptr,
       RefusalKind::kRejected, "wrong target", false, true},
      {"no pins", [&] { return SignedEnvelope(dir, builder.key, Body(clock.Now())); },
       [&] { pinsError = Error::New("pinned_keys: file too large"); }, RefusalKind::kUnavailable,
       "pins unavailable", false, true},
      {"machine not pinned", [&] { return SignedEnvelope(dir, builder.key, unknown); }, nullptr,
       RefusalKind::kRejected, "unknown machine", false, true},
      {"signed under another namespace",
       [&] { return SignedEnvelope(dir, builder.key, Body(clock.Now()), "kiv-push"); }, nullptr,
       RefusalKind::kRejected, "bad signature", true, true},
      {"signed by another machine's key",
       [&] { return SignedEnvelope(dir, other.key, Body(clock.Now())); }, nullptr,
       RefusalKind::kRejected, "bad signature", true, true},
      {"signed by a key nobody pinned",
       [&] {
         kiv::testing::SshKey stray = kiv::testing::MakeEd25519Key(dir, "stray");
         return SignedEnvelope(dir, stray, Body(clock.Now()));
       },
       nullptr, RefusalKind::kRejected, "bad signature", true, true},
      {"3 minutes old", [&] { return SignedEnvelope(dir, builder.key, old); }, nullptr,
       RefusalKind::kMalformed, "timestamp outside window", true, true},
      {"bad id", [&] { return SignedEnvelope(dir, builder.key, badID); }, nullptr,
       RefusalKind::kMalformed, "id, nonce or code format", true, false},
      {"policy says no", [&] { return SignedEnvelope(dir, builder.key, Body(clock.Now())); },
       [&] { policyError = Error::New("policy: not allowed"); }, RefusalKind::kDenied, "policy",
       true, true},
      {"no full root here", [&] { return SignedEnvelope(dir, builder.key, root); },
       [&] { fullRootError = Error::New("no full root on this host"); }, RefusalKind::kDenied,
       "no full root on this host", true, true},
  };
  for (const Case& c : cases) {
    // The error hooks are reset before each case, and a fresh Verifier is built, so neither hook
    // state nor nonces leak between cases.
    pinsError = policyError = fullRootError = Error();
    if (c.setup) c.setup();
    Verifier v(Config());
    Verified out = v.Verify(c.envelope());
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.refused->kind, c.kind) << c.name;
    EXPECT_EQ(out.refused->reason, c.reason) << c.name;
    EXPECT_EQ(out.id.empty(), !c.idKnown) << c.name;
    EXPECT_EQ(log.Take(), std::vector<std::string>{"reqport: refused (" + c.reason + ")" +
                                                   (c.machineKnown ? " machine=builder" : "")})
        << c.name;
  }

  // Full root is only asked about for root; a command window passes.
  fullRootError = Error::New("no full root on this host");
  Verifier v(Config());
  // With fullRootError set, a non-root command request still passes, because the hook is asked
  // only for root.
  EXPECT_TRUE(v.Verify(SignedEnvelope(dir, builder.key, withCommand)).ok());
  // Without a policy hook nothing is allowed.
  VerifyConfig noPolicy = Config();
  // Clearing Allow alone is enough for a denial.
  noPolicy.Allow = nullptr;
  Verified out = Verifier(noPolicy).Verify(SignedEnvelope(dir, builder.key, Body(clock.Now())));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.refused->kind, RefusalKind::kDenied);
}

TEST_F(VerifierTest, SignatureCheckCanBeReplaced) {
  VerifyConfig c = Config();
  std::vector<std::string> seen;
  // The hook replaces the SSHSIG check, so the signature text below is never parsed. The hook
  // receives the pin, the decoded body bytes and the armored signature as sent.
  c.SigCheck = [&](const grant::Pin& pin, std::span<const std::uint8_t> body,
                   std::string_view sig) -> Error {
    seen.push_back(pin.Machine + " " + std::string(AsText(body)) + " " + std::string(sig));
    return {};
  };
  Verifier v(c);
  signedBody b = Body(clock.Now());
  envelope e;
  e.body = Base64Encode(encodeBody(b));
  e.sig = "-----BEGIN SSH SIGNATURE-----\nnotchecked\n-----END SSH SIGNATURE-----\n";
  EXPECT_TRUE(v.Verify(encodeEnvelope(e)).ok());
  EXPECT_EQ(seen, std::vector<std::string>{"builder " + encodeBody(b) + " " + e.sig});
}

TEST_F(VerifierTest, FourSlotsAndNoWaiting) {
  VerifyConfig c = Config();
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  // Each call blocks inside the signature check while holding a slot, until the main thread sets
  // release.
  c.SigCheck = [&](const grant::Pin&, std::span<const std::uint8_t>, std::string_view) -> Error {
    std::unique_lock<std::mutex> lock(m);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return {};
  };
  Verifier v(c);
  auto envelopeOf = [&] {
    envelope e;
    e.body = Base64Encode(encodeBody(Body(clock.Now())));
    e.sig = "-----BEGIN SSH SIGNATURE-----\nAAAA\n-----END SSH SIGNATURE-----\n";
    return encodeEnvelope(e);
  };
  std::vector<std::thread> held;
  std::atomic<int> verified{0};
  for (int i = 0; i < Verifier::kSlots; ++i) {
    held.emplace_back([&, env = envelopeOf()] {
      if (v.Verify(env).ok()) ++verified;
    });
  }
  {
    std::unique_lock<std::mutex> lock(m);
    // Waiting until all kSlots threads are inside makes sure every slot is held before the extra
    // call.
    cv.wait(lock, [&] { return inside == Verifier::kSlots; });
  }
  // The fifth call is refused as busy at once rather than waiting, since try_acquire never blocks.
  Verified busy = v.Verify(envelopeOf());
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.refused->kind, RefusalKind::kBusy);
  EXPECT_EQ(busy.refused->reason, "verifier busy");
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  for (auto& t : held) t.join();
  EXPECT_EQ(verified.load(), Verifier::kSlots);
  // Every slot was given back, refusals after the signature included.
  signedBody late = Body(clock.Now().Add(-1h));
  // Twice kSlots refusals after the signature check follow, each timestamped an hour ago. If any
  // slot leaked, a later call would be refused as busy instead of for its timestamp, and the final
  // Verify would fail.
  for (int i = 0; i < 2 * Verifier::kSlots; ++i) {
    envelope e;
    e.body = Base64Encode(encodeBody(late));
    e.sig = "-----BEGIN SSH SIGNATURE-----\nAAAA\n-----END SSH SIGNATURE-----\n";
    EXPECT_EQ(v.Verify(encodeEnvelope(e)).refused->reason, "timestamp outside window");
  }
  EXPECT_TRUE(v.Verify(envelopeOf()).ok());
}

TEST(CheckFields, Table) {
  const Time now = testing::T0();
  // The start truncates to now minus 30 seconds. So now-30s passes and now-31s is refused, while
  // the two-minute window passes +2min and refuses -121s and ±3min.
  const Time start = now.Add(-30s).Add(std::chrono::milliseconds(700));  // 14:59:30.7
  struct Case {
    std::string name;
    std::function<void(signedBody&)> change;
    std::string err;  // empty: passes
  };
  // Each case changes one field of a valid body, and an empty err means the body must pass.
  const std::vector<Case> cases = {
      {"valid", [](signedBody&) {}, ""},
      {"version 2", [](signedBody& b) { b.v = 2; }, "version or kind"},
      {"kind in capitals", [](signedBody& b) { b.kind = "SSH"; }, "version or kind"},
      {"fraction in ts", [](signedBody& b) { b.ts = "2026-01-02T15:00:00.5Z"; }, "timestamp format"},
      {"offset in ts", [](signedBody& b) { b.ts = "2026-01-02T16:00:00+01:00"; }, "timestamp format"},
      {"no ts", [](signedBody& b) { b.ts.clear(); }, "timestamp format"},
      {"3 minutes old", [&](signedBody& b) { b.ts = formatUTC(now.Add(-3min)); }, "timestamp outside window"},
      {"3 minutes ahead", [&](signedBody& b) { b.ts = formatUTC(now.Add(3min)); }, "timestamp outside window"},
      {"2 minutes ahead", [&](signedBody& b) { b.ts = formatUTC(now.Add(2min)); }, ""},
      {"2 minutes 1 second old", [&](signedBody& b) { b.ts = formatUTC(now.Add(-121s)); },
       "timestamp outside window"},
      {"before the process started", [&](signedBody& b) { b.ts = formatUTC(now.Add(-31s)); },
       "timestamp before process start"},
      {"in the second the process started", [&](signedBody& b) { b.ts = formatUTC(now.Add(-30s)); }, ""},
      {"bad id", [](signedBody& b) { b.id = "aaaa"; }, "id, nonce or code format"},
      {"bad nonce", [](signedBody& b) { b.nonce = "AAAAAAAAAAAAAAAAAAAAAAAAAA"; }, "id, nonce or code format"},
      {"bad code", [](signedBody& b) { b.code = "ABCDI"; }, "id, nonce or code format"},
      {"code in lower case", [](signedBody& b) { b.code = "abcde"; }, "id, nonce or code format"},
      {"principal root", [](signedBody& b) { b.principal = "root"; }, "principal format"},
      {"principal without a name", [](signedBody& b) { b.principal = "agent-"; }, "principal format"},
      {"principal too long", [](signedBody& b) { b.principal = "agent-" + std::string(31, 'a'); },
       "principal format"},
      {"empty reason", [](signedBody& b) { b.reason.clear(); }, "reason"},
      {"reason with a tab", [](signedBody& b) { b.reason = "a\tb"; }, "reason"},
      {"reason of 201 characters", [](signedBody& b) { b.reason = std::string(201, 'r'); }, "reason"},
      {"root and a command",
       [](signedBody& b) {
         b.root = true;
         b.command = {"/usr/bin/true"};
       },
       "command"},
      {"command sudo", [](signedBody& b) { b.command = {"/usr/bin/sudo", "-i"}; }, "command"},
      {"relative command", [](signedBody& b) { b.command = {"ls"}; }, "command"},
      {"command allowed", [](signedBody& b) { b.command = {"/usr/bin/systemctl", "restart", "x"}; }, ""},
      {"batch without own target",
       [](signedBody& b) { b.batch = req::Batch{"cccccccccccccccccccccccccc", {"db1", "db2"}}; }, "batch"},
      {"batch of one", [](signedBody& b) { b.batch = req::Batch{"cccccccccccccccccccccccccc", {"web1"}}; },
       "batch"},
      {"batch", [](signedBody& b) { b.batch = req::Batch{"cccccccccccccccccccccccccc", {"web1", "db1"}}; }, ""},
      {"59 seconds", [](signedBody& b) { b.duration = "59s"; }, "duration"},
      {"1 minute", [](signedBody& b) { b.duration = "60s"; }, ""},
      {"8 hours", [](signedBody& b) { b.duration = "8h"; }, ""},
      {"8h0m1s", [](signedBody& b) { b.duration = "8h0m1s"; }, "duration"},
      {"negative", [](signedBody& b) { b.duration = "-1h"; }, "duration"},
      {"no unit", [](signedBody& b) { b.duration = "3600"; }, "duration"},
      {"empty duration", [](signedBody& b) { b.duration.clear(); }, "duration"},
  };
  for (const Case& c : cases) {
    signedBody b = Body(now);
    c.change(b);
    Result<kiv::Duration> d = checkFields(b, now, start);
    if (c.err.empty()) {
      EXPECT_TRUE(d.ok()) << c.name << ": " << d.error();
    } else {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error().message(), c.err) << c.name;
    }
  }
  signedBody b = Body(now);
  b.duration = "1h30m";
  // Compound durations parse: "1h30m" gives 90 minutes.
  EXPECT_EQ(checkFields(b, now, start).value(), kiv::Duration(90min));
  // The checks come in order: a body wrong in everything fails the first.
  signedBody worst;
  // A default-built body fails the first check, showing that the checks run in order.
  EXPECT_EQ(checkFields(worst, now, start).error().message(), "version or kind");
}

TEST(Nonces, RememberedTenMinutesWithinTheirCap) {
  VerifyConfig c;
  Verifier v(c);
  const Time t = testing::T0();
  ASSERT_TRUE(v.takeNonce("n", t));
  // One nanosecond short of ten minutes the nonce is still remembered; at exactly ten minutes it
  // is forgotten and taken anew.
  EXPECT_FALSE(v.takeNonce("n", t.Add(10min - 1ns)));
  EXPECT_TRUE(v.takeNonce("n", t.Add(10min)));
  // Taking the nonce again at the same instant restarts its ten minutes, so it is refused.
  EXPECT_FALSE(v.takeNonce("n", t.Add(10min)));

  Verifier full(c);
  for (std::size_t i = 0; i < Verifier::kMaxNonces; ++i)
    ASSERT_TRUE(full.takeNonce(std::to_string(i), t));
  EXPECT_EQ(full.nonces(), Verifier::kMaxNonces);
  // 599.999999999 seconds later nothing may be forgotten: the cache is full.
  EXPECT_FALSE(full.takeNonce("new", t.Add(10min - 1ns)));
  EXPECT_EQ(full.nonces(), Verifier::kMaxNonces);
  // Ten minutes later the old ones go.
  EXPECT_TRUE(full.takeNonce("new", t.Add(10min)));
  EXPECT_EQ(full.nonces(), 1u);
}

TEST(Nonces, ConcurrentTakers) {
  Verifier v{VerifyConfig{}};
  const Time t = testing::T0();
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  // The 4 threads take 12,000 distinct nonces plus the shared one, all at t, so the table fills to
  // its cap. Exactly one take of "the-same" succeeds because the table has its own lock.
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < 3000; ++i) {
        v.takeNonce(std::to_string(n) + "-" + std::to_string(i), t);
        if (v.takeNonce("the-same", t)) ++shared;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.load(), 1);
  EXPECT_EQ(v.nonces(), Verifier::kMaxNonces);
}

class CheckSignedTest : public ::testing::Test {
 protected:
  CheckSignedTest() : builder(dir, "builder"), other(dir, "other") {}
  // Both overloads sign under "kiv-ssh", the namespace CheckSigned checks.
  approval::SignedRequest Sign(const signedBody& b, const Machine& m) {
    return Sign(encodeBody(b), m);
  }
  approval::SignedRequest Sign(const std::string& body, const Machine& m) {
    approval::SignedRequest s;
    s.body.assign(body.begin(), body.end());
    s.sig = kiv::testing::SshSign(dir, m.key, "kiv-ssh", body);
    return s;
  }
  TempDir dir;
  Machine builder;
  Machine other;
};

TEST_F(CheckSignedTest, ReturnsTheFieldsWithoutTimeOrPolicy) {
  // A body 400 days old, with root and a batch, still re-checks, because CheckSigned applies no
  // time window.
  signedBody b = Body(testing::T0().Add(-24h * 400));  // long ago: no window applies
  b.root = true;
  b.batch = req::Batch{"cccccccccccccccccccccccccc", {"web1", "db1"}};
  approval::SignedRequest s = Sign(b, builder);
  Result<CheckedRequest> c = CheckSigned(&s, builder.pin);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->Target, kSelf);
  EXPECT_EQ(c->Machine, "builder");
  EXPECT_EQ(c->Principal, "agent-ci");
  EXPECT_EQ(c->ID, b.id);
  EXPECT_EQ(c->Duration, kiv::Duration(1h));
  EXPECT_TRUE(c->Root);
  EXPECT_TRUE(c->Command.empty());
  EXPECT_EQ(c->Reason, b.reason);
  EXPECT_EQ(c->Batch, b.batch);
  EXPECT_EQ(formatUTC(c->TS), b.ts);
}

TEST_F(CheckSignedTest, Errors) {
  signedBody fromOther = Body(testing::T0(), "other");
  signedBody longer = Body(testing::T0());
  longer.duration = "8h1s";
  signedBody badTS = Body(testing::T0());
  badTS.ts = "yesterday";
  signedBody rootCommand = Body(testing::T0());
  rootCommand.root = true;
  rootCommand.command = {"/usr/bin/true"};
  signedBody version = Body(testing::T0());
  version.v = 2;

  approval::SignedRequest empty;
  // A 2049-byte body exceeds the body limit, so it is refused before its signature is checked.
  approval::SignedRequest bigBody = Sign(std::string(2049, ' '), builder);
  approval::SignedRequest bigSig = Sign(Body(testing::T0()), builder);
  // Padding a valid signature with 2048 newlines puts it over the signature limit.
  bigSig.sig += std::string(2048, '\n');
  approval::SignedRequest otherKey = Sign(Body(testing::T0()), other);
  approval::SignedRequest otherNS;
  {
    std::string body = encodeBody(Body(testing::T0()));
    otherNS.body.assign(body.begin(), body.end());
    otherNS.sig = kiv::testing::SshSign(dir, builder.key, "kiv-push", body);
  }
  // The signature over this body is valid, so it reaches the parse step and fails there as
  // malformed.
  approval::SignedRequest notJSON = Sign(std::string("hello"), builder);
  // a is signed by builder's key but names the machine other, which is refused because the body's
  // machine differs from the pin's.
  approval::SignedRequest a = Sign(fromOther, builder), b = Sign(longer, builder),
                          c = Sign(badTS, builder), d = Sign(rootCommand, builder),
                          e = Sign(version, builder);
  struct Case {
    std::string name;
    const approval::SignedRequest* s;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"none", nullptr, "no signed request"},
      {"empty", &empty, "no signed request"},
      {"body over 2048 bytes", &bigBody, "no signed request"},
      {"signature over 2048 bytes", &bigSig, "no signed request"},
      {"another key", &otherKey, "signed request: sshsig: signed by another key"},
      {"another namespace", &otherNS, "signed request: sshsig: wrong namespace"},
      {"not JSON", &notJSON, "signed request: malformed"},
      {"another machine", &a, "signed request: malformed"},
      {"version 2", &e, "signed request: malformed"},
      {"duration", &b, "signed request: duration"},
      {"timestamp", &c, "signed request: timestamp"},
      {"root and a command", &d, "signed request: command"},
  };
  for (const Case& cs : cases) {
    // Every case is checked against builder's pin.
    Result<CheckedRequest> r = CheckSigned(cs.s, builder.pin);
    ASSERT_FALSE(r.ok()) << cs.name;
    EXPECT_EQ(r.error().message(), cs.err) << cs.name;
  }
}

}  // namespace
}  // namespace kiv::reqport
