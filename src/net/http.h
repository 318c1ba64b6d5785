// The plain types of kiv's HTTP layer: header lists, the request a handler
// sees and the answer it fills. No Boost here: the server and the client
// keep Beast inside their own sources.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netaddr.h"

namespace kiv::net {

// Header fields in the order they were given; names compare without regard
// to letter case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of name; empty when absent.
  std::string Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Whether two header names are the same (ASCII letter case ignored).
bool SameName(std::string_view a, std::string_view b);

// A request as a handler sees it: read whole, body included.
struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target as sent: path and query
  std::string path;    // the target up to "?", not %-decoded
  std::string query;   // after "?", without it; empty when there is none
  Headers headers;
  std::string body;

  // The client. For TCP its address and port (an IPv4 client of a
  // dual-stack listener as plain IPv4), and remote as "1.2.3.4:5678" or
  // "[::1]:5678"; for a unix socket peer is invalid and remote empty.
  netaddr::AddrPort peer;
  std::string remote;
  bool tls = false;  // the connection is TLS

  // One-segment parameters of the matched route ({id}), and the rest of
  // the path for a {name...} pattern; values are the path's bytes as sent.
  std::vector<std::pair<std::string, std::string>> params;

  // The parameter's value; empty when the route has none of that name.
  std::string Param(std::string_view name) const;
};

// The answer a handler fills. Content-Length is set by the server.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // status with Content-Type "text/plain; charset=utf-8".
  static Response Text(int status, std::string body);
  // status with Content-Type "application/json".
  static Response JSON(int status, std::string body);
};

using Handler = std::function<void(const Request&, Response&)>;

// The standard reason phrase of a status ("Not Found"); empty when unknown.
std::string_view StatusText(int status);

}  // namespace kiv::net
