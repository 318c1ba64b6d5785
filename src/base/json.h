// The strict JSON of kiv's records.
//
// Every record declares its members once, in the order they are written,
// and that one declaration drives both decoding and encoding. JsonFields()
// must be a static constexpr function:
//
//   struct Nonce {
//     std::int64_t v = 1;
//     std::string id;
//     Bytes nonce;
//     Time issuedAt;
//     bool root = false;
//     std::vector<std::string> command;
//
//     static constexpr auto JsonFields() {
//       using namespace kiv::json;
//       return std::tuple{
//           Field("v", &Nonce::v, kVersion),
//           Field("id", &Nonce::id, kRequired),
//           Field("nonce", &Nonce::nonce),
//           Field("issuedAt", &Nonce::issuedAt),
//           Field("root", &Nonce::root, kOmitEmpty),
//           Field("command", &Nonce::command, kOmitEmpty),
//       };
//     }
//   };
//
//   std::string s = json::EncodeCompact(n);
//   Error err = json::Decode(body, &n);
//
// Member types and their JSON:
//   std::string                  string
//   bool                         true / false
//   integer types                number; on input an integer literal in the
//                                type's range (no fraction, no exponent)
//   Bytes, SecretBytes           string: standard base64 with padding
//                                (strict, see Base64Decode)
//   Time                         string: RFC 3339, written with as many
//                                fractional digits as needed
//                                (FormatRFC3339Nano); a record that wants
//                                whole seconds keeps the time as a
//                                pre-formatted std::string member
//   std::vector<T>               array
//   std::map<std::string, T>     object with any member names (null: empty;
//                                a name given twice is refused; written
//                                in the map's order)
//   std::optional<T>             the value, or null
//   a record (has JsonFields())  object
//   RawJson                      any value, kept as its exact bytes
//
// Decoding is strict: exactly one value of the declared shape (a record:
// one object); members the record does not declare are refused (unless
// Unknown::kIgnore is passed); a member given twice is refused; wrong JSON
// types are refused, including null, which only lists, byte strings,
// optionals and RawJson accept (as empty / absent / "null"); strings must
// be valid UTF-8 without lone surrogate escapes; member names are matched
// exactly, letter case included. Only white space may follow the value;
// anything else is ErrTrailingData(), told apart from every other error.
// Members without kRequired may be absent and keep their default value.
// The result is stored only when decoding succeeds.
//
// Encoding writes members in declared order, leaves out kOmitEmpty members
// whose value is empty (empty string, false, 0, empty list or byte string,
// absent optional, empty RawJson, zero Time; a nested record is never
// empty), writes a list that is not kOmitEmpty as [] when it is empty and
// an absent optional as null. Strings are escaped as Go's encoding/json
// does: \" and \\, \n \r \t, other control characters as \u00XX, <, > and
// & as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and \u2029, and
// each byte of invalid UTF-8 as \ufffd. Encoding cannot fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"

namespace kiv::json {

// Field flags.
inline constexpr unsigned kRequired = 1;   // decoding: the member must be present
inline constexpr unsigned kOmitEmpty = 2;  // encoding: left out when empty
// The record's version member: decoding checks, after everything else
// (trailing data included) passed, that it is present and equal to the
// record's version: 1, or T::kJsonVersion when the record declares one.
// Otherwise the error is ErrUnsupportedVersion().
inline constexpr unsigned kVersion = 4;

// One member of a record: its JSON name, the member, and flags.
template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  unsigned flags;
  constexpr Field(std::string_view n, M C::*m, unsigned f = 0) : name(n), member(m), flags(f) {}
};

// A JSON value kept as its exact bytes: decoding keeps the bytes of the
// sub-value as they appeared in the input (white space inside included),
// encoding writes them verbatim (also in indented output). Empty means no
// value; it is written as null unless the member is kOmitEmpty.
class RawJson {
 public:
  RawJson() = default;
  // Checks that s (white space around it trimmed) is exactly one JSON value
  // and keeps its bytes.
  static Result<RawJson> Parse(std::string_view s);
  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  bool operator==(const RawJson&) const = default;

 private:
  friend class Reader;
  std::string bytes_;
};

// "json: trailing data after object": the value was followed by more than
// white space.
const Error& ErrTrailingData();

// "json: unsupported version": the kVersion member was absent or not the
// record's version. The message names the version found.
const Error& ErrUnsupportedVersion();

// Empty when v == want; else ErrUnsupportedVersion() naming v.
Error CheckVersion(std::int64_t v, std::int64_t want = 1);

// Members that a record does not declare: refused (the rule for every
// record kiv reads) or skipped (for peers' answers documented as
// extensible, and for peeking at one member).
enum class Unknown { kRefuse, kIgnore };

template <class T>
concept Record = requires { T::JsonFields(); };

// The decoder's cursor; the templates below drive it. Not for direct use.
enum class Kind { kEnd, kInvalid, kObject, kArray, kString, kNumber, kBool, kNull };

class Reader {
 public:
  Reader(std::string_view in, Unknown unknown) : in_(in), unknown_(unknown) {}

  Kind Next();                          // the kind of the next value, not consumed
  Error Want(std::string_view what);    // type error (or syntax error) at the next value
  Error String(std::string* out);
  Error Bool(bool* out);
  Error Null();
  Error Int(std::int64_t* out, std::int64_t min, std::int64_t max);
  Error Uint(std::uint64_t* out, std::uint64_t max);
  Error ByteString(Bytes* out);
  Error ByteString(SecretBytes* out);
  Error TimeValue(Time* out);
  Error Raw(RawJson* out);
  Error Skip();

  Error BeginObject();
  Error NextMember(std::string* name, bool* done);
  Error BeginArray();
  Error NextElement(bool* done);

  bool IgnoreUnknown() const { return unknown_ == Unknown::kIgnore; }
  Error UnknownField(std::string_view name);
  Error DuplicateField(std::string_view name);
  Error MissingField(std::string_view name);
  void CheckVersionLater(std::int64_t got, std::int64_t want);

  void Push(std::string_view name);
  void PushIndex(std::size_t i);
  void Pop() { path_.pop_back(); }

  // After the top-level value: trailing data, then a deferred version error.
  Error Finish();

 private:
  void SkipSpace();
  Error Fail(std::string_view what);        // "json: field "<path>": what" / "json: what"
  Error Syntax();                           // invalid character or unexpected end
  Error ScanValue(int depth);
  Error ScanString(std::string* out);
  Error ScanNumber(std::string_view* token);
  Error ScanLiteral(std::string_view word);
  Error Enter();
  std::string PathText() const;
  std::string NamedPath(std::string_view name) const;

  std::string_view in_;
  std::size_t pos_ = 0;
  Unknown unknown_;
  std::vector<std::string> path_;
  std::vector<bool> first_;  // per open container: nothing read yet
  Error deferred_;
};

// The encoder's output. Not for direct use.
class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}
  void BeginObject();
  void Key(std::string_view name);
  void EndObject();
  void BeginArray();
  void Element();
  void EndArray();
  void String(std::string_view s);
  void Bool(bool b);
  void Int(std::int64_t n);
  void Uint(std::uint64_t n);
  void Null();
  void ByteString(std::span<const std::uint8_t> b);
  void TimeValue(const Time& t);
  void Raw(const RawJson& r);
  std::string Take() { return std::move(out_); }

 private:
  void Item();
  void Newline();
  std::string out_;
  bool indent_;
  std::vector<bool> has_items_;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class U, class C, class A>
struct IsStringMap<std::map<std::string, U, C, A>> : std::true_type {};
template <class>
inline constexpr bool kUnsupported = false;

template <class T>
constexpr std::int64_t VersionOf() {
  if constexpr (requires { T::kJsonVersion; })
    return T::kJsonVersion;
  else
    return 1;
}

// Calls f(index, field) for each field in order; the index is a
// std::integral_constant, usable in constant expressions.
template <class Tuple, class F>
void ForEachField(const Tuple& t, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class T>
Error DecodeValue(Reader& r, T* v);

template <Record T>
Error DecodeRecord(Reader& r, T* v) {
  static constexpr auto fields = T::JsonFields();
  constexpr std::size_t n = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
  std::array<bool, n> seen{};
  if (Error e = r.BeginObject()) return e;
  std::string name;
  for (;;) {
    bool done = false;
    if (Error e = r.NextMember(&name, &done)) return e;
    if (done) break;
    Error err;
    bool found = false;
    ForEachField(fields, [&](std::size_t i, const auto& f) {
      if (found || f.name != name) return;
      found = true;
      if (seen[i]) {
        err = r.DuplicateField(name);
        return;
      }
      seen[i] = true;
      r.Push(f.name);
      err = DecodeValue(r, &(v->*f.member));
      r.Pop();
    });
    if (!found) err = r.IgnoreUnknown() ? r.Skip() : r.UnknownField(name);
    if (err) return err;
  }
  Error err;
  ForEachField(fields, [&](auto i, const auto& f) {
    if (err) return;
    if constexpr (std::get<i>(fields).flags & kVersion) {
      using M = std::remove_cvref_t<decltype(v->*f.member)>;
      static_assert(std::is_integral_v<M> && !std::is_same_v<M, bool>,
                    "the version member must be an integer");
      r.CheckVersionLater(seen[i] ? static_cast<std::int64_t>(v->*f.member) : 0, VersionOf<T>());
    } else if ((f.flags & kRequired) && !seen[i]) {
      err = r.MissingField(f.name);
    }
  });
  return err;
}

template <class T>
Error DecodeValue(Reader& r, T* v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return r.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.Bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t x = 0;
      Error e = r.Int(&x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!e) *v = static_cast<T>(x);
      return e;
    } else {
      std::uint64_t x = 0;
      Error e = r.Uint(&x, std::numeric_limits<T>::max());
      if (!e) *v = static_cast<T>(x);
      return e;
    }
  } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, SecretBytes>) {
    return r.ByteString(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    return r.TimeValue(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return r.Raw(v);
  } else if constexpr (IsOptional<T>::value) {
    if (r.Next() == Kind::kNull) {
      v->reset();
      return r.Null();
    }
    v->emplace();
    return DecodeValue(r, &**v);
  } else if constexpr (IsVector<T>::value) {
    v->clear();
    if (r.Next() == Kind::kNull) return r.Null();
    if (Error e = r.BeginArray()) return e;
    for (std::size_t i = 0;; ++i) {
      bool done = false;
      if (Error e = r.NextElement(&done)) return e;
      if (done) return {};
      r.PushIndex(i);
      v->emplace_back();
      Error e = DecodeValue(r, &v->back());
      r.Pop();
      if (e) return e;
    }
  } else if constexpr (IsStringMap<T>::value) {
    v->clear();
    if (r.Next() == Kind::kNull) return r.Null();
    if (Error e = r.BeginObject()) return e;
    std::string name;
    for (;;) {
      bool done = false;
      if (Error e = r.NextMember(&name, &done)) return e;
      if (done) return {};
      if (v->find(name) != v->end()) return r.DuplicateField(name);
      r.Push(name);
      Error e = DecodeValue(r, &(*v)[name]);
      r.Pop();
      if (e) return e;
    }
  } else if constexpr (Record<T>) {
    return DecodeRecord(r, v);
  } else {
    static_assert(kUnsupported<T>, "type not supported by kiv::json");
  }
}

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (Record<T>) {
    return false;
  } else {
    return v.empty();  // strings, lists, byte strings, RawJson
  }
}

template <class T>
void EncodeValue(Writer& w, const T& v);

template <Record T>
void EncodeRecord(Writer& w, const T& v) {
  static constexpr auto fields = T::JsonFields();
  w.BeginObject();
  ForEachField(fields, [&](std::size_t, const auto& f) {
    const auto& m = v.*f.member;
    if ((f.flags & kOmitEmpty) && IsEmptyValue(m)) return;
    w.Key(f.name);
    EncodeValue(w, m);
  });
  w.EndObject();
}

template <class T>
void EncodeValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      w.Int(v);
    else
      w.Uint(v);
  } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, SecretBytes>) {
    w.ByteString(std::span<const std::uint8_t>(v.data(), v.size()));
  } else if constexpr (std::is_same_v<T, Time>) {
    w.TimeValue(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    w.Raw(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      EncodeValue(w, *v);
    else
      w.Null();
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& x : v) {
      w.Element();
      EncodeValue(w, x);
    }
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [name, x] : v) {
      w.Key(name);
      EncodeValue(w, x);
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    EncodeRecord(w, v);
  } else {
    static_assert(kUnsupported<T>, "type not supported by kiv::json");
  }
}

}  // namespace detail

// Decodes in into *out (see the rules at the top). *out is replaced only on
// success. Errors are short texts starting with "json: ", for example
//   json: unknown field "x"
//   json: duplicate field "x"
//   json: missing field "id"
//   json: field "v": want number
//   json: field "grants[0].uid": want integer
//   json: field "nonce": illegal base64 data at input byte 3
//   json: unexpected end of JSON input
//   json: invalid character 'x' at offset 7
//   json: trailing data after object           (ErrTrailingData())
//   json: unsupported version 2                (ErrUnsupportedVersion())
template <class T>
Error Decode(std::string_view in, T* out, Unknown unknown = Unknown::kRefuse) {
  Reader r(in, unknown);
  T tmp{};
  if (Error e = detail::DecodeValue(r, &tmp)) return e;
  if (Error e = r.Finish()) return e;
  *out = std::move(tmp);
  return {};
}

// The same, returning the value: auto rec = json::Decode<Rec>(body);
template <class T>
Result<T> Decode(std::string_view in, Unknown unknown = Unknown::kRefuse) {
  T v{};
  if (Error e = Decode(in, &v, unknown)) return e;
  return v;
}

// Compact encoding: no white space at all, no trailing newline.
template <class T>
std::string EncodeCompact(const T& v) {
  Writer w(false);
  detail::EncodeValue(w, v);
  return w.Take();
}

// Two-space indentation, the shape of Go's json.MarshalIndent(v, "", "  "):
// one member or element per line, "key": value, empty objects and arrays
// as {} and [], no trailing newline.
template <class T>
std::string EncodeIndent(const T& v) {
  Writer w(true);
  detail::EncodeValue(w, v);
  return w.Take();
}

// A text escaped and quoted as a JSON string, as the encoder writes it.
std::string QuoteString(std::string_view s);

}  // namespace kiv::json
