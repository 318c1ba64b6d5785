/*
 * Tests FlagSet through a fixture holding one flag of each scalar kind, with output captured into
 * a string and exiting turned off. A table drives Parse and checks the error message, every stored
 * value, the leftover arguments, the given names and the exact printed text. Further tests cover
 * help, repeated parses, the repeatable flag, the exact listing, and death tests for exit codes
 * and redefinition.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kiv {
namespace {

using namespace std::chrono_literals;

// A flag set with one flag of each kind and a way to show all values at once.
struct Fixture {
  // Non-zero defaults for str and wait let the table show that a failing parse leaves values
  // alone.
  std::string str = "dflt";
  bool on = false;
  int num = 0;
  std::uint64_t big = 0;
  Duration wait = 10min;
  std::string printed;
  // Declared after the storage, so fs is built after and destroyed before the variables it points
  // at.
  FlagSet fs{"test"};

  Fixture() {
    fs.String(&str, "str", "a text");
    fs.Bool(&on, "on", "a switch");
    fs.Int(&num, "num", "a number");
    fs.Uint(&big, "big", "a large number");
    fs.Dur(&wait, "wait", "a duration");
    // Everything Parse prints is appended to printed, so tests can compare it with Usage().
    fs.SetOutput([this](std::string_view s) { printed += s; });
    // With exiting off, Parse returns errors instead of ending the test process.
    fs.SetExitOnError(false);
  }

  // All five values in one string, kDefaults for an untouched fixture, so each table row states
  // the whole state.
  std::string Values() const {
    return "str=" + str + " on=" + (on ? "true" : "false") + " num=" + std::to_string(num) +
           " big=" + std::to_string(big) + " wait=" + DurationString(wait);
  }

  // Checked in alphabetical order, so expected given lists must be written alphabetically.
  std::vector<std::string> GivenNames() const {
    std::vector<std::string> g;
    for (const char* n : {"big", "num", "on", "str", "wait"})
      if (fs.Given(n)) g.push_back(n);
    return g;
  }
};

struct ParseCase {
  std::vector<std::string> args;
  std::string error;  // empty: none
  // The expected Values() after the parse.
  std::string values;
  // The expected Args().
  std::vector<std::string> rest;
  // The expected given names, alphabetical.
  std::vector<std::string> given;
};

// wait's default of ten minutes prints through DurationString as 10m0s.
constexpr const char* kDefaults = "str=dflt on=false num=0 big=0 wait=10m0s";

TEST(FlagParse, Table) {
  const std::vector<ParseCase> cases = {
      {{}, "", kDefaults, {}, {}},
      // Forms of a valued flag.
      {{"-str", "v"}, "", "str=v on=false num=0 big=0 wait=10m0s", {}, {"str"}},
      {{"--str=v"}, "", "str=v on=false num=0 big=0 wait=10m0s", {}, {"str"}},
      {{"--str", "v", "tail"}, "", "str=v on=false num=0 big=0 wait=10m0s", {"tail"}, {"str"}},
      {{"-str="}, "", "str= on=false num=0 big=0 wait=10m0s", {}, {"str"}},
      {{"-str=a=b"}, "", "str=a=b on=false num=0 big=0 wait=10m0s", {}, {"str"}},
      {{"-str", "-on"}, "", "str=-on on=false num=0 big=0 wait=10m0s", {}, {"str"}},
      // Given even when the value equals the default.
      {{"-str=dflt"}, "", kDefaults, {}, {"str"}},
      // Booleans never take the next argument.
      {{"-on"}, "", "str=dflt on=true num=0 big=0 wait=10m0s", {}, {"on"}},
      {{"-on", "false"}, "", "str=dflt on=true num=0 big=0 wait=10m0s", {"false"}, {"on"}},
      {{"-on=false"}, "", kDefaults, {}, {"on"}},
      {{"--on=T"}, "", "str=dflt on=true num=0 big=0 wait=10m0s", {}, {"on"}},
      {{"-on=0"}, "", kDefaults, {}, {"on"}},
      // Numbers with a base prefix, a sign, underscores.
      {{"-num", "-5"}, "", "str=dflt on=false num=-5 big=0 wait=10m0s", {}, {"num"}},
      {{"-num=+7"}, "", "str=dflt on=false num=7 big=0 wait=10m0s", {}, {"num"}},
      {{"-num=0x1f"}, "", "str=dflt on=false num=31 big=0 wait=10m0s", {}, {"num"}},
      {{"-num=010"}, "", "str=dflt on=false num=8 big=0 wait=10m0s", {}, {"num"}},
      {{"-num=0o17"}, "", "str=dflt on=false num=15 big=0 wait=10m0s", {}, {"num"}},
      {{"-num=0b101"}, "", "str=dflt on=false num=5 big=0 wait=10m0s", {}, {"num"}},
      {{"-num=1_000"}, "", "str=dflt on=false num=1000 big=0 wait=10m0s", {}, {"num"}},
      {{"-num=-2147483648"}, "", "str=dflt on=false num=-2147483648 big=0 wait=10m0s", {}, {"num"}},
      {{"-big", "18446744073709551615"},
       "",
       "str=dflt on=false num=0 big=18446744073709551615 wait=10m0s",
       {},
       {"big"}},
      {{"-big=0x_ff"}, "", "str=dflt on=false num=0 big=255 wait=10m0s", {}, {"big"}},
      {{"-wait", "90s"}, "", "str=dflt on=false num=0 big=0 wait=1m30s", {}, {"wait"}},
      {{"-wait=0"}, "", "str=dflt on=false num=0 big=0 wait=0s", {}, {"wait"}},
      // Where parsing stops.
      {{"a", "-on"}, "", kDefaults, {"a", "-on"}, {}},
      {{"-on", "-", "-num", "1"}, "", "str=dflt on=true num=0 big=0 wait=10m0s",
       {"-", "-num", "1"}, {"on"}},
      {{"-on", "--", "-num", "1"}, "", "str=dflt on=true num=0 big=0 wait=10m0s",
       {"-num", "1"}, {"on"}},
      {{"--", "--"}, "", kDefaults, {"--"}, {}},
      {{""}, "", kDefaults, {""}, {}},
      // Errors.
      {{"-nope"}, "flag provided but not defined: -nope", kDefaults, {}, {}},
      {{"--nope=1", "x"}, "flag provided but not defined: -nope", kDefaults, {"x"}, {}},
      {{"-str", "a", "-nope", "b"}, "flag provided but not defined: -nope",
       "str=a on=false num=0 big=0 wait=10m0s", {"b"}, {"str"}},
      {{"-num"}, "flag needs an argument: -num", kDefaults, {}, {}},
      {{"-num", "abc"}, "invalid value \"abc\" for flag -num: parse error", kDefaults, {}, {}},
      {{"-num="}, "invalid value \"\" for flag -num: parse error", kDefaults, {}, {}},
      {{"-num=\t1"}, "invalid value \"\\t1\" for flag -num: parse error", kDefaults, {}, {}},
      {{"-num=2147483648"}, "invalid value \"2147483648\" for flag -num: value out of range",
       kDefaults, {}, {}},
      {{"-num=1__0"}, "invalid value \"1__0\" for flag -num: parse error", kDefaults, {}, {}},
      {{"-num=0x"}, "invalid value \"0x\" for flag -num: parse error", kDefaults, {}, {}},
      {{"-big=-1"}, "invalid value \"-1\" for flag -big: parse error", kDefaults, {}, {}},
      {{"-big=18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -big: value out of range", kDefaults, {},
       {}},
      {{"-wait=5"}, "invalid value \"5\" for flag -wait: parse error", kDefaults, {}, {}},
      {{"-on=x"}, "invalid boolean value \"x\" for -on: parse error", kDefaults, {}, {}},
      {{"-on="}, "invalid boolean value \"\" for -on: parse error", kDefaults, {}, {}},
      {{"---x"}, "bad flag syntax: ---x", kDefaults, {"---x"}, {}},
      {{"-=x"}, "bad flag syntax: -=x", kDefaults, {"-=x"}, {}},
  };
  // A fresh Fixture per case, since values and given names would otherwise carry over from one
  // Parse to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fixture f;
    Error err = f.fs.Parse(c.args);
    // Success is compared as an empty message, matching an empty error field.
    EXPECT_EQ(err.ok() ? "" : err.message(), c.error);
    EXPECT_EQ(f.Values(), c.values);
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.GivenNames(), c.given);
    // An error prints its message, then the listing; success prints nothing.
    EXPECT_EQ(f.printed, c.error.empty() ? "" : c.error + "\n" + f.fs.Usage());
  }
}

TEST(FlagParse, HelpPrintsTheListing) {
  // The last case shows parsing stops at -h: "-num 3" is never applied, so num stays 0, and only
  // the listing is printed, with no message line.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"-h=1"}, {"-on", "-h", "-num", "3"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Fixture f;
    Error err = f.fs.Parse(args);
    EXPECT_TRUE(err.Is(FlagSet::ErrHelp()));
    EXPECT_EQ(err.message(), "flag: help requested");
    EXPECT_EQ(f.printed, f.fs.Usage());
    EXPECT_EQ(f.num, 0);
  }
}

TEST(FlagParse, HelpNamesCanBeDefined) {
  bool h = false;
  std::string help;
  FlagSet fs("test");
  // Defining h and help makes them ordinary flags: -h sets the boolean and -help takes "x" as its
  // value.
  fs.Bool(&h, "h", "mine");
  fs.String(&help, "help", "mine too");
  fs.SetExitOnError(false);
  ASSERT_TRUE(fs.Parse({"-h", "-help", "x"}).ok());
  EXPECT_TRUE(h);
  EXPECT_EQ(help, "x");
}

// Args() reflects only the latest call, while Given() keeps names from both.
TEST(FlagParse, RepeatedParseKeepsGivenAndResetsArgs) {
  Fixture f;
  ASSERT_TRUE(f.fs.Parse({"-num", "1", "a"}).ok());
  EXPECT_EQ(f.fs.Args(), std::vector<std::string>{"a"});
  ASSERT_TRUE(f.fs.Parse({"-str", "s"}).ok());
  EXPECT_TRUE(f.fs.Args().empty());
  EXPECT_TRUE(f.fs.Given("num"));
  EXPECT_TRUE(f.fs.Given("str"));
  EXPECT_FALSE(f.fs.Given("nope"));
}

TEST(FlagParse, RepeatableFlagCollectsEveryValueInOrder) {
  std::vector<std::string> cmds;
  bool root = false;
  std::string printed;
  FlagSet fs("sudo");
  fs.Strings(&cmds, "command", "a command line (repeatable)");
  fs.Bool(&root, "root", "root");
  fs.SetOutput([&](std::string_view s) { printed += s; });
  fs.SetExitOnError(false);
  // "--command=/bin/b" carries its value inline, so "1h" is the first positional and stops
  // parsing; the later "-command c" stays in Args().
  ASSERT_TRUE(fs.Parse({"-command", "/bin/a x", "--command=/bin/b", "1h", "-command", "c"}).ok());
  EXPECT_EQ(cmds, (std::vector<std::string>{"/bin/a x", "/bin/b"}));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"1h", "-command", "c"}));
  // A second parse of what followed the arguments adds to the same list.
  ASSERT_TRUE(fs.Parse({"-command", "c", "-root"}).ok());
  EXPECT_EQ(cmds, (std::vector<std::string>{"/bin/a x", "/bin/b", "c"}));
  EXPECT_TRUE(root);
  EXPECT_TRUE(fs.Given("command"));
  // A repeatable flag needs its value like any other.
  Error err = fs.Parse({"-command"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "flag needs an argument: -command");
  // The list flag shows type word "value" and no default because its storage is empty; root, a
  // boolean, shows no type word.
  EXPECT_EQ(fs.Usage(),
            "Usage of sudo:\n"
            "  -command value\n"
            "    \ta command line (repeatable)\n"
            "  -root\n"
            "    \troot\n");
}

TEST(FlagUsage, ExactListing) {
  std::string host = "h1", domain, quoted = "a\"b";
  Duration ttl = 10min, idle{0};
  int port = 22, retries = 0, n = 3;
  std::uint64_t max = 0;
  bool verbose = false, on = true, x = false;
  FlagSet fs("serve");
  // Registered out of order: the listing is sorted by name.
  fs.String(&host, "host", "this host's short name (RP ID is <host>.<domain>)");
  fs.String(&domain, "domain", "DNS domain the hosts are named in");
  // The quote in this default is escaped by Quote in the listing.
  fs.String(&quoted, "quoted", "a default with a quote");
  fs.Dur(&ttl, "pending-ttl", "how long a request may wait for approval");
  // A zero duration prints as the zero text 0s, so no default is shown.
  fs.Dur(&idle, "idle", "no default shown");
  fs.Int(&port, "ssh-port", "sshd's port: kiv expire ends the agent sessions on it");
  fs.Int(&retries, "retries", "zero: no default shown");
  // Its type word makes "  -n int" longer than four characters, so its usage goes on the next
  // line, unlike -x.
  fs.Int(&n, "n", "one letter, but not a boolean");
  // The back-quoted word becomes the type word in place of uint.
  fs.Uint(&max, "max", "at most this many `bytes`");
  fs.Bool(&verbose, "verbose", "log more");
  // true differs from the zero text false, so the default shows; the second usage line gets the
  // same indentation.
  fs.Bool(&on, "on", "first line\nsecond line");
  fs.Bool(&x, "x", "one-letter boolean");
  // Values set after registration do not change the defaults shown.
  port = 2222;

  EXPECT_EQ(fs.Usage(),
            "Usage of serve:\n"
            "  -domain string\n"
            "    \tDNS domain the hosts are named in\n"
            "  -host string\n"
            "    \tthis host's short name (RP ID is <host>.<domain>) (default \"h1\")\n"
            "  -idle duration\n"
            "    \tno default shown\n"
            "  -max bytes\n"
            "    \tat most this many bytes\n"
            "  -n int\n"
            "    \tone letter, but not a boolean (default 3)\n"
            "  -on\n"
            "    \tfirst line\n"
            "    \tsecond line (default true)\n"
            "  -pending-ttl duration\n"
            "    \thow long a request may wait for approval (default 10m0s)\n"
            "  -quoted string\n"
            "    \ta default with a quote (default \"a\\\"b\")\n"
            "  -retries int\n"
            "    \tzero: no default shown\n"
            "  -ssh-port int\n"
            "    \tsshd's port: kiv expire ends the agent sessions on it (default 22)\n"
            "  -verbose\n"
            "    \tlog more\n"
            "  -x\tone-letter boolean\n");
}

TEST(FlagUsage, UnsignedDefault) {
  // 1 << 20 is 1048576, a non-zero default printed in decimal.
  std::uint64_t big = 1 << 20;
  FlagSet fs("t");
  fs.Uint(&big, "big", "size");
  EXPECT_EQ(fs.Usage(), "Usage of t:\n  -big uint\n    \tsize (default 1048576)\n");
}

TEST(FlagExit, HelpExitsZeroAndErrorsExitTwo) {
  // The threadsafe style re-runs the test binary for the child instead of forking the current
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto parse = [](std::vector<std::string> args) {
    std::string s;
    FlagSet fs("serve");
    fs.String(&s, "state", "state directory (0700)");
    fs.Parse(args);  // exits on help and on errors
  };
  // The regex escapes the usage text's parentheses; the error case anchors only the start, message
  // then header.
  EXPECT_EXIT(parse({"-h"}), ::testing::ExitedWithCode(0),
              "^Usage of serve:\n  -state string\n    \tstate directory \\(0700\\)\n$");
  EXPECT_EXIT(parse({"-nope"}), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -nope\nUsage of serve:\n");
}

TEST(FlagDefine, RedefinitionIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto define_twice = [] {
    std::string a, b;
    FlagSet fs("serve");
    fs.String(&a, "state", "");
    fs.String(&b, "state", "");
  };
  // Define writes the message through the default output to standard error before aborting, where
  // EXPECT_DEATH matches it.
  EXPECT_DEATH(define_twice(), "serve flag redefined: state");
}

}  // namespace
}  // namespace kiv
