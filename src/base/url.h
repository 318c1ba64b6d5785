// A small URL parser for the URLs kiv is configured with (the push relay's
// base URL and the like).
//
//   scheme://user:password@host:port/path?query#fragment
//
// The rules are those of RFC 3986 as commonly implemented:
//   - the fragment starts at the first "#", the query at the first "?";
//   - a scheme is a letter followed by letters, digits, "+", "-" or ".",
//     ended by ":"; it is stored in lower case;
//   - with a scheme and no "/" after it the rest is opaque ("mailto:x");
//   - "//" starts the authority, which runs to the next "/"; user
//     information ends at its last "@";
//   - a host in brackets must be an IPv6 address (a zone written "%25");
//     a port is the digits after the last ":" (possibly none);
//   - control characters anywhere before the fragment are refused, and so
//     are malformed %-escapes.
// Path, user name, password and fragment are stored %-decoded; the query is
// kept as written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv {

struct URL {
  std::string Scheme;
  std::string Opaque;  // the rest after "scheme:" when it does not start with "/"
  bool HasUser = false;  // user information was given, even an empty one
  std::string Username;
  bool HasPassword = false;
  std::string Password;
  std::string Host;  // host or host:port, IPv6 in brackets, as written (zone decoded)
  std::string Path;
  std::string RawQuery;   // without the "?"
  bool ForceQuery = false;  // a "?" was given with nothing after it
  std::string Fragment;
  bool HasFragment = false;  // a "#" was given, even with nothing after it

  // Whether the URL has a query: some text after "?", or a bare "?".
  bool HasQuery() const { return ForceQuery || !RawQuery.empty(); }
  // The host without port and brackets.
  std::string Hostname() const;
  // The port digits after the host, or empty.
  std::string Port() const;
};

// Parses an absolute or relative URL. Errors read "parse \"<url>\": <reason>".
Result<URL> ParseURL(std::string_view raw);

// The URL as written, with its password (if it has one) replaced by
// "xxxxx", for messages: "https://user:xxxxx@host/path". A text that does
// not parse is returned unchanged.
std::string RedactURL(std::string_view raw);

}  // namespace kiv
