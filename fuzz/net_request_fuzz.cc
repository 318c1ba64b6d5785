// The HTTP server's request path, bytes in and answer out: parsing, the
// header and body caps, routing with path parameters (HEAD served by GET
// routes), the 404 / 405 / 413 answers and the serializer. No input may
// crash it, every answer must be a well-formed status line, an answer to
// HEAD carries no body, and handlers only ever see what their route
// promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http_answers.h"
#include "net/server.h"

namespace {

using kiv::net::Request;
using kiv::net::Response;

using kiv::fuzz::Fail;

kiv::net::Server& TheServer() {
  static kiv::net::Server* s = [] {
    kiv::net::ServerOptions o;
    o.max_header_bytes = 1024;
    o.max_body_bytes = 256;
    auto* srv = new kiv::net::Server(o);
    srv->Handle("GET", "/app/v1/request/{id}", [](const Request& req, Response& res) {
      std::string id = req.Param("id");
      if (id.empty() || id.find('/') != std::string::npos) Fail("bad {id}", id);
      if (!req.body.empty() && req.body.size() > 256) Fail("body over the default cap", req.body);
      res = Response::JSON(200, "{\"id\":\"" + id + "\"}\n");
    });
    kiv::net::RouteOptions small;
    small.max_body = 16;
    small.too_large = [](const Request& req, Response& res) {
      if (!req.body.empty()) Fail("too_large saw a body", req.body);
      res = Response::JSON(400, "{\"error\":\"bad request\"}\n");
    };
    srv->Handle("POST", "/app/v1/release/{id}", [](const Request& req, Response& res) {
      if (req.body.size() > 16) Fail("body over the route cap", req.body);
      res = Response::Text(200, req.body);
      // Header text from the request must not split the answer.
      res.headers.Set("X-Echo", req.headers.Get("X-Echo"));
    }, small);
    srv->Handle("", "/app/v1/ssh/{rest...}", [](const Request& req, Response& res) {
      res = Response::Text(200, req.Param("rest"));
    });
    return srv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> methods;
  std::string out = TheServer().ServeBytes(in, &methods);
  kiv::fuzz::WalkAnswers(out, methods, [](const kiv::fuzz::Answer& a) {
    if (a.header.find("\r\nX-Injected") != std::string_view::npos) Fail("header injection", a.header);
  });
  return 0;
}
