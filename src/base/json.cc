/*
 * Implements the strict JSON reader and writer driven by the record templates in base/json.h.
 * Reader walks one input string with a byte offset. Next peeks at the kind of the next value; the
 * typed getters check that kind and scan it. BeginObject/NextMember and BeginArray/NextElement
 * keep a stack of per-container "nothing read yet" flags to place commas, and a path of member
 * names and indexes labels type errors. ScanValue validates a value without storing it, for
 * skipping members and keeping raw bytes. Finish runs last: it rejects trailing data before
 * reporting any deferred version mismatch. Writer appends to one string, keeping a per-container
 * flag for commas and, when indenting, two spaces per open level.
 */
#include "base/json.h"

#include <openssl/crypto.h>

#include "base/text.h"

namespace kiv::json {

namespace {

// Nesting beyond this is refused, so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 512;

// Only the four white-space bytes JSON allows; form feed and vertical tab count as invalid
// characters.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as the error messages show it: 'x', '\'', '\n', '\x01'.
std::string QuoteChar(char c) {
  // Both quote characters are written by hand, so the result is always '\'' or '"' whatever Quote
  // does with them.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // The first and last characters of Quote's result are dropped and single quotes are put around
  // the rest.
  std::string q = Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

// A single static instance, so every call returns the same Error object. CheckVersion likewise
// attaches ErrUnsupportedVersion as the cause of its own message.
const Error& ErrTrailingData() {
  static const Error e = Error::New("json: trailing data after object");
  return e;
}

const Error& ErrUnsupportedVersion() {
  static const Error e = Error::New("json: unsupported version");
  return e;
}

// Example: v = 2, want = 1 gives "json: unsupported version 2", with ErrUnsupportedVersion() as
// its cause.
Error CheckVersion(std::int64_t v, std::int64_t want) {
  if (v == want) return {};
  return Error::WithCause(fmt::format("json: unsupported version {}", v), ErrUnsupportedVersion());
}

// Next skips leading white space and Finish skips trailing white space and refuses anything after
// it. No version check ever runs here, so deferred_ stays empty.
Result<RawJson> RawJson::Parse(std::string_view s) {
  Reader r(s, Unknown::kIgnore);
  RawJson raw;
  if (Error e = r.Raw(&raw)) return e;
  if (Error e = r.Finish()) return e;
  return raw;
}

// ---- Reader ----

void Reader::SkipSpace() {
  while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
}

// Index entries already carry their brackets and get no dot. For example, {"grants", "[0]", "uid"}
// gives "grants[0].uid".
std::string Reader::PathText() const {
  std::string p;
  for (const std::string& e : path_) {
    if (!p.empty() && e[0] != '[') p += '.';
    p += e;
  }
  return p;
}

// Used for name-level errors before the name is pushed. Path "a" with name "x" gives "a.x"; an
// empty path gives just "x".
std::string Reader::NamedPath(std::string_view name) const {
  std::string p = PathText();
  if (!p.empty()) p += '.';
  p += name;
  return p;
}

void Reader::Push(std::string_view name) { path_.emplace_back(name); }

void Reader::PushIndex(std::size_t i) { path_.push_back(fmt::format("[{}]", i)); }

// The path is read at the moment of failure, so it names the member whose value was being read.
Error Reader::Fail(std::string_view what) {
  if (path_.empty()) return Errorf("json: {}", what);
  return Errorf("json: field {}: {}", Quote(PathText()), what);
}

// The offset is pos_, a byte index into the whole input, not a character count.
Error Reader::Syntax() {
  if (pos_ >= in_.size()) return Error::New("json: unexpected end of JSON input");
  return Errorf("json: invalid character {} at offset {}", QuoteChar(in_[pos_]), pos_);
}

Error Reader::UnknownField(std::string_view name) {
  return Errorf("json: unknown field {}", Quote(NamedPath(name)));
}

Error Reader::DuplicateField(std::string_view name) {
  return Errorf("json: duplicate field {}", Quote(NamedPath(name)));
}

Error Reader::MissingField(std::string_view name) {
  return Errorf("json: missing field {}", Quote(NamedPath(name)));
}

// Only the first mismatch is kept. Finish reports it only when no other error occurred and no
// trailing data follows.
void Reader::CheckVersionLater(std::int64_t got, std::int64_t want) {
  if (!deferred_) deferred_ = CheckVersion(got, want);
}

// Only the first byte is examined. "tru" is reported as kBool here and rejected later by
// ScanLiteral.
Kind Reader::Next() {
  SkipSpace();
  if (pos_ >= in_.size()) return Kind::kEnd;
  switch (in_[pos_]) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't':
    case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    default: return in_[pos_] == '-' || IsDigit(in_[pos_]) ? Kind::kNumber : Kind::kInvalid;
  }
}

// If nothing valid starts here, a syntax error is reported instead of a type error. For example, a
// string where a number belongs yields "json: field "v": want number".
Error Reader::Want(std::string_view what) {
  Kind k = Next();
  if (k == Kind::kEnd || k == Kind::kInvalid) return Syntax();
  return Fail(fmt::format("want {}", what));
}

// Depth counts containers opened through BeginObject/BeginArray. ++pos_ consumes the bracket, and
// the new flag starts true because nothing has been read in the container yet.
Error Reader::Enter() {
  if (first_.size() >= kMaxDepth) return Error::New("json: exceeded max depth");
  ++pos_;
  first_.push_back(true);
  return {};
}

Error Reader::BeginObject() {
  if (Next() != Kind::kObject) return Want("object");
  return Enter();
}

Error Reader::BeginArray() {
  if (Next() != Kind::kArray) return Want("array");
  return Enter();
}

// Trace for {"a":1,"b":2}: the first call reads "a" without a comma and clears the flag; the next
// call needs ",", then reads "b"; the third call sees "}", pops the flag and sets *done. The
// caller reads each value after the colon is consumed.
Error Reader::NextMember(std::string* name, bool* done) {
  SkipSpace();
  // "}" ends the object before the first member or right after a value;
  // after a comma a member must follow ({"a":1,} fails below).
  if (pos_ < in_.size() && in_[pos_] == '}') {
    ++pos_;
    first_.pop_back();
    *done = true;
    return {};
  }
  // A member after the first must be preceded by a comma.
  if (!first_.back()) {
    if (pos_ >= in_.size() || in_[pos_] != ',') return Syntax();
    ++pos_;
    SkipSpace();
  }
  first_.back() = false;
  if (pos_ >= in_.size() || in_[pos_] != '"') return Syntax();
  if (Error e = ScanString(name)) return e;
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != ':') return Syntax();
  ++pos_;
  *done = false;
  return {};
}

// Same comma rule as NextMember, but no name is read; the caller reads the element value next.
Error Reader::NextElement(bool* done) {
  SkipSpace();
  // A comma is consumed only here, with a value to follow: "[1,]" fails
  // when that value is looked for.
  if (pos_ < in_.size() && in_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    *done = true;
    return {};
  }
  if (!first_.back()) {
    if (pos_ >= in_.size() || in_[pos_] != ',') return Syntax();
    ++pos_;
  }
  first_.back() = false;
  *done = false;
  return {};
}

// The pre-scan steps over every escaped byte, so \" does not end the string. Without a closing
// quote, pos_ is moved to the end so Syntax reports "unexpected end".
Error Reader::ScanString(std::string* out) {
  // pos_ is at the opening quote. Find the closing quote first so that the
  // output is allocated once (no stale copies of secret text).
  std::size_t end = pos_ + 1;
  while (end < in_.size() && in_[end] != '"') end += in_[end] == '\\' ? 2 : 1;
  if (end >= in_.size()) {
    pos_ = in_.size();
    return Syntax();
  }
  if (out) {
    out->clear();
    // The reserve is an upper bound, since escapes only shrink the text.
    out->reserve(end - pos_ - 1);
  }
  ++pos_;
  while (true) {
    char c = in_[pos_];
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return {};
    }
    // Raw control bytes below 0x20 are refused inside strings; they must be escaped.
    if (u < 0x20) return Syntax();
    if (u >= 0x80) {
      Rune d = DecodeRune(in_.substr(pos_));
      // Only a one-byte 0xFFFD marks an invalid byte; a literal U+FFFD in the input decodes with
      // length 3 and is kept.
      if (d.r == 0xFFFD && d.len == 1)
        return Errorf("json: invalid UTF-8 in string at offset {}", pos_);
      if (out) out->append(in_.substr(pos_, d.len));
      pos_ += d.len;
      continue;
    }
    if (c != '\\') {
      if (out) *out += c;
      ++pos_;
      continue;
    }
    // An escape. The closing quote found above lies beyond it.
    char e = in_[pos_ + 1];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      // The increment moves pos_ onto the unknown escape letter, so the error points at it.
      default: ++pos_; return Syntax();
    }
    if (plain) {
      if (out) *out += plain;
      pos_ += 2;
      continue;
    }
    auto hex4 = [&](std::size_t at) -> long {
      if (at + 4 > in_.size()) return -1;
      long v = 0;
      for (std::size_t i = 0; i < 4; ++i) {
        int h = HexValue(in_[at + i]);
        if (h < 0) return -1;
        v = v * 16 + h;
      }
      return v;
    };
    std::size_t at = pos_;
    long r = hex4(pos_ + 2);
    if (r < 0) return Errorf("json: invalid escape in string at offset {}", at);
    pos_ += 6;
    if (r >= 0xDC00 && r <= 0xDFFF) return Errorf("json: lone surrogate in string at offset {}", at);
    if (r >= 0xD800 && r <= 0xDBFF) {
      long lo = -1;
      if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') lo = hex4(pos_ + 2);
      if (lo < 0xDC00 || lo > 0xDFFF)
        return Errorf("json: lone surrogate in string at offset {}", at);
      pos_ += 6;
      r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (out) AppendRune(*out, static_cast<char32_t>(r));
  }
}

// A lone "0" is consumed by itself, so in "01" the "1" is left over and fails at the next comma or
// as trailing data. The token is a view into the input; for example "-0.5e+3" is returned whole.
Error Reader::ScanNumber(std::string_view* token) {
  std::size_t start = pos_;
  auto digits = [&]() -> bool {
    if (pos_ >= in_.size() || !IsDigit(in_[pos_])) return false;
    while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    return true;
  };
  if (in_[pos_] == '-') ++pos_;
  if (pos_ < in_.size() && in_[pos_] == '0') {
    ++pos_;
  } else if (!digits()) {
    return Syntax();
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (!digits()) return Syntax();
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digits()) return Syntax();
  }
  if (token) *token = in_.substr(start, pos_ - start);
  return {};
}

Error Reader::ScanLiteral(std::string_view word) {
  for (char c : word) {
    if (pos_ >= in_.size() || in_[pos_] != c) return Syntax();
    ++pos_;
  }
  return {};
}

// Validates and steps over a value without storing it. Member names are read but not compared, so
// repeated names inside a skipped or raw value pass. depth grows by one per nested container,
// which bounds the recursion at kMaxDepth.
Error Reader::ScanValue(int depth) {
  if (depth > kMaxDepth) return Error::New("json: exceeded max depth");
  switch (Next()) {
    case Kind::kEnd:
    case Kind::kInvalid: return Syntax();
    case Kind::kString: return ScanString(nullptr);
    case Kind::kNumber: return ScanNumber(nullptr);
    case Kind::kNull: return ScanLiteral("null");
    case Kind::kBool: return ScanLiteral(in_[pos_] == 't' ? "true" : "false");
    case Kind::kObject:
    case Kind::kArray: break;
  }
  const bool object = in_[pos_] == '{';
  const char close = object ? '}' : ']';
  ++pos_;
  SkipSpace();
  if (pos_ < in_.size() && in_[pos_] == close) {
    ++pos_;
    return {};
  }
  for (;;) {
    if (object) {
      SkipSpace();
      if (pos_ >= in_.size() || in_[pos_] != '"') return Syntax();
      if (Error e = ScanString(nullptr)) return e;
      SkipSpace();
      if (pos_ >= in_.size() || in_[pos_] != ':') return Syntax();
      ++pos_;
    }
    if (Error e = ScanValue(depth + 1)) return e;
    SkipSpace();
    if (pos_ < in_.size() && in_[pos_] == close) {
      ++pos_;
      return {};
    }
    if (pos_ >= in_.size() || in_[pos_] != ',') return Syntax();
    ++pos_;
  }
}

// The depth starts past the containers already opened by BeginObject/BeginArray, so both kinds of
// nesting count toward the same limit.
Error Reader::Skip() { return ScanValue(static_cast<int>(first_.size()) + 1); }

Error Reader::Raw(RawJson* out) {
  if (Next() == Kind::kEnd) return Syntax();
  std::size_t start = pos_;
  // Next has already skipped leading white space, so the kept bytes start at the value itself and
  // keep only the white space inside it.
  if (Error e = ScanValue(static_cast<int>(first_.size()) + 1)) return e;
  out->bytes_.assign(in_.substr(start, pos_ - start));
  return {};
}

Error Reader::String(std::string* out) {
  if (Next() != Kind::kString) return Want("string");
  return ScanString(out);
}

Error Reader::Bool(bool* out) {
  if (Next() != Kind::kBool) return Want("boolean");
  // *out is set only after the whole literal matched.
  bool t = in_[pos_] == 't';
  if (Error e = ScanLiteral(t ? "true" : "false")) return e;
  *out = t;
  return {};
}

Error Reader::Null() {
  if (Next() != Kind::kNull) return Want("null");
  return ScanLiteral("null");
}

namespace {

// The magnitude of an integer token ("-" and digits only); nullopt when it
// does not fit 64 bits.
std::optional<std::uint64_t> Magnitude(std::string_view digits) {
  // The check runs before multiplying. For a v that is already large, v*10+d would wrap past
  // UINT64_MAX, so nullopt is returned instead.
  std::uint64_t v = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

Error Reader::Int(std::int64_t* out, std::int64_t min, std::int64_t max) {
  if (Next() != Kind::kNumber) return Want("number");
  std::string_view tok;
  if (Error e = ScanNumber(&tok)) return e;
  // "1.0" and "1e2" are refused even though they are whole numbers.
  if (tok.find_first_of(".eE") != std::string_view::npos) return Fail("want integer");
  bool neg = tok[0] == '-';
  std::optional<std::uint64_t> m = Magnitude(neg ? tok.substr(1) : tok);
  std::int64_t v;
  if (!m) return Fail("number out of range");
  if (neg) {
    // A negative magnitude may reach 2^63. Exactly 2^63 maps directly to INT64_MIN, because it
    // cannot be negated as an int64. "-0" yields 0.
    if (*m > static_cast<std::uint64_t>(INT64_MAX) + 1) return Fail("number out of range");
    v = *m == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(*m);
  } else {
    if (*m > static_cast<std::uint64_t>(INT64_MAX)) return Fail("number out of range");
    v = static_cast<std::int64_t>(*m);
  }
  // The range is the member type's. For example, for an int8_t member "128" fails here after
  // passing the 64-bit checks.
  if (v < min || v > max) return Fail("number out of range");
  *out = v;
  return {};
}

Error Reader::Uint(std::uint64_t* out, std::uint64_t max) {
  if (Next() != Kind::kNumber) return Want("number");
  std::string_view tok;
  if (Error e = ScanNumber(&tok)) return e;
  if (tok.find_first_of(".eE") != std::string_view::npos) return Fail("want integer");
  // Any leading minus is refused, "-0" included.
  if (tok[0] == '-') return Fail("number out of range");
  std::optional<std::uint64_t> m = Magnitude(tok);
  if (!m || *m > max) return Fail("number out of range");
  *out = *m;
  return {};
}

// null clears the bytes. A base64 failure is reported with the member's path in front of the
// decoder's message.
Error Reader::ByteString(Bytes* out) {
  if (Next() == Kind::kNull) {
    out->clear();
    return Null();
  }
  std::string text;
  if (Error e = String(&text)) return e;
  Result<Bytes> b = Base64Decode(text);
  if (!b) return Fail(b.error().message());
  *out = std::move(*b);
  return {};
}

// The base64 text and the decoded copy are wiped on every path. The error is carried in err so the
// cleanse runs before returning.
Error Reader::ByteString(SecretBytes* out) {
  if (Next() == Kind::kNull) {
    out->Clear();
    return Null();
  }
  std::string text;
  Error err = String(&text);
  if (!err) {
    Result<Bytes> b = Base64Decode(text);
    if (b) {
      *out = SecretBytes::CopyOf(*b);
      OPENSSL_cleanse(b->data(), b->size());
    } else {
      err = Fail(b.error().message());
    }
  }
  OPENSSL_cleanse(text.data(), text.size());
  return err;
}

// Unlike byte strings, a time accepts no null; it must be an RFC 3339 string.
Error Reader::TimeValue(Time* out) {
  std::string text;
  if (Error e = String(&text)) return e;
  Result<Time> t = ParseRFC3339(text);
  if (!t) return Fail(t.error().message());
  *out = *t;
  return {};
}

// Trailing data is checked first, so it outranks a version mismatch recorded earlier.
Error Reader::Finish() {
  SkipSpace();
  if (pos_ < in_.size()) return ErrTrailingData();
  return deferred_;
}

// ---- Writer ----

namespace {

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    Rune d = DecodeRune(s.substr(i));
    if (d.r == 0xFFFD && d.len == 1) {
      out += "\\ufffd";
    } else if (d.r == 0x2028) {
      out += "\\u2028";
    } else if (d.r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  out += '"';
}

}  // namespace

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// Indents two spaces per open container, measured at the time of the call.
void Writer::Newline() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

// Needs an open container. A comma precedes every item but the first, and in indent mode each item
// starts a new line.
void Writer::Item() {
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (indent_) Newline();
}

void Writer::BeginObject() {
  out_ += '{';
  has_items_.push_back(false);
}

void Writer::Key(std::string_view name) {
  Item();
  AppendQuoted(out_, name);
  out_ += indent_ ? ": " : ":";
}

// The flag is popped before Newline, so the closing brace lands at the outer level. With no items
// the result is {}. Indented {"a":1} comes out as "{", then "  \"a\": 1", then "}".
void Writer::EndObject() {
  bool items = has_items_.back();
  has_items_.pop_back();
  if (indent_ && items) Newline();
  out_ += '}';
}

void Writer::BeginArray() {
  out_ += '[';
  has_items_.push_back(false);
}

void Writer::Element() { Item(); }

void Writer::EndArray() {
  bool items = has_items_.back();
  has_items_.pop_back();
  if (indent_ && items) Newline();
  out_ += ']';
}

void Writer::String(std::string_view s) { AppendQuoted(out_, s); }
void Writer::Bool(bool b) { out_ += b ? "true" : "false"; }
void Writer::Int(std::int64_t n) { out_ += fmt::format("{}", n); }
void Writer::Uint(std::uint64_t n) { out_ += fmt::format("{}", n); }
void Writer::Null() { out_ += "null"; }

// Base64 output needs no escaping, so it is quoted directly, and the temporary text is wiped
// afterwards.
void Writer::ByteString(std::span<const std::uint8_t> b) {
  std::string text = Base64Encode(b);
  out_ += '"';
  out_ += text;
  out_ += '"';
  OPENSSL_cleanse(text.data(), text.size());
}

void Writer::TimeValue(const Time& t) { AppendQuoted(out_, FormatRFC3339Nano(t)); }

// An empty RawJson is written as null; other bytes are copied unchanged, even in indented output.
void Writer::Raw(const RawJson& r) {
  if (r.empty())
    Null();
  else
    out_ += r.bytes();
}

}  // namespace kiv::json
