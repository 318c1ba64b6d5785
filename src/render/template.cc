// The template parser: a lexer and a recursive-descent parser for the
// double-brace syntax, complete enough to tell a syntax error from a
// well-formed construct that is not allowed, followed by the walk that
// admits only text, comments and {{ secret "NAME" }}.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/text.h"
#include "render/render.h"

namespace kiv::render {

namespace {

// Both delimiters are fixed: LexText searches only for kLeft, and the action lexer stops only at
// kRight or at " -}}", so changing either changes every template that is accepted.
constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

// Nesting deeper than this (parentheses, conditionals, loops) is refused as
// a syntax error; no real template comes near it, and it bounds the
// parser's recursion.
constexpr int kMaxDepth = 100;

// parseTemplate gives this one message both for a lexer failure, which shows up as a kError token,
// and for any parser failure, so a caller never sees which of the two refused the text.
Error SyntaxError() { return Error::New("render: template syntax error or unsupported construct"); }

// ---- Lexer ----

enum class T {
  // The lexer yields far more token kinds than the walk admits, so that a well-formed but
  // forbidden construct parses and gets its own message instead of a syntax error. A stream always
  // ends with exactly one kEOF or kError.
  kText, kComment, kLeftDelim, kRightDelim, kSpace,
  kIdentifier, kField, kDot, kVariable, kString, kRawString, kChar, kNumber, kComplex,
  kBool, kNil, kPipe, kLeftParen, kRightParen, kDeclare, kAssign, kCharItem,
  kBlock, kBreak, kContinue, kDefine, kElse, kEnd, kIf, kRange, kTemplate, kWith,
  kEOF, kError,
};

// val is a view into the template text, so a token is valid only while that text lives; kEOF and
// kError carry an empty view.
struct Tok {
  T type;
  std::string_view val;
};

// Only these four characters count as blanks, for trim markers, space tokens and terminators; a
// form feed inside an action is neither a blank nor a printable item, so it makes the lexer fail.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// ASCII letters, digits and underscore only; it bounds identifier, field and variable names and
// also rejects a number that runs straight into letters.
bool IsAlnum(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A single cursor pos_ moves through in_, alternating LexText with the action lexer. Each step
// appends to toks_, and done_ is set once kEOF or kError has been pushed, which ends Run's loop.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  // toks_ is moved out, so Run is meant to be called once per Lexer.
  std::vector<Tok> Run() {
    while (!done_) LexText();
    return std::move(toks_);
  }

 private:
  // p is clamped so that a position past the end compares against an empty tail and gives false,
  // instead of substr throwing out_of_range.
  bool At(std::size_t p, std::string_view s) const { return in_.substr(std::min(p, in_.size())).starts_with(s); }
  // Past the end this returns '\0', which none of the callers' comparisons match, so look-ahead
  // needs no bounds check of its own.
  char Ch(std::size_t p) const { return p < in_.size() ? in_[p] : '\0'; }
  bool More(std::size_t p) const { return p < in_.size(); }

  void Emit(T t, std::size_t from, std::size_t to) { toks_.push_back({t, in_.substr(from, to - from)}); }
  // The empty kError token is what the parser later meets where it wanted something else; setting
  // done_ stops Run after this step.
  void Fail() {
    toks_.push_back({T::kError, {}});
    done_ = true;
  }

  // "{{- " : a left trim marker right after the delimiter.
  bool LeftTrim(std::size_t p) const { return Ch(p) == '-' && More(p + 1) && IsSpace(in_[p + 1]); }
  // " -}}": a right delimiter with its trim marker.
  bool RightTrimDelim(std::size_t p) const {
    // This needs exactly one blank, then '-', then "}}"; for "x -}}" it matches at the blank after
    // x.
    return More(p) && IsSpace(in_[p]) && Ch(p + 1) == '-' && At(p + 2, kRight);
  }

  // For "a  {{- secret ..." the trim marker makes end back over both blanks, so the text token is
  // just "a"; without any "{{" the rest of the input becomes text followed by kEOF.
  void LexText() {
    std::size_t x = in_.find(kLeft, pos_);
    if (x == std::string_view::npos) {
      // Empty text is never emitted, so two adjacent actions produce no text token between them.
      if (pos_ < in_.size()) Emit(T::kText, pos_, in_.size());
      toks_.push_back({T::kEOF, {}});
      done_ = true;
      return;
    }
    std::size_t end = x;
    // Trimming backs up only as far as pos_, never into text that an earlier right trim has
    // already consumed.
    if (LeftTrim(x + kLeft.size()))
      while (end > pos_ && IsSpace(in_[end - 1])) --end;
    if (end > pos_) Emit(T::kText, pos_, end);
    LexLeftDelim(x);
  }

  void LexLeftDelim(std::size_t x) {
    std::size_t p = x + kLeft.size();
    std::size_t after = LeftTrim(p) ? 2 : 0;
    if (At(p + after, "/*")) {
      LexComment(p + after);
      return;
    }
    // The delimiter token covers only "{{", not the trim marker; pos_ goes past both.
    Emit(T::kLeftDelim, x, p);
    pos_ = p + after;
    LexInsideAction();
  }

  void LexComment(std::size_t p) {
    std::size_t close = in_.find("*/", p + 2);
    if (close == std::string_view::npos) return Fail();
    std::size_t q = close + 2;
    bool trim = RightTrimDelim(q);
    if (!trim && !At(q, kRight)) return Fail();
    Emit(T::kComment, p, q);
    // Skips " -" when trimming, then "}}".
    q += (trim ? 2 : 0) + kRight.size();
    if (trim)
      while (q < in_.size() && IsSpace(in_[q])) ++q;
    pos_ = q;
  }

  // When trimming, pos_ stands on the blank of " -}}"; the token itself covers only "}}", and the
  // white space after it is consumed here so the next text token starts after it.
  void LexRightDelim(bool trim) {
    std::size_t p = pos_ + (trim ? 2 : 0);
    Emit(T::kRightDelim, p, p + kRight.size());
    p += kRight.size();
    if (trim)
      while (p < in_.size() && IsSpace(in_[p])) ++p;
    pos_ = p;
  }

  // A word, field or variable must be followed by one of these, or by the end of input or "}}";
  // "$x-1" therefore fails, since '-' is not a terminator, and a lone '}' ends nothing.
  bool AtTerminator(std::size_t p) const {
    if (!More(p)) return true;
    char c = in_[p];
    if (IsSpace(c)) return true;
    switch (c) {
      case '.': case ',': case '|': case ':': case ')': case '(':
        return true;
      default:
        return At(p, kRight);
    }
  }

  // Reads one action token by token until its closing delimiter. parens tracks nesting: it must be
  // zero at "}}", and a ')' that would take it below zero fails. Reaching the end of input inside
  // an action also fails.
  void LexInsideAction() {
    int parens = 0;
    for (;;) {
      std::size_t p = pos_;
      bool trim = RightTrimDelim(p);
      // The trimmed delimiter is tested before blanks are handled, because " -}}" itself starts
      // with a blank.
      if (trim || At(p, kRight)) {
        if (parens != 0) return Fail();
        return LexRightDelim(trim);
      }
      if (!More(p)) return Fail();
      char c = in_[p];
      if (IsSpace(c)) {
        std::size_t q = p;
        while (q < in_.size() && IsSpace(in_[q])) ++q;
        // Leave the last blank for a " -}}" that follows.
        if (Ch(q) == '-' && At(q + 1, kRight)) --q;
        // For "x  -}}" the run of blanks is cut back by one, so this token is one blank and the
        // next step matches " -}}"; since the trimmed delimiter did not match at p, the run is
        // still non-empty.
        Emit(T::kSpace, p, q);
        pos_ = q;
        continue;
      }
      switch (c) {
        // A lone '=' is an assignment; ':' is accepted only as ":=".
        case '=': Emit(T::kAssign, p, p + 1); pos_ = p + 1; continue;
        case ':':
          if (Ch(p + 1) != '=') return Fail();
          Emit(T::kDeclare, p, p + 2);
          pos_ = p + 2;
          continue;
        case '|': Emit(T::kPipe, p, p + 1); pos_ = p + 1; continue;
        // Both quote kinds end at their matching quote on the same line; the escapes inside are
        // checked later by Unquote or ValidCharConstant.
        case '"': if (!Quoted(p, '"')) return Fail(); continue;
        case '\'': if (!Quoted(p, '\'')) return Fail(); continue;
        // A raw string may span lines and has no escapes: the first backquote after the opening
        // one closes it.
        case '`': {
          std::size_t close = in_.find('`', p + 1);
          if (close == std::string_view::npos) return Fail();
          Emit(T::kRawString, p, close + 1);
          pos_ = close + 1;
          continue;
        }
        case '$': if (!FieldOrVariable(p, T::kVariable)) return Fail(); continue;
        case '(': Emit(T::kLeftParen, p, p + 1); pos_ = p + 1; ++parens; continue;
        case ')':
          Emit(T::kRightParen, p, p + 1);
          pos_ = p + 1;
          // The parenthesis token is emitted before the count is checked; a stray ')' still ends
          // the stream with kError.
          if (--parens < 0) return Fail();
          continue;
        default: break;
      }
      // A '.' followed by a digit is a number such as ".5"; otherwise it starts a field or is the
      // dot by itself.
      if (c == '.' && !(Ch(p + 1) >= '0' && Ch(p + 1) <= '9')) {
        if (!FieldOrVariable(p, T::kField)) return Fail();
        continue;
      }
      // The lexer accepts number shapes loosely, for example a lone "-", and leaves their values
      // to ValidNumberToken, which rejects that one.
      if (c == '.' || c == '+' || c == '-' || (c >= '0' && c <= '9')) {
        if (!Number(p)) return Fail();
        continue;
      }
      // Reached only by letters and underscore, since digits were taken as numbers above.
      if (IsAlnum(c)) {
        if (!Identifier(p)) return Fail();
        continue;
      }
      // Any other printable ASCII byte becomes a one-character item; the parser accepts one only
      // as the comma of a range declaration. Control and non-ASCII bytes fail.
      if (c > ' ' && c < 0x7f) {
        Emit(T::kCharItem, p, p + 1);
        pos_ = p + 1;
        continue;
      }
      return Fail();
    }
  }

  // A backslash skips the following character, so \" does not close the string; neither the string
  // nor an escape may cross a newline.
  bool Quoted(std::size_t p, char quote) {
    std::size_t q = p + 1;
    for (;;) {
      if (!More(q) || in_[q] == '\n') return false;
      char c = in_[q++];
      if (c == '\\') {
        if (!More(q) || in_[q] == '\n') return false;
        ++q;
      } else if (c == quote) {
        break;
      }
    }
    Emit(quote == '"' ? T::kString : T::kChar, p, q);
    pos_ = q;
    return true;
  }

  // "$" or "." on its own (the next character terminates) becomes a kVariable "$" or a kDot.
  // ".a.b" lexes as two kField tokens, since '.' is itself a terminator, and "$x.y" as a kVariable
  // then a kField.
  bool FieldOrVariable(std::size_t p, T type) {
    std::size_t q = p + 1;
    if (AtTerminator(q)) {
      Emit(type == T::kVariable ? T::kVariable : T::kDot, p, q);
      pos_ = q;
      return true;
    }
    while (q < in_.size() && IsAlnum(in_[q])) ++q;
    if (!AtTerminator(q)) return false;
    Emit(type, p, q);
    pos_ = q;
    return true;
  }

  bool Identifier(std::size_t p) {
    std::size_t q = p;
    while (q < in_.size() && IsAlnum(in_[q])) ++q;
    if (!AtTerminator(q)) return false;
    std::string_view word = in_.substr(p, q - p);
    static const std::pair<std::string_view, T> kKeywords[] = {
        {"block", T::kBlock}, {"break", T::kBreak},   {"continue", T::kContinue},
        {"define", T::kDefine}, {"else", T::kElse},   {"end", T::kEnd},
        {"if", T::kIf},       {"range", T::kRange},   {"nil", T::kNil},
        {"template", T::kTemplate}, {"with", T::kWith},
    };
    // Keywords, true, false and nil get their own kinds; any other word stays an identifier for
    // the parser to judge.
    T type = T::kIdentifier;
    for (const auto& [k, t] : kKeywords)
      if (word == k) type = t;
    if (word == "true" || word == "false") type = T::kBool;
    Emit(type, p, q);
    pos_ = q;
    return true;
  }

  // Scans a number as the common syntax's lexer does; the parser checks
  // its value.
  bool ScanNumber(std::size_t& q) const {
    // accept consumes one character from set, and run consumes as many as it can.
    auto accept = [&](std::string_view set) {
      if (More(q) && set.find(in_[q]) != std::string_view::npos) {
        ++q;
        return true;
      }
      return false;
    };
    auto run = [&](std::string_view set) {
      while (accept(set)) {
      }
    };
    accept("+-");
    std::string_view digits = "0123456789_";
    // A leading 0 followed by a base letter selects that base's digit set; a bare leading zero
    // keeps the decimal set here.
    if (accept("0")) {
      if (accept("xX"))
        digits = "0123456789abcdefABCDEF_";
      else if (accept("oO"))
        digits = "01234567_";
      else if (accept("bB"))
        digits = "01_";
    }
    run(digits);
    if (accept(".")) run(digits);
    // The set's length tells which one is in force: 11 characters is the decimal set, so only
    // decimal numbers take an e exponent, and 23 is the hexadecimal set, which alone takes a p
    // exponent.
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      run("0123456789_");
    }
    if (digits.size() == 23 && accept("pP")) {
      accept("+-");
      run("0123456789_");
    }
    // A trailing i marks an imaginary number.
    accept("i");
    // A number running into a letter or digit fails, for example "12ab" or "0x1g".
    return !(More(q) && IsAlnum(in_[q]));
  }

  // A second signed part makes a complex number: "1+2i" scans "1", then "+2i", which ends in 'i';
  // "1+2" fails because its second part does not.
  bool Number(std::size_t p) {
    std::size_t q = p;
    if (!ScanNumber(q)) return false;
    T type = T::kNumber;
    if (Ch(q) == '+' || Ch(q) == '-') {
      if (!ScanNumber(q) || in_[q - 1] != 'i') return false;
      type = T::kComplex;
    }
    Emit(type, p, q);
    pos_ = q;
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  bool done_ = false;
  std::vector<Tok> toks_;
};

// ---- Literals ----

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character or escape of a quoted literal at s[i], appended to out.
bool UnquoteOne(std::string_view s, std::size_t& i, char quote, std::string& out) {
  // i is advanced past everything consumed, so the caller's loop resumes at the next character.
  char c = s[i++];
  if (c != '\\') {
    out += c;
    return true;
  }
  if (i >= s.size()) return false;
  c = s[i++];
  switch (c) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case '\\': out += '\\'; return true;
    // Only the literal's own quote may be escaped: \' inside a double-quoted string fails.
    case '\'':
    case '"':
      if (c != quote) return false;
      out += c;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      std::size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        int h = HexValue(s[i + k]);
        if (h < 0) return false;
        v = v << 4 | static_cast<std::uint32_t>(h);
      }
      i += n;
      if (c == 'x') {
        out += static_cast<char>(v);
        return true;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      AppendRune(out, static_cast<char32_t>(v));
      return true;
    }
    default:
      // An octal escape is exactly three digits, the first already read; \377 gives 255 and \400
      // fails as 256.
      if (c < '0' || c > '7' || i + 2 > s.size()) return false;
      std::uint32_t v = static_cast<std::uint32_t>(c - '0');
      for (std::size_t k = 0; k < 2; ++k) {
        char d = s[i + k];
        if (d < '0' || d > '7') return false;
        v = v * 8 + static_cast<std::uint32_t>(d - '0');
      }
      if (v > 255) return false;
      i += 2;
      out += static_cast<char>(v);
      return true;
  }
}

// The value of a string literal in double quotes or backquotes; nullopt
// when the literal is malformed.
std::optional<std::string> Unquote(std::string_view lit) {
  // The lexer's boundaries are relied on: a leading backquote means a raw literal, anything else a
  // double-quoted one.
  if (lit.size() < 2) return std::nullopt;
  std::string out;
  if (lit.front() == '`') {
    for (char c : lit.substr(1, lit.size() - 2))
      if (c != '\r') out += c;  // carriage returns are dropped from raw strings
    return out;
  }
  std::string_view body = lit.substr(1, lit.size() - 2);
  for (std::size_t i = 0; i < body.size();) {
    // body excludes the outer quotes, so a bare '"' or newline here means the literal is
    // malformed.
    if (body[i] == '"' || body[i] == '\n') return std::nullopt;
    if (!UnquoteOne(body, i, '"', out)) return std::nullopt;
  }
  return out;
}

// A character constant: exactly one character or escape in single quotes.
bool ValidCharConstant(std::string_view lit) {
  // "''" is too short, and a body that is a lone quote, as in "'''", fails. A plain body must
  // decode as exactly one rune; an escaped one must be consumed completely, so 'ab' and '\nx'
  // fail.
  if (lit.size() < 3) return false;
  std::string_view body = lit.substr(1, lit.size() - 2);
  if (body[0] == '\'') return false;
  if (body[0] != '\\') return DecodeRune(body).len == body.size();
  std::size_t i = 0;
  std::string out;
  return UnquoteOne(body, i, '\'', out) && i == body.size();
}

// Digits of a base with single underscores between them (and after a base
// prefix).
bool DigitRun(std::string_view s, int base, bool afterPrefix) {
  // "1_000" passes, "1__0", "_1" and "1_" fail; after a base prefix one leading underscore is
  // allowed, as in "0x_1".
  if (s.empty()) return false;
  bool lastDigit = afterPrefix;
  bool any = false;
  for (char c : s) {
    if (c == '_') {
      if (!lastDigit) return false;
      lastDigit = false;
      continue;
    }
    int v = HexValue(c);
    if (v < 0 || v >= base) return false;
    lastDigit = true;
    any = true;
  }
  return any && lastDigit;
}

// An integer literal of the common syntax that fits in 64 bits.
bool ValidInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefix = false;
  // "08" gets base 8 and fails DigitRun; ValidNumber then needs one of ".eEpP" before trying it as
  // a float, so it is refused. A lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, prefix = true;
    else if (p == 'o' || p == 'O') base = 8, prefix = true;
    else if (p == 'b' || p == 'B') base = 2, prefix = true;
    else base = 8;  // a leading zero: octal
  }
  std::string_view digits = prefix ? s.substr(2) : s;
  if (!DigitRun(digits, base, prefix)) return false;
  std::uint64_t v = 0;
  const auto b = static_cast<std::uint64_t>(base);
  for (char c : digits) {
    if (c == '_') continue;
    const auto d = static_cast<std::uint64_t>(HexValue(c));
    // v*b+d fits in 64 bits exactly when v <= (UINT64_MAX-d)/b; in base 10 this first refuses
    // 18446744073709551616.
    if (v > (UINT64_MAX - d) / b) return false;
    v = v * b + d;
  }
  // A negative literal may reach 2^63, so -9223372036854775808 passes and -9223372036854775809
  // fails; a positive one may reach UINT64_MAX.
  return !negative || v <= static_cast<std::uint64_t>(INT64_MAX) + 1;
}

// A floating-point literal of the common syntax.
bool ValidFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) s.remove_prefix(2);
  // In hexadecimal, 'e' is a digit, so the exponent letter searched for is p or P.
  std::size_t e = s.find_first_of(hex ? "pP" : "eE");
  std::string_view mant = s.substr(0, e);
  if (hex && e == std::string_view::npos) return false;  // a hexadecimal float needs its exponent
  if (e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    if (!DigitRun(exp, 10, false)) return false;
  }
  std::size_t dot = mant.find('.');
  std::string_view whole = mant.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  int base = hex ? 16 : 10;
  // At least one of the two digit runs is required: "1." and ".5" pass, "." fails, and "0x1p-2"
  // passes.
  bool wholeOK = whole.empty() || DigitRun(whole, base, hex);
  bool fracOK = frac.empty() || DigitRun(frac, base, false);
  return wholeOK && fracOK && (!whole.empty() || !frac.empty());
}

bool ValidNumber(std::string_view s) {
  if (ValidInteger(s)) return true;
  // A number that only a float parse accepts must look like one: a huge
  // integer is an overflow, not a float.
  return s.find_first_of(".eEpP") != std::string_view::npos && ValidFloat(s);
}

// Character constants, integers, floats and complex numbers all become Arg::kNumber once they
// check out.
bool ValidNumberToken(const Tok& t) {
  if (t.type == T::kChar) return ValidCharConstant(t.val);
  std::string_view s = t.val;
  // The search starts after position 0 to skip the real part's sign, and passes over signs that
  // follow an exponent letter: in "1e+2+3i" the '+' after 'e' is skipped, giving "1e+2" and "+3".
  if (t.type == T::kComplex) {
    // real part, then a signed imaginary part
    std::size_t split = s.find_first_of("+-", 1);
    while (split != std::string_view::npos && (s[split - 1] == 'e' || s[split - 1] == 'E' ||
                                               s[split - 1] == 'p' || s[split - 1] == 'P'))
      split = s.find_first_of("+-", split + 1);
    if (split == std::string_view::npos) return false;
    // im drops the trailing i; re may end in i itself, because the first scan in Number accepts
    // one.
    std::string_view re = s.substr(0, split), im = s.substr(split, s.size() - split - 1);
    return (ValidNumber(re) || (re.ends_with('i') && ValidNumber(re.substr(0, re.size() - 1)))) &&
           ValidNumber(im);
  }
  // A plain imaginary number such as "2i" is checked without its i.
  if (s.ends_with('i')) return ValidNumber(s.substr(0, s.size() - 1));
  return ValidNumber(s);
}

// ---- Parser ----

// What an operand is, as far as the walk needs to know.
enum class Arg { kIdentifier, kString, kNumber, kBool, kNil, kDot, kField, kVariable, kPipe, kChain };

// args holds one kind per operand; str is set when the second operand is added, and holds that
// literal's value only if it is a string, otherwise it is left empty.
struct Command {
  std::vector<Arg> args;
  std::string str;  // the value of a string in second place
};

// decls counts the variables declared at the pipeline's start; cmds are the commands separated by
// '|'.
struct Pipeline {
  std::size_t decls = 0;
  std::vector<Command> cmds;
};

// A node of the parse, as the walk sees the top level.
enum class Node { kText, kComment, kAction, kControl, kEnd, kElse };

// text is set for text and comment nodes, pipe only for actions.
struct TopNode {
  Node kind;
  std::string_view text;
  Pipeline pipe;
};

// Walks toks_ with the index i_. ok_ is sticky: after the first failure every method returns at
// once. depth_ bounds recursion, ranges_ counts the enclosing loops for break and continue, and
// vars_ is the stack of variables in scope.
class Parser {
 public:
  explicit Parser(std::vector<Tok> toks) : toks_(std::move(toks)) {}

  // The top-level nodes; false on a syntax error.
  bool Parse(std::vector<TopNode>* out) {
    // A top-level "{{define" is recognised by looking one token past the delimiter; anything else
    // restores i_ and is parsed as a node.
    while (ok_ && Peek().type != T::kEOF) {
      if (Peek().type == T::kLeftDelim) {
        std::size_t save = i_;
        Next();
        if (NextNonSpace().type == T::kDefine) {
          ParseDefinition();
          continue;
        }
        i_ = save;
      }
      TopNode n = TextOrAction();
      if (!ok_) break;
      // A stray {{end}} or {{else}} at the top level is a syntax error.
      if (n.kind == Node::kEnd || n.kind == Node::kElse) return false;
      out->push_back(std::move(n));
    }
    return ok_;
  }

  // This is set by define and by block bodies alike. parseTemplate checks it only after a
  // successful parse, so a malformed definition is a syntax error while a well-formed one gets its
  // own message.
  bool sawDefinition() const { return definitions_; }

 private:
  // The token stream ends with kEOF or kError; reading past it gives that
  // last token again, and Backup undoes exactly one Next.
  const Tok& At(std::size_t k) const { return toks_[std::min(k, toks_.size() - 1)]; }
  // The stream ends in kEOF or kError, so peeking past the end keeps returning that final token.
  const Tok& Peek() const { return At(i_); }
  const Tok& Next() { return At(i_++); }
  // This undoes only the last token, not the blanks NextNonSpace skipped before it; every reader
  // skips blanks again, so that is harmless.
  void Backup() { --i_; }
  const Tok& NextNonSpace() {
    while (Peek().type == T::kSpace) Next();
    return Next();
  }
  const Tok& PeekNonSpace() {
    while (Peek().type == T::kSpace) Next();
    return Peek();
  }
  void Fail() { ok_ = false; }
  bool Expect(T type) {
    if (NextNonSpace().type != type) Fail();
    return ok_;
  }

  // A nested construct; false (and a failure) past the depth limit.
  bool Enter() {
    // ItemList, ParseControl and ParsePipeline each add a level: a top-level action holding 100
    // nested parentheses reaches depth 101 and fails.
    if (++depth_ > kMaxDepth) Fail();
    return ok_;
  }
  void Leave() { --depth_; }

  // The name must be a string or raw string that unquotes.
  bool TemplateName() {
    const Tok& t = NextNonSpace();
    if ((t.type != T::kString && t.type != T::kRawString) || !Unquote(t.val)) Fail();
    return ok_;
  }

  // A body in a scope of its own (a definition or a block): its own
  // variables, outside any loop. Records the definition.
  void DefinitionBody(std::string_view name) {
    // A body gets a fresh scope with only "$" declared and no enclosing loop, so outer variables
    // and break are refused inside it; the saved state is restored even when the body fails.
    std::vector<std::string> vars = std::move(vars_);
    int ranges = ranges_;
    vars_ = {"$"};
    ranges_ = 0;
    bool empty = true;
    Node end = ItemList(&empty);
    vars_ = std::move(vars);
    ranges_ = ranges;
    if (!ok_) return;
    // A body must close with {{end}}; ending it with {{else}} fails.
    if (end != Node::kEnd) return Fail();
    definitions_ = true;
    // A second non-empty definition of one name is an error.
    auto it = defined_.find(std::string(name));
    // For one name, defining it empty and then non-empty is accepted, a second non-empty body
    // fails, and a later empty body leaves the recorded true as it is.
    if (it != defined_.end() && it->second && !empty) return Fail();
    if (it == defined_.end() || it->second == false) defined_[std::string(name)] = !empty;
  }

  // After "{{define" come the name literal and "}}", then the body up to {{end}}.
  void ParseDefinition() {
    const Tok& t = NextNonSpace();
    if (t.type != T::kString && t.type != T::kRawString) return Fail();
    std::optional<std::string> name = Unquote(t.val);
    if (!name) return Fail();
    if (!Expect(T::kRightDelim)) return;
    DefinitionBody(*name);
  }

  // Parses nodes up to an {{end}} or {{else}} and returns which; *empty
  // tells whether every node was white-space text or a comment.
  Node ItemList(bool* empty) {
    // Reaching the end of input before {{end}} or {{else}} fails, which is how an unclosed
    // construct is caught; empty may be null when the caller does not need it.
    if (!Enter()) return Node::kEnd;
    Node result = Node::kEnd;
    for (;;) {
      if (PeekNonSpace().type == T::kEOF) {
        Fail();
        break;
      }
      TopNode n = TextOrAction();
      if (!ok_) break;
      if (n.kind == Node::kEnd || n.kind == Node::kElse) {
        result = n.kind;
        break;
      }
      if (empty && !(n.kind == Node::kComment ||
                     (n.kind == Node::kText && TrimSpace(n.text).empty())))
        *empty = false;
    }
    Leave();
    return result;
  }

  // Blanks are skipped first; any other token kind here, such as kError, fails the parse.
  TopNode TextOrAction() {
    const Tok& t = NextNonSpace();
    switch (t.type) {
      case T::kText: return {Node::kText, t.val, {}};
      case T::kComment: return {Node::kComment, t.val, {}};
      case T::kLeftDelim: return Action();
      default: Fail(); return {Node::kText, {}, {}};
    }
  }

  // The first word after "{{" picks a control construct; anything else is read back as a pipeline.
  TopNode Action() {
    TopNode control{Node::kControl, {}, {}};
    switch (NextNonSpace().type) {
      case T::kBlock: BlockControl(); return control;
      case T::kBreak:
      case T::kContinue:
        if (!Expect(T::kRightDelim)) return control;
        // break and continue are allowed only while ranges_ counts an enclosing range.
        if (ranges_ == 0) Fail();
        return control;
      case T::kElse:
        // "{{else if" and "{{else with" are an else followed by the
        // construct; the caller continues it.
        if (T next = PeekNonSpace().type; next != T::kIf && next != T::kWith) Expect(T::kRightDelim);
        // The else node lets ItemList stop, and ParseControl decides what follows it.
        return {Node::kElse, {}, {}};
      case T::kEnd: Expect(T::kRightDelim); return {Node::kEnd, {}, {}};
      case T::kIf: ParseControl(T::kIf); return control;
      case T::kRange: ParseControl(T::kRange); return control;
      case T::kWith: ParseControl(T::kWith); return control;
      case T::kTemplate: TemplateControl(); return control;
      default: break;
    }
    // Returns the word just read, so that ParsePipeline sees it as the first operand.
    Backup();
    TopNode action{Node::kAction, {}, {}};
    action.pipe = ParsePipeline(T::kRightDelim, false);  // its variables stay declared
    return action;
  }

  // "{{block "name" pipeline}}" needs its pipeline, since ParsePipeline fails on an empty one, and
  // its body counts as a definition.
  void BlockControl() {
    const Tok& t = NextNonSpace();
    if ((t.type != T::kString && t.type != T::kRawString)) return Fail();
    std::optional<std::string> name = Unquote(t.val);
    if (!name) return Fail();
    ParsePipeline(T::kRightDelim, false);
    if (!ok_) return;
    DefinitionBody(*name);
  }

  // Reads the template name, then an optional pipeline before "}}".
  void TemplateControl() {
    if (!TemplateName()) return;
    if (NextNonSpace().type != T::kRightDelim) {
      Backup();
      ParsePipeline(T::kRightDelim, false);
    }
  }

  // Variables declared in the pipeline or bodies go out of scope at the end through the resize to
  // the saved count. Only the main body of a range counts as inside the loop, not its else branch.
  void ParseControl(T kind) {
    if (!Enter()) return;
    std::size_t vars = vars_.size();
    ParsePipeline(T::kRightDelim, kind == T::kRange);
    if (kind == T::kRange) ++ranges_;
    Node next = ok_ ? ItemList(nullptr) : Node::kEnd;
    if (kind == T::kRange) --ranges_;
    if (ok_ && next == Node::kElse) {
      // Action has already skipped the blanks, so Peek sees the if or with directly; the recursive
      // ParseControl consumes the chain's final {{end}}.
      if (kind == T::kIf && Peek().type == T::kIf) {
        Next();
        ParseControl(T::kIf);
      } else if (kind == T::kWith && Peek().type == T::kWith) {
        Next();
        ParseControl(T::kWith);
      } else if (ItemList(nullptr) != Node::kEnd) {
        Fail();
      }
    }
    vars_.resize(vars);
    Leave();
  }

  // A linear search, with "$" always present from construction.
  bool Declared(std::string_view name) const {
    return std::find(vars_.begin(), vars_.end(), name) != vars_.end();
  }

  // Reads declarations first, then commands up to the end token, which is consumed. range allows
  // the two-variable form "$i, $x :=".
  Pipeline ParsePipeline(T end, bool range) {
    Pipeline pipe;
    if (!Enter()) return pipe;
    // Declarations: "$x :=", "$x =", and for a loop "$i, $x :=".
    for (bool more = true; ok_ && more;) {
      more = false;
      if (PeekNonSpace().type != T::kVariable) break;
      // If the variable is not followed by a declaration, i_ goes back to it so it is read again
      // as an operand.
      std::size_t at = i_;
      const Tok& v = Next();
      const Tok& next = PeekNonSpace();
      if (next.type == T::kAssign || next.type == T::kDeclare) {
        NextNonSpace();
        ++pipe.decls;
        vars_.emplace_back(v.val);
      } else if (next.type == T::kCharItem && next.val == ",") {
        NextNonSpace();
        ++pipe.decls;
        vars_.emplace_back(v.val);
        T after = PeekNonSpace().type;
        // The comma form is accepted only in a range and only for the first variable: "$i, $x :="
        // declares two, while three variables, or a comma outside a range, fail.
        if (range && pipe.decls < 2 &&
            (after == T::kVariable || after == T::kRightDelim || after == T::kRightParen))
          more = true;
        else
          Fail();
      } else {
        i_ = at;
      }
    }
    bool afterPipe = false;
    while (ok_) {
      const Tok& t = NextNonSpace();
      // An empty pipeline, or one ending in '|', fails.
      if (t.type == end) {
        if (pipe.cmds.empty() || afterPipe) Fail();
        break;
      }
      // A command may only start with an operand token; a kError or a stray item here fails.
      switch (t.type) {
        case T::kBool: case T::kChar: case T::kComplex: case T::kDot: case T::kField:
        case T::kIdentifier: case T::kNumber: case T::kNil: case T::kRawString:
        case T::kString: case T::kVariable: case T::kLeftParen:
          Backup();
          pipe.cmds.push_back(ParseCommand(&afterPipe));
          break;
        default:
          Fail();
      }
    }
    // Only the first command may start with a value that cannot run.
    for (std::size_t k = 1; ok_ && k < pipe.cmds.size(); ++k) {
      // A command after a '|' must start with something callable: "{{ secret "A" | "x" }}" fails
      // because the second command starts with a string.
      Arg a = pipe.cmds[k].args.front();
      if (a == Arg::kBool || a == Arg::kDot || a == Arg::kNil || a == Arg::kNumber ||
          a == Arg::kString)
        Fail();
    }
    Leave();
    return pipe;
  }

  // Operands are separated by blanks; the command ends at '|', or at "}}" or ")", which are put
  // back for ParsePipeline to consume.
  Command ParseCommand(bool* endedWithPipe) {
    Command cmd;
    *endedWithPipe = false;
    while (ok_) {
      PeekNonSpace();
      std::string str;
      // nullopt with ok_ still set means the next token does not start an operand, so the token
      // read below decides what happens.
      std::optional<Arg> a = Operand(&str);
      if (!ok_) break;
      if (a) {
        if (cmd.args.size() == 1) cmd.str = str;
        cmd.args.push_back(*a);
      }
      // After an operand only a blank, a closing delimiter, ")" or "|" may follow; anything else
      // fails.
      const Tok& t = Next();
      if (t.type == T::kSpace) continue;
      if (t.type == T::kRightDelim || t.type == T::kRightParen) {
        Backup();
      } else if (t.type == T::kPipe) {
        *endedWithPipe = true;
      } else {
        Fail();
      }
      break;
    }
    // A command needs at least one operand, so "{{ ( ) }}" fails.
    if (ok_ && cmd.args.empty()) Fail();
    return cmd;
  }

  // Fields after a term are consumed: "$x.a" stays a variable, ".a.b" a field, and "(...).a" or
  // "secret.a" becomes a chain; a literal, nil or dot followed by a field fails.
  std::optional<Arg> Operand(std::string* str) {
    std::optional<Arg> a = Term(str);
    if (!a || !ok_ || Peek().type != T::kField) return a;
    while (Peek().type == T::kField) Next();
    switch (*a) {
      case Arg::kField:
      case Arg::kVariable:
        return a;
      case Arg::kBool: case Arg::kString: case Arg::kNumber: case Arg::kNil: case Arg::kDot:
        Fail();
        return std::nullopt;
      default:
        return Arg::kChain;
    }
  }

  std::optional<Arg> Term(std::string* str) {
    const Tok& t = NextNonSpace();
    switch (t.type) {
      case T::kIdentifier:
        // secret is the only function there is.
        if (t.val != "secret") Fail();
        // "secret" is the only name accepted here; any other identifier fails.
        return Arg::kIdentifier;
      case T::kDot: return Arg::kDot;
      case T::kNil: return Arg::kNil;
      case T::kField: return Arg::kField;
      case T::kBool: return Arg::kBool;
      case T::kVariable:
        // A variable must have been declared in an enclosing scope, or be "$".
        if (!Declared(t.val)) Fail();
        return Arg::kVariable;
      case T::kChar:
      case T::kComplex:
      case T::kNumber:
        if (!ValidNumberToken(t)) Fail();
        return Arg::kNumber;
      case T::kLeftParen:
        // The nested pipeline consumes its own ")", and its commands are not kept.
        ParsePipeline(T::kRightParen, false);
        return Arg::kPipe;
      case T::kString:
      case T::kRawString: {
        std::optional<std::string> s = Unquote(t.val);
        if (!s) {
          Fail();
          return std::nullopt;
        }
        *str = std::move(*s);
        return Arg::kString;
      }
      default:
        Backup();
        return std::nullopt;
    }
  }

  // The tokens' views point into the template text, which the Parser does not own.
  std::vector<Tok> toks_;
  std::size_t i_ = 0;
  bool ok_ = true;
  int depth_ = 0;
  int ranges_ = 0;
  bool definitions_ = false;
  std::vector<std::string> vars_ = {"$"};
  std::map<std::string, bool> defined_;  // name -> has a non-empty body
};

}  // namespace

// Goes through the size check, the lexer, the parse, the definition check, and then the walk over
// the top-level nodes. The returned text pieces view tmpl, so tmpl must outlive them, as it does
// in Names and Execute.
Result<std::vector<Piece>> parseTemplate(std::string_view tmpl) {
  if (tmpl.size() > kMaxTemplate) return Error::New("render: template too large");
  Parser parser(Lexer(tmpl).Run());
  std::vector<TopNode> nodes;
  if (!parser.Parse(&nodes)) return SyntaxError();
  if (parser.sawDefinition()) return Error::New("render: template definitions are not allowed");

  std::vector<Piece> pieces;
  std::set<std::string> names;
  for (TopNode& n : nodes) {
    switch (n.kind) {
      case Node::kText:
        pieces.push_back(Piece{false, n.text, {}});
        break;
      case Node::kComment:
        break;
      case Node::kAction: {
        const Pipeline& p = n.pipe;
        // The only action kept has no declarations and one command of exactly two operands, the
        // secret identifier and a string: {{ secret "A" "B" }} and {{ secret .X }} are both
        // refused.
        if (p.decls != 0 || p.cmds.size() != 1 || p.cmds[0].args.size() != 2 ||
            p.cmds[0].args[0] != Arg::kIdentifier || p.cmds[0].args[1] != Arg::kString)
          return Error::New("render: only {{ secret \"NAME\" }} actions are allowed");
        const std::string& name = p.cmds[0].str;
        // The unquoted value is checked by ValidSecretName, so a backquoted name obeys the same
        // rule as a double-quoted one.
        if (!ValidSecretName(name)) return Error::New("render: invalid secret name");
        names.insert(name);
        // names is a set, so repeating a name costs nothing; the 65th distinct name fails as soon
        // as it is inserted.
        if (names.size() > kMaxNames) return Error::New("render: too many distinct secret names");
        pieces.push_back(Piece{true, {}, name});
        break;
      }
      default:
        // Control constructs such as a well-formed {{if}} at the top level are refused here rather
        // than as syntax errors.
        return Error::New("render: unsupported template construct");
    }
  }
  return pieces;
}

// The set removes duplicates and orders the names by byte.
Result<std::vector<std::string>> Names(std::string_view tmpl) {
  Result<std::vector<Piece>> pieces = parseTemplate(tmpl);
  if (!pieces) return pieces.error();
  std::set<std::string> names;
  for (const Piece& p : *pieces)
    if (p.secret) names.insert(p.name);
  return std::vector<std::string>(names.begin(), names.end());
}

// The first pass sums the sizes and checks that every name has a value before anything is
// allocated or copied: "a{{ secret "X" }}b" with X = "pw" gives 1 + 2 + 1 = 4 bytes.
Result<SecretBytes> Execute(std::string_view tmpl, const Values& values) {
  Result<std::vector<Piece>> pieces = parseTemplate(tmpl);
  if (!pieces) return pieces.error();
  std::size_t size = 0;
  for (const Piece& p : *pieces) {
    if (!p.secret) {
      size += p.text.size();
      continue;
    }
    auto it = values.find(p.name);
    if (it == values.end()) return Errorf("render: no value for secret {}", Quote(p.name));
    size += it->second.size();
  }
  SecretBytes out(size);
  std::size_t at = 0;
  for (const Piece& p : *pieces) {
    // The find always succeeds here, because the first pass returned an error for any missing
    // name.
    std::span<const std::uint8_t> b =
        p.secret ? values.find(p.name)->second.span() : AsBytes(p.text);
    // at advances by each piece's size, so the copies fill out exactly, ending at the size
    // computed above.
    std::copy(b.begin(), b.end(), out.data() + at);
    at += b.size();
  }
  return out;
}

}  // namespace kiv::render
