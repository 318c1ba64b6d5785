/*
 * Holds the checks that every request passes: the reason text, command lines, secret names and a
 * request's batch of targets. Command paths and arguments are matched against two fixed RE2
 * patterns. Each pattern is compiled on first use into a heap object that is never freed. Every
 * check returns an empty Error on success, or the first failing rule as an Error or a false
 * result. ValidCommands runs ValidCommand on each line before it looks for duplicates. secretSafe
 * is a separate, extra check for command lines that run with secrets.
 */
#include "reqbody/validate.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>

#include "base/text.h"

namespace kiv::req {

namespace {

// Each pattern is compiled once, on first use, and lives for the process.
const RE2& Pattern(const char* text) {
  // Logging is turned off because a pattern that fails to compile ends the process on the next
  // line anyway.
  RE2::Options opts;
  opts.set_log_errors(false);
  auto* re = new RE2(text, opts);
  if (!re->ok()) std::abort();  // a fixed pattern that does not compile is a build fault
  return *re;
}

// A function-local static is initialised once even with concurrent first callers, so each pattern
// is compiled exactly once.
const RE2& CommandPathPattern() {
  // Requires a leading slash followed by 1 to 200 characters from the set, so "/" alone fails and
  // the longest path is 201 characters.
  static const RE2& re = Pattern("^/[A-Za-z0-9._/+-]{1,200}$");
  return re;
}
const RE2& ArgumentPattern() {
  // Non-empty, at most 200 characters, and nothing outside the listed set. Blanks, quotes, $, ;,
  // *, backslashes and non-ASCII bytes all fail.
  static const RE2& re = Pattern("^[A-Za-z0-9._/@%+=:,-]{1,200}$");
  return re;
}

// FullMatch must cover the whole string; the ^ and $ in the patterns say the same thing again.
bool Match(std::string_view s, const RE2& re) { return RE2::FullMatch(s, re); }

bool EndsWith(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

// For "/opt/x/sudo" this returns "sudo"; a string with no slash is returned whole.
std::string_view LastElement(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Programs that turn one approved command into any command as any user.
constexpr std::string_view kUserSwitchers[] = {
    "su",     "sudo",    "sudoedit", "visudo", "doas",        "run0",
    "pkexec", "runuser", "login",    "kiv",    "kiv-request",
};

template <std::size_t N>
bool OneOf(std::string_view s, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

}  // namespace

// Counts code points, not bytes. For example, 200 two-byte characters (400 bytes) pass, while 201
// of any width fail.
bool ValidReason(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // A real U+FFFD is three bytes long, so only a one-byte U+FFFD marks a byte that is not valid
    // UTF-8.
    if (r.r == 0xFFFD && r.len == 1) return false;  // invalid UTF-8
    char32_t c = r.r;
    // Refuses C0 controls (tab, line feed and NUL among them), DEL, and the C1 range U+0080 to
    // U+009F.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == 0x2028 || c == 0x2029 || IsFormatRune(c)) return false;
    // The count is checked on each character, so the loop stops at the 201st without reading the
    // rest.
    if (++count > kMaxReason) return false;
    s.remove_prefix(r.len);
  }
  // An empty reason never enters the loop and fails here.
  return count >= 1;
}

Error ValidCommand(const std::vector<std::string>& argv) {
  // The path plus at most kMaxArguments, so argv may hold 1 to 17 elements.
  if (argv.empty() || argv.size() > 1 + kMaxArguments)
    return Errorf("command: a path and at most {} arguments", kMaxArguments);
  const std::string& path = argv[0];
  // ".." is refused anywhere in the path, including inside a name such as "a...b". A trailing
  // slash is refused because the path would then name a directory.
  if (!Match(path, CommandPathPattern()) || path.find("..") != std::string::npos ||
      EndsWith(path, "/"))
    return Error::New("command: the path must be absolute, without ..");
  // Only the last element is judged, so "/opt/sudo/bin/tool" and "/usr/bin/mysudo" pass while
  // "/opt/x/sudo" fails.
  std::string_view prog = LastElement(path);
  if (OneOf(prog, kUserSwitchers))
    return Error::New(fmt::format("command: {} is not allowed as one command", prog));
  if (prog == "machinectl") {
    // "shell" or "login" is refused in any argument position, so "-q login box" is caught too.
    for (std::size_t i = 1; i < argv.size(); ++i)
      if (argv[i] == "shell" || argv[i] == "login")
        return Error::New(
            fmt::format("command: machinectl {} is not allowed as one command", argv[i]));
  }
  // The arguments are checked after the program name, so a refused program is reported even when
  // its arguments are also bad.
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (!Match(argv[i], ArgumentPattern()))
      return Error::New("command: arguments may use letters, digits and . _ / @ % + = : , - only");
  return {};
}

Error ValidCommands(const std::vector<std::vector<std::string>>& commands) {
  if (commands.empty() || commands.size() > kMaxCommands)
    return Errorf("commands: 1 to {}", kMaxCommands);
  // Every line is validated first, so a bad line is reported before any duplicate, and the first
  // bad line in order wins.
  for (const auto& argv : commands)
    if (Error e = ValidCommand(argv)) return e;
  // The set compares whole argument vectors, so two lines that differ in one argument or in their
  // argument count are distinct.
  std::set<std::vector<std::string>> seen;
  for (const auto& argv : commands)
    if (!seen.insert(argv).second) return Error::New("commands: the same command twice");
  return {};
}

Error secretSafe(const std::vector<std::string>& argv) {
  // An empty argv passes here; ValidCommand is the check that refuses it.
  if (argv.empty()) return {};
  const std::string& path = argv[0];
  // This matches on the path's text ending, not on its last element, and the program is refused
  // whatever its arguments are.
  if (EndsWith(path, "systemd-run"))
    return Error::New("command: systemd-run in a window with secrets could publish them");
  if (EndsWith(path, "systemctl")) {
    // The systemctl subcommand is looked for in every argument position, so "--user
    // import-environment" is refused as well.
    for (std::size_t i = 1; i < argv.size(); ++i)
      if (argv[i] == "import-environment" || argv[i] == "set-environment")
        return Error::New(fmt::format("command: systemctl {} would publish the secrets", argv[i]));
  }
  return {};
}

Error ValidSecrets(const std::vector<std::string>& names) {
  if (names.empty() || names.size() > kMaxSecrets)
    return Errorf("secrets: 1 to {} names", kMaxSecrets);
  // The views point into names, which outlives the set. Comparison is exact, so "token" and
  // "TOKEN" are distinct.
  std::set<std::string_view> seen;
  for (const std::string& n : names)
    if (!SecretEnvName(n) || !seen.insert(n).second)
      return Error::New("secrets: bad, repeated or reserved name");
  return {};
}

Error Batch::Check(std::string_view target) const {
  // The shape comes first: an ID that is not of id form and a target count outside 2 to 5 share
  // one message.
  if (!ValidID(ID) || Targets.size() < kMinBatchTargets || Targets.size() > kMaxBatchTargets)
    return Errorf("batch: bad ID or not {} to {} targets", kMinBatchTargets, kMaxBatchTargets);
  std::set<std::string_view> seen;
  for (const std::string& t : Targets)
    if (!ValidHost(t) || !seen.insert(t).second) return Error::New("batch: bad or repeated target");
  // The request's own target must be one of the listed targets, compared exactly.
  if (!seen.contains(target)) return Error::New("batch: the request's own target is not in it");
  return {};
}

Error CheckBatch(const std::optional<Batch>& batch, std::string_view target) {
  // A missing batch gives an empty Error, which means pass.
  return batch ? batch->Check(target) : Error{};
}

}  // namespace kiv::req
