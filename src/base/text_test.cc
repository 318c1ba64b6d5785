/*
 * Checks the text helpers against fixed tables: quoting of escapes, printable and invalid UTF-8,
 * both range tables at their edges, decoding and encoding at each length boundary, validation, the
 * list forms, octal, trimming and splitting. Each case prints its expected text or quoted input on
 * failure, so the broken row can be found.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kiv {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(TextQuote, Table) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Printable Unicode stays as it is, U+FFFD included when well formed.
      {"h\u00e9llo \u2713 \U0001F600 \ufffd", "\"h\u00e9llo \u2713 \U0001F600 \ufffd\""},
      // Invalid UTF-8, byte by byte.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x80", R"("\xe2\x80")"},
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      // Valid but not printable.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u202e\u2066", R"("\u200b\u202e\u2066")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\ufdd0", R"("\ufdd0")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\U0001FFFF", R"("\U0001ffff")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"\U0010FFFD", R"("\U0010fffd")"},
  };
  // The expected text names the row on failure, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TextRunes, FormatCharacters) {
  // Lists both ends of every kFormat range, so a dropped row or an off-by-one bound fails here.
  const char32_t format[] = {0x00AD,  0x0600,  0x0605,  0x061C,  0x06DD,  0x070F,  0x0890,
                             0x0891,  0x08E2,  0x180E,  0x200B,  0x200F,  0x202A,  0x202E,
                             0x2060,  0x2064,  0x2066,  0x206F,  0xFEFF,  0xFFF9,  0xFFFB,
                             0x110BD, 0x110CD, 0x13430, 0x1343F, 0x1BCA0, 0x1BCA3, 0x1D173,
                             0x1D17A, 0xE0001, 0xE0020, 0xE007F};
  for (char32_t r : format) {
    EXPECT_TRUE(IsFormatRune(r)) << std::hex << static_cast<std::uint32_t>(r);
    // Every format character must also be unprintable, which ties IsPrintRune to IsFormatRune.
    EXPECT_FALSE(IsPrintRune(r)) << std::hex << static_cast<std::uint32_t>(r);
  }
  // Neighbours and other non-printable characters are not format characters.
  const char32_t other[] = {'A',    ' ',    0x00AC, 0x00AE, 0x0606, 0x200A, 0x2010, 0x2028,
                            0x2029, 0x00A0, 0x0085, 0xFEFE, 0xFFFC, 0x1D17B, 0x13440,
                            0xE0000, 0xE0080};
  // Includes code points one past a range end, such as 0x00AC and 0x00AE around 0x00AD and 0xE0000
  // and 0xE0080 around the tags. It also includes unprintable characters that belong to kOther
  // instead.
  for (char32_t r : other) EXPECT_FALSE(IsFormatRune(r)) << std::hex << static_cast<std::uint32_t>(r);
}

TEST(TextRunes, Printable) {
  struct {
    char32_t r;
    bool print;
  } cases[] = {
      {' ', true},      {'~', true},      {0x00E9, true},    {0x20AC, true},  {0x1F600, true},
      {0xFFFD, true},   {0x1FFFD, true},  // unassigned: counts as printable
      {0x00, false},    {0x1F, false},    {0x7F, false},     {0x80, false},   {0x9F, false},
      {0xA0, false},    {0x1680, false},  {0x2000, false},   {0x200A, false}, {0x202F, false},
      {0x205F, false},  {0x3000, false},  {0x2028, false},   {0x2029, false}, {0xD800, false},
      {0xDFFF, false},  {0xE000, false},  {0xF8FF, false},   {0xF900, true},  {0xFDCF, true},
      {0xFDD0, false},  {0xFDEF, false},  {0xFDF0, true},    {0xFFFE, false}, {0xFFFF, false},
      {0x1FFFE, false}, {0x10FFFF, false}, {0xF0000, false}, {0x10FFFD, false},
      {0x110000, false},
  };
  // The rows sit on both sides of the kOther bounds: 0xF8FF is refused and 0xF900 kept, while
  // 0xFDCF and 0xFDF0 are kept around the non-character block. 0x110000 is refused by the kMaxRune
  // test.
  for (const auto& c : cases) EXPECT_EQ(IsPrintRune(c.r), c.print) << std::hex << static_cast<std::uint32_t>(c.r);
}

// The empty input is the only case with length 0. NUL decodes as an ordinary one-byte rune. E0 80
// 80 fails on the minimum check, and E2 28 A1 fails because its second byte is not a continuation
// byte.
TEST(TextRunes, DecodeRune) {
  struct {
    std::string in;
    char32_t r;
    std::size_t len;
  } cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {std::string("\0x", 2), 0, 1},
      {"\u00e9!", 0xE9, 2},
      {"\u20ac", 0x20AC, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\U0010FFFF", 0x10FFFF, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\x80", 0xFFFD, 1},
      {"\xc1\xbf", 0xFFFD, 1},
      {"\xe0\x80\x80", 0xFFFD, 1},
      {"\xed\xa0\x80", 0xFFFD, 1},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xe2\x82", 0xFFFD, 1},
      {"\xe2\x28\xa1", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    Rune got = DecodeRune(c.in);
    EXPECT_EQ(got.r, c.r) << Quote(c.in);
    EXPECT_EQ(got.len, c.len) << Quote(c.in);
  }
}

TEST(TextRunes, AppendRune) {
  // These values sit on each side of the one-, two-, three- and four-byte boundaries, so the round
  // trip checks both the encoder's branch choice and the decoded length.
  for (char32_t r : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF},
                     char32_t{0x800}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    AppendRune(s, r);
    Rune d = DecodeRune(s);
    EXPECT_EQ(d.r, r);
    EXPECT_EQ(d.len, s.size());
  }
  std::string s;
  AppendRune(s, 0xD800);
  AppendRune(s, 0x110000);
  // Both invalid inputs become the three-byte U+FFFD.
  EXPECT_EQ(s, "\ufffd\ufffd");
}

TEST(TextRunes, ValidUTF8) {
  struct {
    std::string in;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string("nul\0inside", 11), true},
      {"\u00e9\u20ac\U0001F600\U0010FFFF", true},
      {"\xef\xbf\xbd", true},       // U+FFFD itself
      {"ok\x80", false},            // stray continuation byte
      {"\xc1\xbf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"end \xe2\x82", false},      // truncated at the end
  };
  // An embedded NUL is valid. An encoded U+FFFD is valid as well, since its decoded length is 3.
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.ok) << Quote(c.in);
}

TEST(TextLists, QuoteListAndListV) {
  EXPECT_EQ(QuoteList({}), "[]");
  EXPECT_EQ(QuoteList({"a"}), R"(["a"])");
  // Each item is quoted on its own, so an empty item still shows as "" and a line end as \n.
  EXPECT_EQ(QuoteList({"a b", "", "c\n"}), R"(["a b" "" "c\n"])");
  EXPECT_EQ(ListV({}), "[]");
  // Blanks inside an item are kept as they are, so {"a", "b c"} prints like three items.
  EXPECT_EQ(ListV({"a", "b c"}), "[a b c]");
}

TEST(TextMisc, Octal) {
  EXPECT_EQ(Octal(0), "0");
  // The argument is a C++ octal literal, so the result reads the same as the literal without its
  // leading 0.
  EXPECT_EQ(Octal(0644), "644");
  EXPECT_EQ(Octal(0700), "700");
  EXPECT_EQ(Octal(01777), "1777");
}

TEST(TextMisc, TrimSpace) {
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r"), "");
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  // Zero shows as "0", and a single non-space character is returned unchanged.
  EXPECT_EQ(TrimSpace("x"), "x");
  // Only ASCII white space is trimmed.
  EXPECT_EQ(TrimSpace("\u00a0x\u00a0"), "\u00a0x\u00a0");
}

TEST(TextFields, SplitAtASCIIWhiteSpace) {
  using V = std::vector<std::string_view>;
  const std::vector<std::pair<std::string_view, V>> cases = {
      {"", {}},
      {" \t\n\v\f\r", {}},
      {"a", {"a"}},
      {"  a b\tc\r\n", {"a", "b", "c"}},
      {"a\v\fb", {"a", "b"}},
      {"x\u00a0y z", {"x\u00a0y", "z"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Fields(in), want) << in;
}

}  // namespace
}  // namespace kiv
