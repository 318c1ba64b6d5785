#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/render.h"

namespace kiv::render {
namespace {

// Builds a Values map by copying each plain test string into SecretBytes under its name.
Values Of(std::initializer_list<std::pair<std::string, std::string>> list) {
  Values v;
  for (const auto& [k, x] : list) v[k] = SecretBytes::CopyOf(x);
  return v;
}

// Reports a failed Execute through EXPECT rather than ASSERT, so the calling case keeps running;
// it then returns "", so even the "empty" case still fails when rendering fails.
std::string Rendered(std::string_view tmpl, const Values& values) {
  Result<SecretBytes> out = Execute(tmpl, values);
  EXPECT_TRUE(out.ok()) << out.error();
  return out.ok() ? std::string(out->view()) : "";
}

TEST(TemplateTest, NamesAreSortedAndRendered) {
  // One name is double-quoted with blanks around the action and the other is a raw backtick string
  // with none; Names returns them sorted, so DB_PASS comes first though it appears second.
  std::string t = "user={{ secret \"DB_USER\" }}\npass={{secret `DB_PASS`}}\n";
  Result<std::vector<std::string>> names = Names(t);
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"DB_PASS", "DB_USER"}));
  EXPECT_EQ(Rendered(t, Of({{"DB_USER", "app"}, {"DB_PASS", "pw"}})), "user=app\npass=pw\n");
}

// Each case gives the expected distinct names as well as the output. For example, "trim left only"
// drops the space, tab and newline before `{{-` but keeps the blank before b, giving "ax b".
TEST(TemplateTest, Rendering) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::string want;
    std::vector<std::string> names;
  } cases[] = {
      {"repeated name", "{{secret \"A\"}}-{{secret \"A\"}}", "x-x", {"A"}},
      {"trim both sides", "a\n\n{{- secret \"A\" -}}\n\nb", "axb", {"A"}},
      {"trim left only", "a \t\n{{- secret \"A\" }} b", "ax b", {"A"}},
      {"trim right only", "a {{secret \"A\" -}} \r\n b", "a xb", {"A"}},
      {"trim with more blanks", "a  {{-   secret \"A\"   -}}  b", "axb", {"A"}},
      {"comment", "a{{/* note */}}b", "ab", {}},
      {"trimmed comment", "a \n{{- /* note */ -}}\n b", "ab", {}},
      {"multi-line comment", "a{{/* one\ntwo }} */}}b", "ab", {}},
      {"plain text", "no actions } }} {", "no actions } }} {", {}},
      {"empty", "", "", {}},
      {"newlines inside the action", "{{\nsecret\n\"A\"\n}}", "x", {"A"}},
      {"escapes in the name", "{{secret \"\\x41\\u0042\"}}", "y", {"AB"}},
      {"braces in the name", "[{{secret \"A\"}}]", "[x]", {"A"}},
      {"minus without blank is text", "a-{{secret \"A\"}}-b", "a-x-b", {"A"}},
      {"raw string drops carriage returns", "{{secret `A\r`}}", "x", {"A"}},
  };
  Values values = Of({{"A", "x"}, {"AB", "y"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<std::string>> names = Names(c.tmpl);
    ASSERT_TRUE(names.ok()) << names.error();
    EXPECT_EQ(*names, c.names);
    EXPECT_EQ(Rendered(c.tmpl, values), c.want);
  }
}

// Refusals compares these strings exactly, so any change to the wording in render breaks the test.
constexpr char kSyntax[] = "render: template syntax error or unsupported construct";
constexpr char kDefinition[] = "render: template definitions are not allowed";
constexpr char kOnly[] = "render: only {{ secret \"NAME\" }} actions are allowed";
constexpr char kName[] = "render: invalid secret name";
constexpr char kUnsupported[] = "render: unsupported template construct";

// A bad name in a top-level action yields kName even when an `if` follows. The same bad name
// nested inside an `if` yields kUnsupported, because the `if` is refused first.
TEST(TemplateTest, Refusals) {
  struct Case {
    std::string tmpl;
    const char* want;
  } cases[] = {
      // Syntax errors, unknown functions among them.
      {"{{printf \"%s\" \"x\"}}", kSyntax},
      {"{{len \"x\"}}", kSyntax},
      {"{{secret \"A\"", kSyntax},
      {"{{", kSyntax},
      {"{{}}", kSyntax},
      {"{{ }}", kSyntax},
      {"{{ /* late comment */ }}", kSyntax},
      {"{{/* c */ secret \"A\"}}", kSyntax},
      {"{{/* unclosed", kSyntax},
      {"{{secret \"A\"}}{{end}}", kSyntax},
      {"{{else}}", kSyntax},
      {"{{if true}}x", kSyntax},
      {"{{$x}}", kSyntax},
      {"{{$x := \"a\"}}{{if true}}{{$y := 1}}{{end}}{{$y}}", kSyntax},
      {"{{secret \"A\" |}}", kSyntax},
      {"{{.X | \"a\"}}", kSyntax},
      {"{{secret\"A\"}}", kSyntax},
      {"{{secret \"A\"\"B\"}}", kSyntax},
      {"{{-secret \"A\"}}", kSyntax},
      {"{{secret \"A\"-}}", kSyntax},
      {"{{break}}", kSyntax},
      {"{{\"a\".X}}", kSyntax},
      {"{{secret 1x}}", kSyntax},
      {"{{secret 08}}", kSyntax},
      {"{{secret 99999999999999999999}}", kSyntax},
      {"{{secret \"\\q\"}}", kSyntax},
      {"{{secret \"\\'\"}}", kSyntax},
      {"{{secret \"A\nB\"}}", kSyntax},
      {"{{secret `A}}", kSyntax},
      {"{{secret 'ab'}}", kSyntax},
      {"{{(secret \"A\"}}", kSyntax},
      {"{{secret \"A\")}}", kSyntax},
      {"{{secret \"A\" ; }}", kSyntax},
      {"{{secret \"A\" \xc3\xa9}}", kSyntax},
      {"{{define \"x\"}}{{define \"y\"}}{{end}}{{end}}", kSyntax},
      {"{{if true}}{{define \"x\"}}{{end}}{{end}}", kSyntax},
      {"{{define \"x\"}}a{{end}}{{define \"x\"}}b{{end}}", kSyntax},
      {"{{range $i, $e, $f := .}}{{end}}", kSyntax},
      {"{{$i, $e := .}}", kSyntax},
      {"{{block \"x\"}}{{end}}", kSyntax},
      // Definitions.
      {"{{define \"x\"}}y{{end}}", kDefinition},
      {"{{define \"x\"}}{{end}}{{define \"x\"}}b{{end}}{{secret \"A\"}}", kDefinition},
      {"{{block \"x\" .}}y{{end}}", kDefinition},
      {"{{if true}}{{block \"x\" .}}{{end}}{{end}}", kDefinition},
      // Actions other than one secret.
      {"{{secret \"A\" \"B\"}}", kOnly},
      {"{{$x := secret \"A\"}}", kOnly},
      {"{{$x = secret \"A\"}}", kOnly},
      {"{{.}}", kOnly},
      {"{{.X.Y}}", kOnly},
      {"{{$}}", kOnly},
      {"{{secret}}", kOnly},
      {"{{\"A\"}}", kOnly},
      {"{{secret .X}}", kOnly},
      {"{{secret 1}}", kOnly},
      {"{{secret 1.5e3}}", kOnly},
      {"{{secret 'a'}}", kOnly},
      {"{{secret true}}", kOnly},
      {"{{secret \"A\" | secret}}", kOnly},
      {"{{(secret \"A\")}}", kOnly},
      {"{{secret (\"A\")}}", kOnly},
      {"{{(secret \"A\").X}}", kOnly},
      {"{{nil}}", kOnly},
      {"{{secret $}}", kOnly},
      {"{{$x := \"a\"}}{{secret $x}}", kOnly},
      // Names.
      {"{{secret \"1A\"}}", kName},
      {"{{secret \"\"}}", kName},
      {"{{secret \"A-B\"}}", kName},
      {"{{secret \"}}\"}}", kName},
      {"{{secret \"" + std::string(129, 'A') + "\"}}", kName},
      {"{{secret \"1A\"}}{{if true}}{{end}}", kName},
      // Other constructs.
      {"{{if true}}x{{end}}", kUnsupported},
      {"{{if .}}{{else if .}}{{else}}{{end}}", kUnsupported},
      {"{{range .}}{{break}}{{continue}}{{end}}", kUnsupported},
      {"{{range $i, $e := .}}{{$e}}{{end}}", kUnsupported},
      {"{{with $x := .}}{{$x}}{{else with .}}{{end}}", kUnsupported},
      {"{{template \"x\"}}", kUnsupported},
      {"{{template \"x\" .}}", kUnsupported},
      {"{{secret \"A\"}}{{if true}}{{secret \"1A\"}}{{end}}", kUnsupported},
  };
  // Execute is given a value for A, so each refusal comes from the template itself and never from
  // a missing value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    Result<std::vector<std::string>> names = Names(c.tmpl);
    ASSERT_FALSE(names.ok()) << "accepted";
    EXPECT_EQ(names.error().message(), c.want);
    Result<SecretBytes> out = Execute(c.tmpl, Of({{"A", "x"}}));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), c.want);
  }
}

TEST(TemplateTest, Limits) {
  // A template of exactly kMaxTemplate bytes is accepted; one more byte is refused.
  std::string big(kMaxTemplate, 'x');
  EXPECT_TRUE(Names(big).ok());
  EXPECT_EQ(Names(big + "x").error().message(), "render: template too large");

  std::string t;
  // Each pass adds N{i} plus a repeat of N0, giving 128 actions but only 64 distinct names (N0 to
  // N63). Repeats therefore do not count toward the limit.
  for (int i = 0; i < 64; ++i) t += "{{secret \"N" + std::to_string(i) + "\"}}{{secret \"N0\"}}";
  Result<std::vector<std::string>> names = Names(t);
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_EQ(names->size(), 64u);
  // N64 is the 65th distinct name and tips it over.
  t += "{{secret \"N64\"}}";
  EXPECT_EQ(Names(t).error().message(), "render: too many distinct secret names");

  // Deep nesting is refused, not followed without bound.
  std::string deep = "{{secret " + std::string(5000, '(') + "\"A\"" + std::string(5000, ')') + "}}";
  // 5000 nested parentheses must end in a syntax error rather than unbounded descent.
  EXPECT_EQ(Names(deep).error().message(), kSyntax);
  std::string ifs;
  // 3000 unclosed `if` actions must likewise be refused with the syntax message.
  for (int i = 0; i < 3000; ++i) ifs += "{{if true}}";
  EXPECT_EQ(Names(ifs).error().message(), kSyntax);
}

TEST(TemplateTest, MissingValue) {
  // A is supplied but B is not, so the whole render fails and the error names B.
  Result<SecretBytes> out = Execute("{{secret \"A\"}}{{secret \"B\"}}", Of({{"A", "x"}}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "render: no value for secret \"B\"");
}

// The rendered buffer is made once, at its exact size; a value's bytes end
// up only there.
TEST(TemplateTest, OutputIsExactlySized) {
  // Two copies of the 1000-byte value plus the three literal bytes `<`, `|`, `>` give 2003.
  Values values = Of({{"A", std::string(1000, 'a')}});
  Result<SecretBytes> out = Execute("<{{secret \"A\"}}|{{secret \"A\"}}>", values);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 2003u);
  EXPECT_EQ(out->view(), "<" + std::string(1000, 'a') + "|" + std::string(1000, 'a') + ">");
}

}  // namespace
}  // namespace kiv::render
