/*
 * Turns route patterns into segment lists at registration and matches request paths against them
 * when serving. Handle validates and splits a pattern, refuses a second route of the same method
 * and shape, and appends it to routes_. Find scans all routes and keeps the most specific one
 * whose method fits, per MoreSpecific and MethodRank; failing that, it gathers the methods of
 * routes that match only by path, for a 405. Serve dispatches on Find's result.
 */
#include "net/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kiv::net {

namespace {

// Prints the reason before aborting; the death tests match on that text.
[[noreturn]] void BadPattern(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "net: route pattern %.*s: %.*s\n", static_cast<int>(pattern.size()),
               pattern.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

}  // namespace

void Router::Handle(std::string method, std::string_view pattern, Handler h, RouteOptions opts) {
  if (pattern.empty() || pattern.front() != '/') BadPattern(pattern, "must start with /");
  if (!h) BadPattern(pattern, "no handler");
  Route r;
  r.method = std::move(method);
  r.pattern = std::string(pattern);
  // Splitting starts past the leading slash, so "/" yields one empty literal segment, which
  // matches only the path "/".
  std::string_view rest = pattern.substr(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // Checked before each added segment, so anything after a rest segment aborts.
    if (!r.segments.empty() && r.segments.back().kind == Segment::kRest)
      BadPattern(pattern, "{name...} must be the last segment");
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string_view name = seg.substr(1, seg.size() - 2);
      Segment::Kind kind = Segment::kParam;
      // At least one character must precede "...": "{...}" stays a parameter named "..." and then
      // fails the name check below.
      if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
        kind = Segment::kRest;
        name.remove_suffix(3);
      }
      if (name.empty() || name.find_first_of("{}/.") != std::string_view::npos)
        BadPattern(pattern, "bad parameter name");
      r.segments.push_back({kind, std::string(name)});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos)
        BadPattern(pattern, "braces inside a literal segment");
      r.segments.push_back({Segment::kLiteral, std::string(seg)});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  // Routes clash when methods, segment counts, kinds and literal texts all agree; parameter names
  // are ignored, so "/a/{x}" and "/a/{y}" clash.
  for (const Route& o : routes_) {
    if (o.method != r.method || o.segments.size() != r.segments.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < o.segments.size() && same; ++i) {
      const Segment& a = o.segments[i];
      const Segment& b = r.segments[i];
      same = a.kind == b.kind && (a.kind != Segment::kLiteral || a.text == b.text);
    }
    if (same) BadPattern(pattern, "registered twice");
  }
  r.handler = std::move(h);
  r.options = std::move(opts);
  routes_.push_back(std::move(r));
}

void Router::SetNotFound(Handler h) { not_found_ = std::move(h); }

bool Router::Matches(const Route& r, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) {
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  std::vector<std::pair<std::string, std::string>> got;
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const Segment& s = r.segments[i];
    if (s.kind == Segment::kRest) {
      // A rest segment after others still needs the separating slash, and whatever follows it,
      // even nothing, is its value: "/app/v1/ssh/" gives rest="", while "/app/v1/ssh" fails.
      if (i > 0) {
        if (rest.empty() || rest.front() != '/') return false;
        rest.remove_prefix(1);
      }
      got.emplace_back(s.text, std::string(rest));
      if (params) *params = std::move(got);
      return true;
    }
    // Another segment must be there: the previous one ended with "/" (or
    // this is the first).
    if (i > 0) {
      if (rest.empty() || rest.front() != '/') return false;
      rest.remove_prefix(1);
    }
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (s.kind == Segment::kLiteral) {
      if (seg != s.text) return false;
    } else {
      // An empty segment never fills a parameter, so "/app/v1/request/" misses
      // "/app/v1/request/{id}".
      if (seg.empty()) return false;
      got.emplace_back(s.text, std::string(seg));
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Leftover text, such as a trailing slash after {id}, means the path outruns the pattern.
  if (!rest.empty()) return false;
  if (params) *params = std::move(got);
  return true;
}

int Router::MethodRank(const Route& r, std::string_view method) {
  if (r.method.empty()) return 1;
  if (r.method == method) return 3;
  if (method == "HEAD" && r.method == "GET") return 2;
  return 0;
}

bool Router::MoreSpecific(const Route& a, const Route& b, std::string_view method) {
  // Kinds are ordered literal, parameter, rest, so the smaller kind at the first difference is the
  // more specific: for "/a/b/c", "/a/b/{y}" beats "/a/{x}/c".
  std::size_t n = std::min(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind < b.segments[i].kind;
  }
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  // The same shape: the request's own method beats GET standing in for
  // HEAD, which beats any method.
  return MethodRank(a, method) > MethodRank(b, method);
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  const Route* best = nullptr;
  std::vector<std::string> allow;
  for (const Route& r : routes_) {
    // Params are filled only for the winner, below, not for each candidate.
    if (!Matches(r, path, nullptr)) continue;
    // A path match with the wrong method only adds that method, once, to the 405 list; an empty
    // method can't land here since it ranks 1.
    if (MethodRank(r, method) == 0) {
      if (std::find(allow.begin(), allow.end(), r.method) == allow.end()) allow.push_back(r.method);
      continue;
    }
    if (best == nullptr || MoreSpecific(r, *best, method)) best = &r;
  }
  if (best != nullptr) {
    m.kind = Match::kFound;
    // These point into routes_, so a later Handle that grows the vector can leave them dangling.
    m.handler = &best->handler;
    m.options = &best->options;
    Matches(*best, path, &m.params);
    return m;
  }
  if (!allow.empty()) {
    std::sort(allow.begin(), allow.end());
    m.kind = Match::kMethodNotAllowed;
    for (const std::string& a : allow) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += a;
    }
    return m;
  }
  m.kind = Match::kNotFound;
  return m;
}

void Router::Serve(Request& req, Response& res) const {
  Match m = Find(req.method, req.path);
  switch (m.kind) {
    case Match::kFound:
      req.params = std::move(m.params);
      (*m.handler)(req, res);
      return;
    case Match::kMethodNotAllowed:
      MethodNotAllowed(m.allow, res);
      return;
    case Match::kNotFound:
      if (not_found_)
        not_found_(req, res);
      else
        NotFound(req, res);
      return;
  }
}

void Router::NotFound(const Request&, Response& res) {
  res = Response::Text(404, "404 page not found\n");
}

void Router::MethodNotAllowed(std::string_view allow, Response& res) {
  res = Response::Text(405, "Method Not Allowed\n");
  // Find reports kMethodNotAllowed only with a non-empty list, so via Serve the header is always
  // set.
  if (!allow.empty()) res.headers.Set("Allow", allow);
}

}  // namespace kiv::net
