/*
 * Drives Router through Serve with hand-built requests and checks the body, status and Allow
 * header of each answer. Named handlers echo their route name and captured params, so a body shows
 * which route won and what it captured. Table-driven cases cover matching, specificity, 405 lists
 * and the HEAD fallback. Death tests cover the pattern checks, and one test checks that Headers
 * ignores name case.
 */
#include "net/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::net {
namespace {

// Params are appended in pattern order as " k=v", giving bodies like "request id=abc".
Handler Named(std::string name) {
  return [name](const Request& req, Response& res) {
    res = Response::Text(200, name);
    for (const auto& [k, v] : req.params) res.body += " " + k + "=" + v;
  };
}

// The body a request gets from the router: the route's name and params, or
// the 404 / 405 answers.
std::string Route(const Router& r, std::string method, std::string path, int* status = nullptr,
                  std::string* allow = nullptr) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  Response res;
  r.Serve(req, res);
  // status and allow are optional outputs; a missing Allow header reads back empty, as the 404
  // cases expect.
  if (status) *status = res.status;
  if (allow) *allow = res.headers.Get("Allow");
  return res.body;
}

TEST(Router, MatchesMethodAndPath) {
  Router r;
  r.Handle("GET", "/app/v1/request/{id}", Named("request"));
  r.Handle("POST", "/app/v1/release/{id}", Named("release"));
  r.Handle("GET", "/app/v1/tls", Named("tls"));
  r.Handle("", "/app/v1/ssh/{rest...}", Named("forward"));
  r.Handle("POST", "/app/v1/decline/{id}", Named("decline"));
  r.Handle("", "/app/{rest...}", Named("app"));
  r.Handle("GET", "/", Named("root"));
  r.Handle("GET", "/a/{x}/c", Named("a-x-c"));
  r.Handle("GET", "/a/b/{y}", Named("a-b-y"));

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // The trailing-slash and empty-id paths miss {id} and fall to "/app/{rest...}", which keeps the
  // slash. "%2F" stays undecoded, "//" leaves a slash after the root's empty segment, and "/a/b"
  // has too few segments for either /a pattern.
  const std::vector<Case> cases = {
      {"GET", "/app/v1/request/abc", 200, "request id=abc"},
      {"GET", "/app/v1/request/abc/", 200, "app rest=v1/request/abc/"},
      {"GET", "/app/v1/request/", 200, "app rest=v1/request/"},
      {"GET", "/app/v1/request/%2F", 200, "request id=%2F"},
      {"POST", "/app/v1/release/x1", 200, "release id=x1"},
      {"GET", "/app/v1/tls", 200, "tls"},
      {"GET", "/app/v1/ssh/", 200, "forward rest="},
      {"PUT", "/app/v1/ssh/a/b", 200, "forward rest=a/b"},
      {"POST", "/app/v1/decline/q", 200, "decline id=q"},
      // A literal beats a parameter at the first place they differ.
      {"GET", "/a/b/c", 200, "a-b-y y=c"},
      {"GET", "/a/z/c", 200, "a-x-c x=z"},
      {"GET", "/", 200, "root"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "//", 404, "404 page not found\n"},
      {"GET", "", 404, "404 page not found\n"},
      {"GET", "/a/b", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    int status = 0;
    EXPECT_EQ(Route(r, c.method, c.path, &status), c.body) << c.method << " " << c.path;
    EXPECT_EQ(status, c.status) << c.method << " " << c.path;
  }
}

TEST(Router, WrongMethodIs405WithAllow) {
  Router r;
  r.Handle("GET", "/app/v1/sudo/{id}", Named("view"));
  r.Handle("POST", "/app/v1/sudo/{id}", Named("approve"));
  r.Handle("GET", "/app/v1/health", Named("health"));
  int status = 0;
  std::string allow;
  // DELETE matches both sudo routes by path but neither by method, so their methods come back
  // sorted and joined.
  EXPECT_EQ(Route(r, "DELETE", "/app/v1/sudo/x", &status, &allow), "Method Not Allowed\n");
  EXPECT_EQ(status, 405);
  EXPECT_EQ(allow, "GET, POST");
  // Only the health route matches, so Allow names just GET.
  Route(r, "POST", "/app/v1/health", &status, &allow);
  EXPECT_EQ(status, 405);
  EXPECT_EQ(allow, "GET");
}

TEST(Router, MethodRouteBeatsAnyMethodOfTheSameShape) {
  Router r;
  r.Handle("", "/x/{id}", Named("any"));
  r.Handle("POST", "/x/{id}", Named("post"));
  // POST ranks 3 on the POST route against 1 on the any-method route; for GET the POST route ranks
  // 0 and only the any-method route remains.
  EXPECT_EQ(Route(r, "POST", "/x/1"), "post id=1");
  EXPECT_EQ(Route(r, "GET", "/x/1"), "any id=1");
}

TEST(Router, HeadFallsBackToTheGetRoute) {
  Router r;
  r.Handle("GET", "/app/v1/request/{id}", Named("get-request"));
  r.Handle("POST", "/app/v1/release/{id}", Named("release"));
  r.Handle("GET", "/both", Named("get-both"));
  r.Handle("HEAD", "/both", Named("head-both"));
  r.Handle("", "/any/{rest...}", Named("any"));
  r.Handle("GET", "/any/x", Named("get-any-x"));
  r.Handle("", "/shape/{id}", Named("any-shape"));
  r.Handle("GET", "/shape/{id}", Named("get-shape"));

  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string allow;
  };
  // For /any/x the literal x beats the rest segment before method counts. /shape/1 has one shape,
  // so GET standing in for HEAD (2) beats any method (1), while DELETE ranks 0 on the GET route
  // and falls to the any-method one.
  const std::vector<Case> cases = {
      {"HEAD", "/app/v1/request/abc", 200, "get-request id=abc", ""},
      {"GET", "/app/v1/request/abc", 200, "get-request id=abc", ""},
      // A HEAD route of its own comes first.
      {"HEAD", "/both", 200, "head-both", ""},
      {"GET", "/both", 200, "get-both", ""},
      // No GET route: HEAD is as wrong as any other method.
      {"HEAD", "/app/v1/release/abc", 405, "Method Not Allowed\n", "POST"},
      // The more specific path wins as for GET; a GET route of the same
      // shape beats one for any method.
      {"HEAD", "/any/x", 200, "get-any-x", ""},
      {"HEAD", "/any/y", 200, "any rest=y", ""},
      {"HEAD", "/shape/1", 200, "get-shape id=1", ""},
      {"DELETE", "/shape/1", 200, "any-shape id=1", ""},
      {"HEAD", "/nothing", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    int status = 0;
    std::string allow;
    EXPECT_EQ(Route(r, c.method, c.path, &status, &allow), c.body) << c.method << " " << c.path;
    EXPECT_EQ(status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(allow, c.allow) << c.method << " " << c.path;
  }
}

TEST(Router, CustomNotFound) {
  Router r;
  r.Handle("GET", "/app/v1/tls", Named("tls"));
  // The replacement decides the status too; the router adds nothing to its answer.
  r.SetNotFound([](const Request&, Response& res) {
    res = Response::JSON(404, "{\"error\":\"approve in the kiv app\"}\n");
  });
  int status = 0;
  EXPECT_EQ(Route(r, "GET", "/", &status), "{\"error\":\"approve in the kiv app\"}\n");
  EXPECT_EQ(status, 404);
}

TEST(RouterDeathTest, MalformedPatternsAbort) {
  // Each pattern trips a different check: no leading slash, a segment after a rest segment, braces
  // in a literal, and a duplicate shape whose parameter names differ.
  EXPECT_DEATH(Router().Handle("GET", "x", Named("x")), "must start with /");
  EXPECT_DEATH(Router().Handle("GET", "/{rest...}/x", Named("x")), "last segment");
  EXPECT_DEATH(Router().Handle("GET", "/a{b}", Named("x")), "braces");
  EXPECT_DEATH(
      {
        Router r;
        r.Handle("GET", "/a/{x}", Named("x"));
        r.Handle("GET", "/a/{y}", Named("y"));
      },
      "registered twice");
}

TEST(Headers, CaseInsensitive) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("X-Kiv-Client", "1.2.3.4");
  // Adding under a name that differs only in case keeps both values; Set then replaces them all,
  // and Del removes regardless of case.
  h.Add("x-kiv-client", "5.6.7.8");
  EXPECT_EQ(h.Get("content-type"), "a");
  EXPECT_EQ(h.Values("X-KIV-CLIENT"), (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
  h.Set("X-Kiv-Client", "9.9.9.9");
  EXPECT_EQ(h.Values("x-kiv-client"), (std::vector<std::string>{"9.9.9.9"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
}

}  // namespace
}  // namespace kiv::net
