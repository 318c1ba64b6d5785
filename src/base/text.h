// The text forms that messages use.
//
//   Quote      %q of a text: double-quoted, with Go-style escapes
//   QuoteList  %q of a list of texts: ["a" "b"]
//   ListV      %v of a list of texts: [a b]
//   Octal      %o of a number: 644
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Double-quoted with escapes: \a \b \f \n \r \t \v \\ \", other control and
// non-printable characters as \xNN (bytes below 0x80 and invalid UTF-8),
// \uNNNN or \UNNNNNNNN; printable Unicode is kept as it is.
std::string Quote(std::string_view s);

// Each text quoted, separated by single blanks, in square brackets.
std::string QuoteList(const std::vector<std::string>& list);

// Each text as it is, separated by single blanks, in square brackets.
std::string ListV(const std::vector<std::string>& list);

// A number in octal without prefix, as %o prints it.
std::string Octal(std::uint64_t n);

// Leading and trailing white space (ASCII blanks, tabs, line ends, vertical
// tab, form feed) removed.
std::string_view TrimSpace(std::string_view s);

// The words of s: the runs between that same white space, none empty.
std::vector<std::string_view> Fields(std::string_view s);

// Whether a code point is printable in the sense Quote uses: letters, marks,
// numbers, punctuation, symbols and the ASCII blank; not controls, format
// characters, separators other than U+0020, surrogates, private use or
// non-characters.
// Code points not yet assigned count as printable.
bool IsPrintRune(char32_t r);

// Whether a code point is a format character (general category Cf): the
// soft hyphen, zero-width spaces and joiners, bidirectional controls, the
// byte-order mark, tag characters and the rest of that category.
bool IsFormatRune(char32_t r);

// Decodes one UTF-8 sequence at the start of s. Returns the code point and
// its length; an invalid or truncated sequence gives U+FFFD with length 1
// (length 0 for an empty input).
struct Rune {
  char32_t r;
  std::size_t len;
};
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

// Whether s is valid UTF-8 throughout: no stray continuation bytes,
// truncated or overlong sequences, surrogates or code points past U+10FFFF.
bool ValidUTF8(std::string_view s);

}  // namespace kiv
