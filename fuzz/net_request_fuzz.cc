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

#include "net/server.h"

namespace {

using kiv::net::Request;
using kiv::net::Response;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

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
  // Every answer starts with a status line; answers follow each other
  // exactly as long as their Content-Length says, answers to HEAD with no
  // body at all.
  std::string_view rest = out;
  std::size_t answer = 0;
  while (!rest.empty()) {
    if (rest.substr(0, 9) != "HTTP/1.1 " && rest.substr(0, 9) != "HTTP/1.0 ") Fail("no status line", rest);
    // An interim answer (100 Continue) is not one of the final answers.
    const bool interim = rest.substr(9, 3) == "100";
    if (!interim && answer >= methods.size()) Fail("more answers than requests", rest);
    const bool to_head = !interim && methods[answer++] == "HEAD";
    std::size_t head = rest.find("\r\n\r\n");
    if (head == std::string_view::npos) Fail("no end of header", rest);
    std::string_view header = rest.substr(0, head + 2);
    if (header.find("\r\nX-Injected") != std::string_view::npos) Fail("header injection", header);
    std::size_t cl = header.find("\r\nContent-Length: ");
    std::size_t len = 0;
    if (cl != std::string_view::npos) len = std::strtoul(std::string(header.substr(cl + 18, 12)).c_str(), nullptr, 10);
    if (interim || to_head) len = 0;
    if (head + 4 + len > rest.size()) Fail("short body", rest);
    rest.remove_prefix(head + 4 + len);
  }
  return 0;
}
