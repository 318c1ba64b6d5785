// The relay, posted to by the hosts' own client (push::Post) over TLS with
// a certificate of a test CA.
#include "kiv-owner/relay.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "crypto/ed25519.h"
#include "net/server.h"
#include "sshsig/public_key.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kiv::owner {
namespace {

using namespace std::chrono_literals;

// A signing key as the tests hold it: the private bytes push::Post signs with and the public half
// as authorized-key text, the form a HostRecord stores.
struct Key {
  SecretBytes priv;
  std::string text;
};

Key NewKey() {
  Key k;
  k.priv = std::move(*crypto::Ed25519GenerateKey());
  // The public key is built from the private key's bytes past the first 32.
  k.text = sshsig::AuthorizedKeyText(*sshsig::NewEd25519PublicKey(k.priv.span().subspan(32)));
  return k;
}

// alpha holds all three of the fixture's keys. beta gets fresh release and gate keys no test
// holds, and no announce key at all.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Random = [](std::size_t n) -> Result<SecretBytes> { return SecretBytes::CopyOf(*ReadRandom(n)); };
    env.Now = [] { return Now(); };
    // Out and Err append under mu because the relay writes from the server thread while the test
    // reads through Out().
    env.Out = [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu);
      out += s;
    };
    env.Err = [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu);
      err += s;
    };
    Result<Console> c = Console::Init(tmp.Path("console"), env);
    ASSERT_TRUE(c.ok()) << c.error();
    console = std::make_unique<Console>(std::move(*c));
    // SaveHost gives an Error that tests false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(console->SaveHost(HostRecord{1, "alpha", "alpha:8443", release.text, gate.text, announce.text}));
    ASSERT_FALSE(console->SaveHost(HostRecord{1, "beta", "beta:8443", NewKey().text, NewKey().text, ""}));

    relay = std::make_unique<Relay>(*console, env);
    relay->Register(server.router());
    // Issued by the test CA whose certificate Post trusts through ca_pem, for both the name and
    // the address the client uses.
    kiv::testing::TestCert cert = ca.Issue({"localhost"}, {"127.0.0.1"});
    ASSERT_FALSE(server.SetTLS(cert.cert_pem, cert.key_pem));
    ASSERT_FALSE(server.ListenTCP("127.0.0.1:0"));
    // Port 0 lets the system pick one. The URL names localhost so the certificate matches, with
    // the port cut after the last ':' of the bound address.
    url = "https://localhost:" + server.Address().substr(server.Address().rfind(':') + 1);
    thread = std::thread([this] { server.Serve(); });
  }
  void TearDown() override {
    // Close first so Serve returns and the join does not hang.
    server.Close();
    if (thread.joinable()) thread.join();
  }

  // Fresh message and request ids and the current time on every call; batch empty unless given.
  push::Message Doorbell(std::string host, std::string type, std::string batch = "") {
    push::Message m;
    m.kind = "doorbell";
    m.host = std::move(host);
    m.id = RandomID();
    m.ts = Now();
    m.request = RandomID();
    m.type = std::move(type);
    m.batch = std::move(batch);
    return m;
  }

  // Posts as a host does; the error text, or "ok" with the relay's seq.
  std::string Post(const Key& key, push::Message& m, std::uint64_t* seq = nullptr) {
    push::PostOptions opts;
    net::Transport t;
    t.ca_pem = ca.cert_pem();
    opts.transport = t;
    std::optional<push::Result> result;
    // result may stay unset, so seq is written only when the relay's answer came back.
    Error e = push::Post(url, key.priv.span(), m, &result, opts);
    if (e) return e.message();
    if (seq != nullptr && result) *seq = result->seq;
    return "ok";
  }

  std::string Out() {
    std::lock_guard<std::mutex> lock(mu);
    return out;
  }

  kiv::testing::TempDir tmp;
  kiv::testing::TestCA ca;
  Env env;
  std::mutex mu;
  std::string out, err;
  Key release = NewKey(), gate = NewKey(), announce = NewKey();
  std::unique_ptr<Console> console;
  std::unique_ptr<Relay> relay;
  net::Server server;
  std::thread thread;
  std::string url;
};

// One message for each key's role. seq counts taken messages, so the three come back as 1, 2 and
// 3.
TEST_F(RelayTest, TakesEachKindSignedWithItsKey) {
  push::Message rel = Doorbell("alpha", "release");
  push::Message ssh = Doorbell("alpha", "ssh", RandomID());
  push::Message granted;
  granted.kind = "granted";
  granted.host = "alpha";
  granted.id = RandomID();
  granted.ts = Now();
  granted.request = RandomID();
  granted.principal = "agent-deploy";
  granted.machine = "ci";
  granted.until = Now().Add(10min);
  granted.root = true;

  std::uint64_t seq = 0;
  EXPECT_EQ(Post(release, rel, &seq), "ok");
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(Post(gate, ssh, &seq), "ok");
  EXPECT_EQ(seq, 2u);
  EXPECT_EQ(Post(announce, granted, &seq), "ok");
  EXPECT_EQ(seq, 3u);

  // The doorbells wait in the inbox; the announcement is only shown.
  Result<std::vector<owner::Doorbell>> bells = console->Doorbells();
  ASSERT_TRUE(bells.ok());
  ASSERT_EQ(bells->size(), 2u);
  // The inbox order is not assumed; each doorbell is matched by its type.
  for (const owner::Doorbell& d : *bells) {
    if (d.type == "ssh") {
      EXPECT_EQ(d.request, ssh.request);
      EXPECT_EQ(d.batch, ssh.batch);
    } else {
      EXPECT_EQ(d.type, "release");
      EXPECT_EQ(d.request, rel.request);
    }
  }
  const std::string shown = Out();
  EXPECT_NE(shown.find("alpha rings: release request " + rel.request + " waits for you: kiv-owner show alpha " +
                       rel.request + "\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("alpha rings: ssh request " + ssh.request + " (batch " + ssh.batch + ")"), std::string::npos);
  EXPECT_NE(shown.find("alpha announces: agent-deploy from ci with root until " + Stamp(granted.until) +
                       ", request " + granted.request + "\n"),
            std::string::npos)
      << shown;

  // The same message again: answered with its sequence number, not shown twice.
  EXPECT_EQ(Post(release, rel, &seq), "ok");
  // A repeat gets the seq recorded for its id the first time, 1, and nothing new reaches standard
  // output.
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(Out(), shown);
}

// Every case is signed by a key alpha holds, but not the one the relay checks for that host and
// kind; gamma is in no host record.
TEST_F(RelayTest, RefusesWhatNoKnownHostSigned) {
  struct Case {
    const Key* key;
    push::Message m;
    std::string want;
  } cases[] = {
      // A release key does not ring for the gate, nor announce.
      {&release, Doorbell("alpha", "ssh"), "push: relay answered 403 bad signature"},
      {&gate, Doorbell("alpha", "release"), "push: relay answered 403 bad signature"},
      // alpha's key claiming to be beta.
      {&gate, Doorbell("beta", "ssh"), "push: relay answered 403 bad signature"},
      {&gate, Doorbell("gamma", "ssh"), "push: relay answered 403 unknown host"},
  };
  for (Case& c : cases) EXPECT_EQ(Post(*c.key, c.m), c.want) << c.m.host << " " << c.m.type;
  // beta's announce key is not known: its announcements are refused.
  push::Message g = Doorbell("beta", "");
  g.kind = "granted";
  g.type.clear();
  g.principal = "ops";
  g.machine = "beta";
  g.until = Now();
  // Signed with alpha's announce key, while beta has none on record.
  EXPECT_EQ(Post(announce, g), "push: relay answered 403 bad signature");
  Result<std::vector<owner::Doorbell>> bells = console->Doorbells();
  ASSERT_TRUE(bells.ok());
  // No refusal leaves a doorbell behind or a line on standard output.
  EXPECT_TRUE(bells->empty());
  EXPECT_EQ(Out(), "");

  // Bodies that are no signed message.
  net::Transport t;
  t.ca_pem = ca.cert_pem();
  net::ClientOptions opts;
  opts.transport = t;
  net::Client client(opts);
  struct Raw {
    std::string type, body;
    int status;
  } raws[] = {
      {"application/json", "{}", 400},
      {"text/plain", "{\"body\":\"e30=\",\"sig\":\"x\"}", 400},
      {"application/json; charset=utf-8", "{\"body\":\"e30=\",\"sig\":\"x\"}", 400},
      {"application/json", std::string(20000, 'x'), 413},
  };
  // The 20000-byte body exceeds the 16 KiB cap set in Register and is answered 413; the others are
  // answered 400.
  for (const Raw& r : raws) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = url + "/v1/publish";
    req.headers.Set("Content-Type", r.type);
    req.body = r.body;
    Result<net::ClientResponse> res = client.Do(req);
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res->status, r.status) << r.body.substr(0, 40);
  }
  net::ClientRequest get;
  get.url = url + "/v1/other";
  // A path other than /v1/publish gets the 404 Register installs.
  EXPECT_EQ(client.Do(get)->status, 404);
}

// until is ten seconds before ts, so the line reads "has ended" with until's time, both shown
// through ShownTime with a default Env.
TEST(RelayLine, EndedAnnouncements) {
  push::Message m;
  m.kind = "granted";
  m.host = "beta";
  m.request = "aaaaaaaaaaaaaaaaaaaaaaaaaa";
  m.principal = "agent-deploy";
  m.machine = "ci";
  m.ts = Time::Unix(1790000000);
  m.until = Time::Unix(1789999990);
  EXPECT_EQ(Relay::Line(m, Env{}), "2026-09-21T16:13:20+02:00 beta announces: agent-deploy from ci has ended "
                            "(2026-09-21T16:13:10+02:00), request aaaaaaaaaaaaaaaaaaaaaaaaaa\n");
}

}  // namespace
}  // namespace kiv::owner
