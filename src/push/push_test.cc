/*
 * Tests the push message rules, signing, message ids, TLS pins and posting to a relay, the last
 * against a relay double in the same process. NewHostKey makes a fresh Ed25519 key pair; Doorbell
 * and Announcement build messages that pass Check, and each case changes one field to reach one
 * rule. PostTest owns a key and a RelayDouble that trusts that key's public half, so a post is
 * signed, verified and recorded by the double, and Posts() shows what arrived.
 */
#include "push/push.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ed25519.h"
#include "sshsig/public_key.h"
#include "sshsig/sshsig.h"
#include "support/loopback.h"
#include "support/relay_double.h"

namespace kiv::push {
namespace {

using namespace std::chrono_literals;

// A host's key pair: priv signs through Sign and Post, and pub is the same key in SSH form, which
// the relay double and sshsig::Verify check signatures against.
struct HostKey {
  SecretBytes priv;
  sshsig::PublicKey pub;
};

HostKey NewHostKey() {
  HostKey k;
  kiv::Result<SecretBytes> priv = crypto::Ed25519GenerateKey();
  EXPECT_TRUE(priv.ok());
  k.priv = std::move(*priv);
  kiv::Result<Bytes> raw = crypto::Ed25519PublicKey(k.priv.span());
  EXPECT_TRUE(raw.ok());
  k.pub = *sshsig::NewEd25519PublicKey(*raw);
  return k;
}

// Parses fixed test literals only, so the result is dereferenced directly.
Time At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

// A doorbell that passes Check: type "ssh" with a 26-letter batch, and every announcement field
// left empty, zero or false.
Message Doorbell() {
  Message m;
  m.kind = "doorbell";
  m.host = "web-1";
  m.id = "abcdefghijklmnopqrstuvwxyz";
  m.ts = At("2026-11-06T12:00:00Z");
  m.request = "aaaaaaaaaaaaaaaaaaaaaaaa27";
  m.type = "ssh";
  m.batch = "bbbbbbbbbbbbbbbbbbbbbbbbbb";
  return m;
}

// An announcement that passes Check: principal, machine and until are set and type and batch stay
// empty, since any of them set on a "granted" message is refused.
Message Announcement() {
  Message m;
  m.kind = "granted";
  m.host = "web-1";
  m.id = "abcdefghijklmnopqrstuvwxyz";
  m.ts = At("2026-11-06T12:00:00Z");
  m.request = "aaaaaaaaaaaaaaaaaaaaaaaa27";
  m.principal = "agent-build";
  m.machine = "laptop";
  m.until = At("2026-11-06T13:00:00Z");
  m.root = true;
  return m;
}

// Maps no error to "ok" so each table row compares a single string.
std::string Msg(const Error& e) { return e ? e.message() : "ok"; }

// Each case breaks one rule, so the first failing rule names the error; "malformed before kind"
// shows the common fields are checked before the kind is looked at.
TEST(Check, Rules) {
  struct Case {
    std::string name;
    Message m;
    std::string want;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, Message m, std::string want) {
    cases.push_back({std::move(name), std::move(m), std::move(want)});
  };
  add("doorbell", Doorbell(), "ok");
  add("announcement", Announcement(), "ok");
  {
    Message m = Doorbell();
    m.batch = "";
    // The batch is cleared because only "ssh" doorbells may carry one; with it empty every one of
    // the four types passes.
    for (const char* t : {"render", "release", "ssh", "sudo"}) {
      m.type = t;
      add(std::string("doorbell type ") + t, m, "ok");
    }
  }
  {
    Message m = Announcement();
    // "root" is an accepted principal even though it has no "agent-" prefix.
    m.principal = "root";
    add("local principal", m, "ok");
  }
  auto with = [](Message m, auto f) {
    f(m);
    return m;
  };
  add("v 2", with(Doorbell(), [](Message& m) { m.v = 2; }), "push: malformed message");
  add("host capital", with(Doorbell(), [](Message& m) { m.host = "Web"; }), "push: malformed message");
  add("host dash first", with(Doorbell(), [](Message& m) { m.host = "-web"; }), "push: malformed message");
  add("host 64", with(Doorbell(), [](Message& m) { m.host = std::string(64, 'a'); }), "push: malformed message");
  add("id short", with(Doorbell(), [](Message& m) { m.id = "abc"; }), "push: malformed message");
  // '1' lies outside the base32 alphabet (a–z, 2–7), so the id is refused even though it is 26
  // characters long.
  add("id with 1", with(Doorbell(), [](Message& m) { m.id[0] = '1'; }), "push: malformed message");
  add("request empty", with(Doorbell(), [](Message& m) { m.request = ""; }), "push: malformed message");
  add("ts zero", with(Doorbell(), [](Message& m) { m.ts = Time(); }), "push: malformed message");
  add("malformed before kind", with(Doorbell(), [](Message& m) {
        m.kind = "nonsense";
        m.host = "";
      }),
      "push: malformed message");
  add("no until", with(Announcement(), [](Message& m) { m.until = Time(); }), "push: malformed announcement");
  add("principal capital", with(Announcement(), [](Message& m) { m.principal = "agent-Build"; }),
      "push: malformed announcement");
  // "agent-" plus 31 letters is 37 characters, one length the principal rule refuses.
  add("principal too long", with(Announcement(), [](Message& m) { m.principal = "agent-" + std::string(31, 'a'); }),
      "push: malformed announcement");
  add("machine bad", with(Announcement(), [](Message& m) { m.machine = "Lap"; }), "push: malformed announcement");
  add("announcement with type", with(Announcement(), [](Message& m) { m.type = "ssh"; }),
      "push: malformed announcement");
  add("announcement with batch", with(Announcement(), [](Message& m) { m.batch = Doorbell().batch; }),
      "push: malformed announcement");
  add("doorbell type empty", with(Doorbell(), [](Message& m) { m.type = ""; }), "push: unknown doorbell type");
  add("doorbell type granted", with(Doorbell(), [](Message& m) { m.type = "granted"; }),
      "push: unknown doorbell type");
  add("sudo with batch", with(Doorbell(), [](Message& m) { m.type = "sudo"; }), "push: bad batch");
  add("ssh batch of three", with(Doorbell(), [](Message& m) { m.batch = "abc"; }), "push: bad batch");
  add("doorbell root", with(Doorbell(), [](Message& m) { m.root = true; }),
      "push: doorbell with announcement fields");
  add("doorbell principal", with(Doorbell(), [](Message& m) { m.principal = "agent-x"; }),
      "push: doorbell with announcement fields");
  add("doorbell until", with(Doorbell(), [](Message& m) { m.until = m.ts; }),
      "push: doorbell with announcement fields");
  // Kinds match case by case: "Doorbell" is not "doorbell".
  add("unknown kind", with(Doorbell(), [](Message& m) { m.kind = "Doorbell"; }), "push: unknown kind");
  for (const Case& c : cases) EXPECT_EQ(Msg(Check(c.m)), c.want) << c.name;
}

TEST(Sign, NormalisesTimesAndSignsTheExactBytes) {
  HostKey k = NewHostKey();
  Message m = Announcement();
  // Times in other offsets with fractions: 14:00:00.999+02:00 becomes 12:00:00Z and
  // 15:30:12.7+01:00 becomes 14:30:12Z, so the fraction is dropped, not rounded.
  m.ts = At("2026-11-06T14:00:00.999+02:00");
  m.until = At("2026-11-06T15:30:12.7+01:00");
  kiv::Result<Envelope> env = Sign(k.priv.span(), m);
  ASSERT_TRUE(env.ok()) << env.error();
  const std::string body(env->body.begin(), env->body.end());
  // Members follow JsonFields order; type and batch are empty and left out, while until and root
  // are present.
  EXPECT_EQ(body,
            "{\"v\":1,\"kind\":\"granted\",\"host\":\"web-1\",\"id\":\"abcdefghijklmnopqrstuvwxyz\","
            "\"ts\":\"2026-11-06T12:00:00Z\",\"request\":\"aaaaaaaaaaaaaaaaaaaaaaaa27\","
            "\"principal\":\"agent-build\",\"machine\":\"laptop\",\"until\":\"2026-11-06T14:30:12Z\","
            "\"root\":true}");
  // Updated in place.
  EXPECT_EQ(FormatRFC3339Nano(m.ts), "2026-11-06T12:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(m.until), "2026-11-06T14:30:12Z");
  // Verify reports an error on failure, so the signature checks under "kiv-push" and fails under
  // any other namespace.
  EXPECT_FALSE(sshsig::Verify(k.pub, "kiv-push", env->body, env->sig));
  EXPECT_TRUE(sshsig::Verify(k.pub, "kiv-ssh", env->body, env->sig));

  Message d = Doorbell();
  d.batch = "";
  d.type = "release";
  env = Sign(k.priv.span(), d);
  ASSERT_TRUE(env.ok());
  // A doorbell's body omits principal, machine, until and root, which are empty, zero or false.
  EXPECT_EQ(std::string(env->body.begin(), env->body.end()),
            "{\"v\":1,\"kind\":\"doorbell\",\"host\":\"web-1\",\"id\":\"abcdefghijklmnopqrstuvwxyz\","
            "\"ts\":\"2026-11-06T12:00:00Z\",\"request\":\"aaaaaaaaaaaaaaaaaaaaaaaa27\",\"type\":\"release\"}");
  // The envelope as posted: standard base64 of the body, and the signature.
  EXPECT_EQ(json::EncodeCompact(*env),
            "{\"body\":\"" + Base64Encode(env->body) + "\",\"sig\":" + json::QuoteString(env->sig) + "}");

  Message bad = Doorbell();
  bad.root = true;
  EXPECT_EQ(Msg(Sign(k.priv.span(), bad).error()), "push: doorbell with announcement fields");
  // The first 32 bytes of the key are refused; the signing layer's error comes back unchanged.
  EXPECT_EQ(Msg(Sign(k.priv.span().first(32), d).error()), "sshsig: bad key or empty namespace");
}

TEST(IDs, NewIDAndRandomID) {
  Bytes zeros(32, 0);
  // Only the first 16 of the 32 zero bytes are used, and zero bits encode as 'a'.
  EXPECT_EQ(NewID(zeros), "aaaaaaaaaaaaaaaaaaaaaaaaaa");
  Bytes b = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // 128 one bits make 25 full groups of '7'; the last 3 bits, padded with two zeros to 11100 (28),
  // encode as '4'.
  EXPECT_EQ(NewID(b), "77777777777777777777777774");
  std::string r = RandomID();
  EXPECT_EQ(r.size(), 26u);
  EXPECT_EQ(r.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_NE(RandomID(), r);
}

TEST(TLSPin, P256Only) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  unsigned char* point = nullptr;
  std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &point);
  // An uncompressed P-256 point is 1 + 32 + 32 bytes, beginning with 0x04.
  ASSERT_EQ(n, 65u);
  ASSERT_EQ(point[0], 0x04);
  std::string want = "p256/" + Base64Encode(Sha256(std::span<const std::uint8_t>(point, n)));
  OPENSSL_free(point);
  EXPECT_EQ(TLSPin(key), want);
  // Standard base64 of a 32-byte SHA-256 is 44 characters, after the 5-character "p256/".
  EXPECT_EQ(TLSPin(key).size(), 5u + 44u);
  EVP_PKEY_free(key);

  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  // An EC key on another curve still gives an empty pin: only P-256 is accepted.
  EXPECT_EQ(TLSPin(p384), "");
  EVP_PKEY_free(p384);
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EXPECT_EQ(TLSPin(ed), "");
  EVP_PKEY_free(ed);
  EXPECT_EQ(TLSPin(nullptr), "");
}

class PostTest : public ::testing::Test {
 protected:
  // key is declared before relay, so it is built first and its public half is ready for the
  // double.
  PostTest() : key(NewHostKey()), relay({key.pub}) {}

  PostOptions Opts() const {
    PostOptions o;
    o.timeout = 3s;
    // A short timeout keeps failures quick; the transport comes from the double.
    o.transport = relay.Trusting();
    return o;
  }

  // Builds a fresh doorbell on each call, because Post normalises the message it is given in
  // place.
  Error DoPost(const std::string& url, std::optional<Result>* result = nullptr) {
    Message m = Doorbell();
    return Post(url, key.priv.span(), m, result, Opts());
  }

  HostKey key;
  testing::RelayDouble relay;
};

TEST_F(PostTest, DeliveredMessageIsSignedAndRecorded) {
  std::optional<Result> result;
  Message m = Announcement();
  // The recorded JSON later shows "12:00:00Z", so Post signs the normalised message that Sign
  // produces.
  m.ts = At("2026-11-06T12:00:00.999Z");
  ASSERT_FALSE(Post(relay.URL(), key.priv.span(), m, &result, Opts()));
  ASSERT_TRUE(result.has_value());
  // The double's first message is number 1 and one device accepts it.
  EXPECT_EQ(result->seq, 1u);
  EXPECT_EQ(result->delivered, 1);
  std::vector<testing::RelayPost> posts = relay.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].path, "/v1/publish");
  EXPECT_EQ(posts[0].content_type, "application/json");
  EXPECT_TRUE(posts[0].verified) << posts[0].refusal;
  ASSERT_TRUE(posts[0].message.has_value()) << posts[0].refusal;
  EXPECT_EQ(posts[0].message->principal, "agent-build");
  EXPECT_NE(posts[0].message_json.find("\"ts\":\"2026-11-06T12:00:00Z\""), std::string::npos);
}

TEST_F(PostTest, RelayURLs) {
  const std::string port = std::to_string(relay.port());
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://localhost:" + port, "ok"},
      {"https://localhost:" + port + "///", "ok"},
      {"https://127.0.0.1:" + port + "/", "ok"},
      {"http://example.org:" + port, "push: relay URL must be https"},
      {"http://localhost.example.org:" + port, "push: relay URL must be https"},
      {"http://10.0.0.1", "push: relay URL must be https"},
      {"ftp://localhost:" + port, "push: relay URL must be https"},
      {"wss://localhost:" + port, "push: relay URL must be https"},
      {"https://", "push: relay URL must be https"},
      {"https:relay", "push: relay URL must be https"},
      {"localhost:" + port, "push: relay URL must be https"},
      {"https://local host/", "push: relay URL must be https"},
      {"", "push: relay URL must be https"},
  };
  std::size_t ok = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(Msg(DoPost(c.url)), c.want) << c.url;
    if (c.want == "ok") ++ok;
  }
  std::vector<testing::RelayPost> posts = relay.Posts();
  // Only accepted URLs reach the relay, and each at the same path however many slashes ended the
  // URL.
  ASSERT_EQ(posts.size(), ok);
  for (const testing::RelayPost& p : posts) EXPECT_EQ(p.path, "/v1/publish");
}

TEST(PostPlain, HttpToLocalhostWithTrailingSlash) {
  HostKey key = NewHostKey();
  // A relay without TLS, reached with a default transport.
  testing::RelayDouble relay({key.pub}, /*tls=*/false);
  PostOptions o;
  o.timeout = 3s;
  o.transport = net::Transport{};
  for (std::string host : {"localhost", "127.0.0.1"}) {
    Message m = Doorbell();
    std::string url = "http://" + host + ":" + std::to_string(relay.port()) + "/";
    EXPECT_EQ(Msg(Post(url, key.priv.span(), m, nullptr, o)), "ok") << url;
  }
  std::vector<testing::RelayPost> posts = relay.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/v1/publish");
  EXPECT_TRUE(posts[0].verified);
}

TEST_F(PostTest, Answers) {
  struct Case {
    int status;
    std::string body;
    std::string want;
    bool stored;
    std::optional<std::uint64_t> seq;
  };
  // Member names in the answer match regardless of case and unknown members are ignored; a string
  // seq, trailing data or an oversized body is malformed; a 202 fills the result only when its
  // body decodes; a missing or non-string error leaves the error text empty.
  const std::vector<Case> cases = {
      {200, "{\"seq\":7,\"delivered\":2,\"other\":[1]}", "ok", false, 7},
      {200, "{\"SEQ\":8,\"Delivered\":1}", "ok", false, 8},
      {200, "not json", "push: malformed relay answer", false, std::nullopt},
      {200, "{\"seq\":\"7\"}", "push: malformed relay answer", false, std::nullopt},
      {200, "{\"seq\":1} {}", "push: malformed relay answer", false, std::nullopt},
      {202, "{\"seq\":9,\"delivered\":0}", "push: stored, but no device accepted the notification", true, 9},
      {202, "garbage", "push: stored, but no device accepted the notification", true, std::nullopt},
      {302, "{\"error\":\"moved\"}", "push: relay answered 302 moved", false, std::nullopt},
      {302, "", "push: relay answered 302 ", false, std::nullopt},
      {500, "{\"ERROR\":\"Boom\",\"x\":1}", "push: relay answered 500 Boom", false, std::nullopt},
      {429, "{\"error\":5}", "push: relay answered 429 ", false, std::nullopt},
      {200, "{\"seq\":1,\"pad\":\"" + std::string(5000, 'x') + "\"}", "push: malformed relay answer", false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    relay.SetAnswer(c.status, c.body);
    std::optional<Result> result;
    Error err = DoPost(relay.URL(), &result);
    // The body is cut to 40 characters so the 5000-byte case stays readable.
    EXPECT_EQ(Msg(err), c.want) << c.status << " " << c.body.substr(0, 40);
    EXPECT_EQ(err.Is(ErrStoredNotDelivered()), c.stored) << c.status;
    EXPECT_EQ(result.has_value(), c.seq.has_value()) << c.status << " " << c.body.substr(0, 40);
    if (result && c.seq) {
      EXPECT_EQ(result->seq, *c.seq);
    }
  }
}

TEST_F(PostTest, RedirectIsNotFollowed) {
  relay.SetAnswer(302, "{\"error\":\"see elsewhere\"}");
  EXPECT_EQ(Msg(DoPost(relay.URL())), "push: relay answered 302 see elsewhere");
  // One recorded post shows that no second request followed the 302.
  EXPECT_EQ(relay.Posts().size(), 1u);
}

TEST_F(PostTest, WrongKeyIsRefusedByTheRelay) {
  HostKey other = NewHostKey();
  relay.SetKeys({other.pub});
  // The double now trusts only another key, so the signature is refused with 403.
  EXPECT_EQ(Msg(DoPost(relay.URL())), "push: relay answered 403 bad signature");
}

TEST_F(PostTest, TransportFailures) {
  // Untrusted certificate.
  Message m = Doorbell();
  PostOptions o = Opts();
  // A transport that trusts only the test CA's certificate, which does not verify the relay; just
  // the first 46 characters of the error are compared.
  o.transport = net::Transport{nullptr, testing::TestCA().cert_pem(), nullptr};
  Error err = Post(relay.URL(), key.priv.span(), m, nullptr, o);
  EXPECT_EQ(Msg(err).substr(0, 46), "push: post: tls: the server's certificate: una") << err;

  // Nobody listens.
  const std::string port = std::to_string(testing::FreeLoopbackPort());
  // A free loopback port nothing listens on, so the dial is refused.
  EXPECT_EQ(Msg(DoPost("https://127.0.0.1:" + port)), "push: post: dial tcp 127.0.0.1:" + port + ": connection refused");

  // Too slow: the time limit of the exchange.
  relay.SetDelay(1500ms);
  o = Opts();
  // 300 ms against a 1500 ms delay: the exchange limit ends the wait for the response.
  o.timeout = 300ms;
  m = Doorbell();
  err = Post(relay.URL(), key.priv.span(), m, nullptr, o);
  EXPECT_TRUE(err.Is(net::ErrTimeout())) << err;
  EXPECT_EQ(Msg(err), "push: post: read response: i/o timeout");
}

TEST(PostStopped, TheCallerEndsAPostToARelayThatNeverAnswers) {
  HostKey key = NewHostKey();
  // A relay that takes connections (the kernel completes them) but never
  // says a word.
  testing::BoundSocket l = testing::BindLoopback(16);
  const std::string port = std::to_string(l.port);

  struct Case {
    std::string name;
    std::string url;
    bool stop;  // stopped from another thread; else the caller's deadline
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stop https", "https://127.0.0.1:" + port, true, "push: post: tls: operation canceled"},
      {"stop http", "http://127.0.0.1:" + port, true, "push: post: read response: operation canceled"},
      {"deadline", "https://127.0.0.1:" + port, false, "push: post: tls: i/o timeout"},
  };
  for (const Case& c : cases) {
    // The 20-second limit is left as it is, so ending after roughly 200 ms proves the stop or the
    // caller's deadline acted.
    PostOptions o;  // the 20-second limit stays
    o.transport = net::Transport{};
    std::stop_source stop;
    o.stop = stop.get_token();
    // The caller's deadline is earlier than the timeout, so it applies and is reported as an i/o
    // timeout.
    if (!c.stop) o.deadline = net::Deadline::clock::now() + 200ms;
    std::thread stopper;
    if (c.stop)
      stopper = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
      });
    Message m = Doorbell();
    const auto start = std::chrono::steady_clock::now();
    Error err = Post(c.url, key.priv.span(), m, nullptr, o);
    const auto took = std::chrono::steady_clock::now() - start;
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(Msg(err), c.want) << c.name;
    // Exactly one of the two conditions holds: a stop is a cancellation, a deadline a timeout.
    EXPECT_EQ(err.Is(net::ErrCanceled()), c.stop) << c.name;
    EXPECT_EQ(err.Is(net::ErrTimeout()), !c.stop) << c.name;
    // The lower bound shows Post waited for the stop or deadline; the upper one shows it did not
    // wait for the 20-second limit.
    EXPECT_GE(took, 150ms) << c.name;
    EXPECT_LT(took, 2s) << c.name;
  }
  ::close(l.fd);
}

TEST_F(PostTest, SignFailureIsReturnedUnchangedWithoutPosting) {
  Message m = Doorbell();
  // "sudo" with the doorbell's batch fails Check inside Sign, and Post returns that error before
  // any request is made.
  m.type = "sudo";
  EXPECT_EQ(Msg(Post(relay.URL(), key.priv.span(), m, nullptr, Opts())), "push: bad batch");
  EXPECT_EQ(relay.Posts().size(), 0u);
}

}  // namespace
}  // namespace kiv::push
