// The approval port end to end: the real daemon with its HTTPS server on
// loopback, the app on 127.0.0.2 (another machine to the daemon's local
// test), a gate double on the gate's unix socket.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "kiv/serve/app.h"
#include "kiv/serve/test_fixture.h"
#include "support/loopback.h"
#include "support/ssh_sign.h"
#include "net/server.h"
#include "state/state.h"

namespace kiv::serve::testing {
namespace {

// Joins captured log messages with line breaks; it only serves as the failure text of
// expectations, so a mismatch shows the whole log.
std::string Lines(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

// An exact match of one whole log message, not a substring.
bool HasLine(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// rfind with position 0 can only match at the start, so this is a starts-with test, used where a
// log line ends in error text from the system that the test cannot predict.
bool HasPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The exact bytes appFail writes: compact JSON and a trailing line break. The text is pasted in
// unescaped, so only texts without quotes or backslashes can be compared this way.
std::string ErrorJSON(const std::string& text) { return "{\"error\":\"" + text + "\"}\n"; }

class AppTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    // Every test starts with the default credentials' bundle installed, so render requests naming
    // DB_USER and DB_PASS can be released; ReleaseRefusals replaces it later with a newer one.
    InstallBundle(DefaultCreds());
  }

  // A pending render request of alice's, through the spool.
  std::string Pending(const std::string& tmpl = "user={{ secret \"DB_USER\" }}\npass={{ secret \"DB_PASS\" }}\n",
                      const std::string& ttl = "10m") {
    // The spool entry is named by the id's first 8 characters. If the daemon never takes the
    // request in, the failure shows its error file when there is one, and the id is returned all
    // the same.
    const std::string id = RandomID();
    Spool(id.substr(0, 8), RenderBody(id, tmpl, ttl));
    EXPECT_TRUE(WaitPending(id)) << (Exists(Err(id)) ? kiv::testing::ReadFile(Err(id)) : "not taken in");
    return id;
  }

  // One signed decline statement naming every id on the same host. It is signed by the fixture's
  // approver unless another key is passed, which is how a stranger's signature is tested.
  std::string DeclineBody(Time issuedAt, const std::vector<std::string>& ids, const std::string& host = "hosta",
                          const kiv::testing::ApprovalKey* key = nullptr) {
    std::vector<approval::HostRequest> reqs;
    for (const std::string& id : ids) reqs.push_back({host, id});
    approval::DeclineProof p = kiv::testing::SignDecline(key ? *key : approver, kiv::testing::NewDecline(issuedAt, reqs));
    return json::EncodeCompact(p);
  }
};

// The two headers AppHandler::Serve puts on every answer under /app/, refusals and the router's
// plain 404 and 405 included.
void ExpectNoStore(const net::ClientResponse& res) {
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
}

// The whole road of a render request.
TEST_F(AppTest, RenderRoundTrip) {
  Start();
  kiv::testing::LogCapture logs;
  const std::string id = Pending();

  SeenRequest seen = Fetch(id);
  ASSERT_TRUE(seen.verified) << seen.verifyOutput;
  EXPECT_EQ(seen.kind, "release");
  EXPECT_EQ(seen.host, "hosta");
  EXPECT_EQ(seen.id, id);
  EXPECT_EQ(seen.code, "ABCDE");
  EXPECT_EQ(seen.requester, "alice");
  EXPECT_EQ(seen.reason, "deploy the app");
  EXPECT_EQ(seen.ttl, "10m0s");
  EXPECT_TRUE(seen.sudo.empty());
  EXPECT_TRUE(seen.hidden.empty());
  // The credentials come in name order (DB_PASS before DB_USER), not in the order the template
  // names them, each at version 3.
  EXPECT_EQ(seen.credentials, (std::vector<std::pair<std::string, std::uint32_t>>{{"DB_PASS", 3}, {"DB_USER", 3}}));
  EXPECT_EQ(seen.recipient.size(), 32u);
  // Signed by the release key, not by some other key that ssh-keygen
  // would also accept: a signers file with another key refuses it.
  {
    // A fresh key listed for hosta in a throwaway signers file must not verify the envelope, so
    // the passing check is tied to the release key itself.
    TempDir other;
    kiv::testing::SshKey k = kiv::testing::MakeEd25519Key(other, "k");
    std::string signers = other.Write("signers", "hosta " + k.public_key + "\n");
    EXPECT_FALSE(kiv::testing::SshVerify(other, signers, "hosta", "kiv-release", seen.sig, seen.body).ok);
  }

  net::ClientResponse res = Post("/app/v1/release/" + id, ReleaseBody(seen));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"result\":\"approved\"}\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  ExpectNoStore(res);

  // The output: the rendered template, 0640, the directory's group, the
  // expiry as its modification time.
  const Time expiry = clock.Now().Add(10min);
  ASSERT_TRUE(Exists(Out(id)));
  // The DB_PASS value's line break, quote and markup characters come out as they are: the render
  // writes values without escaping.
  EXPECT_EQ(kiv::testing::ReadFile(Out(id)), "user=u-7f3e9\npass=s3cret\n!\"<&>\n");
  struct stat st {};
  ASSERT_EQ(::stat(Out(id).c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits, so 0640 also proves none of the special bits is set.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(gid));
  EXPECT_EQ(MTime(Out(id)), expiry);

  std::vector<std::string> lines = logs.messages();
  EXPECT_TRUE(HasLine(lines, "approved release " + id + " for alice in the approval app: DB_PASS,DB_USER"))
      << Lines(lines);
  EXPECT_TRUE(HasLine(lines, fmt::format("rendered {} for alice (uid {}): DB_PASS,DB_USER, kept until {}", id, uid,
                                         Stamp(expiry))))
      << Lines(lines);
  // Nothing secret reaches the log.
  for (const std::string& l : lines) {
    // Each line is checked for both the plaintext value and the base64 of the app's half, the two
    // forms a secret could leak in.
    for (const Cred& k : creds) {
      EXPECT_EQ(l.find(k.value), std::string::npos) << l;
      EXPECT_EQ(l.find(B64(k.appHalf)), std::string::npos) << l;
    }
  }

  // Finished: no longer shown, not released twice.
  EXPECT_EQ(Get("/app/v1/request/" + id).status, 404);
  res = Post("/app/v1/release/" + id, ReleaseBody(seen));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, ErrorJSON("request is not pending"));

  // The timer removes the output after the TTL.
  std::vector<Timer> timers = Timers();
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].after, 10min);
  timers[0].run();
  EXPECT_FALSE(Exists(Out(id)));
}

// The daemon's own removal timers, with a real wait.
TEST_F(AppTest, RemovalTimerRunsAfterTheTTL) {
  // With no after hook the daemon schedules removal itself, so this test waits in real time.
  opts.after = nullptr;
  Start();
  const std::string id = Pending();
  // Take a copy of the pending request and claim it, then call writeRender directly with a 300 ms
  // TTL, bypassing the release route so the real timer fires quickly.
  req::Request r = *d->queue().Pending(id, clock.Now());
  ASSERT_FALSE(d->queue().Claim(id, clock.Now()).error());
  r.Render->TTL = std::chrono::milliseconds(300);
  render::Values values;
  values.emplace("DB_USER", SecretBytes::CopyOf(std::string_view("u")));
  values.emplace("DB_PASS", SecretBytes::CopyOf(std::string_view("p")));
  { Error e_ = d->writeRender(std::move(values), r); ASSERT_FALSE(e_) << e_; }
  ASSERT_TRUE(Exists(Out(id)));
  // 5s is the upper bound of the wait, far over the 300 ms TTL.
  EXPECT_TRUE(WaitFor([&] { return !Exists(Out(id)); }, 5s));
}

TEST_F(AppTest, ThisHostIsRefused) {
  GateDouble gate(c.gateSocket());
  Start();
  const std::string id = Pending();
  struct Case {
    std::string method, path;
  } cases[] = {
      {"GET", "/app/v1/request/" + id}, {"POST", "/app/v1/release/" + id}, {"GET", "/app/v1/tls"},
      {"POST", "/app/v1/decline/" + id}, {"GET", "/app/v1/ssh/" + RandomID()}, {"POST", "/app/v1/sudo/x"},
      {"POST", "/app/v1/ssh-batch/x"},  {"POST", "/app/v1/decline/" + RandomID()}, {"GET", "/app/v1/nothing"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    // POSTs carry "{}" so no route can refuse them for an empty body first; the last argument is
    // the client address the request comes from.
    net::ClientResponse res = Do(k.method, k.path, k.method == "POST" ? "{}" : "", "127.0.0.1");
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, ErrorJSON("not reachable from this host"));
  }
  // The refusal happens before forwarding, so the gate double sees nothing, and the request stays
  // pending.
  EXPECT_TRUE(gate.Seen().empty());
  EXPECT_TRUE(d->queue().Pending(id, clock.Now()));
}

TEST_F(AppTest, Routes) {
  Start();
  const std::string id = Pending();
  // "/", "/index.html" and "/app" (no trailing slash) fall outside /app/, so they get the tree's
  // fallback 404 without serve's headers. Under /app/ even the router's plain 404 and 405 carry
  // no-store. A malformed id answers exactly like an unknown one.
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;
    bool noStore;
  } cases[] = {
      {"GET", "/", "", 404, ErrorJSON("approve in the kiv app"), false},
      {"GET", "/index.html", "", 404, ErrorJSON("approve in the kiv app"), false},
      {"GET", "/app", "", 404, ErrorJSON("approve in the kiv app"), false},
      {"GET", "/app/v1/request/" + RandomID(), "", 404, ErrorJSON("request is not pending"), true},
      {"GET", "/app/v1/request/NOT-AN-ID", "", 404, ErrorJSON("request is not pending"), true},
      {"GET", "/app/v1/request/" + id + "/x", "", 404, "404 page not found\n", true},
      {"GET", "/app/v1/nothing", "", 404, "404 page not found\n", true},
      {"POST", "/app/v1/health", "", 405, "Method Not Allowed\n", true},
      {"GET", "/app/v1/enroll", "", 503, ErrorJSON("no host-keys on this host (kiv enroll writes them)"), true},
      {"PUT", "/app/v1/tls", "", 405, "Method Not Allowed\n", true},
      {"GET", "/app/v1/release/" + id, "", 405, "Method Not Allowed\n", true},
      {"POST", "/app/v1/release/" + RandomID(), "{}", 409, ErrorJSON("request is not pending"), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    net::ClientResponse res = Do(k.method, k.path, k.body);
    EXPECT_EQ(res.status, k.status);
    EXPECT_EQ(res.body, k.want);
    if (k.noStore) ExpectNoStore(res);
  }
  // A GET of the request answers its envelope, as often as asked.
  net::ClientResponse a = Get("/app/v1/request/" + id), b = Get("/app/v1/request/" + id);
  // Two GETs of a pending request return identical bodies.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  ExpectNoStore(a);
}

TEST_F(AppTest, ReleaseRefusals) {
  Start();
  const std::string id = Pending();
  SeenRequest seen = Fetch(id);
  ASSERT_TRUE(seen.verified);
  // The same answer body under a different id: its release was sealed for another request and must
  // not open for this one.
  SeenRequest otherID = seen;
  otherID.id = RandomID();

  // An empty logged means the refusal must log nothing at all; otherwise exactly that one line.
  struct Case {
    const char* name;
    std::function<std::string()> body;
    int status;
    std::string want;
    std::string logged;  // the log line, if any
  } cases[] = {
      {"8193 bytes", [] { return std::string(8193, ' '); }, 400, "bad request", ""},
      {"8192 bytes of blanks", [] { return std::string(8192, ' '); }, 400, "bad request", ""},
      {"not JSON", [] { return std::string("release!"); }, 400, "bad request", ""},
      {"unknown member", [&] {
         std::string b = ReleaseBody(seen);
         // Drop the closing brace and append a member the release format does not know.
         return b.substr(0, b.size() - 1) + ",\"x\":1}";
       },
       400, "bad request", ""},
      {"trailing data", [&] { return ReleaseBody(seen) + "{}"; }, 400, "bad request", ""},
      {"version 2", [&] {
         nlohmann::json j = nlohmann::json::parse(ReleaseBody(seen));
         // A well-formed body with version 2 gets past JSON parsing but is refused as a malformed
         // release, 403 not 400.
         j["v"] = 2;
         return j.dump();
       },
       403, "release does not open for this request", "release " + id + ": malformed release"},
      {"sealed for another request", [&] { return ReleaseBody(otherID); }, 403,
       "release does not open for this request", "release " + id + ": release decrypt failed"},
      {"a wrong half", [&] { return ReleaseBody(seen, true); }, 403, "release does not open for this request",
       "release " + id + ": credential DB_PASS: decrypt failed"},
      {"a missing half", [&] {
         SeenRequest one = seen;
         // pop_back removes DB_USER, the last in name order, so the release no longer covers every
         // credential of the request.
         one.credentials.pop_back();
         return ReleaseBody(one);
       },
       403, "release does not open for this request", "release " + id + ": release does not match the request"},
  };
  // Each case gets its own LogCapture so its log lines are checked alone.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    kiv::testing::LogCapture logs;
    net::ClientResponse res = Post("/app/v1/release/" + id, k.body());
    EXPECT_EQ(res.status, k.status);
    EXPECT_EQ(res.body, ErrorJSON(k.want));
    if (k.logged.empty())
      EXPECT_TRUE(logs.messages().empty()) << Lines(logs.messages());
    else
      EXPECT_EQ(logs.messages(), std::vector<std::string>{k.logged});
    // No refusal may consume the request: it is still pending after every case.
    EXPECT_TRUE(d->queue().Pending(id, clock.Now())) << "still pending";
  }

  // Far over every cap, refused from the declared size alone: the release
  // route's own answers.
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/app/v1/release/" + id, "HTTP/1.1 400 Bad Request"},
           {"/app/v1/release/" + RandomID(), "HTTP/1.1 409 Conflict"},
           {"/app/v1/decline/" + id, "HTTP/1.1 400 Bad Request"}}) {
    // Only a Content-Length of 100000 and no body is sent, so the answer must come from the header
    // alone. The routes' own too-large answers are 400 for a pending id, 409 for an unknown one,
    // and 400 for decline, and they still carry no-store.
    SCOPED_TRACE(path);
    std::string answer = RawTLS("POST " + path + " HTTP/1.1\r\nHost: k\r\nContent-Length: 100000\r\n\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), want) << answer;
    EXPECT_NE(answer.find("Cache-Control: no-store"), std::string::npos) << answer;
  }
  EXPECT_TRUE(d->queue().Pending(id, clock.Now()));

  // The bundle changed since the request: a newer version of DB_PASS.
  std::vector<Cred> newer = creds;
  // Index 1 is DB_PASS, as the expected log line shows; its version goes from 3 to 4.
  newer[1].version = 4;
  InstallBundle(newer, "2026-11-07T10:00:00Z");
  // The fixture's credentials follow the new bundle for what comes after.
  creds = newer;
  {
    kiv::testing::LogCapture logs;
    // A release built from what the app saw at request time names DB_PASS at version 3, so it is
    // refused once the bundle holds version 4.
    net::ClientResponse res = Post("/app/v1/release/" + id, ReleaseBody(seen));
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"release " + id + ": credential DB_PASS changed since the request"});
  }
  // The bundle is gone.
  ::unlink(c.splitBundle().c_str());
  {
    // With the bundle file removed, the release is refused and logged as gone rather than failing
    // later.
    kiv::testing::LogCapture logs;
    EXPECT_EQ(Post("/app/v1/release/" + id, ReleaseBody(seen)).status, 403);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"release " + id + ": split bundle is gone"});
  }
  // No refusal above wrote any output.
  EXPECT_FALSE(Exists(Out(id)));
}

// A release whose outputs cannot be written: approved, failed, and the
// requester told where it can be.
TEST_F(AppTest, ApprovedButNotWritten) {
  Start();
  // spoil runs after the envelope is fetched and before the release. because is only the start of
  // the expected failure text, and told says whether the requester's error file gets the message.
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> spoil;
    std::string because;  // the start of the failure after "approved, but: "
    bool told;
  } cases[] = {
      {"the output name is taken", [&](const std::string& id) { tmp.Write("run/out/alice/" + id, "x", 0640); },
       "render: create output: ", true},
      {"the group gained a member", [&](const std::string&) { accts->SetMembers(gid, {"bob"}); },
       fmt::format("output directory for alice: group {} also has member bob", gid), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case needs its own pending request, because a failed release leaves the request in
    // state failed.
    const std::string id = Pending();
    SeenRequest seen = Fetch(id);
    k.spoil(id);
    kiv::testing::LogCapture logs;
    net::ClientResponse res = Post("/app/v1/release/" + id, ReleaseBody(seen));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, ErrorJSON("approved, but the render failed; see the kiv log"));
    EXPECT_TRUE(HasPrefix(logs.messages(), "release " + id + ": approved, but: " + k.because)) << Lines(logs.messages());
    // An approved release that cannot be written ends in state failed, not pending and not done.
    std::optional<req::Queue::StateKind> state = d->queue().StateOf(id, clock.Now());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->State, "failed");
    if (k.told)
      EXPECT_EQ(kiv::testing::ReadFile(Err(id)), "approved, but kiv could not complete the request\n");
    else
      EXPECT_FALSE(Exists(Err(id)));
    // Reset the group to no members after every case, so later cases and tests start clean; it is
    // harmless after the first case.
    accts->SetMembers(gid, {});
  }
}

// The TLS statement names the key the port presents.
TEST_F(AppTest, TLSStatement) {
  Start();
  net::ClientResponse res = Get("/app/v1/tls");
  ASSERT_EQ(res.status, 200) << res.body;
  ExpectNoStore(res);
  nlohmann::json env = nlohmann::json::parse(res.body);
  // The envelope's body is the base64 of the statement, and its sig must verify as an SSH
  // signature under the kiv-tls namespace with the release key listed for hosta.
  Bytes body = UnB64(env.at("body").get<std::string>());
  const std::string statement(body.begin(), body.end());
  TempDir dir;
  const std::string signers = dir.Write("signers", "hosta " + ReleasePublicKey() + "\n");
  kiv::testing::SshVerifyResult v =
      kiv::testing::SshVerify(dir, signers, "hosta", "kiv-tls", env.at("sig").get<std::string>(), statement);
  EXPECT_TRUE(v.ok) << v.output;

  // The pin of the certificate's key, taken from a handshake.
  std::string pin;
  {
    net::Transport t;
    const std::string address = d->address();
    // The port is the text after the last colon of the daemon's listening address.
    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    t.dial = [port](const std::string&, std::uint16_t, net::Deadline) -> Result<net::Conn> {
      return net::Conn(kiv::testing::ConnectLoopback(port, "127.0.0.2"));
    };
    // The pin is computed from the leaf certificate: its encoded public key point (65 bytes fit an
    // uncompressed P-256 point), hashed with SHA-256 and written as "p256/" plus base64. Returning
    // an empty Error accepts the peer.
    t.verify_peer = [&pin](std::span<const std::uint8_t> der) {
      const unsigned char* p = der.data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (cert == nullptr) return Error::New("no certificate");
      unsigned char point[65];
      std::size_t n = sizeof point;
      EVP_PKEY* key = X509_get0_pubkey(cert);
      // On failure the certificate is freed before returning, as on the success path.
      if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point, sizeof point, &n) != 1) {
        X509_free(cert);
        return Error::New("no point");
      }
      Bytes hash(32);
      unsigned int hn = 32;
      EVP_Digest(point, n, hash.data(), &hn, EVP_sha256(), nullptr);
      pin = "p256/" + B64(hash);
      X509_free(cert);
      return Error();
    };
    net::ClientOptions co;
    co.transport = t;
    net::ClientRequest r;
    r.url = "https://hosta.example.test:" + std::to_string(port) + "/";
    // Only the handshake matters here; the answer to "/" is not checked, only that the request
    // completed.
    ASSERT_TRUE(net::Client(co).Do(r).ok());
  }
  nlohmann::json s = nlohmann::json::parse(statement);
  EXPECT_EQ(s.at("v"), 1);
  EXPECT_EQ(s.at("kind"), "tls");
  EXPECT_EQ(s.at("host"), "hosta");
  EXPECT_EQ(s.at("tls"), pin);
  EXPECT_EQ(s.at("ts"), FormatRFC3339(clock.Now()));
  // The statement is valid from the fixture clock's now for one hour.
  EXPECT_EQ(s.at("notAfter"), FormatRFC3339(clock.Now().Add(1h)));

  // undo runs right after the GET and before any expectation, so a failing case never leaves the
  // key files or directory mode spoiled for the next one.
  struct Case {
    const char* name;
    std::function<void()> spoil, undo;
    std::string want;
  } cases[] = {
      {"no release key", [&] { ::rename(c.releaseKeyFile().c_str(), tmp.Path("rk").c_str()); },
       [&] { ::rename(tmp.Path("rk").c_str(), c.releaseKeyFile().c_str()); },
       "no release key on this host (run kiv release-key)"},
      {"no TLS key", [&] { ::rename(c.tlsKeyFile().c_str(), tmp.Path("tk").c_str()); },
       [&] { ::rename(tmp.Path("tk").c_str(), c.tlsKeyFile().c_str()); }, "no TLS key on this host"},
      {"state directory open", [&] { ::chmod(c.state.c_str(), 0750); }, [&] { ::chmod(c.state.c_str(), 0700); },
       "unavailable"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.spoil();
    net::ClientResponse r = Get("/app/v1/tls");
    k.undo();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, ErrorJSON(k.want));
  }
}

TEST_F(AppTest, Declines) {
  InstallApprovers();
  GateDouble gate(c.gateSocket());
  // The gate holds nothing of serve's ids.
  gate.Answer(409, ErrorJSON("request is not pending"));
  Start();
  const std::string id = Pending();
  const Time now = clock.Now();
  kiv::testing::ApprovalKey stranger = kiv::testing::MakeApprovalKey();
  // The freshness window is two minutes either way: 2 min 1 s old and 3 min ahead are refused
  // here, while exactly 2 min old and exactly 2 min ahead are accepted below.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"3 minutes old", DeclineBody(now.Add(-3min), {id}), 403, "the statement is not from now"},
      {"2 minutes and a second old", DeclineBody(now.Add(-2min - 1s), {id}), 403, "the statement is not from now"},
      {"3 minutes ahead", DeclineBody(now.Add(3min), {id}), 403, "the statement is not from now"},
      {"another request", DeclineBody(now, {RandomID()}), 403, "the statement does not name this request"},
      {"another host", DeclineBody(now, {id}, "hostb"), 403, "decline statement names no request on this host"},
      {"another key", DeclineBody(now, {id}, "hosta", &stranger), 403, "signature does not verify"},
      {"not JSON", "decline", 400, "bad request"},
      {"unknown member", "{\"statement\":\"\",\"sig\":\"\",\"x\":1}", 400, "bad request"},
      {"8193 bytes", std::string(8193, ' '), 400, "bad request"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    kiv::testing::LogCapture logs;
    net::ClientResponse res = Post("/app/v1/decline/" + id, k.body);
    EXPECT_EQ(res.status, k.status);
    EXPECT_EQ(res.body, ErrorJSON(k.want));
    ExpectNoStore(res);
    // Only 403 refusals are logged, as "decline <id>: refused: <text>"; the 400s are not checked
    // for log lines.
    if (k.status == 403) {
      EXPECT_EQ(logs.messages(), std::vector<std::string>{"decline " + id + ": refused: " + k.want});
    }
    EXPECT_TRUE(d->queue().Pending(id, clock.Now()));
  }
  // A decline that serve refused is never passed on to the gate.
  EXPECT_TRUE(gate.Seen().empty());

  // The approvers file is gone.
  ::rename(c.approvers().c_str(), tmp.Path("aside").c_str());
  {
    // With approvers.json moved aside, the decline cannot be checked: 500, and the request stays
    // pending.
    kiv::testing::LogCapture logs;
    net::ClientResponse res = Post("/app/v1/decline/" + id, DeclineBody(now, {id}));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, ErrorJSON("approvers unavailable"));
    EXPECT_TRUE(HasPrefix(logs.messages(), "decline " + id + ": approvers.json: approvers.json: policy: stat: ")) << Lines(logs.messages());
  }
  ::rename(tmp.Path("aside").c_str(), c.approvers().c_str());

  // Exactly two minutes old is from now; the statement may name others too.
  kiv::testing::LogCapture logs;
  // The statement names a random id first and ours second, timestamped exactly 2 minutes ago, the
  // edge of the window.
  net::ClientResponse res = Post("/app/v1/decline/" + id, DeclineBody(now.Add(-2min), {RandomID(), id}));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"state\":\"declined\"}\n");
  // The requester is told through the error file, and the log names the requester.
  EXPECT_EQ(kiv::testing::ReadFile(Err(id)), "declined in the kiv app\n");
  EXPECT_TRUE(HasLine(logs.messages(), "refused " + id + " from alice: declined in the kiv app"));
  EXPECT_EQ(Get("/app/v1/request/" + id).status, 404);
  // The gate was asked as well, and had nothing of the id.
  ASSERT_EQ(gate.Seen().size(), 1u);
  // After declining its own request, the router also asked the gate, whose 409 still gives 200
  // overall.
  EXPECT_EQ(gate.Seen()[0].path, "/app/v1/decline/" + id);

  // No longer serve's: a second decline of the id is the gate's alone.
  res = Post("/app/v1/decline/" + id, DeclineBody(now, {id}));
  // Serve no longer holds the id, so the router passes the decline straight to the gate, and the
  // gate's 409 comes back as it is, with the double's X-Gate header.
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, ErrorJSON("request is not pending"));
  EXPECT_EQ(res.headers.Get("X-Gate"), "yes");
  ASSERT_EQ(gate.Seen().size(), 2u);
  EXPECT_EQ(gate.Seen()[1].path, "/app/v1/decline/" + id);

  // Two minutes ahead is from now as well.
  const std::string next = Pending();
  // Acceptance also holds at the far edge: exactly 2 minutes ahead of the clock.
  res = Post("/app/v1/decline/" + next, DeclineBody(clock.Now().Add(2min), {next}));
  EXPECT_EQ(res.status, 200) << res.body;
}

// Request ids are the requesters' choice, unique only within one daemon's
// queue: an agent can file a render request under the id of an SSH or sudo
// request pending at the gate. The owner's decline names host and id, no
// kind, so it declines both: serve's request here, and the gate's through
// the forwarder with the same signed body. It is reported done only when
// the gate declined too or had nothing of that id.
TEST_F(AppTest, ADeclineReachesTheGatesRequestOfTheSameID) {
  InstallApprovers();
  // The double is reached through a pointer so a case can close it partway through the test.
  auto gate = std::make_unique<GateDouble>(c.gateSocket());
  Start();
  struct Case {
    const char* name;
    std::function<void()> gateIs;
    int status;
    std::string body;
  } cases[] = {
      {"the gate holds the id too", [&] { gate->Answer(200, "{\"state\":\"declined\"}\n"); }, 200,
       "{\"state\":\"declined\"}\n"},
      {"the gate has nothing of the id", [&] { gate->Answer(409, ErrorJSON("request is not pending")); }, 200,
       "{\"state\":\"declined\"}\n"},
      {"the gate refuses the statement", [&] { gate->Answer(500, ErrorJSON("approvers unavailable")); }, 500,
       ErrorJSON("approvers unavailable")},
      {"the gate is down", [&] { gate->Close(); }, 502, ErrorJSON("kiv gate is not answering on this host")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string id = Pending();
    // The count before each case lets the test check that exactly one new request reached the
    // gate.
    const std::size_t before = gate->Seen().size();
    k.gateIs();
    const std::string body = DeclineBody(clock.Now(), {id});
    net::ClientResponse res = Post("/app/v1/decline/" + id, body);
    EXPECT_EQ(res.status, k.status);
    EXPECT_EQ(res.body, k.body);
    // serve's own request is declined in every case: the statement names it.
    EXPECT_FALSE(d->queue().Pending(id, clock.Now()));
    EXPECT_EQ(kiv::testing::ReadFile(Err(id)), "declined in the kiv app\n");
    // A closed gate records nothing, so there is no forwarded request to inspect.
    if (k.status == 502) continue;
    // The gate got the owner's decline as it was signed.
    std::vector<net::Request> seen = gate->Seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().path, "/app/v1/decline/" + id);
    // The forwarded body is byte for byte the signed statement the app sent.
    EXPECT_EQ(seen.back().body, body);
    // X-Kiv-Client holds exactly one value, the real client address.
    EXPECT_EQ(seen.back().headers.Values("X-Kiv-Client"), std::vector<std::string>{"127.0.0.2"});
  }
}

TEST_F(AppTest, GateForwarder) {
  auto gate = std::make_unique<GateDouble>(c.gateSocket());
  Start();
  // Headers the client sets itself: X-Kiv-Client must be replaced by the real address,
  // X-Forwarded-For dropped, and any other header passed on.
  net::Headers forged;
  forged.Set("X-Kiv-Client", "6.6.6.6");
  forged.Set("X-Forwarded-For", "7.7.7.7");
  forged.Set("X-Custom", "kept");
  const std::string sshID = RandomID();
  // The double answers 418, which only the gate can produce, so the answer is plainly passed
  // through untouched.
  net::ClientResponse res = Do("POST", "/app/v1/ssh/" + sshID + "?wait=1", "{\"a\":1}", "127.0.0.2", forged);
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.body, "{\"gate\":true}\n");
  EXPECT_EQ(res.headers.Get("X-Gate"), "yes");
  // The forwarder adds none of serve's own headers to the gate's answer.
  EXPECT_EQ(res.headers.Get("Cache-Control"), "");  // the gate's answer as it is
  std::vector<net::Request> seen = gate->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The full target, query string included, reaches the gate.
  EXPECT_EQ(seen[0].target, "/app/v1/ssh/" + sshID + "?wait=1");
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  EXPECT_EQ(seen[0].headers.Values("X-Kiv-Client"), std::vector<std::string>{"127.0.0.2"});
  EXPECT_FALSE(seen[0].headers.Has("X-Forwarded-For"));
  EXPECT_EQ(seen[0].headers.Get("X-Custom"), "kept");
  // The Host header is rewritten to kiv-gate instead of the client's.
  EXPECT_EQ(seen[0].headers.Get("Host"), "kiv-gate");

  // Every gate prefix, and a decline that is not serve's.
  for (const std::string& path : std::vector<std::string>{"/app/v1/ssh-batch/x", "/app/v1/ssh-end/x", "/app/v1/ssh-extend/x",
                                  "/app/v1/sudo/" + RandomID(), "/app/v1/ssh/", "/app/v1/decline/" + RandomID()}) {
    // Every gate prefix, the bare "/app/v1/ssh/" and a decline serve does not hold all reach the
    // double.
    SCOPED_TRACE(path);
    EXPECT_EQ(Post(path, "{}").status, 418);
  }
  // Seven in all: the first POST plus the six paths of the loop.
  EXPECT_EQ(gate->Seen().size(), 7u);
  // A GET of a decline path is not the router's: the app handler's 405.
  EXPECT_EQ(Get("/app/v1/decline/" + RandomID()).status, 405);

  // A body over 64 KiB is not passed on; refused from its declared size.
  for (const auto& [from, want] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.2", "HTTP/1.1 413 Request Entity Too Large"}, {"127.0.0.1", "HTTP/1.1 403 Forbidden"}}) {
    std::string answer =
        RawTLS("POST /app/v1/sudo/x HTTP/1.1\r\nHost: k\r\nContent-Length: 65537\r\n\r\n", from);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), want) << answer;
  }
  // Neither oversized request was forwarded.
  EXPECT_EQ(gate->Seen().size(), 7u);

  // The gate stopped.
  gate->Close();
  kiv::testing::LogCapture logs;
  // Any method on a gate path is forwarded, so this GET also meets the closed socket.
  res = Get("/app/v1/sudo/" + sshID);
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, ErrorJSON("kiv gate is not answering on this host"));
  // The logged error names the path and starts with the failed dial of the gate's unix socket.
  EXPECT_TRUE(HasPrefix(logs.messages(), "forward /app/v1/sudo/" + sshID + " to kiv gate: dial unix " + c.gateSocket()))
      << Lines(logs.messages());
}

}  // namespace
}  // namespace kiv::serve::testing
