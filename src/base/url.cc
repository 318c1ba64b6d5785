#include "base/url.h"

#include <algorithm>

#include "base/netaddr.h"
#include "base/text.h"

namespace kiv {

namespace {

enum class Part { kPath, kUserPassword, kHost, kZone, kFragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that may stand unescaped in a host name or zone.
bool hostChar(unsigned char c) {
  if (isAlnum(c)) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Decodes %-escapes. In hosts only non-ASCII bytes and "%25" may be escaped,
// and only host characters may appear unescaped.
Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0)
        return Errorf("invalid URL escape {}", Quote(s.substr(i, 3)));
      std::string_view esc = s.substr(i, 3);
      auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      if (part == Part::kHost && v < 0x80 && esc != "%25")
        return Errorf("invalid URL escape {}", Quote(esc));
      if (part == Part::kZone && esc != "%25" && v != ' ' && v < 0x80 && !hostChar(v))
        return Errorf("invalid URL escape {}", Quote(esc));
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && !hostChar(c))
      return Errorf("invalid character {} in host name", Quote(s.substr(i, 1)));
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return Errorf("invalid port {} after host", Quote(colonPort));

    // [ address %25 zone ] port
    std::string_view inside = host.substr(1, close - 1);
    std::string literal;
    std::string decoded = "[";
    if (std::size_t zone = inside.find("%25"); zone != std::string_view::npos) {
      auto a = unescape(inside.substr(0, zone), Part::kHost);
      if (!a.ok()) return a.error();
      auto z = unescape(inside.substr(zone), Part::kZone);
      if (!z.ok()) return z.error();
      literal = *a + *z;
    } else {
      auto a = unescape(inside, Part::kHost);
      if (!a.ok()) return a.error();
      literal = *a;
    }
    auto ip = netaddr::ParseAddr(literal);
    if (!ip.ok() || !ip->Is6()) return Errorf("invalid IP-literal {} in host", Quote(literal));
    decoded += literal;
    decoded += "]";
    decoded += colonPort;
    return decoded;
  }
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return Errorf("invalid port {} after host", Quote(colonPort));
  }
  return unescape(host, Part::kHost);
}

// Fills user information and host from the authority.
Error parseAuthority(std::string_view authority, URL& u) {
  std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return Error();

  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  u.HasUser = true;
  std::size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Part::kUserPassword);
  if (!name.ok()) return name.error();
  u.Username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Part::kUserPassword);
    if (!pass.ok()) return pass.error();
    u.HasPassword = true;
    u.Password = std::move(*pass);
  }
  return Error();
}

// Splits off "scheme:" if the text starts with one.
Result<std::string_view> splitScheme(std::string_view raw, std::string& scheme) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return raw;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme.assign(raw.substr(0, i));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; });
      return raw.substr(i + 1);
    }
    return raw;
  }
  return raw;
}

Error parseNoFragment(std::string_view raw, URL& u) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
      }))
    return Error::New("net/url: invalid control character in URL");
  if (raw == "*") {
    u.Path = "*";
    return Error();
  }

  auto rest = splitScheme(raw, u.Scheme);
  if (!rest.ok()) return rest.error();
  std::string_view r = *rest;

  if (!r.empty() && r.back() == '?' && std::count(r.begin(), r.end(), '?') == 1) {
    u.ForceQuery = true;
    r.remove_suffix(1);
  } else if (std::size_t q = r.find('?'); q != std::string_view::npos) {
    u.RawQuery.assign(r.substr(q + 1));
    r = r.substr(0, q);
  }

  if (r.empty() || r[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque.assign(r);
      return Error();
    }
    std::string_view segment = r.substr(0, r.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return Error::New("first path segment in URL cannot contain colon");
  }

  if ((!u.Scheme.empty() || r.substr(0, 3) != "///") && r.substr(0, 2) == "//") {
    std::string_view authority = r.substr(2);
    r = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      r = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = parseAuthority(authority, u)) return err;
  }

  auto path = unescape(r, Part::kPath);
  if (!path.ok()) return path.error();
  u.Path = std::move(*path);
  return Error();
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view host = Host;
  if (std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon)))
    host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string URL::Port() const {
  std::string_view host = Host;
  if (std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon)))
    return std::string(host.substr(colon + 1));
  return "";
}

Result<URL> ParseURL(std::string_view raw) {
  URL u;
  std::size_t hash = raw.find('#');
  std::string_view before = raw.substr(0, hash);
  if (Error err = parseNoFragment(before, u)) return Errorf("parse {}: {}", Quote(before), err.message());
  if (hash != std::string_view::npos) {
    auto frag = unescape(raw.substr(hash + 1), Part::kFragment);
    if (!frag.ok()) return Errorf("parse {}: {}", Quote(raw), frag.error().message());
    u.HasFragment = true;
    u.Fragment = std::move(*frag);
  }
  return u;
}

std::string RedactURL(std::string_view raw) {
  Result<URL> u = ParseURL(raw);
  if (!u.ok() || !u->HasPassword) return std::string(raw);
  // A password exists only inside an authority: "scheme://user:password@host".
  std::size_t start = raw.find("//");
  if (start == std::string_view::npos) return std::string(raw);
  start += 2;
  std::size_t end = raw.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = raw.size();
  std::string_view authority = raw.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  std::size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at)
    return std::string(raw);
  std::string out(raw.substr(0, start + colon + 1));
  out += "xxxxx";
  out += raw.substr(start + at);
  return out;
}

}  // namespace kiv
