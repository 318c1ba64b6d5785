/*
 * Reads and writes the site file. Load opens the path, reads it whole and hands the text to Parse.
 * Parse walks the text line by line: it strips comments, splits fields, rejects a repeated setting
 * name using a set of names already seen, and lets setting validate each value and store it into
 * one Site. The three required names are checked only after the last line, so an error on any line
 * is reported before a missing setting. Format writes a Site back in a fixed order, and Parse
 * reads that text into an equal Site.
 */
#include "site/site.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fd.h"
#include "base/text.h"
#include "base/url.h"

namespace kiv::site {

namespace {

// Lines are read up to this many bytes, the line end included, as the line
// reader of the other tools reading this file does.
constexpr std::size_t kMaxLine = 64 * 1024;

// Only these six ASCII bytes count as space, so a multi-byte space such as the UTF-8 no-break
// space stays inside a field.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Leading, trailing and repeated separators produce no empty fields, so an all-blank line yields
// an empty vector, which Parse skips.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A port in canonical decimal: 1..65535, no sign, no leading zero.
bool parsePort(std::string_view s, int& port) {
  // Five digits at most keep v below 100000, so the sum cannot overflow int before the range
  // check. The leading-zero test also refuses "0" itself and padded forms such as "08444".
  if (s.empty() || s.size() > 5 || s[0] == '0') return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  port = v;
  return true;
}

bool validDomain(std::string_view s) {
  // Each label is 1 to 63 lowercase letters, digits or hyphens, with no hyphen at either end. At
  // least one dotted label is needed, then an all-letter top label of 2 to 63 letters. A trailing
  // dot is not allowed. The static pattern is compiled once, on first use.
  static const RE2 re(R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$)");
  return RE2::FullMatch(s, re);
}

bool validInterface(std::string_view s) {
  // A lowercase letter, then up to 14 lowercase letters, digits, underscores or dots: 15
  // characters at most, so "abcdefghijklmno" passes and one more letter fails.
  static const RE2 re(R"(^[a-z][a-z0-9_.]{0,14}$)");
  return RE2::FullMatch(s, re);
}

bool validLogHost(std::string_view s) {
  static const RE2 re(R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)*[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$)");
  return RE2::FullMatch(s, re);
}

bool validNetwork(std::string_view s, netaddr::Prefix& out) {
  auto p = netaddr::ParsePrefix(s);
  if (!p.ok() || *p != p->Masked()) return false;
  out = *p;
  return true;
}

// An https URL naming a host, without user information, query or fragment.
bool validRelay(std::string_view s) {
  auto u = ParseURL(s);
  return u.ok() && u->Scheme == "https" && !u->Hostname().empty() && !u->HasUser &&
         !u->HasQuery() && !u->HasFragment;
}

// host:port with a DNS-style host; no brackets, so no IPv6.
bool validLogServer(std::string_view s) {
  // The last colon splits host from port. For "a:b:30344" this leaves the host "a:b", which the
  // host pattern refuses; bracketed hosts fail the pattern the same way.
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  int port = 0;
  return validLogHost(s.substr(0, colon)) && parsePort(s.substr(colon + 1), port);
}

// ip:port, IPv6 in brackets without a zone; returns the canonical form.
bool validPlainLogServer(std::string_view s, std::string& out) {
  auto ap = netaddr::ParseAddrPort(s);
  // An address with a zone such as %em0 is refused even when it parses.
  if (!ap.ok() || !ap->addr().Zone().empty()) return false;
  int port = 0;
  // The text after the last colon is checked again with parsePort, so only canonical ports
  // 1..65535 pass. For a bracketed IPv6 value, the last colon is the one after the closing
  // bracket.
  if (!parsePort(s.substr(s.rfind(':') + 1), port)) return false;
  // The stored form is the parser's rendering, not the input text, so differently written forms of
  // one address store the same string.
  out = ap->String();
  return true;
}

Error lineError(int line, std::string_view msg) { return Errorf("line {}: {}", line, msg); }

// Interprets one setting into site.
Error setting(Site& site, int line, std::string_view name, const std::vector<std::string_view>& values) {
  if (name == "domain") {
    if (values.size() != 1 || !validDomain(values[0])) return lineError(line, "domain must be one DNS name");
    site.Domain = values[0];
  } else if (name == "networks") {
    if (values.empty()) return lineError(line, "networks needs at least one prefix");
    for (std::string_view v : values) {
      netaddr::Prefix p;
      // Prefixes before a bad one are already pushed into site.Networks, but Parse returns the
      // error and drops the Site, so nothing partial escapes.
      if (!validNetwork(v, p)) return lineError(line, fmt::format("{} is not a network prefix", Quote(v)));
      site.Networks.push_back(p);
    }
  } else if (name == "interface") {
    if (values.size() != 1 || !validInterface(values[0]))
      return lineError(line, "interface must be one interface name");
    site.Interface = values[0];
  } else if (name == "relay") {
    if (values.size() != 1 || !validRelay(values[0])) return lineError(line, "relay must be one https URL");
    std::string_view r = values[0];
    if (r.ends_with('/')) r.remove_suffix(1);
    site.Relay = r;
  } else if (name == "ports") {
    int approval = 0, request = 0;
    // parsePort refuses 0, which lets 0 in Site mean "not given". Equal ports are refused as well.
    if (values.size() != 2 || !parsePort(values[0], approval) || !parsePort(values[1], request) ||
        approval == request)
      return lineError(line, "ports must be two different ports: approval, then request");
    site.ApprovalPort = approval;
    site.RequestPort = request;
  } else if (name == "sudo_log_server") {
    if (values.size() != 1 || !validLogServer(values[0]))
      return lineError(line, "sudo_log_server must be one host:port");
    site.SudoLogServer = values[0];
  } else if (name == "sudo_log_server_plain") {
    std::string canonical;
    if (values.size() != 1 || !validPlainLogServer(values[0], canonical))
      return lineError(line, "sudo_log_server_plain must be one IP address:port");
    site.SudoLogServerPlain = std::move(canonical);
  } else if (name == "repository") {
    // Accepted with any values, and ignored.
  } else {
    return lineError(line, fmt::format("unknown setting {}", Quote(name)));
  }
  return Error();
}

}  // namespace

const Error& ErrLineTooLong() {
  static const Error e = Error::New("bufio.Scanner: token too long");
  return e;
}

Result<Site> Parse(std::string_view text) {
  Site site;
  // std::less<> makes the set transparent, so contains can take the string_view field without
  // building a string.
  std::set<std::string, std::less<>> seen;
  int lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    // The line and its line end must fit the reader's buffer.
    if (end - pos >= kMaxLine) return ErrLineTooLong();
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // The count goes up before blank and comment lines are skipped, so those lines count toward
    // the number in errors.
    ++lineNo;

    // There is no quoting, so a '#' anywhere ends the line's content, even in the middle of a
    // value such as "443#8444".
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> f = fields(line);
    if (f.empty()) continue;
    std::string_view name = f[0];
    // This check runs before setting, so a repeated name is reported whether its value is equal,
    // different or invalid. Repeats of the ignored repository line are refused too.
    if (seen.contains(name)) return lineError(lineNo, fmt::format("{} twice", name));
    seen.emplace(name);
    std::vector<std::string_view> values(f.begin() + 1, f.end());
    if (Error err = setting(site, lineNo, name, values)) return err;
  }

  // The checks run in this order, so a text missing several required settings names domain first.
  if (!seen.contains("domain")) return Error::New("no domain");
  if (!seen.contains("networks")) return Error::New("no networks");
  if (!seen.contains("relay")) return Error::New("no relay");
  return site;
}

Result<Site> Load(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open", path, errno);
  // The whole file: the format sets no limit but that of a line.
  Result<std::string> data = ReadUpTo(fd.get(), std::numeric_limits<std::size_t>::max(), path);
  // Read errors, such as reading a directory, are returned without the path prefix that parse
  // errors get.
  if (!data.ok()) return data.error();
  fd.Close();

  auto site = Parse(*data);
  // Only parse errors get the path prefix. The wrapped error still matches ErrLineTooLong through
  // Is.
  if (!site.ok()) return Error::Wrap(path, site.error());
  return site;
}

std::string Format(const Site& s) {
  // The header is a comment line, which Parse skips when the file is read back.
  std::string out(kPartHeader);
  out += fmt::format("domain {}\n", s.Domain);
  out += "networks";
  for (const auto& p : s.Networks) {
    out += ' ';
    out += p.String();
  }
  out += '\n';
  // Optional settings are written only when they differ from the defaults Parse leaves, so a round
  // trip keeps them empty or zero.
  if (!s.Interface.empty()) out += fmt::format("interface {}\n", s.Interface);
  // A stored relay ending in "/" gets one more slash, so Parse's single-slash strip restores the
  // stored value.
  out += fmt::format("relay {}{}\n", s.Relay, s.Relay.ends_with('/') ? "/" : "");
  if (s.ApprovalPort != 0 || s.RequestPort != 0)
    out += fmt::format("ports {} {}\n", s.ApprovalPort, s.RequestPort);
  if (!s.SudoLogServer.empty()) out += fmt::format("sudo_log_server {}\n", s.SudoLogServer);
  if (!s.SudoLogServerPlain.empty()) out += fmt::format("sudo_log_server_plain {}\n", s.SudoLogServerPlain);
  return out;
}

}  // namespace kiv::site
