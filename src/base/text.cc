/*
 * Turns text into the quoted and list forms that messages print, and supplies the UTF-8 and
 * white-space helpers those forms rely on. Quote walks its input one code point at a time with
 * DecodeRune. It keeps printable code points as their original bytes and escapes the rest, and
 * IsPrintRune makes that choice by binary search over two sorted range tables plus a test for
 * plane-end non-characters. Invalid bytes are escaped one at a time, because DecodeRune reports
 * each failure with length 1. ValidUTF8 uses the same decoder, and AppendRune encodes what it
 * decodes.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace kiv {

namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

// An inclusive range lo..hi. Each table keeps these sorted by lo and without overlap, which
// InRanges depends on.
struct Range {
  char32_t lo, hi;
};

// Format characters (general category Cf), as of Unicode 15. The reason
// validator refuses exactly these, so the list is complete and kept apart
// from the other non-printable ranges. Sorted.
constexpr Range kFormat[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Everything else that is not printable: controls (Cc), space separators
// other than U+0020 (Zs), the line and paragraph separators (Zl, Zp),
// surrogates (Cs), private use (Co, with planes 15 and 16 taken whole) and
// the non-characters U+FDD0..U+FDEF. The non-characters U+xxFFFE and
// U+xxFFFF of every plane are tested apart. Code points not yet assigned
// count as printable: the program carries no full Unicode table, and
// nothing here depends on refusing them. Sorted.
constexpr Range kOther[] = {
    {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
    {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xF0000, 0x10FFFF},
};

template <std::size_t N>
bool InRanges(const Range (&table)[N], char32_t r) {
  // Finds the first range whose lo is above r, so the range before it is the only one that can
  // hold r. For 0x200C in kFormat this lands on {0x202A..}, steps back to {0x200B, 0x200F}, and
  // 0x200C <= 0x200F gives true.
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t v, const Range& x) { return v < x.lo; });
  // r lies below the first range, or the table is empty of matches.
  if (it == std::begin(table)) return false;
  --it;
  return r <= it->hi;
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes nibbles from the most significant down, zero-padded to digits. For example, 0x7F with 2
  // gives "7f", and 0x1FFFF with 8 gives "0001ffff".
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

bool IsFormatRune(char32_t r) { return InRanges(kFormat, r); }

bool IsPrintRune(char32_t r) {
  if (r > kMaxRune) return false;
  // Masking the low 16 bits catches both non-characters of every plane in one test: 0x1FFFF &
  // 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE, U+xxFFFF
  return !InRanges(kOther, r) && !IsFormatRune(r);
}

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  std::size_t len;
  char32_t r;
  char32_t min;
  // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF fall to the error branch. min is the smallest value
  // each length may carry, so it catches overlong forms the lead byte allows: E0 80 80 decodes to
  // 0.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A truncated sequence reports length 1 rather than the bytes present. A caller therefore skips
  // only the lead byte and retries from the next one.
  if (s.size() < len) return {kRuneError, 1};
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, len};
}

void AppendRune(std::string& out, char32_t r) {
  // Out-of-range values and surrogates are written as U+FFFD, so the output always decodes. For
  // example, 0x20AC becomes E2 82 AC.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    Rune d = DecodeRune(s);
    std::string_view raw = s.substr(0, d.len);
    s.remove_prefix(d.len);
    char32_t r = d.r;
    // A well-formed U+FFFD has length 3 and is kept as printable. Only a one-byte failure is
    // escaped, and it is escaped as the raw byte.
    if (r == kRuneError && d.len == 1) {  // an invalid byte
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    // These are tested before IsPrintRune, which accepts both characters.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintRune(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

std::string QuoteList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += Quote(list[i]);
  }
  out += ']';
  return out;
}

std::string ListV(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i];
  }
  out += ']';
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // Only a length-1 failure counts as invalid, because an encoded U+FFFD decodes to the same
    // value with length 3.
    if (r.r == kRuneError && r.len == 1) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

std::string Octal(std::uint64_t n) { return fmt::format("{:o}", n); }

namespace {
constexpr std::string_view kSpace = " \t\n\v\f\r";
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = s.find_first_not_of(kSpace);
  // The input is empty or all white space.
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // Each pass starts at a word's first byte. i jumps to the word's end, and the next search skips
  // the white space that follows, giving npos when none is left.
  for (std::size_t i = s.find_first_not_of(kSpace); i != std::string_view::npos; i = s.find_first_not_of(kSpace, i)) {
    // min turns npos into s.size() for a word that runs to the end.
    const std::size_t end = std::min(s.find_first_of(kSpace, i), s.size());
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace kiv
