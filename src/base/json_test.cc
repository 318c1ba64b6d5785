/*
 * Tests the JSON codec in base/json.h, where each record lists its members in a static JsonFields
 * tuple of Field entries. The tests check EncodeCompact, EncodeIndent, QuoteString, Decode and
 * RawJson::Parse against exact text and exact error messages. Encoding follows the declared member
 * order, drops kOmitEmpty members that hold zero values, and escapes HTML-sensitive characters.
 * Decoding is strict: it refuses unknown, missing and duplicate members, wrong types, out-of-range
 * numbers, bad UTF-8, trailing data and deep nesting. A dotted path names the failing member, and
 * a failed decode leaves its target unchanged.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kiv {
namespace {

using json::Field;
using json::kOmitEmpty;
using json::kRequired;
using json::kVersion;

// Records shaped like the system's own.

struct Grant {
  std::string host;
  std::string requestID;
  bool root = false;
  std::vector<std::string> command;

  // Tuple order is output order. Because host is kRequired, a decode without it fails. Root and
  // command are left out when false or empty, which is why the second grant in kSampleCompact has
  // only two members.
  static constexpr auto JsonFields() {
    return std::tuple{
        Field("host", &Grant::host, kRequired),
        Field("requestID", &Grant::requestID),
        Field("root", &Grant::root, kOmitEmpty),
        Field("command", &Grant::command, kOmitEmpty),
    };
  }
  // Defaulted equality lets a whole decoded grant be compared in one EXPECT_EQ.
  bool operator==(const Grant&) const = default;
};

// The v member carries kVersion, so decoding checks its value and treats a missing v as version 0.
// Only id is required, and every other member is written even when empty.
struct Batch {
  std::int64_t v = 1;
  std::string kind;
  std::string id;
  std::vector<Grant> grants;
  Time issuedAt;
  Time notAfter;
  // Bytes are written as padded standard base64, and decoding refuses bad padding or a short final
  // group.
  Bytes nonce;

  static constexpr auto JsonFields() {
    return std::tuple{
        Field("v", &Batch::v, kVersion),
        Field("kind", &Batch::kind),
        Field("id", &Batch::id, kRequired),
        Field("grants", &Batch::grants),
        Field("issuedAt", &Batch::issuedAt),
        Field("notAfter", &Batch::notAfter),
        Field("nonce", &Batch::nonce),
    };
  }
};

// An entry of a grants file: an optional nested statement and a member kept
// as raw JSON.
struct Entry {
  std::string principal;
  Time expiry;
  // An absent statement is written as null, and decoding null leaves it disengaged.
  std::optional<Grant> statement;
  // Kept as the exact input bytes and written back verbatim; kOmitEmpty drops it when nothing was
  // stored.
  json::RawJson proof;
  std::uint32_t uid = 0;

  static constexpr auto JsonFields() {
    return std::tuple{
        Field("principal", &Entry::principal),
        Field("expiry", &Entry::expiry),
        Field("statement", &Entry::statement),
        Field("proof", &Entry::proof, kOmitEmpty),
        Field("uid", &Entry::uid),
    };
  }
};

// Outer record of a grants file; with no entries it still writes "grants":[] because that member
// lacks kOmitEmpty.
struct GrantsFile {
  std::int64_t v = 1;
  std::vector<Entry> grants;

  static constexpr auto JsonFields() {
    return std::tuple{Field("v", &GrantsFile::v, kVersion), Field("grants", &GrantsFile::grants)};
  }
};

// A released half: a secret decoded straight into a wiping buffer.
struct Half {
  std::string name;
  std::uint64_t version = 0;
  // Decoded from base64 like Bytes; an empty string gives an empty buffer.
  SecretBytes half;

  static constexpr auto JsonFields() {
    return std::tuple{Field("name", &Half::name), Field("version", &Half::version),
                      Field("half", &Half::half)};
  }
};

// Every omitempty kind, and a holder of records and lists.
struct Sparse {
  std::string note;
  std::vector<std::int32_t> counts;
  std::optional<std::string> label;
  json::RawJson any;
  bool flag = false;
  std::int64_t n = 0;
  Bytes data;
  Time at;
  // Each member has its own zero: an empty string, list or byte string, a disengaged optional, an
  // empty raw value, false, 0 and the zero Time. All eight are dropped when zero, so a default
  // Sparse encodes as {}.
  static constexpr auto JsonFields() {
    return std::tuple{
        Field("note", &Sparse::note, kOmitEmpty),   Field("counts", &Sparse::counts, kOmitEmpty),
        Field("label", &Sparse::label, kOmitEmpty), Field("any", &Sparse::any, kOmitEmpty),
        Field("flag", &Sparse::flag, kOmitEmpty),   Field("n", &Sparse::n, kOmitEmpty),
        Field("data", &Sparse::data, kOmitEmpty),   Field("at", &Sparse::at, kOmitEmpty),
    };
  }
};

// None of these members has a flag, so they show how zero values are written without omitempty: an
// empty list as [], and a disengaged optional or an empty RawJson as null.
struct Holder {
  Sparse sparse;
  std::vector<Sparse> list;
  std::optional<Sparse> maybe;
  json::RawJson raw;
  static constexpr auto JsonFields() {
    return std::tuple{Field("sparse", &Holder::sparse), Field("list", &Holder::list),
                      Field("maybe", &Holder::maybe), Field("raw", &Holder::raw)};
  }
};

// Mixed signed and unsigned widths let the range checks be probed at each type's bounds.
struct Nums {
  std::int8_t i8 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("i8", &Nums::i8), Field("u32", &Nums::u32), Field("i64", &Nums::i64),
                      Field("u64", &Nums::u64)};
  }
};

// A record of another version.
struct V2 {
  // Overrides the version Decode accepts for this record. Records without it accept only 1, as
  // Batch shows in the Version test.
  static constexpr std::int64_t kJsonVersion = 2;
  std::int32_t v = 2;
  static constexpr auto JsonFields() { return std::tuple{Field("v", &V2::v, kVersion)}; }
};

const Time kIssued = Time::Unix(1793979027);  // 2026-11-06T15:30:27Z

// Builds the record that kSampleCompact and kSampleIndent must match exactly. The "<&>" command
// checks HTML escaping inside lists, and the second grant checks that a false root and an empty
// command are left out.
Batch SampleBatch() {
  Batch b;
  b.kind = "ssh-batch";
  b.id = "abc";
  b.grants = {{"h1", "r1", true, {"/bin/ls", "<&>"}}, {"h2", "r2", false, {}}};
  b.issuedAt = kIssued;
  // Eight hours, one minute and half a second after kIssued. The 500000000 nanoseconds encode as
  // the trimmed fraction .5, not .500000000.
  b.notAfter = Time::Unix(1793979027 + 8 * 3600 + 60, 500000000);
  // The nonce is bytes 0 through 15, written in both samples as their padded base64.
  for (int i = 0; i < 16; ++i) b.nonce.push_back(static_cast<std::uint8_t>(i));
  return b;
}

// Contains no whitespace, and its members appear in JsonFields order rather than sorted by name.
const char kSampleCompact[] =
    R"({"v":1,"kind":"ssh-batch","id":"abc","grants":[{"host":"h1","requestID":"r1","root":true,)"
    R"("command":["/bin/ls","\u003c\u0026\u003e"]},{"host":"h2","requestID":"r2"}],)"
    R"("issuedAt":"2026-11-06T15:30:27Z","notAfter":"2026-11-06T23:31:27.5Z",)"
    R"("nonce":"AAECAwQFBgcICQoLDA0ODw=="})";

// Uses a two-space indent, one space after each colon, one line per list element and member, and
// no trailing newline.
const char kSampleIndent[] = R"({
  "v": 1,
  "kind": "ssh-batch",
  "id": "abc",
  "grants": [
    {
      "host": "h1",
      "requestID": "r1",
      "root": true,
      "command": [
        "/bin/ls",
        "\u003c\u0026\u003e"
      ]
    },
    {
      "host": "h2",
      "requestID": "r2"
    }
  ],
  "issuedAt": "2026-11-06T15:30:27Z",
  "notAfter": "2026-11-06T23:31:27.5Z",
  "nonce": "AAECAwQFBgcICQoLDA0ODw=="
})";

TEST(JsonEncode, CompactInDeclaredOrder) {
  EXPECT_EQ(json::EncodeCompact(SampleBatch()), kSampleCompact);
}

TEST(JsonEncode, IndentLikeMarshalIndent) {
  EXPECT_EQ(json::EncodeIndent(SampleBatch()), kSampleIndent);
}

TEST(JsonEncode, EmptyValues) {
  GrantsFile empty;
  // An empty vector is written as [], not null, and stays on one line even in indented output.
  EXPECT_EQ(json::EncodeCompact(empty), R"({"v":1,"grants":[]})");
  EXPECT_EQ(json::EncodeIndent(empty), "{\n  \"v\": 1,\n  \"grants\": []\n}");

  // Not omitempty: the zero time, null for an absent optional, 0.
  GrantsFile one;
  // A default Entry writes every member except proof, the only one marked kOmitEmpty. The zero
  // Time still produces a full timestamp, and the disengaged statement becomes null.
  one.grants.emplace_back();
  EXPECT_EQ(json::EncodeCompact(one),
            R"({"v":1,"grants":[{"principal":"","expiry":"0001-01-01T00:00:00Z",)"
            R"("statement":null,"uid":0}]})");
  EXPECT_EQ(json::EncodeIndent(std::vector<Grant>{}), "[]");
  // A record whose members are all left out is {}.
  Holder h;
  EXPECT_EQ(json::EncodeCompact(h), R"({"sparse":{},"list":[],"maybe":null,"raw":null})");
  // Two default Sparse elements each indent as {} on a line of their own.
  h.list.resize(2);
  EXPECT_EQ(json::EncodeIndent(h), R"({
  "sparse": {},
  "list": [
    {},
    {}
  ],
  "maybe": null,
  "raw": null
})");
  // Set values are written, an optional even when its content is empty.
  Sparse s;
  s.note = "n";
  s.counts = {0, -1};
  // The optional is engaged with an empty string, so kOmitEmpty keeps it; only a disengaged
  // optional is dropped.
  s.label = "";
  // Dereferencing the Result assumes the parse succeeded.
  s.any = *json::RawJson::Parse("[true]");
  s.flag = true;
  s.n = -3;
  // A single 0xff byte encodes as "/w==", padding included.
  s.data = {0xff};
  s.at = kIssued;
  EXPECT_EQ(json::EncodeCompact(s),
            R"({"note":"n","counts":[0,-1],"label":"","any":[true],"flag":true,"n":-3,)"
            R"("data":"/w==","at":"2026-11-06T15:30:27Z"})");
}

TEST(JsonEncode, StringEscapes) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain /text", R"("plain /text")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"caf\u00e9 \U0001F600 \u200b \u0085", "\"caf\u00e9 \U0001F600 \u200b \u0085\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},
  };
  // Streaming c.want makes a failure name its case.
  for (const auto& c : cases) EXPECT_EQ(json::QuoteString(c.in), c.want) << c.want;
  // Member names go through the same escaping; so do strings in lists.
  EXPECT_EQ(json::EncodeCompact(std::vector<std::string>{"<", "\n"}), R"(["\u003c","\n"])");
}

// Each type's extreme values are written as plain decimals and read back exactly, including the
// 64-bit bounds that a double could not hold.
TEST(JsonEncode, IntegerLimits) {
  Nums n{-128, 4294967295u, std::numeric_limits<std::int64_t>::min(),
         std::numeric_limits<std::uint64_t>::max()};
  const std::string text =
      R"({"i8":-128,"u32":4294967295,"i64":-9223372036854775808,"u64":18446744073709551615})";
  EXPECT_EQ(json::EncodeCompact(n), text);
  Result<Nums> back = json::Decode<Nums>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->i64, n.i64);
  EXPECT_EQ(back->u64, n.u64);

  struct {
    std::string in;
    // An empty err means the input must be accepted; the loop compares against "<nil>", the
    // message of a successful Decode.
    std::string err;  // empty: accepted
  } cases[] = {
      {R"({"u32":4294967296})", R"(json: field "u32": number out of range)"},
      {R"({"u32":-1})", R"(json: field "u32": number out of range)"},
      {R"({"u32":-0})", R"(json: field "u32": number out of range)"},
      {R"({"i8":128})", R"(json: field "i8": number out of range)"},
      {R"({"i8":-129})", R"(json: field "i8": number out of range)"},
      {R"({"i64":9223372036854775808})", R"(json: field "i64": number out of range)"},
      {R"({"i64":-9223372036854775809})", R"(json: field "i64": number out of range)"},
      {R"({"u64":18446744073709551616})", R"(json: field "u64": number out of range)"},
      {R"({"u64":99999999999999999999999})", R"(json: field "u64": number out of range)"},
      {R"({"u64":1.5})", R"(json: field "u64": want integer)"},
      {R"({"i64":2E3})", R"(json: field "i64": want integer)"},
      {R"({"i64":-0})", ""},
      {R"({"i8":-128,"u32":0})", ""},
  };
  for (const auto& c : cases) {
    Nums got;
    // The pointer form of Decode returns an Error, so one message comparison covers both success
    // and failure.
    EXPECT_EQ(json::Decode(c.in, &got).message(), c.err.empty() ? "<nil>" : c.err) << c.in;
  }
}

// The input has leading and trailing whitespace and spaces between tokens.
TEST(JsonDecode, GoodInput) {
  const std::string in = R"( {
    "v": 1, "kind": "ssh-batch", "id": "b\u0031\/x",
    "grants": [
      {"host": "h1", "requestID": "r1", "root": true,
       "command": ["ls", "caf\u00e9 \ud83d\ude00", "\"\\\b\f\n\r\t"]},
      {"host":"h2","requestID":"r2","command":null}
    ],
    "issuedAt": "2026-11-06T16:30:27.123456789+01:00",
    "notAfter": "2026-11-06T23:31:27Z",
    "nonce": "AAECAwQFBgcICQoLDA0ODw=="
  }
)";
  Batch b;
  // Inside the input, a null command decodes to an empty vector. The +01:00 offset is applied, so
  // issuedAt lands on kIssued's second.
  Error err = json::Decode(in, &b);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(b.v, 1);
  EXPECT_EQ(b.kind, "ssh-batch");
  EXPECT_EQ(b.id, "b1/x");
  ASSERT_EQ(b.grants.size(), 2u);
  EXPECT_EQ(b.grants[0], (Grant{"h1", "r1", true, {"ls", "caf\u00e9 \U0001F600", "\"\\\b\f\n\r\t"}}));
  EXPECT_EQ(b.grants[1], (Grant{"h2", "r2", false, {}}));
  EXPECT_EQ(b.issuedAt.UnixSec(), 1793979027);
  // The nine-digit fraction is kept to the nanosecond.
  EXPECT_EQ(b.issuedAt.Nanos(), 123456789);
  EXPECT_EQ(b.notAfter, Time::Unix(1793979027 + 8 * 3600 + 60));
  EXPECT_EQ(b.nonce, SampleBatch().nonce);
}

TEST(JsonDecode, CanonicalRoundTrip) {
  Result<Batch> b = json::Decode<Batch>(kSampleCompact);
  ASSERT_TRUE(b) << b.error().message();
  // Re-encoding a decoded sample must reproduce it byte for byte, so the samples are fixed points
  // of decode then encode.
  EXPECT_EQ(json::EncodeCompact(*b), kSampleCompact);
  Result<Batch> i = json::Decode<Batch>(kSampleIndent);
  ASSERT_TRUE(i) << i.error().message();
  EXPECT_EQ(json::EncodeIndent(*i), kSampleIndent);

  // A time keeps its offset and its fraction through decoding and encoding.
  const std::string offset =
      R"({"v":1,"kind":"","id":"x","grants":[],"issuedAt":"2026-11-06T16:30:27.5+01:00",)"
      R"("notAfter":"0001-01-01T00:00:00Z","nonce":""})";
  // The +01:00 offset and the .5 fraction come back as written, not converted to Z, and the empty
  // nonce string round-trips as "".
  Result<Batch> o = json::Decode<Batch>(offset);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(json::EncodeCompact(*o), offset);
}

// Pairs an input with the exact message Decode must return for it.
struct BadCase {
  std::string in;
  std::string err;
};

TEST(JsonDecode, Refused) {
  const BadCase cases[] = {
      // Shape.
      {R"({"v":1,"id":"a","x":1})", R"(json: unknown field "x")"},
      {R"({"V":1,"id":"a"})", R"(json: unknown field "V")"},
      {R"({"v":1,"id":"a","grants":[{"host":"h","x":2}]})", R"(json: unknown field "grants[0].x")"},
      {R"({"v":1})", R"(json: missing field "id")"},
      {R"({"v":1,"id":"a","grants":[{"host":"h"},{"requestID":"r"}]})",
       R"(json: missing field "grants[1].host")"},
      {R"({"v":1,"id":"a","id":"b"})", R"(json: duplicate field "id")"},
      {R"({"v":1,"id":"a","grants":[{"host":"h","root":true,"root":true}]})",
       R"(json: duplicate field "grants[0].root")"},
      // Types.
      {R"({"v":"1","id":"a"})", R"(json: field "v": want number)"},
      {R"({"v":true,"id":"a"})", R"(json: field "v": want number)"},
      {R"({"v":1.0,"id":"a"})", R"(json: field "v": want integer)"},
      {R"({"v":1e0,"id":"a"})", R"(json: field "v": want integer)"},
      {R"({"v":1,"id":null})", R"(json: field "id": want string)"},
      {R"({"v":1,"id":5})", R"(json: field "id": want string)"},
      {R"({"v":1,"id":"a","grants":{}})", R"(json: field "grants": want array)"},
      {R"({"v":1,"id":"a","grants":[{"host":1}]})", R"(json: field "grants[0].host": want string)"},
      {R"({"v":1,"id":"a","grants":[{"host":"h","root":"true"}]})",
       R"(json: field "grants[0].root": want boolean)"},
      {R"({"v":1,"id":"a","grants":[{"host":"h","command":"ls"}]})",
       R"(json: field "grants[0].command": want array)"},
      {R"({"v":1,"id":"a","grants":[null]})", R"(json: field "grants[0]": want object)"},
      {R"({"v":1,"id":"a","issuedAt":1})", R"(json: field "issuedAt": want string)"},
      {R"({"v":1,"id":"a","issuedAt":null})", R"(json: field "issuedAt": want string)"},
      {R"({"v":1,"id":"a","nonce":"AAAA="})",
       R"(json: field "nonce": illegal base64 data at input byte 4)"},
      {R"({"v":1,"id":"a","nonce":"AAECAwQFBgcICQoLDA0ODw"})",
       R"(json: field "nonce": illegal base64 data at input byte 20)"},
      {R"({"v":1,"id":"a","nonce":"AAECAwQFBgcICQoLDA0ODx=="})",
       R"(json: field "nonce": illegal base64 data at input byte 21)"},
      {R"({"v":1,"id":"a","nonce":[0,1]})", R"(json: field "nonce": want string)"},
      // Top level.
      {R"([{"v":1,"id":"a"}])", "json: want object"},
      {R"("x")", "json: want object"},
      {"null", "json: want object"},
      {"", "json: unexpected end of JSON input"},
      {" \n ", "json: unexpected end of JSON input"},
      // Syntax.
      {R"({"v":1,"id":"a")", "json: unexpected end of JSON input"},
      {R"({"v":1,"id":"a)", "json: unexpected end of JSON input"},
      {R"({"v":1,"id":"a",})", "json: invalid character '}' at offset 16"},
      {R"({"v":1,"id":"a","grants":[{"host":"h"},]})", "json: invalid character ']' at offset 39"},
      {R"({'v':1})", R"(json: invalid character '\'' at offset 1)"},
      {R"({/*c*/"v":1})", "json: invalid character '/' at offset 1"},
      {R"({"v":NaN})", "json: invalid character 'N' at offset 5"},
      {R"({"v":Infinity})", "json: invalid character 'I' at offset 5"},
      {R"({"v":01})", "json: invalid character '1' at offset 6"},
      {R"({"v":-})", "json: invalid character '}' at offset 6"},
      {R"({"v" 1})", "json: invalid character '1' at offset 5"},
      {"\xef\xbb\xbf{}", R"(json: invalid character '\xef' at offset 0)"},
      // Strings.
      {"{\"v\":1,\"id\":\"a\nb\"}", R"(json: invalid character '\n' at offset 14)"},
      {"{\"v\":1,\"id\":\"\xff\"}", "json: invalid UTF-8 in string at offset 13"},
      {"{\"v\":1,\"id\":\"\xc0\xaf\"}", "json: invalid UTF-8 in string at offset 13"},
      {R"({"v":1,"id":"\ud800"})", "json: lone surrogate in string at offset 13"},
      {R"({"v":1,"id":"\ud800\u0041"})", "json: lone surrogate in string at offset 13"},
      {R"({"v":1,"id":"\udc00x"})", "json: lone surrogate in string at offset 13"},
      {R"({"v":1,"id":"\x"})", "json: invalid character 'x' at offset 14"},
      {R"({"v":1,"id":"\u12"})", "json: invalid escape in string at offset 13"},
  };
  // Each case decodes into a fresh Batch, so no earlier case's state can hide a message.
  for (const auto& c : cases) {
    Batch b;
    Error err = json::Decode(c.in, &b);
    EXPECT_EQ(err.message(), c.err) << c.in;
    // None of these failures may match the trailing-data or unsupported-version sentinels, which
    // callers tell apart with Is.
    EXPECT_FALSE(Is(err, json::ErrTrailingData())) << c.in;
    EXPECT_FALSE(Is(err, json::ErrUnsupportedVersion())) << c.in;
  }
}

TEST(JsonDecode, BadTime) {
  Batch b;
  Error err = json::Decode(R"({"v":1,"id":"a","issuedAt":"2026-11-06"})", &b);
  // rfind(..., 0) == 0 checks only the prefix, so the time parser's detail after the quoted value
  // is free to vary.
  EXPECT_EQ(err.message().rfind(R"(json: field "issuedAt": parsing time "2026-11-06")", 0), 0u)
      << err.message();
}

TEST(JsonDecode, TrailingDataIsDistinguished) {
  // Anything other than whitespace after the top-level object gives ErrTrailingData, including a
  // second object, stray brackets and a NUL byte.
  const std::string cases[] = {
      R"({"v":1,"id":"a"}{"v":1,"id":"a"})",
      R"({"v":1,"id":"a"} x)",
      R"({"v":1,"id":"a"}})",
      R"({"v":1,"id":"a"}])",
      std::string("{\"v\":1,\"id\":\"a\"}\n\0", 18),
      // Trailing data is found before the version is looked at.
      R"({"v":2,"id":"a"} {})",
  };
  for (const auto& in : cases) {
    Batch b;
    Error err = json::Decode(in, &b);
    EXPECT_TRUE(Is(err, json::ErrTrailingData())) << in << ": " << err.message();
    EXPECT_EQ(err.message(), "json: trailing data after object");
  }
  // White space may follow.
  Batch b;
  // Spaces, newlines, tabs and carriage returns after the object are accepted.
  EXPECT_FALSE(json::Decode(std::string_view("{\"v\":1,\"id\":\"a\"} \n\t\r "), &b));
}

// A wrong version reports the number it read, and a missing v is reported as 0. The version check
// runs only after the rest of the record decoded cleanly, as the next two decodes show.
TEST(JsonDecode, Version) {
  Batch b;
  Error two = json::Decode(R"({"v":2,"id":"a"})", &b);
  EXPECT_TRUE(Is(two, json::ErrUnsupportedVersion()));
  EXPECT_EQ(two.message(), "json: unsupported version 2");
  Error none = json::Decode(R"({"id":"a"})", &b);
  EXPECT_TRUE(Is(none, json::ErrUnsupportedVersion()));
  EXPECT_EQ(none.message(), "json: unsupported version 0");
  // Other decode errors come first.
  EXPECT_EQ(json::Decode(R"({"v":2,"id":"a","x":1})", &b).message(), R"(json: unknown field "x")");
  EXPECT_EQ(json::Decode(R"({"v":2})", &b).message(), R"(json: missing field "id")");

  // V2 accepts 2 and refuses 1 because of its kJsonVersion.
  V2 v2;
  EXPECT_FALSE(json::Decode(R"({"v":2})", &v2));
  EXPECT_EQ(json::Decode(R"({"v":1})", &v2).message(), "json: unsupported version 1");

  // CheckVersion wants 1 unless a second argument names another version.
  EXPECT_FALSE(json::CheckVersion(1));
  EXPECT_TRUE(Is(json::CheckVersion(3), json::ErrUnsupportedVersion()));
  EXPECT_FALSE(json::CheckVersion(3, 3));
}

TEST(JsonDecode, FailureLeavesTheTargetAlone) {
  Batch b;
  b.id = "keep";
  b.grants = {{"h", "r", false, {}}};
  // The unknown x fails the decode after id and grants were read, yet b keeps its old values.
  // Decoded values must therefore not reach the target until the whole input is accepted.
  EXPECT_TRUE(json::Decode(R"({"v":1,"id":"new","grants":[],"x":1})", &b));
  EXPECT_EQ(b.id, "keep");
  EXPECT_EQ(b.grants.size(), 1u);
  // Success replaces the whole record: absent members take their defaults.
  EXPECT_FALSE(json::Decode(R"({"v":1,"id":"new"})", &b));
  EXPECT_EQ(b.id, "new");
  EXPECT_TRUE(b.grants.empty());
}

TEST(JsonDecode, IgnoreUnknownStillChecksSyntax) {
  // kIgnore skips unknown members of any shape and at any position, even before v.
  Result<Batch> b = json::Decode<Batch>(
      R"({"kind":"sudo","x":{"y":[1,-2.5e3,"z\u0041",null,true,{}]},"v":1,"id":"q"})",
      json::Unknown::kIgnore);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->kind, "sudo");
  EXPECT_EQ(b->id, "q");
  // A skipped value is still fully checked: offsets 23 and 21 point inside the ignored x.
  EXPECT_EQ(json::Decode<Batch>(R"({"v":1,"id":"a","x":[1,}})", json::Unknown::kIgnore)
                .error()
                .message(),
            "json: invalid character '}' at offset 23");
  EXPECT_EQ(json::Decode<Batch>(R"({"v":1,"id":"a","x":"\ud800"})", json::Unknown::kIgnore)
                .error()
                .message(),
            "json: lone surrogate in string at offset 21");
}

TEST(JsonRaw, KeepsExactBytes) {
  const std::string in =
      R"({"v":1,"grants":[{"principal":"agent-a","expiry":"2026-11-06T15:30:27Z",)"
      R"("statement":{"host":"h","requestID":"r"},"proof":{ "a" : [1, 2.50, "\u003c"] },"uid":7},)"
      R"({"principal":"agent-b","expiry":"2026-11-06T15:30:27Z","statement":null,"uid":0}]})";
  Result<GrantsFile> f = json::Decode<GrantsFile>(in);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->grants.size(), 2u);
  EXPECT_EQ(f->grants[0].proof.bytes(), R"({ "a" : [1, 2.50, "\u003c"] })");
  ASSERT_TRUE(f->grants[0].statement.has_value());
  EXPECT_EQ(f->grants[0].statement->host, "h");
  EXPECT_EQ(f->grants[0].uid, 7u);
  // A missing proof leaves the RawJson empty, and a null statement leaves the optional disengaged.
  EXPECT_TRUE(f->grants[1].proof.empty());
  EXPECT_FALSE(f->grants[1].statement.has_value());
  // Written back verbatim.
  EXPECT_EQ(json::EncodeCompact(*f), in);

  struct {
    std::string in;
    std::string bytes;  // empty: refused with err
    std::string err;
  } cases[] = {
      {" [1, 2] \n", "[1, 2]", ""},
      {"{}", "{}", ""},
      {R"("x")", R"("x")", ""},
      {"null", "null", ""},
      {"-0.5e+3", "-0.5e+3", ""},
      {"", "", "json: unexpected end of JSON input"},
      {"nul", "", "json: unexpected end of JSON input"},
      {"{} {}", "", "json: trailing data after object"},
      {"[1,]", "", "json: invalid character ']' at offset 3"},
      {R"({"a":1,})", "", "json: invalid character '}' at offset 7"},
      {R"({"a"})", "", "json: invalid character '}' at offset 4"},
      {"1.", "", "json: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // Parse accepts any single JSON value, not only objects, and trims surrounding whitespace.
    // Trailing data after any value uses the same "after object" message, and a truncated literal
    // or number reports unexpected end.
    Result<json::RawJson> r = json::RawJson::Parse(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->bytes(), c.bytes);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

TEST(JsonRaw, NestingIsBounded) {
  auto nested = [](int depth) {
    // The proof sits inside an object, an array and another object, so the total depth is depth
    // plus three.
    return R"({"v":1,"grants":[{"proof":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}]}";
  };
  // Depth is counted inside raw values too, so a raw member cannot carry unbounded nesting; 100
  // levels pass and 100000 fail.
  Result<GrantsFile> ok = json::Decode<GrantsFile>(nested(100));
  EXPECT_TRUE(ok) << ok.error().message();
  Result<GrantsFile> deep = json::Decode<GrantsFile>(nested(100000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "json: exceeded max depth");
}

TEST(JsonDecode, NullWhereGoHasNil) {
  // Lists, byte strings and optionals take null as empty or absent.
  Result<GrantsFile> f = json::Decode<GrantsFile>(
      R"({"v":1,"grants":[{"statement":{"host":"h","command":null}}]})");
  ASSERT_TRUE(f) << f.error().message();
  // A null command inside a present statement becomes an empty vector, the same as a missing one.
  EXPECT_TRUE(f->grants[0].statement->command.empty());
  Result<Batch> b = json::Decode<Batch>(R"({"v":1,"id":"a","grants":null,"nonce":null})");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(b->grants.empty());
  EXPECT_TRUE(b->nonce.empty());
}

TEST(JsonDecode, TopLevelListOfSecrets) {
  const std::string in = R"([{"name":"db","version":3,"half":"AAECAw=="},{"name":"k","version":0,"half":""}])";
  // When the target is a vector, Decode wants a top-level array, and error paths then start with
  // the element index, as in "[0].half".
  Result<std::vector<Half>> halves = json::Decode<std::vector<Half>>(in);
  ASSERT_TRUE(halves) << halves.error().message();
  ASSERT_EQ(halves->size(), 2u);
  EXPECT_EQ((*halves)[0].name, "db");
  EXPECT_EQ((*halves)[0].version, 3u);
  // The 4-byte buffer is read back through data() because SecretBytes is compared by contents
  // here.
  ASSERT_EQ((*halves)[0].half.size(), 4u);
  EXPECT_EQ((*halves)[0].half.data()[3], 3);
  EXPECT_TRUE((*halves)[1].half.empty());
  // Half has no omitempty flags, so version 0 and the empty half are written back and the text
  // matches the input.
  EXPECT_EQ(json::EncodeCompact(*halves), in);
  EXPECT_EQ(json::Decode<std::vector<Half>>(R"({"name":"db"})").error().message(),
            "json: want array");
  EXPECT_EQ(json::Decode<std::vector<Half>>(R"([{"name":"db","half":"AAECAw="}])")
                .error()
                .message(),
            R"(json: field "[0].half": illegal base64 data at input byte 4)");
}

TEST(JsonDecode, MapsOfNames) {
  using Copies = std::map<std::string, std::vector<Half>>;
  const std::string in = R"({"b":[{"name":"x","version":1,"half":""}],"a":[]})";
  // A std::map with string keys decodes from a JSON object whose member names become the keys.
  Result<Copies> m = json::Decode<Copies>(in);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_TRUE(m->at("a").empty());
  EXPECT_EQ(m->at("b")[0].name, "x");
  // Written in the map's (byte) order.
  EXPECT_EQ(json::EncodeCompact(*m), R"({"a":[],"b":[{"name":"x","version":1,"half":""}]})");
  EXPECT_EQ(json::EncodeCompact(Copies{}), "{}");
  // Null decodes to an empty map, but an array is refused, and a repeated key counts as a
  // duplicate field.
  Result<Copies> null = json::Decode<Copies>("null");
  ASSERT_TRUE(null) << null.error().message();
  EXPECT_TRUE(null->empty());
  EXPECT_EQ(json::Decode<Copies>(R"({"a":[],"a":[]})").error().message(),
            R"(json: duplicate field "a")");
  EXPECT_EQ(json::Decode<Copies>(R"({"a":[{"name":1}]})").error().message(),
            R"(json: field "a[0].name": want string)");
  EXPECT_EQ(json::Decode<Copies>("[]").error().message(), "json: want object");
}

}  // namespace
}  // namespace kiv
