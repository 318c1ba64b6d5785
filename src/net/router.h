// Method-and-path routing.
//
// A pattern is an absolute path whose segments are literals, {name} (any
// one non-empty segment) or, as the last segment only, {name...} (the rest
// of the path, possibly empty, slashes included):
//
//   /app/v1/request/{id}        matches /app/v1/request/abc, not .../abc/x
//   /app/v1/ssh/{rest...}       matches /app/v1/ssh/, /app/v1/ssh/a/b
//
// Paths are compared as sent, without %-decoding or cleaning, so an id
// segment holds exactly the bytes the client wrote; handlers check their
// parameters against their own patterns.
//
// The most specific route wins: going segment by segment, a literal beats
// {name}, which beats {name...}; a route for the request's method beats a
// route for any method. A GET route also answers HEAD (the server sends its
// answer without the body); a HEAD route of the same shape comes first. A
// path that some route matches, but none for the request's method, is
// answered 405 with an Allow header; a path that no route matches goes to
// the not-found handler (404 by default).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace kiv::net {

// Per-route settings the server applies before the handler runs.
struct RouteOptions {
  // The largest body the route takes; nullopt: the server's default. A
  // request that declares a longer body is answered by too_large without
  // reading the body.
  std::optional<std::size_t> max_body;
  // Answers a body over the cap; it sees the method, target, headers and
  // client, never the body. Empty: 413 "request body too large". It runs
  // on the server's socket thread: it must answer at once, never block.
  Handler too_large;
  // Runs on the server's socket thread once the body is read, before the
  // handler, and answers the request itself when it returns true (the
  // handler is not called then). For refusals that cost less than handing
  // the request to a handler thread, such as a rate limit under a flood:
  // like too_large it must answer at once, never block.
  std::function<bool(const Request&, Response&)> quick;
};

class Router {
 public:
  // Registers a route. method is "GET", "POST", ... or empty for any method.
  // Patterns must be well formed (see above); a malformed pattern or the
  // same method and pattern twice is a programming error and aborts.
  void Handle(std::string method, std::string_view pattern, Handler h, RouteOptions opts = {});

  // Replaces the answer for paths that no route matches. In a server it
  // runs on the socket thread, like too_large: it must not block.
  void SetNotFound(Handler h);

  // What a request's method and path come to.
  struct Match {
    enum Kind { kFound, kNotFound, kMethodNotAllowed } kind = kNotFound;
    const Handler* handler = nullptr;            // kFound
    const RouteOptions* options = nullptr;       // kFound
    std::vector<std::pair<std::string, std::string>> params;  // kFound
    std::string allow;                           // kMethodNotAllowed: "GET, POST"
  };
  Match Find(std::string_view method, std::string_view path) const;

  // Routes the request and runs the handler, the 404 or the 405 answer;
  // the params of req are set from the match. Lets a router serve as one
  // route's handler inside another.
  void Serve(Request& req, Response& res) const;

  // The default answers: "404 page not found\n" and "Method Not Allowed\n",
  // both as text/plain.
  static void NotFound(const Request& req, Response& res);
  static void MethodNotAllowed(std::string_view allow, Response& res);

 private:
  struct Segment {
    enum Kind { kLiteral, kParam, kRest } kind;
    std::string text;  // literal text or parameter name
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
    RouteOptions options;
  };
  static bool Matches(const Route& r, std::string_view path,
                      std::vector<std::pair<std::string, std::string>>* params);
  // How well r's method serves a request's method: 0 not at all, 1 any
  // method, 2 GET for HEAD, 3 the same method.
  static int MethodRank(const Route& r, std::string_view method);
  static bool MoreSpecific(const Route& a, const Route& b, std::string_view method);

  std::vector<Route> routes_;
  Handler not_found_;
};

}  // namespace kiv::net
