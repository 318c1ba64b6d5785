/*
 * Tests Parse, Load and Format for the site file. Most cases build a text from the required lines
 * plus one case line, then compare either a stored field or the exact error message, so message
 * wording and line numbers are checked too. Load cases write real files in a temporary directory
 * to check the path prefix on parse errors and unchanged read errors. Format cases check the exact
 * output, and that parsing formatted text gives back an equal Site and the same text.
 */
#include "site/site.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kiv::site {
namespace {

// The three required settings; cases add their own lines after these.
const std::string kBase =
    "domain example.org\n"
    "networks 100.64.0.0/10\n"
    "relay https://push.example.org\n";

// Renders each prefix with Prefix::String, so expectations compare canonical text; an upper-case
// IPv6 prefix in the file comes back in lower case.
std::vector<std::string> networkStrings(const Site& s) {
  std::vector<std::string> out;
  for (const auto& p : s.Networks) out.push_back(p.String());
  return out;
}

// One file with every setting and assorted separators: extra spaces, a tab, a trailing comment, a
// CRLF line end, and a repository line with several values, which is ignored.
TEST(Parse, FullFile) {
  auto s = Parse(
      "# site settings\n"
      "\n"
      "domain   corp.example.org   # the hosts' domain\n"
      "networks\t100.64.0.0/10 FD7A:115C:A1E0::/48\r\n"
      "interface tailscale0\n"
      "relay https://push.example.org/\n"
      "ports 443 8444\n"
      "sudo_log_server logs.example.org:30344\n"
      "sudo_log_server_plain [FD7A:115C:A1E0::0002]:30343\n"
      "repository https://pkg.example.org/kiv extra values\n");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Domain, "corp.example.org");
  // The IPv6 prefix was written in upper case and is compared in lower case.
  EXPECT_EQ(networkStrings(*s), (std::vector<std::string>{"100.64.0.0/10", "fd7a:115c:a1e0::/48"}));
  EXPECT_EQ(s->Interface, "tailscale0");
  // The relay's single trailing slash has been removed.
  EXPECT_EQ(s->Relay, "https://push.example.org");
  EXPECT_EQ(s->ApprovalPort, 443);
  EXPECT_EQ(s->RequestPort, 8444);
  EXPECT_EQ(s->SudoLogServer, "logs.example.org:30344");
  // The plain log server is stored in canonical form: lower case, with the zero run compressed.
  EXPECT_EQ(s->SudoLogServerPlain, "[fd7a:115c:a1e0::2]:30343");
}

// With only the required settings present, every optional field keeps its default of empty or
// zero.
TEST(Parse, OptionalSettingsStayEmpty) {
  auto s = Parse(kBase);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Interface, "");
  EXPECT_EQ(s->ApprovalPort, 0);
  EXPECT_EQ(s->RequestPort, 0);
  EXPECT_EQ(s->SudoLogServer, "");
  EXPECT_EQ(s->SudoLogServerPlain, "");
}

// Each case: one line added after the base (so it is line 4), and the
// error, or empty when the file is accepted.
struct LineCase {
  std::string line;
  std::string err;
};

// Each case is appended to base with a newline. An accepted case only has to parse, and no field
// is compared, so callers check stored values separately.
void runLineCases(const std::vector<LineCase>& cases, std::string_view base) {
  for (const auto& c : cases) {
    auto s = Parse(std::string(base) + c.line + "\n");
    if (c.err.empty()) {
      EXPECT_TRUE(s.ok()) << c.line << ": " << s.error().message();
    } else {
      // ASSERT_FALSE returns from the helper and skips the remaining cases, so error() is never
      // read from a result that parsed.
      ASSERT_FALSE(s.ok()) << c.line;
      EXPECT_EQ(s.error().message(), c.err) << c.line;
    }
  }
}

TEST(Parse, Domain) {
  const std::string rest =
      "networks 100.64.0.0/10\n"
      "relay https://push.example.org\n";
  // Refused: upper case, no dot, a trailing dot, a hyphen at a label edge, a one-letter top label
  // or one with a digit, an empty label, a 64-character label, and a missing or second value.
  const std::vector<LineCase> cases = {
      {"domain example.org", ""},
      {"domain a.b.example.org", ""},
      {"domain 1-2.x9.example.museum", ""},
      {"domain Example.org", "line 3: domain must be one DNS name"},
      {"domain example", "line 3: domain must be one DNS name"},
      {"domain example.org.", "line 3: domain must be one DNS name"},
      {"domain -a.example.org", "line 3: domain must be one DNS name"},
      {"domain a-.example.org", "line 3: domain must be one DNS name"},
      {"domain example.o", "line 3: domain must be one DNS name"},
      {"domain example.o1", "line 3: domain must be one DNS name"},
      {"domain a..org", "line 3: domain must be one DNS name"},
      {"domain " + std::string(63, 'a') + ".org", ""},
      {"domain " + std::string(64, 'a') + ".org", "line 3: domain must be one DNS name"},
      {"domain", "line 3: domain must be one DNS name"},
      {"domain example.org example.net", "line 3: domain must be one DNS name"},
  };
  for (const auto& c : cases) {
    auto s = Parse(rest + c.line + "\n");
    if (c.err.empty()) {
      ASSERT_TRUE(s.ok()) << c.line << ": " << s.error().message();
      // An accepted name is stored exactly as written, so prefixing "domain " rebuilds the case
      // line.
      EXPECT_EQ("domain " + s->Domain, c.line);
    } else {
      ASSERT_FALSE(s.ok()) << c.line;
      EXPECT_EQ(s.error().message(), c.err) << c.line;
    }
  }
}

TEST(Parse, Networks) {
  const std::string rest =
      "domain example.org\n"
      "relay https://push.example.org\n";
  struct Case {
    std::string line;
    std::vector<std::string> want;
    std::string err;
  };
  const Case cases[] = {
      {"networks 100.64.0.0/10 fd7a:115c:a1e0::/48", {"100.64.0.0/10", "fd7a:115c:a1e0::/48"}, ""},
      {"networks fd7a:115c:a1e0::/48 100.64.0.0/10", {"fd7a:115c:a1e0::/48", "100.64.0.0/10"}, ""},
      {"networks 10.0.0.0/8 10.0.0.0/8", {"10.0.0.0/8", "10.0.0.0/8"}, ""},
      {"networks 0.0.0.0/0", {"0.0.0.0/0"}, ""},
      {"networks 10.1.2.3/32 ::1/128", {"10.1.2.3/32", "::1/128"}, ""},
      {"networks FD7A:115C:A1E0:0000::/48", {"fd7a:115c:a1e0::/48"}, ""},
      {"networks ::ffff:100.64.0.0/106", {"::ffff:100.64.0.0/106"}, ""},
      {"networks", {}, "line 3: networks needs at least one prefix"},
      {"networks 100.64.0.1/10", {}, "line 3: \"100.64.0.1/10\" is not a network prefix"},
      {"networks 100.64.0.0/10 fd7a:115c:a1e0::1/48", {}, "line 3: \"fd7a:115c:a1e0::1/48\" is not a network prefix"},
      {"networks 100.64.0.0", {}, "line 3: \"100.64.0.0\" is not a network prefix"},
      {"networks 100.64.0.0/010", {}, "line 3: \"100.64.0.0/010\" is not a network prefix"},
      {"networks 100.64.0.0/33", {}, "line 3: \"100.64.0.0/33\" is not a network prefix"},
      {"networks 100.064.0.0/10", {}, "line 3: \"100.064.0.0/10\" is not a network prefix"},
      {"networks fe80::%em0/64", {}, "line 3: \"fe80::%em0/64\" is not a network prefix"},
      {"networks ::ffff:100.64.0.0/10", {}, "line 3: \"::ffff:100.64.0.0/10\" is not a network prefix"},
      {"networks tailnet", {}, "line 3: \"tailnet\" is not a network prefix"},
      {"networks caf\xc3\xa9\x01", {}, "line 3: \"caf\xc3\xa9\\x01\" is not a network prefix"},
  };
  for (const auto& c : cases) {
    auto s = Parse(rest + c.line + "\n");
    if (c.err.empty()) {
      ASSERT_TRUE(s.ok()) << c.line << ": " << s.error().message();
      EXPECT_EQ(networkStrings(*s), c.want) << c.line;
    } else {
      ASSERT_FALSE(s.ok()) << c.line;
      EXPECT_EQ(s.error().message(), c.err) << c.line;
    }
  }
}

TEST(Parse, Interface) {
  // The cases probe the 15-character limit and refuse a leading digit, upper case, a hyphen, and a
  // missing or second value.
  runLineCases(
      {
          {"interface tailscale0", ""},
          {"interface em0", ""},
          {"interface vlan0.100", ""},
          {"interface wg_0", ""},
          {"interface abcdefghijklmno", ""},
          {"interface abcdefghijklmnop", "line 4: interface must be one interface name"},
          {"interface 0em", "line 4: interface must be one interface name"},
          {"interface Em0", "line 4: interface must be one interface name"},
          {"interface em-0", "line 4: interface must be one interface name"},
          {"interface", "line 4: interface must be one interface name"},
          {"interface em0 em1", "line 4: interface must be one interface name"},
      },
      kBase);
}

TEST(Parse, Relay) {
  const std::string rest =
      "domain example.org\n"
      "networks 100.64.0.0/10\n";
  struct Case {
    std::string value;
    std::string want;  // empty: refused
  };
  // An empty want means the value must be refused. Accepted values show the stored form: one
  // trailing slash removed, and port, path and IP-literal hosts kept. Refused: other schemes, no
  // scheme, an empty host, a scheme without "//", any user part (even an empty one), any query
  // (even an empty one), a bad percent escape and a non-numeric port.
  const Case cases[] = {
      {"https://push.example.org", "https://push.example.org"},
      {"https://push.example.org/", "https://push.example.org"},
      {"https://push.example.org//", "https://push.example.org/"},
      {"https://push.example.org/kiv/", "https://push.example.org/kiv"},
      {"https://push.example.org:8443/kiv", "https://push.example.org:8443/kiv"},
      {"https://[fd7a:115c:a1e0::1]/", "https://[fd7a:115c:a1e0::1]"},
      {"https://100.64.0.1/", "https://100.64.0.1"},
      {"http://push.example.org/", ""},
      {"ftp://push.example.org/", ""},
      {"push.example.org", ""},
      {"https://", ""},
      {"https:///kiv", ""},
      {"https://:443/", ""},
      {"https:push.example.org", ""},
      {"https://user@push.example.org/", ""},
      {"https://user:pw@push.example.org/", ""},
      {"https://@push.example.org/", ""},
      {"https://push.example.org/?a=b", ""},
      {"https://push.example.org/?", ""},
      {"https://push.example.org?", ""},
      {"https://push.example.org/%zz", ""},
      {"https://push.example.org:x/", ""},
  };
  for (const auto& c : cases) {
    auto s = Parse(rest + "relay " + c.value + "\n");
    if (c.want.empty()) {
      ASSERT_FALSE(s.ok()) << c.value;
      EXPECT_EQ(s.error().message(), "line 3: relay must be one https URL") << c.value;
    } else {
      ASSERT_TRUE(s.ok()) << c.value << ": " << s.error().message();
      EXPECT_EQ(s->Relay, c.want) << c.value;
    }
  }
  // A fragment cannot be written: "#" starts a comment, and the bare URL
  // before it is taken.
  auto s = Parse(rest + "relay https://push.example.org/#frag\n");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Relay, "https://push.example.org");

  // A missing or second value gets the same message as a malformed URL.
  for (const std::string line : {"relay", "relay https://a.example.org https://b.example.org"}) {
    auto bad = Parse(rest + line + "\n");
    ASSERT_FALSE(bad.ok()) << line;
    EXPECT_EQ(bad.error().message(), "line 3: relay must be one https URL");
  }
}

TEST(Parse, Ports) {
  const std::string msg = "line 4: ports must be two different ports: approval, then request";
  // Zero, out-of-range, signed, zero-padded, overlong and trailing-garbage numbers, equal ports,
  // and a wrong count all share one message.
  const std::vector<LineCase> cases = {
      {"ports 443 8444", ""},
      {"ports 1 65535", ""},
      {"ports 8443 8443", msg},
      {"ports 8443", msg},
      {"ports", msg},
      {"ports 8443 8444 8445", msg},
      {"ports 8443 08444", msg},
      {"ports +8443 8444", msg},
      {"ports 0 8444", msg},
      {"ports 8443 65536", msg},
      {"ports 8443 99999999999", msg},
      {"ports -1 8444", msg},
      {"ports 8443 8444x", msg},
  };
  runLineCases(cases, kBase);

  // runLineCases checks only acceptance, so the stored order is checked here: the first value is
  // approval, the second is request.
  auto s = Parse(kBase + "ports 443 8444\n");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ApprovalPort, 443);
  EXPECT_EQ(s->RequestPort, 8444);
}

TEST(Parse, SudoLogServer) {
  const std::string msg = "line 4: sudo_log_server must be one host:port";
  // The host may be a single label or an IPv4 literal. Brackets, IPv6, upper case, empty or
  // hyphen-edged labels, a trailing dot and an extra colon are refused, as are a missing, zero,
  // padded or too-large port.
  const std::vector<LineCase> cases = {
      {"sudo_log_server logs.example.org:30344", ""},
      {"sudo_log_server logs:30344", ""},
      {"sudo_log_server 10.0.0.1:30344", ""},
      {"sudo_log_server logs.example.org", msg},
      {"sudo_log_server logs.example.org:", msg},
      {"sudo_log_server logs.example.org:0", msg},
      {"sudo_log_server logs.example.org:030344", msg},
      {"sudo_log_server logs.example.org:65536", msg},
      {"sudo_log_server :30344", msg},
      {"sudo_log_server Logs.example.org:30344", msg},
      {"sudo_log_server logs..example.org:30344", msg},
      {"sudo_log_server logs.example.org.:30344", msg},
      {"sudo_log_server -logs.example.org:30344", msg},
      {"sudo_log_server [logs.example.org]:30344", msg},
      {"sudo_log_server [fd7a::1]:30344", msg},
      {"sudo_log_server a:b:30344", msg},
      {"sudo_log_server", msg},
      {"sudo_log_server logs.example.org:30344 logs2.example.org:30344", msg},
  };
  runLineCases(cases, kBase);

  // A DNS-style value is stored exactly as written; no canonical form is made.
  auto s = Parse(kBase + "sudo_log_server logs.example.org:30344\n");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->SudoLogServer, "logs.example.org:30344");
}

TEST(Parse, SudoLogServerPlain) {
  const std::string msg = "line 4: sudo_log_server_plain must be one IP address:port";
  struct Case {
    std::string value;
    std::string want;  // empty: refused
  };
  // Accepted values come back canonical. Refused: a zone, a zero, padded or too-large port, a
  // missing port, a bracketed IPv4, an unbracketed IPv6, a host name, and a zero-padded octet.
  const Case cases[] = {
      {"10.0.0.2:30343", "10.0.0.2:30343"},
      {"[fd7a:115c:a1e0::2]:30343", "[fd7a:115c:a1e0::2]:30343"},
      {"[FD7A:115C:A1E0:0:0:0:0:2]:30343", "[fd7a:115c:a1e0::2]:30343"},
      {"[::ffff:10.0.0.2]:30343", "[::ffff:10.0.0.2]:30343"},
      {"10.0.0.2:65535", "10.0.0.2:65535"},
      {"[fe80::1%em0]:30343", ""},
      {"10.0.0.2:0", ""},
      {"10.0.0.2:030343", ""},
      {"10.0.0.2:65536", ""},
      {"10.0.0.2", ""},
      {"10.0.0.2:", ""},
      {"[10.0.0.2]:30343", ""},
      {"fd7a::2:30343", ""},
      {"logs.example.org:30343", ""},
      {"010.0.0.2:30343", ""},
  };
  for (const auto& c : cases) {
    auto s = Parse(kBase + "sudo_log_server_plain " + c.value + "\n");
    if (c.want.empty()) {
      ASSERT_FALSE(s.ok()) << c.value;
      EXPECT_EQ(s.error().message(), msg) << c.value;
    } else {
      ASSERT_TRUE(s.ok()) << c.value << ": " << s.error().message();
      EXPECT_EQ(s->SudoLogServerPlain, c.want) << c.value;
    }
  }
  // Missing and extra values are checked here, since the table above holds one value per case.
  runLineCases({{"sudo_log_server_plain", msg}, {"sudo_log_server_plain 10.0.0.2:1 10.0.0.3:1", msg}}, kBase);
}

TEST(Parse, SettingsAndLines) {
  const std::vector<LineCase> cases = {
      {"repository", ""},
      {"repository https://pkg.example.org/kiv anything at all", ""},
      {"foo bar", "line 4: unknown setting \"foo\""},
      {"Domain example.org", "line 4: unknown setting \"Domain\""},
      {"RELAY https://push.example.org", "line 4: unknown setting \"RELAY\""},
      {"caf\xc3\xa9", "line 4: unknown setting \"caf\xc3\xa9\""},
      // Only ASCII white space separates fields.
      {"ports\xc2\xa0""443 8444", "line 4: unknown setting \"ports\\u00a0443\""},
      // Twice: tested before the value is looked at, so equal values and bad
      // values give the same message.
      {"domain example.org", "line 4: domain twice"},
      {"domain Not-Valid", "line 4: domain twice"},
      {"relay https://push.example.org", "line 4: relay twice"},
      {"networks", "line 4: networks twice"},
      {"interface em0\ninterface em0", "line 5: interface twice"},
      {"repository a\nrepository b", "line 5: repository twice"},
      {"ports 1 2\nports 1 2", "line 5: ports twice"},
      {"sudo_log_server a:1\nsudo_log_server a:1", "line 5: sudo_log_server twice"},
      {"sudo_log_server_plain 10.0.0.1:1\nsudo_log_server_plain 10.0.0.1:1", "line 5: sudo_log_server_plain twice"},
      // Blank and comment lines are counted.
      {"\n\n# comment\n   \t\nfoo", "line 8: unknown setting \"foo\""},
      {"# interface Bad\ninterface em0 # Bad", ""},
      {"#", ""},
      {"ports 443#8444", "line 4: ports must be two different ports: approval, then request"},
  };
  runLineCases(cases, kBase);
}

TEST(Parse, FirstErrorWins) {
  auto s = Parse("foo\nbar\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "line 1: unknown setting \"foo\"");

  s = Parse("domain Bad\nnetworks bad\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "line 1: domain must be one DNS name");
}

TEST(Parse, RequiredSettingsInOrder) {
  // The message names the first missing setting in the order domain, networks, relay, whatever
  // order the present lines have.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "no domain"},
      {"\n# only a comment\n", "no domain"},
      {"relay https://push.example.org\nnetworks 100.64.0.0/10\n", "no domain"},
      {"domain example.org\n", "no networks"},
      {"domain example.org\nrelay https://push.example.org\n", "no networks"},
      {"domain example.org\nnetworks 100.64.0.0/10\n", "no relay"},
      {"domain example.org\nnetworks 100.64.0.0/10\ninterface em0\nports 1 2\n", "no relay"},
  };
  for (const auto& [text, err] : cases) {
    auto s = Parse(text);
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error().message(), err) << text;
  }
}

TEST(Parse, LineEndings) {
  // No final line end, carriage returns, and the last line without a line end.
  for (const std::string text : {
           "domain example.org\nnetworks 100.64.0.0/10\nrelay https://push.example.org",
           "domain example.org\r\nnetworks 100.64.0.0/10\r\nrelay https://push.example.org\r\n",
           "\tdomain\texample.org\t\n\vnetworks 100.64.0.0/10\f\nrelay  https://push.example.org \n",
       }) {
    auto s = Parse(text);
    ASSERT_TRUE(s.ok()) << text << ": " << s.error().message();
    EXPECT_EQ(s->Relay, "https://push.example.org");
  }
}

TEST(Parse, LongLines) {
  // A line is read with its line end into a 64 KiB buffer: 65535 bytes and
  // the line end fit, 65536 bytes do not, with or without a line end.
  const std::string fits = "repository " + std::string(65535 - 11, 'x');
  const std::string tooLong = fits + "x";
  ASSERT_EQ(fits.size(), 65535u);

  auto ok = Parse(kBase + fits + "\n");
  EXPECT_TRUE(ok.ok()) << ok.error().message();
  ok = Parse(kBase + fits);
  EXPECT_TRUE(ok.ok()) << ok.error().message();
  // A comment counts as much as a value.
  ok = Parse("#" + std::string(65534, '#') + "\n" + kBase);
  EXPECT_TRUE(ok.ok()) << ok.error().message();

  // Too long on the last line with or without a newline, on the first line before the required
  // ones, and on a line of 70000 spaces: the length test runs before blank lines are skipped.
  for (const std::string& text : {kBase + tooLong + "\n", kBase + tooLong, tooLong + "\n" + kBase,
                                  "domain example.org\n" + std::string(70000, ' ') + "\n"}) {
    auto s = Parse(text);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "bufio.Scanner: token too long");
    // The message equals the sentinel's and Is matches it, showing that Parse returns it without a
    // line prefix.
    EXPECT_TRUE(Is(s.error(), ErrLineTooLong()));
  }

  // Errors on earlier lines still come first.
  auto s = Parse("foo\n" + tooLong + "\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "line 1: unknown setting \"foo\"");
}

TEST(Load, ReadsAndParses) {
  testing::TempDir dir;
  // Write returns the path of the file it wrote, which is passed straight to Load.
  auto s = Load(dir.Write("site", kBase + "interface em0\n"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Domain, "example.org");
  EXPECT_EQ(s->Interface, "em0");
}

TEST(Load, ParseErrorNamesThePath) {
  testing::TempDir dir;
  std::string path = dir.Write("site", "domain example.org\nfoo\n");
  auto s = Load(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), path + ": line 2: unknown setting \"foo\"");

  // A 70000-byte file with no newline hits the line limit. The error gains the path prefix, and Is
  // still finds the sentinel inside it.
  path = dir.Write("long", std::string(70000, 'x'));
  s = Load(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), path + ": bufio.Scanner: token too long");
  EXPECT_TRUE(Is(s.error(), ErrLineTooLong()));
}

TEST(Load, ReadErrorsUnchanged) {
  testing::TempDir dir;
  std::string missing = dir.Path("site");
  auto s = Load(missing);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrNotExist()));
  EXPECT_EQ(s.error().message(), "open " + missing + ": no such file or directory");

  // Opening the directory succeeds and reading it fails, so the message names "read" rather than
  // "open", and the error is not ErrNotExist.
  s = Load(dir.path());
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(Is(s.error(), ErrNotExist()));
  EXPECT_EQ(s.error().message(), "read " + dir.path() + ": is a directory");
}

TEST(Format, HostPartShape) {
  Site s;
  s.Domain = "example.org";
  s.Networks = {*netaddr::ParsePrefix("100.64.0.0/10"), *netaddr::ParsePrefix("fd7a:115c:a1e0::/48")};
  s.Relay = "https://push.example.org";
  s.ApprovalPort = 4436;
  s.RequestPort = 4437;
  // With no interface or log servers, their lines are left out. The ports line appears because the
  // ports are set.
  EXPECT_EQ(Format(s),
            "# This host's site settings, from its part of the policy; replaced by the next one.\n"
            "domain example.org\n"
            "networks 100.64.0.0/10 fd7a:115c:a1e0::/48\n"
            "relay https://push.example.org\n"
            "ports 4436 4437\n");

  s.Interface = "tailscale0";
  s.SudoLogServer = "logs.example.org:30344";
  s.SudoLogServerPlain = "10.0.0.2:30343";
  // The added settings appear at fixed places: interface between networks and relay, and the two
  // log servers last.
  EXPECT_EQ(Format(s),
            "# This host's site settings, from its part of the policy; replaced by the next one.\n"
            "domain example.org\n"
            "networks 100.64.0.0/10 fd7a:115c:a1e0::/48\n"
            "interface tailscale0\n"
            "relay https://push.example.org\n"
            "ports 4436 4437\n"
            "sudo_log_server logs.example.org:30344\n"
            "sudo_log_server_plain 10.0.0.2:30343\n");
}

TEST(Format, RoundTrips) {
  // Covered: duplicate and upper-case networks, a relay with a port, a path and a trailing slash,
  // a double-slash relay, an ignored repository line, settings in an unusual order, an upper-case
  // scheme and a percent escape.
  const std::string texts[] = {
      kBase,
      kBase + "ports 443 8444\n",
      "domain a.b.example.org\nnetworks FD7A:115C:A1E0::/48 10.0.0.0/8 10.0.0.0/8\n"
      "relay https://[fd7a:115c:a1e0::1]:8443/kiv/\ninterface wg0\nrepository x\n"
      "sudo_log_server_plain [FD7A::0002]:30343\nsudo_log_server logs:1\nports 65535 1\n",
      "domain example.org\nnetworks 0.0.0.0/0 ::/0\nrelay https://push.example.org//\n",
      "domain example.org\nnetworks ::ffff:100.64.0.0/106\nrelay HTTPS://push.example.org/a%20b/\n",
  };
  for (const auto& text : texts) {
    auto s = Parse(text);
    ASSERT_TRUE(s.ok()) << text << ": " << s.error().message();
    std::string formatted = Format(*s);
    auto again = Parse(formatted);
    ASSERT_TRUE(again.ok()) << formatted << ": " << again.error().message();
    // The reparsed Site must equal the first one, and formatting it again must give the same text,
    // so Format is stable after one pass.
    EXPECT_EQ(*again, *s) << formatted;
    EXPECT_EQ(Format(*again), formatted);
  }
}

}  // namespace
}  // namespace kiv::site
