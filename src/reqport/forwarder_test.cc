#include "reqport/forwarder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/client.h"
#include "reqport/state.h"
#include "reqport/test_fixture.h"

namespace kiv::reqport {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ReadFile;
using testing::Body;
using testing::FakeClock;
using testing::T0;

constexpr char kSig[] = "-----BEGIN SSH SIGNATURE-----\nAAAA\n-----END SSH SIGNATURE-----\n";

std::string EnvelopeOf(std::string_view body, std::string_view sig = kSig) {
  envelope e;
  e.body = Base64Encode(body);
  e.sig = std::string(sig);
  return encodeEnvelope(e);
}

std::string EnvelopeOf(const signedBody& b) { return EnvelopeOf(encodeBody(b)); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class Forwarder : public testing::ForwarderOnLoopback {
 protected:
  req::Clock Clock() override { return clock.Func(); }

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
  net::ClientResponse Post(std::string body, std::string contentType = "application/json") {
    return Send("POST", "/request", std::move(body), std::move(contentType));
  }
  net::ClientResponse Get(const std::string& id) { return Send("GET", "/request/" + id); }

  FakeClock clock{T0()};
};

std::string Refusal(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; }

TEST_F(Forwarder, PostRefusals) {
  signedBody wrongTarget = Body(T0());
  wrongTarget.target = "db1";
  signedBody badID = Body(T0());
  badID.id = "AAAAAAAAAAAAAAAAAAAAAAAAAA";
  std::string unknownMember = encodeBody(Body(T0()));
  unknownMember.insert(unknownMember.size() - 1, ",\"x\":1");
  std::string big = EnvelopeOf(Body(T0()));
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
    clock.Advance(10s);
    net::ClientResponse res = Post(c.body, c.contentType);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, Refusal(c.error)) << c.name;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(log.Take(), std::vector<std::string>{"reqport: not spooled (" + c.logged + ")"}) << c.name;
  }
  DIR* d = ::opendir(spool.c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (const dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
  ::closedir(d);
  EXPECT_EQ(entries, 0) << "nothing refused was spooled";
}

TEST_F(Forwarder, SpoolsTheEnvelopeAsReceived) {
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
    EXPECT_FALSE(Exists(spool + "/" + b.id + ".tmp"));
  }
  ::umask(old);
  EXPECT_TRUE(log.Take().empty());

  // An envelope padded to exactly 4096 bytes still fits.
  clock.Advance(10s);
  signedBody b = Body(T0());
  std::string env = EnvelopeOf(b);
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
  clock.Advance(1s);
  EXPECT_EQ(Post(EnvelopeOf(Body(T0()))).status, 202);
  EXPECT_EQ(fwd->postLimiter().size(), 1u);
}

TEST_F(Forwarder, DuplicatesAreNotAccepted) {
  signedBody b = Body(T0());
  ASSERT_EQ(Post(EnvelopeOf(b)).status, 202);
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
  ASSERT_EQ(::rename(spool.c_str(), dir.Path("elsewhere").c_str()), 0);
  net::ClientResponse res = Post(EnvelopeOf(Body(T0())));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, Refusal("busy"));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"reqport: not spooled (spool full)"});
  ASSERT_EQ(::rename(dir.Path("elsewhere").c_str(), spool.c_str()), 0);

  // The id's temporary name is taken by a directory: the exclusive create fails.
  signedBody b = Body(T0());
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

  clock.Advance(1s);
  dir.Write("ssh-state/" + a, "pending   \n", 0640);
  EXPECT_EQ(Get(a).body, "{\"state\":\"pending\"}\n");
  ASSERT_FALSE(WriteState(states, b, "denied"));
  EXPECT_EQ(Get(b).body, "{\"state\":\"denied\"}\n");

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
    net::ClientResponse res = Send(c.method, c.path, "", "application/json");
    EXPECT_EQ(res.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(res.body, Refusal("not found")) << c.method << " " << c.path;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  }
  EXPECT_TRUE(log.Take().empty());
  EXPECT_EQ(fwd->postLimiter().size(), 0u);

  // A poll that carries an oversized body.
  net::ClientResponse res = Send("GET", "/request/" + id, std::string(5000, 'x'));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, Refusal("bad request"));
}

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
