/*
 * Table tests for the request checks. Each case pairs an input with either the exact error message
 * expected or an empty string meaning success. Boundaries are tested on both sides: 200 and 201
 * characters, 16 and 17 arguments, 8 and 9 commands, 4 and 5 secrets, 1, 2, 5 and 6 targets.
 * Because messages are compared as strings, any change in validate.cc's wording or in its limits
 * must be matched here.
 */
#include "reqbody/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace kiv::req {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ValidReason, Table) {
  // The byte counts show that ValidReason counts characters, whatever their encoded width.
  const std::string e_acute = "\u00e9";    // 2 bytes
  const std::string euro = "\u20ac";       // 3 bytes
  const std::string smile = "\U0001F600";  // 4 bytes
  struct {
    const char* what;
    std::string in;
    bool ok;
  } cases[] = {
      {"plain", "deploy the new certificate", true},
      {"one character", "x", true},
      {"empty", "", false},
      {"200 ASCII", std::string(200, 'a'), true},
      {"201 ASCII", std::string(201, 'a'), false},
      {"200 two-byte (400 bytes)", Repeat(e_acute, 200), true},
      {"201 two-byte", Repeat(e_acute, 201), false},
      {"200 mixed widths (500 bytes)", Repeat(e_acute + euro + smile + "a", 50), true},
      {"201 mixed widths", Repeat(e_acute + euro + smile + "a", 50) + smile, false},
      {"199 four-byte and one ASCII", Repeat(smile, 199) + "a", true},
      {"200 four-byte and one more", Repeat(smile, 200) + "a", false},
      {"U+FFFD itself", "what \ufffd is", true},
      {"blank", "a b", true},
      {"tab", "a\tb", false},
      {"line feed", "a\nb", false},
      {"carriage return", "a\rb", false},
      {"NUL", std::string("a\0b", 3), false},
      {"U+001F", "a\x1f", false},
      {"DEL U+007F", "a\x7f", false},
      {"U+0080 (C1)", "a\u0080", false},
      {"U+0085 next line (C1)", "a\u0085b", false},
      {"U+009F (C1)", "a\u009f", false},
      {"U+00A0 no-break space", "a\u00a0b", true},
      {"U+00AD soft hyphen (Cf)", "a\u00adb", false},
      {"U+200B zero-width space (Cf)", "a\u200bb", false},
      {"U+200D zero-width joiner (Cf)", "a\u200db", false},
      {"U+202E right-to-left override (Cf)", "a\u202eb", false},
      {"U+2066 isolate (Cf)", "a\u2066b", false},
      {"U+FEFF byte-order mark (Cf)", "\ufeffab", false},
      {"U+E0001 language tag (Cf)", "a\U000E0001", false},
      {"U+2028 line separator", "a\u2028b", false},
      {"U+2029 paragraph separator", "a\u2029b", false},
      {"invalid UTF-8", "a\xff", false},
      {"truncated UTF-8", "a\xe2\x82", false},
      {"overlong", "a\xc0\xaf", false},
      {"surrogate", "a\xed\xa0\x80", false},
  };
  // Each case names itself in the failure output, so a failing row can be found without its index.
  for (const auto& c : cases) EXPECT_EQ(ValidReason(c.in), c.ok) << c.what;
}

TEST(ValidCommand, Table) {
  using Argv = std::vector<std::string>;
  // Shared messages for the many cases that fail on the path rule or the argument alphabet.
  const std::string kPath = "command: the path must be absolute, without ..";
  const std::string kArgs =
      "command: arguments may use letters, digits and . _ / @ % + = : , - only";
  // "/bin/echo" followed by a0 to a15: exactly 16 arguments, the most allowed. seventeen adds one
  // more to cross the limit.
  Argv sixteen{"/bin/echo"};
  for (int i = 0; i < 16; ++i) sixteen.push_back("a" + std::to_string(i));
  Argv seventeen = sixteen;
  seventeen.push_back("x");
  struct {
    const char* what;
    Argv argv;
    std::string err;  // empty: passes
  } cases[] = {
      {"path alone", {"/usr/bin/systemctl"}, ""},
      {"path and arguments", {"/usr/bin/systemctl", "restart", "postfix"}, ""},
      {"every allowed argument character", {"/bin/x", "aZ09._/@%+=:,-"}, ""},
      {"path with + and -", {"/opt/g++-12/bin/c++"}, ""},
      {"16 arguments", sixteen, ""},
      {"17 arguments", seventeen, "command: a path and at most 16 arguments"},
      {"empty", {}, "command: a path and at most 16 arguments"},
      {"relative path", {"bin/ls"}, kPath},
      {"path /", {"/"}, kPath},
      {"path with ..", {"/usr/bin/../bin/ls"}, kPath},
      {"path with ... inside a name", {"/usr/bin/a...b"}, kPath},
      {"path ending in /", {"/usr/local/bin/"}, kPath},
      {"path with blank", {"/usr/bin/my prog"}, kPath},
      {"path of 201 characters", {"/" + std::string(201, 'a')}, kPath},
      {"path of 200 characters", {"/" + std::string(200, 'a')}, ""},
      {"sudo", {"/usr/bin/sudo", "ls"}, "command: sudo is not allowed as one command"},
      {"sudo in another directory", {"/opt/x/sudo"}, "command: sudo is not allowed as one command"},
      {"su", {"/bin/su"}, "command: su is not allowed as one command"},
      {"sudoedit",
       {"/usr/bin/sudoedit", "/etc/x"},
       "command: sudoedit is not allowed as one command"},
      {"visudo", {"/usr/sbin/visudo"}, "command: visudo is not allowed as one command"},
      {"doas", {"/usr/bin/doas"}, "command: doas is not allowed as one command"},
      {"run0", {"/usr/bin/run0"}, "command: run0 is not allowed as one command"},
      {"pkexec", {"/usr/bin/pkexec"}, "command: pkexec is not allowed as one command"},
      {"runuser", {"/sbin/runuser"}, "command: runuser is not allowed as one command"},
      {"login", {"/bin/login"}, "command: login is not allowed as one command"},
      {"kiv", {"/usr/local/bin/kiv", "sudo-run"}, "command: kiv is not allowed as one command"},
      {"kiv-request",
       {"/usr/local/bin/kiv-request"},
       "command: kiv-request is not allowed as one command"},
      {"sudo as a directory name passes", {"/opt/sudo/bin/tool"}, ""},
      {"sudo as an argument passes", {"/usr/bin/man", "sudo"}, ""},
      {"a name ending in sudo passes", {"/usr/bin/mysudo"}, ""},
      {"machinectl shell",
       {"/usr/bin/machinectl", "shell"},
       "command: machinectl shell is not allowed as one command"},
      {"machinectl login later",
       {"/usr/bin/machinectl", "-q", "login", "box"},
       "command: machinectl login is not allowed as one command"},
      {"machinectl list", {"/usr/bin/machinectl", "list"}, ""},
      {"shell to another program", {"/usr/bin/echo", "shell"}, ""},
      {"argument with blank", {"/bin/echo", "a b"}, kArgs},
      {"argument with quote", {"/bin/echo", "a\"b"}, kArgs},
      {"argument with single quote", {"/bin/echo", "it's"}, kArgs},
      {"argument with $", {"/bin/echo", "$HOME"}, kArgs},
      {"argument with ;", {"/bin/echo", "a;b"}, kArgs},
      {"argument with *", {"/bin/ls", "*"}, kArgs},
      {"argument with backslash", {"/bin/echo", "a\\b"}, kArgs},
      {"empty argument", {"/bin/echo", ""}, kArgs},
      {"argument of 201", {"/bin/echo", std::string(201, 'a')}, kArgs},
      {"argument of 200", {"/bin/echo", std::string(200, 'a')}, ""},
      {"argument with non-ASCII", {"/bin/echo", "caf\u00e9"}, kArgs},
  };
  // An empty err string means the command must pass.
  for (const auto& c : cases) {
    Error e = ValidCommand(c.argv);
    EXPECT_EQ(e ? e.message() : "", c.err) << c.what;
  }
}

TEST(ValidCommands, Table) {
  using Cmds = std::vector<std::vector<std::string>>;
  // Eight distinct lines ("/bin/echo 0" to "/bin/echo 7") reach the limit; nine adds "/bin/true"
  // to cross it.
  Cmds eight;
  for (int i = 0; i < 8; ++i) eight.push_back({"/bin/echo", std::to_string(i)});
  Cmds nine = eight;
  nine.push_back({"/bin/true"});
  struct {
    const char* what;
    Cmds cmds;
    // The table ends with cases showing that a bad individual line is reported before the
    // duplicate check: the sudo line is reported although "rel" after it is also bad.
    std::string err;
  } cases[] = {
      {"one", {{"/bin/true"}}, ""},
      {"eight", eight, ""},
      {"nine", nine, "commands: 1 to 8"},
      {"none", {}, "commands: 1 to 8"},
      {"the same twice",
       {{"/bin/echo", "a"}, {"/bin/echo", "a"}},
       "commands: the same command twice"},
      {"differ in one argument", {{"/bin/echo", "a"}, {"/bin/echo", "b"}}, ""},
      {"differ in argument count", {{"/bin/echo", "a"}, {"/bin/echo", "a", "a"}}, ""},
      {"first bad one reported",
       {{"/bin/true"}, {"/usr/bin/sudo"}, {"rel"}},
       "command: sudo is not allowed as one command"},
      {"an empty command line", {{"/bin/true"}, {}}, "command: a path and at most 16 arguments"},
  };
  // Each list is checked as a whole; a case fails if the first error reported differs from the one
  // expected.
  for (const auto& c : cases) {
    Error e = ValidCommands(c.cmds);
    EXPECT_EQ(e ? e.message() : "", c.err) << c.what;
  }
}

// Only systemd-run, and systemctl with set-environment or import-environment, are refused. The
// same subcommand under another program, such as env, passes.
TEST(SecretSafe, Table) {
  struct {
    std::vector<std::string> argv;
    std::string err;
  } cases[] = {
      {{"/usr/bin/systemd-run", "x"},
       "command: systemd-run in a window with secrets could publish them"},
      {{"/usr/bin/systemd-run"},
       "command: systemd-run in a window with secrets could publish them"},
      {{"/usr/bin/systemctl", "set-environment", "FOO=1"},
       "command: systemctl set-environment would publish the secrets"},
      {{"/usr/bin/systemctl", "--user", "import-environment"},
       "command: systemctl import-environment would publish the secrets"},
      {{"/usr/bin/systemctl", "restart", "postfix"}, ""},
      {{"/usr/bin/env", "set-environment"}, ""},
      {{"/usr/bin/deploy"}, ""},
  };
  for (const auto& c : cases) {
    Error e = secretSafe(c.argv);
    // ListV renders the argv in the failure output, since these cases have no name.
    EXPECT_EQ(e ? e.message() : "", c.err) << ListV(c.argv);
  }
}

// The bad-name message covers repeats, names SecretEnvName refuses ("PATH", "bad-name") and
// malformed names alike.
TEST(ValidSecrets, Table) {
  const std::string kBad = "secrets: bad, repeated or reserved name";
  struct {
    std::vector<std::string> names;
    std::string err;
  } cases[] = {
      {{"API_TOKEN"}, ""},
      {{"A", "B", "C", "D"}, ""},
      {{"A", "B", "C", "D", "E"}, "secrets: 1 to 4 names"},
      {{}, "secrets: 1 to 4 names"},
      {{"A", "A"}, kBad},
      {{"A", "PATH"}, kBad},
      {{"A", "bad-name"}, kBad},
      {{"token", "TOKEN"}, ""},  // distinct names; the letter case is the variable's
  };
  for (const auto& c : cases) {
    Error e = ValidSecrets(c.names);
    EXPECT_EQ(e ? e.message() : "", c.err) << ListV(c.names);
  }
}

// Every case is checked against the own target "web", so the case without it uses five other valid
// names.
TEST(Batch, Check) {
  const std::string id = "abcdefghijklmnopqrstuvwxyz";
  // The expected messages carry the limits 2 and 5 spelled out, so changing kMinBatchTargets or
  // kMaxBatchTargets changes these strings.
  const std::string kShape = "batch: bad ID or not 2 to 5 targets";
  const std::string kTarget = "batch: bad or repeated target";
  const std::string kOwn = "batch: the request's own target is not in it";
  struct {
    const char* what;
    Batch batch;
    std::string err;
  } cases[] = {
      {"two", {id, {"web", "db"}}, ""},
      {"five with own", {id, {"a", "b", "web", "d", "e"}}, ""},
      {"six", {id, {"a", "b", "web", "d", "e", "f"}}, kShape},
      {"one", {id, {"web"}}, kShape},
      {"none", {id, {}}, kShape},
      {"bad id", {"short", {"web", "db"}}, kShape},
      {"repeated target", {id, {"web", "web"}}, kTarget},
      {"bad target", {id, {"web", "Db"}}, kTarget},
      {"without own target", {id, {"a", "b", "c", "d", "e"}}, kOwn},
  };
  for (const auto& c : cases) {
    Error e = c.batch.Check("web");
    EXPECT_EQ(e ? e.message() : "", c.err) << c.what;
  }
  // An empty Error converts to false, which here means a missing batch passes.
  EXPECT_FALSE(CheckBatch(std::nullopt, "web")) << "a request without a batch passes";
  // CheckBatch hands a present batch to Check, so the same shape message comes back.
  EXPECT_EQ(CheckBatch(Batch{id, {"web"}}, "web").message(), kShape);
}

TEST(Batch, Json) {
  // Member names are "id" and "targets", as listed in Batch::JsonFields.
  auto b = json::Decode<Batch>(R"({"id":"abcdefghijklmnopqrstuvwxyz","targets":["a","b"]})");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->ID, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(b->Targets, (std::vector<std::string>{"a", "b"}));
  // Encoding the decoded batch gives back the same compact text, in field order.
  EXPECT_EQ(json::EncodeCompact(*b), R"({"id":"abcdefghijklmnopqrstuvwxyz","targets":["a","b"]})");
  // Decoding refuses a body with an unknown member; the ID and target count are left to Check, not
  // to Decode.
  EXPECT_FALSE(json::Decode<Batch>(R"({"id":"x","targets":[],"extra":1})").ok());
}

}  // namespace
}  // namespace kiv::req
