// The site file: the few settings shared by every host of one installation.
//
// One setting per line; everything from the first "#" is a comment; the
// rest is split into fields at runs of white space, the first field naming
// the setting and the others its values:
//
//   # comment
//   domain example.org
//   networks 100.64.0.0/10 fd7a:115c:a1e0::/48
//   interface tailscale0
//   relay https://push.example.org/
//   ports 8443 8444
//   sudo_log_server logs.example.org:30344
//   sudo_log_server_plain 10.0.0.2:30343
//   repository anything at all
//
// domain, networks and relay are required; each setting may appear once.
// Errors name the line, counted from 1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace kiv::site {

struct Site {
  std::string Domain;                       // domain
  std::vector<netaddr::Prefix> Networks;    // networks, in file order
  std::string Interface;                    // interface; empty when not given
  std::string Relay;                        // relay, one trailing "/" removed
  int ApprovalPort = 0;                     // ports, first; 0 when not given
  int RequestPort = 0;                      // ports, second; 0 when not given
  std::string SudoLogServer;                // sudo_log_server, host:port
  std::string SudoLogServerPlain;           // sudo_log_server_plain, canonical IP:port

  friend bool operator==(const Site&, const Site&) = default;
};

// The line reader's error for a line of 64 KiB or more:
// "bufio.Scanner: token too long". Parse returns it unwrapped.
const Error& ErrLineTooLong();

// Parses the text of a site file. Nothing of a text with an error is used:
// the first error is returned.
Result<Site> Parse(std::string_view text);

// Reads the whole file and parses it. A read error is returned unchanged
// (Is(err, ErrNotExist()) for a missing file); a parse error comes as
// "<path>: <error>". The file's owner is not checked here.
Result<Site> Load(const std::string& path);

// The first line of the site file that a host part installs.
inline constexpr std::string_view kPartHeader =
    "# This host's site settings, from its part of the policy; replaced by the next one.\n";

// The site file that a host part installs:
//
//   # This host's site settings, from its part of the policy; replaced by the next one.
//   domain <domain>
//   networks <prefix> <prefix>...
//   interface <name>                  (only if set)
//   relay <url>
//   ports <approval> <request>        (only if either is set)
//   sudo_log_server <host:port>       (only if set)
//   sudo_log_server_plain <ip:port>   (only if set)
//
// Parse(Format(s)) gives s back for every s that Parse returned. (A relay
// that itself ends in "/" is written with one more, as Parse takes one off.)
std::string Format(const Site& s);

}  // namespace kiv::site
