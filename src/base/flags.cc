/*
 * Registers typed flags that point at caller storage and parses command-line arguments into them.
 * Each registration wraps the pointer in a Flag whose variant alternative decides how Set parses
 * text and how Text prints the value. Define records the default text and stores the flag in a
 * name-sorted map. Parse walks the arguments, looks each name up, calls Flag::Set, records the
 * given names and keeps the unparsed tail. Usage builds the listing from the same map, and errors
 * go through the output callback and, unless turned off, end the process.
 */
#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "base/text.h"

namespace kiv {

namespace {

// Why a number did not parse, as the messages say it.
constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

// Outcome of a number parse; NumErrText turns kRange into the range message and anything else into
// the parse message.
enum class NumErr { kNone, kSyntax, kRange };

// Sets the 0x20 bit, which lowercases ASCII letters and keeps lowercase ones; only letters land in
// a to z, so comparing the result with letters is exact.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits (a base prefix counts as a digit).
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' for none yet, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  // A sign is not part of the digit sequence.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // After 0b, 0o or 0x the scan starts at index 2 as if a digit had just been seen, so "0x_ff"
  // passes; only hex lets a to f count as digits.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore must follow a digit, so "1__0" fails at the second one and "_1" at the
      // first.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after an underscore fails; other non-digits are left for ParseUnsigned to
    // reject.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails too.
  return saw != '_';
}

// An unsigned number whose base follows from its prefix: 0x/0X hex, 0o/0O
// and a plain leading 0 octal, 0b/0B binary, else decimal; underscores may
// separate digits.
std::pair<std::uint64_t, NumErr> ParseUnsigned(std::string_view s) {
  if (s.empty()) return {0, NumErr::kSyntax};
  // s0 keeps the prefix and underscores, because UnderscoreOK checks the whole spelling.
  const std::string_view s0 = s;
  unsigned base = 10;
  // A two-character "0x", "0b" or "0o" falls to the octal branch: "0x" becomes "x", which is not
  // an octal digit, so it is a syntax error. A lone "0" leaves nothing and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Any n at or above cutoff would overflow when multiplied by base; the addition is checked
  // separately. For base 10 the cutoff is 1844674407370955162.
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return {0, NumErr::kSyntax};
    }
    if (d >= base) return {0, NumErr::kSyntax};
    // Overflow is reported, with kMax, at the digit that causes it, before later characters are
    // examined.
    if (n >= cutoff) return {kMax, NumErr::kRange};
    n *= base;
    const std::uint64_t n1 = n + d;
    // Example: "18446744073709551616" reaches n = 18446744073709551610 after the multiply; adding
    // 6 wraps, so n1 < n and a range error is returned.
    if (n1 < n) return {kMax, NumErr::kRange};
    n = n1;
  }
  // Underscores are skipped while accumulating and their placement is checked once, at the end.
  if (underscores && !UnderscoreOK(s0)) return {0, NumErr::kSyntax};
  return {n, NumErr::kNone};
}

// A signed 64-bit number: an optional sign, then as ParseUnsigned.
std::pair<std::int64_t, NumErr> ParseSigned(std::string_view s) {
  if (s.empty()) return {0, NumErr::kSyntax};
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // A range error arrives as kMax, which the checks below also turn into kRange.
  auto [un, err] = ParseUnsigned(s);
  if (err == NumErr::kSyntax) return {0, err};
  // 2^63 is one past INT64_MAX and the magnitude of INT64_MIN, so only a negative number may reach
  // it.
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!neg && un >= kCutoff) return {0, NumErr::kRange};
  if (neg && un > kCutoff) return {0, NumErr::kRange};
  // "-9223372036854775808" is returned as INT64_MIN directly, since negating 2^63 as int64 would
  // overflow.
  if (neg) return {un == kCutoff ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(un),
                   NumErr::kNone};
  return {static_cast<std::int64_t>(un), NumErr::kNone};
}

// The boolean spellings: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseBool(std::string_view s, bool* v) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *v = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *v = false;
    return true;
  }
  return false;
}

// kNone never reaches here; callers test for it first.
const char* NumErrText(NumErr e) { return e == NumErr::kRange ? kRangeError : kParseError; }

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // pos skips past the inserted text, so a replacement that contains from, as "\n    \t" contains
  // "\n", is not matched again.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

struct FlagSet::Flag {
  using Ptr = std::variant<std::string*, bool*, int*, std::uint64_t*, Duration*,
                           std::vector<std::string>*>;
  Flag(Ptr ptr, std::string n, std::string u) : p(ptr), name(std::move(n)), usage(std::move(u)) {}

  Ptr p;
  std::string name;
  std::string usage;
  std::string def;  // the default in its text form, taken at registration

  bool IsBool() const { return std::holds_alternative<bool*>(p); }

  // The type word of the listing.
  const char* TypeName() const {
    // Cases follow the order of Ptr's alternatives: string, bool, int, uint64, Duration, list of
    // strings. Booleans have no type word, so the listing prints none.
    switch (p.index()) {
      case 0: return "string";
      case 1: return "";
      case 2: return "int";
      case 3: return "uint";
      case 4: return "duration";
      default: return "value";
    }
  }

  // The text an unset value of each alternative prints as; Usage hides the default when def equals
  // it.
  std::string ZeroText() const {
    switch (p.index()) {
      case 0: return "";
      case 1: return "false";
      case 4: return "0s";
      case 5: return "[]";
      default: return "0";
    }
  }

  std::string Text() const {
    struct V {
      std::string operator()(std::string* v) const { return *v; }
      std::string operator()(bool* v) const { return *v ? "true" : "false"; }
      std::string operator()(int* v) const { return std::to_string(*v); }
      std::string operator()(std::uint64_t* v) const { return std::to_string(*v); }
      std::string operator()(Duration* v) const { return DurationString(*v); }
      std::string operator()(std::vector<std::string>* v) const { return ListV(*v); }
    };
    return std::visit(V{}, p);
  }

  // Sets the value from text; on failure returns why ("parse error",
  // "value out of range") and leaves the value as it was.
  const char* Set(const std::string& s) {
    // Each branch parses into a local and writes through the pointer only on success, so a failed
    // Set leaves storage unchanged. A string accepts any text, even empty; a list appends, so
    // every occurrence adds one entry.
    if (auto* v = std::get_if<std::string*>(&p)) {
      **v = s;
    } else if (auto* v = std::get_if<bool*>(&p)) {
      bool b;
      if (!ParseBool(s, &b)) return kParseError;
      **v = b;
    } else if (auto* v = std::get_if<int*>(&p)) {
      auto [n, err] = ParseSigned(s);
      if (err != NumErr::kNone) return NumErrText(err);
      // ParseSigned works in 64 bits; values that fit there but not in int, such as 2147483648,
      // are a range error here.
      if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        return kRangeError;
      **v = static_cast<int>(n);
    } else if (auto* v = std::get_if<std::uint64_t*>(&p)) {
      auto [n, err] = ParseUnsigned(s);
      if (err != NumErr::kNone) return NumErrText(err);
      **v = n;
    } else if (auto* v = std::get_if<Duration*>(&p)) {
      auto d = ParseDuration(s);
      if (!d.ok()) return kParseError;
      **v = *d;
    } else if (auto* v = std::get_if<std::vector<std::string>*>(&p)) {
      (*v)->push_back(s);
    }
    return nullptr;
  }
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {
  // The default output flushes at once, so a message is out before a possible exit.
  out_ = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  };
}

const Error& FlagSet::ErrHelp() {
  // A function-local static, so every call returns the same object; Parse returns it for -h and
  // callers test against it.
  static const Error e = Error::New("flag: help requested");
  return e;
}

void FlagSet::SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

void FlagSet::SetExitOnError(bool exit_on_error) { exit_on_error_ = exit_on_error; }

bool FlagSet::Given(std::string_view name) const { return given_.find(name) != given_.end(); }

namespace {

// Registering a flag twice, or a name no command line can spell, is a
// programming error.
[[noreturn]] void BadDefinition(const std::function<void(std::string_view)>& out,
                                const std::string& msg) {
  out(msg + "\n");
  std::abort();
}

}  // namespace

void FlagSet::Define(std::shared_ptr<Flag> f) {
  // A leading - or an = in the name would be split off or rejected by Parse, so such a flag could
  // never be given.
  if (f->name.empty() || f->name[0] == '-')
    BadDefinition(out_, "flag " + Quote(f->name) + " begins with -");
  if (f->name.find('=') != std::string::npos)
    BadDefinition(out_, "flag " + Quote(f->name) + " contains =");
  if (flags_.count(f->name) != 0) BadDefinition(out_, name_ + " flag redefined: " + f->name);
  // def is the storage's text at registration; later writes to the storage do not change what
  // Usage shows.
  f->def = f->Text();
  std::string name = f->name;
  flags_.emplace(std::move(name), std::move(f));
}

void FlagSet::String(std::string* p, std::string name, std::string usage) {
  Define(std::make_shared<Flag>(p, std::move(name), std::move(usage)));
}
void FlagSet::Bool(bool* p, std::string name, std::string usage) {
  Define(std::make_shared<Flag>(p, std::move(name), std::move(usage)));
}
void FlagSet::Int(int* p, std::string name, std::string usage) {
  Define(std::make_shared<Flag>(p, std::move(name), std::move(usage)));
}
void FlagSet::Uint(std::uint64_t* p, std::string name, std::string usage) {
  Define(std::make_shared<Flag>(p, std::move(name), std::move(usage)));
}
void FlagSet::Dur(Duration* p, std::string name, std::string usage) {
  Define(std::make_shared<Flag>(p, std::move(name), std::move(usage)));
}
void FlagSet::Strings(std::vector<std::string>* p, std::string name, std::string usage) {
  Define(std::make_shared<Flag>(p, std::move(name), std::move(usage)));
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n";
  // flags_ is a std::map, so the listing comes out sorted by name.
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;

    // A name in back quotes in the usage text replaces the type word.
    std::string usage = f->usage;
    std::string type = f->TypeName();
    // Only the first pair of back quotes counts: "at most this many `bytes`" gives type "bytes"
    // and usage "at most this many bytes".
    if (auto i = usage.find('`'); i != std::string::npos) {
      if (auto j = usage.find('`', i + 1); j != std::string::npos) {
        type = usage.substr(i + 1, j - i - 1);
        usage = usage.substr(0, i) + type + usage.substr(j + 1);
      }
    }
    if (!type.empty()) line += " " + type;

    // A one-letter boolean keeps its text on the same line.
    if (line.size() <= 4) {
      // line is "  -x" only for a one-letter name without a type word, i.e. a boolean; "  -n int"
      // is longer and gets its own line.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    // Further usage lines get the same indentation as the first.
    ReplaceAll(usage, "\n", "\n    \t");
    line += usage;

    if (f->def != f->ZeroText()) {
      // String defaults are quoted, so the bounds of the value show.
      if (std::holds_alternative<std::string*>(f->p)) {
        line += " (default " + Quote(f->def) + ")";
      } else {
        line += " (default " + f->def + ")";
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // fail prints the message and then the listing, and returns an error with the same message.
  auto fail = [this](std::string msg) {
    out_(msg + "\n");
    out_(Usage());
    return Error::New(std::move(msg));
  };

  Error err;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An argument that stops parsing is not consumed, so it starts rest_; an empty string or a
    // lone "-" ends up there.
    if (s.size() < 2 || s[0] != '-') break;  // not a flag, or a lone "-"
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // A third dash or a name starting with = is a syntax error; i has not moved yet, so the bad
    // argument stays in rest_.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err = fail("bad flag syntax: " + s);
      break;
    }
    // From here the argument counts as consumed, even if the flag turns out unknown or its value
    // fails.
    ++i;

    bool has_value = false;
    std::string value;
    // The value is split at the first =, so "-str=a=b" sets "a=b"; the search starts at 1 because
    // a leading = was rejected above.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help reach this branch only when no flag of that name is defined; the listing is
      // printed without a message.
      if (name == "help" || name == "h") {
        out_(Usage());
        err = ErrHelp();
      } else {
        err = fail("flag provided but not defined: -" + name);
      }
      break;
    }
    Flag& f = *it->second;
    if (f.IsBool()) {
      // A boolean never takes the next argument as its value.
      if (const char* why = f.Set(has_value ? value : "true")) {
        err = fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + why);
        break;
      }
    } else {
      // The next argument is taken as the value even if it starts with a dash, so "-str -on" sets
      // str to "-on".
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) {
        err = fail("flag needs an argument: -" + name);
        break;
      }
      if (const char* why = f.Set(value)) {
        err = fail("invalid value " + Quote(value) + " for flag -" + name + ": " + why);
        break;
      }
    }
    // Only successfully set flags are recorded, and given_ is never cleared, so names accumulate
    // across Parse calls.
    given_.insert(name);
  }
  // rest_ is replaced on each call; after an error it starts past the failing argument, or at it
  // for a syntax error.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  if (err && exit_on_error_) {
    // std::_Exit skips stdio flushing, so every stream is flushed first; help exits 0 and any
    // other error 2.
    std::fflush(nullptr);
    std::_Exit(err.Is(ErrHelp()) ? 0 : 2);
  }
  return err;
}

}  // namespace kiv
