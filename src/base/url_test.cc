#include "base/url.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(ParseURL, Parts) {
  struct Case {
    std::string in;
    std::string scheme, opaque, user, host, hostname, port, path, query, fragment;
    bool hasUser, hasPassword, hasQuery, hasFragment;
    std::string password = "";
  };
  const Case cases[] = {
      {"https://relay.example.org", "https", "", "", "relay.example.org", "relay.example.org", "", "", "", "",
       false, false, false, false},
      {"https://relay.example.org/", "https", "", "", "relay.example.org", "relay.example.org", "", "/", "", "",
       false, false, false, false},
      {"HTTPS://Relay.Example.org:8443/v1/a%20b", "https", "", "", "Relay.Example.org:8443", "Relay.Example.org",
       "8443", "/v1/a b", "", "", false, false, false, false},
      {"https://u:p%40ss@h/x", "https", "", "u", "h", "h", "", "/x", "", "", true, true, false, false, "p@ss"},
      {"https://@h", "https", "", "", "h", "h", "", "", "", "", true, false, false, false},
      {"https://a@b@h/", "https", "", "a@b", "h", "h", "", "/", "", "", true, false, false, false},
      {"https://h/?", "https", "", "", "h", "h", "", "/", "", "", false, false, true, false},
      {"https://h?", "https", "", "", "h", "h", "", "", "", "", false, false, true, false},
      {"https://h/?a=b?c", "https", "", "", "h", "h", "", "/", "a=b?c", "", false, false, true, false},
      {"https://h/??", "https", "", "", "h", "h", "", "/", "?", "", false, false, true, false},
      {"https://h/#", "https", "", "", "h", "h", "", "/", "", "", false, false, false, true},
      {"https://h/#a%20b", "https", "", "", "h", "h", "", "/", "", "a b", false, false, false, true},
      {"https://h/p?q#f?g", "https", "", "", "h", "h", "", "/p", "q", "f?g", false, false, true, true},
      {"https://[fd7a:115c::1]:443/", "https", "", "", "[fd7a:115c::1]:443", "fd7a:115c::1", "443", "/", "", "",
       false, false, false, false},
      {"https://[fe80::1%25em0]/", "https", "", "", "[fe80::1%em0]", "fe80::1%em0", "", "/", "", "", false, false,
       false, false},
      {"https://:443/", "https", "", "", ":443", "", "443", "/", "", "", false, false, false, false},
      {"https://h:/", "https", "", "", "h:", "h", "", "/", "", "", false, false, false, false},
      {"https:///p", "https", "", "", "", "", "", "/p", "", "", false, false, false, false},
      {"https:relay.example.org", "https", "relay.example.org", "", "", "", "", "", "", "", false, false, false,
       false},
      {"mailto:a@b", "mailto", "a@b", "", "", "", "", "", "", "", false, false, false, false},
      {"/just/a/path", "", "", "", "", "", "", "/just/a/path", "", "", false, false, false, false},
      {"//h/p", "", "", "", "h", "h", "", "/p", "", "", false, false, false, false},
      {"relative/path", "", "", "", "", "", "", "relative/path", "", "", false, false, false, false},
      {"", "", "", "", "", "", "", "", "", "", false, false, false, false},
      {"https://h\xc3\xa9/", "https", "", "", "h\xc3\xa9", "h\xc3\xa9", "", "/", "", "", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Opaque, c.opaque) << c.in;
    EXPECT_EQ(u->HasUser, c.hasUser) << c.in;
    EXPECT_EQ(u->Username, c.user) << c.in;
    EXPECT_EQ(u->HasPassword, c.hasPassword) << c.in;
    EXPECT_EQ(u->Password, c.password) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawQuery, c.query) << c.in;
    EXPECT_EQ(u->HasQuery(), c.hasQuery) << c.in;
    EXPECT_EQ(u->Fragment, c.fragment) << c.in;
    EXPECT_EQ(u->HasFragment, c.hasFragment) << c.in;
  }
}

TEST(ParseURL, Refused) {
  struct Case {
    std::string in;
    std::string err;
  };
  const Case cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"https://h/\x01", "parse \"https://h/\\x01\": net/url: invalid control character in URL"},
      {"https://h\x7f/", "parse \"https://h\\x7f/\": net/url: invalid control character in URL"},
      {"https://h:x/", "parse \"https://h:x/\": invalid port \":x\" after host"},
      {"https://h:443:x/", "parse \"https://h:443:x/\": invalid port \":x\" after host"},
      {"https://[::1/", "parse \"https://[::1/\": missing ']' in host"},
      {"https://[::1]x/", "parse \"https://[::1]x/\": invalid port \"x\" after host"},
      {"https://[10.0.0.1]/", "parse \"https://[10.0.0.1]/\": invalid IP-literal \"10.0.0.1\" in host"},
      {"https://[relay]/", "parse \"https://[relay]/\": invalid IP-literal \"relay\" in host"},
      {"https://h%41/", "parse \"https://h%41/\": invalid URL escape \"%41\""},
      {"https://h x/", "parse \"https://h x/\": invalid character \" \" in host name"},
      {"https://h/%zz", "parse \"https://h/%zz\": invalid URL escape \"%zz\""},
      {"https://h/%4", "parse \"https://h/%4\": invalid URL escape \"%4\""},
      {"https://h/#%", "parse \"https://h/#%\": invalid URL escape \"%\""},
      {"https://us er@h/", "parse \"https://us er@h/\": net/url: invalid userinfo"},
      {"a:b/c:d", ""},  // a scheme; accepted (see below)
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"./a:b", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(u.ok()) << c.in << ": " << u.error().message();
      continue;
    }
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().message(), c.err) << c.in;
  }
}

TEST(RedactURL, HidesThePasswordOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://web1.example.ts.net:8444/request", "http://web1.example.ts.net:8444/request"},
      {"https://u:secret@h:8443/x?y=1#z", "https://u:xxxxx@h:8443/x?y=1#z"},
      {"https://u:p%40ss@h/x", "https://u:xxxxx@h/x"},
      {"https://a@b:c@h/", "https://a@b:xxxxx@h/"},
      {"https://u:@h/", "https://u:xxxxx@h/"},
      {"https://user@h/", "https://user@h/"},
      {"https://h/path:a@b", "https://h/path:a@b"},
      {"http://[::1]:8444/request", "http://[::1]:8444/request"},
      {"http://u:p@h\n", "http://u:p@h\n"},  // does not parse: unchanged
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

}  // namespace
}  // namespace kiv
