/*
 * Tests for the forwarder, run through a real loopback server and through direct calls to
 * quickPost/handlePost and quickGet/handleGet. Each test checks the status, the exact JSON answer,
 * the log lines and what lands in the spool. The fixture's fake clock replaces the forwarder's
 * clock through the Clock override, so tests advance time by hand to stay clear of, or to trip,
 * the 10 s post limit, the 1 s poll limit and the 1 s pin reload. Cases are tables run in order;
 * later cases inherit the limiter state of earlier ones. The log is drained with Take after each
 * step, so each expectation sees only that step's lines.
 */
#include "reqport/forwarder.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/netaddr.h"
#include "net/client.h"
#include "reqport/state.h"
#include "support/loopback.h"
#include "reqport/test_fixture.h"

namespace kiv::reqport {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ReadFile;
using testing::Body;
using testing::FakeClock;
using testing::T0;

// The forwarder checks only this armor's shape and never verifies the signature, so this text
// passes the envelope's rules and reaches the spool.
constexpr char kSig[] = "-----BEGIN SSH SIGNATURE-----\nAAAA\n-----END SSH SIGNATURE-----\n";

// The body goes into the envelope base64-encoded. The sig parameter lets a case send an armor that
// breaks the envelope's rules.
std::string EnvelopeOf(std::string_view body, std::string_view sig = kSig) {
  envelope e;
  e.body = Base64Encode(body);
  e.sig = std::string(sig);
  return encodeEnvelope(e);
}

// Encodes the signed body first, so the envelope carries a body of the strict shape.
std::string EnvelopeOf(const signedBody& b) { return EnvelopeOf(encodeBody(b)); }

// lstat does not follow links, so a symlink to a missing target still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class Forwarder : public testing::ForwarderOnLoopback {
 protected:
  // Routes the forwarder's notion of now to the fake clock below, which each test advances by
  // hand.
  req::Clock Clock() override { return clock.Func(); }

  // On a transport failure this records a test failure and returns an empty response, so the
  // expectations that follow fail instead of reading a missing result.
  net::ClientResponse Send(const std::string& method, const std::string& path, std::string body = "",
                           std::string contentType = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = server.URL() + path;
    if (!contentType.empty()) req.headers.Set("Content-Type", contentType);
    req.body = std::move(body);
    net::ClientOptions opts;
    opts.timeout = 5s;
    Result<net::ClientResponse> res = net::Client(opts).Do(req);
    EXPECT_TRUE(res.ok()) << res.error();
    return res.ok() ? *res : net::ClientResponse{};
  }
  // Defaults to the content type the forwarder accepts, so most cases differ only in the body.
  net::ClientResponse Post(std::string body, std::string contentType = "application/json") {
    return Send("POST", "/request", std::move(body), std::move(contentType));
  }
  net::ClientResponse Get(const std::string& id) { return Send("GET", "/request/" + id); }

  FakeClock clock{T0()};
};

// The exact bytes of a refusal, including the trailing line feed that every answer carries.
std::string Refusal(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; }

// Every case is refused, and each refusal must log exactly one "not spooled" line giving the
// expected reason.
TEST_F(Forwarder, PostRefusals) {
  signedBody wrongTarget = Body(T0());
  wrongTarget.target = "db1";
  signedBody badID = Body(T0());
  // Upper-case letters, of the same length as the lower-case ids that StateQueries accepts, fail
  // the id-format check.
  badID.id = "AAAAAAAAAAAAAAAAAAAAAAAAAA";
  std::string unknownMember = encodeBody(Body(T0()));
  // The member is inserted before the last character, the object's closing brace, giving the body
  // a member the strict shape does not know.
  unknownMember.insert(unknownMember.size() - 1, ",\"x\":1");
  std::string big = EnvelopeOf(Body(T0()));
  // Spaces pad the envelope to 4097 bytes, one over the 4096-byte cap, so it is refused at "read"
  // before its envelope is parsed.
  big.resize(4097, ' ');

  struct Case {
    std::string name, contentType, body;
    int status;
    std::string error, logged;
  };
  const std::vector<Case> cases = {
      {"plain text", "text/plain", EnvelopeOf(Body(T0())), 400, "bad request", "content type"},
      {"no content type", "", EnvelopeOf(Body(T0())), 400, "bad request", "content type"},
      {"json with a suffix", "application/jsonx", EnvelopeOf(Body(T0())), 400, "bad request", "content type"},
      {"parameter without value", "application/json; charset", EnvelopeOf(Body(T0())), 400,
       "bad request", "content type"},
      {"4097 bytes", "application/json", big, 400, "bad request", "read"},
      {"empty", "application/json", "", 400, "bad request", "envelope"},
      {"body of 2049 bytes", "application/json", EnvelopeOf(std::string(2049, 'x')), 400,
       "bad request", "envelope"},
      {"sig without the BEGIN line", "application/json",
       EnvelopeOf(encodeBody(Body(T0())), "AAAA\n-----END SSH SIGNATURE-----\n"), 400, "bad request",
       "envelope"},
      {"a second object after", "application/json", EnvelopeOf(Body(T0())) + "{}", 400,
       "bad request", "envelope"},
      {"body not JSON", "application/json", EnvelopeOf("hello"), 400, "bad request", "body shape"},
      {"body with an unknown member", "application/json", EnvelopeOf(unknownMember), 400,
       "bad request", "body shape"},
      {"body followed by more", "application/json", EnvelopeOf(encodeBody(Body(T0())) + "[]"), 400,
       "bad request", "body shape"},
      {"another target", "application/json", EnvelopeOf(wrongTarget), 403, "refused",
       "wrong target"},
      {"bad id", "application/json", EnvelopeOf(badID), 400, "bad request", "id format"},
  };
  for (const Case& c : cases) {
    // A post counts against the address even when refused, so each case waits 10 s; otherwise the
    // second case would get 429 instead of its own refusal.
    clock.Advance(10s);
    net::ClientResponse res = Post(c.body, c.contentType);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, Refusal(c.error)) << c.name;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(log.Take(), std::vector<std::string>{"reqport: not spooled (" + c.logged + ")"}) << c.name;
  }
  // Counts entries whose names do not start with a dot, so a left-over ".tmp" file would also fail
  // the check.
  DIR* d = ::opendir(spool.c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (const dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
  ::closedir(d);
  EXPECT_EQ(entries, 0) << "nothing refused was spooled";
}

TEST_F(Forwarder, SpoolsTheEnvelopeAsReceived) {
  // With umask 077, a file created with 0644 and left to the umask would end up 0600. Seeing 0644
  // shows the mode is set whatever the umask is.
  const mode_t old = ::umask(077);
  struct Case {
    std::string contentType;
    std::string trailing;  // white space after the envelope
  };
  const std::vector<Case> cases = {
      {"application/json", ""},
      {"application/json; charset=utf-8", "\n"},
      {"Application/JSON ;charset=UTF-8;", " \r\n"},
  };
  for (const Case& c : cases) {
    clock.Advance(10s);
    signedBody b = Body(T0());
    // The trailing white space must survive into the spool file, because the bytes are stored as
    // received.
    std::string env = EnvelopeOf(b) + c.trailing;
    net::ClientResponse res = Post(env, c.contentType);
    EXPECT_EQ(res.status, 202) << c.contentType;
    EXPECT_EQ(res.body, "{\"id\":\"" + b.id + "\"}\n");
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    const std::string file = spool + "/" + b.id + ".req";
    EXPECT_EQ(ReadFile(file), env);
    struct stat st;
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The temporary name is gone after the rename.
    EXPECT_FALSE(Exists(spool + "/" + b.id + ".tmp"));
  }
  ::umask(old);
  EXPECT_TRUE(log.Take().empty());

  // An envelope padded to exactly 4096 bytes still fits.
  clock.Advance(10s);
  signedBody b = Body(T0());
  std::string env = EnvelopeOf(b);
  // Exactly at the cap: 4096 bytes pass where 4097 were refused at "read".
  env.resize(4096, ' ');
  EXPECT_EQ(Post(env).status, 202);
}

TEST_F(Forwarder, OnePostPerAddressEvery10Seconds) {
  signedBody first = Body(T0());
  ASSERT_EQ(Post(EnvelopeOf(first)).status, 202);
  // Another id from the same address within 10 seconds: refused, not logged.
  clock.Advance(9s);
  net::ClientResponse res = Post(EnvelopeOf(Body(T0())));
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, Refusal("rate limited"));
  // Even a post that would be refused for its content type counts.
  EXPECT_EQ(Post("x", "text/plain").status, 429);
  EXPECT_TRUE(log.Take().empty());
  // Now 10 s after the first post, so the window has closed and the post is accepted.
  clock.Advance(1s);
  EXPECT_EQ(Post(EnvelopeOf(Body(T0()))).status, 202);
  // One sender address, so the limiter holds one key.
  EXPECT_EQ(fwd->postLimiter().size(), 1u);
}

// The port serves on two event loops; what bounds one address holds across
// them. Twelve connections from the pinned address at once: eight are
// held (whichever loop took each), the other four closed unanswered. Then
// each held connection posts a request of its own at the same moment: one
// is spooled, the seven others are rate limited.
TEST_F(Forwarder, AFloodFromOneAddressKeepsItsLimitsAcrossTheLoops) {
  EXPECT_EQ(ServerLimits().loops, 2u);
  const std::string address = server.server.Address();
  // The port is whatever follows the last ':' of the server address, which also works for a
  // bracketed IPv6 address.
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  std::vector<int> fds;
  for (int i = 0; i < 12; ++i) fds.push_back(kiv::testing::ConnectLoopback(port));
  // Gives both event loops time to take, hold or close the twelve connections before any request
  // is sent.
  std::this_thread::sleep_for(200ms);
  for (int fd : fds) {
    const std::string envelope = EnvelopeOf(Body(T0()));
    kiv::testing::SendAll(fd, "POST /request HTTP/1.1\r\nHost: k\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(envelope.size()) + "\r\n\r\n" + envelope);
  }
  std::map<std::string, int> outcomes;
  for (int fd : fds) {
    // Everything until the port closes the connection.
    std::string got;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // A 3 s poll timeout, or an error, ends the read. A connection closed unanswered yields no
      // bytes.
      if (::poll(&p, 1, 3000) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // Each reply is classified by its status line alone.
    ++outcomes[got.empty() ? "closed unanswered" : got.substr(0, got.find("\r\n"))];
    ::close(fd);
  }
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"HTTP/1.1 202 Accepted", 1},
                                                  {"HTTP/1.1 429 Too Many Requests", 7},
                                                  {"closed unanswered", 4}}));
  // All eight posts share one key, whichever loop served them.
  EXPECT_EQ(fwd->postLimiter().size(), 1u);
}

TEST_F(Forwarder, DuplicatesAreNotAccepted) {
  signedBody b = Body(T0());
  ASSERT_EQ(Post(EnvelopeOf(b)).status, 202);
  // Waiting out the rate limit makes 409 come from the duplicate check itself.
  clock.Advance(10s);
  net::ClientResponse res = Post(EnvelopeOf(b));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, Refusal("not accepted"));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"reqport: not spooled (duplicate)"});

  // An id that already has a state file, even as a link to nowhere.
  for (bool link : {false, true}) {
    signedBody other = Body(T0());
    if (link)
      ASSERT_EQ(::symlink("/nonexistent", (states + "/" + other.id).c_str()), 0);
    else
      ASSERT_FALSE(WriteState(states, other.id, "refused"));
    clock.Advance(10s);
    res = Post(EnvelopeOf(other));
    EXPECT_EQ(res.status, 409) << link;
    EXPECT_EQ(res.body, Refusal("not accepted"));
    EXPECT_FALSE(Exists(spool + "/" + other.id + ".req"));
  }
}

TEST_F(Forwarder, FullOrBrokenSpool) {
  // 255 ".tmp" files count as entries. The post below brings the total to 256, and the next post
  // then finds 256 entries, which is not below kMaxSpoolEntries, so it gets 503.
  for (int i = 0; i < 255; ++i) dir.Write("ssh-in/f" + std::to_string(i) + ".tmp", "", 0644);
  // 255 entries: one more fits.
  ASSERT_EQ(Post(EnvelopeOf(Body(T0()))).status, 202);
  clock.Advance(10s);
  net::ClientResponse res = Post(EnvelopeOf(Body(T0())));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, Refusal("busy"));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"reqport: not spooled (spool full)"});
}

TEST_F(Forwarder, SpoolThatCannotBeListedOrWritten) {
  // With the spool directory moved away it cannot be listed. That is refused the same way as a
  // full spool: 503, reason "spool full".
  ASSERT_EQ(::rename(spool.c_str(), dir.Path("elsewhere").c_str()), 0);
  net::ClientResponse res = Post(EnvelopeOf(Body(T0())));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, Refusal("busy"));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"reqport: not spooled (spool full)"});
  ASSERT_EQ(::rename(dir.Path("elsewhere").c_str(), spool.c_str()), 0);

  // The id's temporary name is taken by a directory: the exclusive create fails.
  signedBody b = Body(T0());
  // A directory at "<id>.tmp" makes the exclusive create fail. The write is refused with 500 and
  // no ".req" appears.
  ASSERT_EQ(::mkdir((spool + "/" + b.id + ".tmp").c_str(), 0755), 0);
  clock.Advance(10s);
  res = Post(EnvelopeOf(b));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, Refusal("internal error"));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"reqport: not spooled (spool write)"});
  EXPECT_FALSE(Exists(spool + "/" + b.id + ".req"));
}

TEST_F(Forwarder, StateQueries) {
  const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaa", b = "bbbbbbbbbbbbbbbbbbbbbbbbbb",
                    c = "cccccccccccccccccccccccccc";
  ASSERT_FALSE(WriteState(states, a, "pending"));
  net::ClientResponse res = Get(a);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"state\":\"pending\"}\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  // The same id again within a second: refused; another id is not.
  res = Get(a);
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, Refusal("rate limited"));
  res = Get(b);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, Refusal("not found"));

  // One second later the poll of a is allowed again.
  clock.Advance(1s);
  // Trailing spaces after the state name are accepted.
  dir.Write("ssh-state/" + a, "pending   \n", 0640);
  EXPECT_EQ(Get(a).body, "{\"state\":\"pending\"}\n");
  ASSERT_FALSE(WriteState(states, b, "denied"));
  EXPECT_EQ(Get(b).body, "{\"state\":\"denied\"}\n");

  // The state reader refuses this content. handleGet answers 500 and logs the reader's error.
  dir.Write("ssh-state/" + c, "approved\n", 0640);
  res = Get(c);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, Refusal("internal error"));
  std::vector<std::string> lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "reqport: state read: bad state file");

  // Ids not of the request-id form are not found, and take no place in the
  // limiter's table.
  const std::size_t keys = fwd->getLimiter().size();
  for (const std::string& id : {std::string("AAAAAAAAAAAAAAAAAAAAAAAAAA"), std::string("x"),
                                std::string(3000, 'a'), std::string("..")}) {
    res = Get(id);
    EXPECT_EQ(res.status, 404) << id;
    EXPECT_EQ(res.body, Refusal("not found"));
  }
  EXPECT_EQ(fwd->getLimiter().size(), keys);
}

TEST_F(Forwarder, EverythingElseIsNotFound) {
  const std::string id = "aaaaaaaaaaaaaaaaaaaaaaaaaa";
  ASSERT_FALSE(WriteState(states, id, "done"));
  struct Case {
    std::string method, path;
  };
  const std::vector<Case> cases = {
      {"GET", "/"},
      {"GET", "/request"},
      {"GET", "/request/"},
      {"GET", "/request/" + id + "/x"},
      {"GET", "/requests/" + id},
      {"GET", "/REQUEST/" + id},
      {"POST", "/request/" + id},
      {"PUT", "/request"},
      {"DELETE", "/request/" + id},
      {"POST", "/"},
  };
  for (const Case& c : cases) {
    // A JSON content type is sent on every case to show the 404 comes from the route and method,
    // not from the body's type.
    net::ClientResponse res = Send(c.method, c.path, "", "application/json");
    EXPECT_EQ(res.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(res.body, Refusal("not found")) << c.method << " " << c.path;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  }
  EXPECT_TRUE(log.Take().empty());
  // Wrong methods and paths never reach the post limiter.
  EXPECT_EQ(fwd->postLimiter().size(), 0u);

  // A poll that carries an oversized body.
  net::ClientResponse res = Send("GET", "/request/" + id, std::string(5000, 'x'));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, Refusal("bad request"));
}

// A POST as the server hands it over from the peer at from ("ip:port"):
// the quick checks on the socket thread first, then the handler.
net::Response PostAs(forwarder& f, std::string_view from, std::string body) {
  // Builds the request as the server would hand it over: peer is the parsed address, remote the
  // text. handlePost runs only when quickPost did not answer.
  net::Request req;
  req.method = "POST";
  req.target = req.path = "/request";
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  req.peer = *netaddr::ParseAddrPort(from);
  req.remote = std::string(from);
  net::Response res;
  if (!f.quickPost(req, res)) f.handlePost(req, res);
  return res;
}

TEST_F(Forwarder, OnlyPinnedMachinesPostAndOnlyFromTheirAddresses) {
  // Each pin pairs a machine with its addresses; builder holds both loopback forms.
  SetPins(std::vector<grant::Pin>{testing::AddressPin("builder", "127.0.0.1", "::1"),
                                  testing::AddressPin("other", "100.64.0.5", "fd7a:115c::5")});
  struct Case {
    std::string name, from, machine;
    kiv::Duration advance;
    int status;
    std::string error;   // empty: accepted
    std::string logged;  // empty: nothing logged
  };
  const std::vector<Case> cases = {
      {"an address nobody is pinned at", "127.0.0.2:4000", "builder", 10s, 403, "refused",
       "unknown address 127.0.0.2"},
      {"another within 10 seconds: not logged again", "127.0.0.3:4000", "builder", 9s, 403,
       "refused", ""},
      {"and once 10 seconds have passed, logged again", "127.0.0.3:4000", "builder", 1s, 403,
       "refused", "unknown address 127.0.0.3"},
      {"another machine's name from builder's address", "127.0.0.1:4000", "other", 10s, 403,
       "refused", "not the machine's address"},
      {"a machine nobody pinned, from builder's address", "127.0.0.1:4000", "stranger", 10s, 403,
       "refused", "not the machine's address"},
      {"the other machine from its IPv4 address", "100.64.0.5:4000", "other", 10s, 202, "", ""},
      {"the same written as IPv4-mapped IPv6", "[::ffff:100.64.0.5]:4000", "other", 10s, 202, "", ""},
      {"the other machine from its IPv6 address", "[fd7a:115c::5]:4000", "other", 0s, 202, "", ""},
      {"an address next to it", "[fd7a:115c::6]:4000", "other", 0s, 403, "refused",
       "unknown address fd7a:115c::6"},
      {"builder from ::1", "[::1]:4000", "builder", 0s, 202, "", ""},
  };
  for (const Case& c : cases) {
    clock.Advance(c.advance);
    signedBody b = Body(T0(), c.machine);
    net::Response res = PostAs(*fwd, c.from, EnvelopeOf(b));
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.error.empty() ? "{\"id\":\"" + b.id + "\"}\n" : Refusal(c.error)) << c.name;
    EXPECT_EQ(Exists(spool + "/" + b.id + ".req"), c.error.empty()) << c.name;
    std::vector<std::string> want;
    if (!c.logged.empty()) want.push_back("reqport: not spooled (" + c.logged + ")");
    EXPECT_EQ(log.Take(), want) << c.name;
  }
  // Posts from addresses nobody is pinned at never reach the rate limit's
  // table.
  const std::size_t keys = fwd->postLimiter().size();
  for (int i = 1; i <= 100; ++i)
    EXPECT_EQ(PostAs(*fwd, "127.1.0." + std::to_string(i) + ":4000", EnvelopeOf(Body(T0()))).status,
              403);
  EXPECT_EQ(fwd->postLimiter().size(), keys);
}

TEST_F(Forwarder, PinsAreReadOnceASecondAndTheirFailureRefusesEveryPost) {
  // Pins are read lazily, on the first post, not when the forwarder is built.
  EXPECT_EQ(PinsRead(), 0);
  ASSERT_EQ(Post(EnvelopeOf(Body(T0()))).status, 202);
  EXPECT_EQ(PinsRead(), 1);
  // At 999 ms the last reading is not yet kPinsReload old, so nothing is reread. The 429 comes
  // from the 10 s post limit.
  clock.Advance(999ms);
  EXPECT_EQ(Post(EnvelopeOf(Body(T0()))).status, 429);
  EXPECT_EQ(PinsRead(), 1);
  // At exactly one second the pins are read again.
  clock.Advance(1ms);
  EXPECT_EQ(Post(EnvelopeOf(Body(T0()))).status, 429);
  EXPECT_EQ(PinsRead(), 2);

  // Pins that cannot be read: every post is refused, and the failure is
  // logged once while it stays the same.
  SetPins(Error::New("pinned_keys: not owned by root"));
  clock.Advance(10s);
  net::ClientResponse res = Post(EnvelopeOf(Body(T0())));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, Refusal("refused"));
  EXPECT_EQ(log.Take(), (std::vector<std::string>{
                            "reqport: pins unavailable: pinned_keys: not owned by root",
                            "reqport: not spooled (unknown address 127.0.0.1)"}));
  // The same failure text is not logged a second time. The unknown-address line is logged again
  // because 10 s have passed.
  clock.Advance(10s);
  EXPECT_EQ(Post(EnvelopeOf(Body(T0()))).status, 403);
  EXPECT_EQ(log.Take(), std::vector<std::string>{"reqport: not spooled (unknown address 127.0.0.1)"});

  SetPins(std::vector<grant::Pin>{testing::AddressPin("builder", "127.0.0.1", "::1")});
  // One second makes the pins due again. These refused posts came before the rate limit, and the
  // last post that reached it was over 10 s ago, so this one is accepted.
  clock.Advance(1s);
  EXPECT_EQ(Post(EnvelopeOf(Body(T0()))).status, 202);
  EXPECT_TRUE(log.Take().empty());
}

TEST(ForwarderWithoutPins, RefusesEveryPost) {
  kiv::testing::TempDir dir;
  testing::LogLines log;
  // Built directly with an empty PinsFunc; the clock stays at T0. The forwarder treats the empty
  // PinsFunc as a failure with the error "no pins".
  forwarder f(ForwardConfig{testing::kSelf, dir.Path("ssh-in"), dir.Path("ssh-state"),
                            [] { return T0(); }, log.Func(), PinsFunc()});
  net::Response res = PostAs(f, "127.0.0.1:4000", EnvelopeOf(Body(T0())));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, Refusal("refused"));
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"reqport: pins unavailable: no pins",
                                                  "reqport: not spooled (unknown address 127.0.0.1)"}));
}

// Polls of many ids from one address never lock out another's poll: a full
// table of the poll limiter forgets the key it allowed longest ago. All of
// loopback counts as one address.
TEST_F(Forwarder, PollsOfManyIdsLeaveRoomForOthers) {
  const std::string id = RandomID();
  ASSERT_FALSE(WriteState(states, id, "pending"));
  // Calls quickGet and handleGet directly, with the id parameter set as the router would set it.
  auto poll = [&](std::string_view from, const std::string& which) {
    net::Request req;
    req.method = "GET";
    req.target = req.path = "/request/" + which;
    req.params = {{"id", which}};
    req.peer = *netaddr::ParseAddrPort(from);
    req.remote = std::string(from);
    net::Response res;
    if (!fwd->quickGet(req, res)) fwd->handleGet(req, res);
    return res.status;
  };
  // kMaxKeys + 500 distinct ids from one address each add a key. The table stays at kMaxKeys by
  // dropping the keys allowed longest ago.
  for (std::size_t i = 0; i < limiter::kMaxKeys + 500; ++i)
    ASSERT_EQ(poll("127.0.0.2:4000", RandomID()), 404);
  EXPECT_EQ(fwd->getLimiter().size(), limiter::kMaxKeys);
  // A new address still gets its first poll even with the table full.
  EXPECT_EQ(poll("100.64.0.7:4000", id), 200);
  EXPECT_EQ(poll("100.64.0.7:4001", id), 429) << "the same address and id within a second";
  EXPECT_EQ(poll("127.0.0.1:4000", id), 200) << "loopback is another address";
  EXPECT_EQ(poll("127.200.0.1:4000", id), 429) << "all of loopback is one address";
  EXPECT_EQ(poll("[fd7a:115c:a1e0:ab12::1]:4000", id), 200);
  EXPECT_EQ(poll("[fd7a:115c:a1e0:ab12:ffff::2]:4000", id), 429) << "one IPv6 /64 is one address";
  EXPECT_EQ(poll("[fd7a:115c:a1e0:ab13::1]:4000", id), 200) << "another /64";
  EXPECT_EQ(fwd->getLimiter().size(), limiter::kMaxKeys);
}

// The options must match the limits that the header documents for the request port.
TEST(ServerLimits, AreTheRequestPorts) {
  net::ServerOptions o = ServerLimits();
  EXPECT_EQ(o.header_timeout, kiv::Duration(5s));
  EXPECT_EQ(o.read_timeout, kiv::Duration(10s));
  EXPECT_EQ(o.write_timeout, kiv::Duration(10s));
  EXPECT_EQ(o.max_header_bytes, 8192u);
  EXPECT_EQ(o.max_body_bytes, 4096u);
}

}  // namespace
}  // namespace kiv::reqport
