// kiv-request render: a file rendered from a template with secrets in it,
// written by kiv serve into the requester's output directory once the
// owner approves.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <climits>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/text.h"
#include "kiv-request/answers.h"
#include "kiv-request/commands.h"
#include "kiv-request/journal.h"
#include "reqbody/body.h"
#include "reqbody/validate.h"

namespace kiv::kivrequest {

namespace {

using namespace std::chrono_literals;

// The template's text, from a file or standard input ("-"). Errors, shown
// as they are: "cannot open template file", "cannot read template",
// "template larger than 65536 bytes", "template is empty", "template is
// not valid UTF-8".
Result<std::string> ReadTemplate(const std::string& name, const Env& env) {
  // Asking for one byte past the maximum tells an over-long template apart from one exactly at the
  // limit: with a maximum of 65536, a read returns at most 65537 bytes, and any size above 65536
  // is refused below.
  const std::size_t limit = req::kMaxTemplate + 1;
  Fd fd;
  if (name != "-") {
    fd = Fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Error::New("cannot open template file");
  }
  // An opened file is read through its descriptor; for "-" no file is opened and the text comes
  // from env.ReadInput with the same limit.
  Result<std::string> text = fd.valid() ? ReadUpTo(fd.get(), limit, name) : env.ReadInput(limit);
  // The underlying read error is dropped; the caller only sees the fixed message.
  if (!text.ok()) return Error::New("cannot read template");
  // The size check comes before the UTF-8 check because a read cut at the limit can end inside a
  // multi-byte character, and that text must be reported as too large, not as invalid UTF-8.
  if (text->size() > req::kMaxTemplate)
    return Errorf("template larger than {} bytes", req::kMaxTemplate);
  if (text->empty()) return Error::New("template is empty");
  if (!ValidUTF8(*text)) return Error::New("template is not valid UTF-8");
  return text;
}

// path made absolute against the working directory, with "." and ".."
// taken out and repeated slashes folded; nullopt when the working
// directory cannot be read.
std::optional<std::string> Absolute(const std::string& path) {
  std::string full = path;
  // An empty path counts as relative, so Absolute("") gives the working directory itself.
  if (path.empty() || path[0] != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
    full = std::string(buf) + "/" + path;
  }
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  // The folding is purely textual and symbolic links are not resolved. Example: with working
  // directory "/home/a", "x//../y/." becomes "/home/a/x//../y/.", which keeps home, a, x, then
  // drops x for "..", keeps y, and gives "/home/a/y".
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Once no slash is left, the last part is the rest of the string and rest empties, which ends
    // the loop.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." above the root is dropped, so "/../etc" gives "/etc".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  // Each kept part gets a leading slash; with no parts the result is the root, "/".
  for (std::string_view p : parts) (out += '/') += p;
  return out.empty() ? "/" : out;
}

}  // namespace

// Checks flags and arguments, reads the template, files a render request as compact JSON under
// <dir>/requests, keeps a note of it and then waits in this process for the answer. The ttl
// defaults to 10 minutes and the wait to 15.
int RunRender(const std::vector<std::string>& args, Env& env) {
  std::string dir = kRuntimeDir;
  Duration ttl = 10min;
  Duration wait = 15min;
  Report rep;
  FlagSet fs("render");
  JSONFlag(fs, rep);
  fs.String(&dir, "dir", "kiv request directory");
  fs.Dur(&ttl, "ttl", "how long the rendered file lives");
  fs.Dur(&wait, "wait", "how long to wait for approval");
  if (std::optional<int> code = ParseFlags(fs, args, env)) return *code;
  const std::vector<std::string>& rest = fs.Args();
  // Exactly two arguments are needed: the template name (or "-") and the reason.
  if (rest.size() != 2) {
    env.Err("usage: kiv-request render [flags] <template-file | -> \"<reason>\"\n");
    return kUsageError;
  }
  const std::string& reason = rest[1];
  if (!req::ValidReason(reason)) {
    env.Err(fmt::format("kiv-request: reason must be 1 to {} printable characters on one line\n",
                        req::kMaxReason));
    return kUsageError;
  }
  // The ttl must lie within the request limits, while the wait only needs to be positive.
  if (ttl < req::kMinTTL || ttl > req::kMaxTTL) {
    env.Err(fmt::format("kiv-request: ttl must be between {} and {}\n",
                        DurationString(req::kMinTTL), DurationString(req::kMaxTTL)));
    return kUsageError;
  }
  if (wait <= Duration::zero()) {
    env.Err("kiv-request: wait must be positive\n");
    return kUsageError;
  }
  // The user name is needed later because the answer is looked for under <dir>/out/<user>.
  const std::optional<std::string> user = env.UserName(env.UID);
  if (!user) {
    env.Err("kiv-request: cannot determine current user\n");
    return kUsageError;
  }
  Result<std::string> text = ReadTemplate(rest[0], env);
  if (!text.ok()) {
    env.Err(fmt::format("kiv-request: {}\n", text.error()));
    return kUsageError;
  }
  // The directory is made absolute now, so the request path and f.Dir do not depend on the working
  // directory of whatever reads them later.
  const std::optional<std::string> root = Absolute(dir);
  if (!root) {
    env.Err("kiv-request: bad -dir\n");
    return kUsageError;
  }

  // A code is only drawn once an id exists; a failed id passes its error on, so the single check
  // below covers both.
  Result<std::string> id = TryRandomID();
  Result<std::string> code = id.ok() ? TryNewCode() : Result<std::string>(id.error());
  if (!id.ok() || !code.ok()) {
    env.Err("kiv-request: no randomness available\n");
    return kFailed;
  }
  req::RenderBody body;
  body.V = 1;
  body.Kind = req::kKindRender;
  body.ID = *id;
  body.Code = *code;
  body.Template = std::move(*text);
  body.Reason = reason;
  body.TTL = DurationString(ttl);
  if (Error err = FileRequest(*root + "/requests", *id, json::EncodeCompact(body))) {
    env.Err(fmt::format("kiv-request: cannot write request: {}\n", err));
    return kFailed;
  }

  Filed f;
  f.Kind = req::kKindRender;
  f.ID = *id;
  f.Code = *code;
  f.At = env.Now();
  f.Dir = *root;
  f.User = *user;
  Screen screen(env);
  screen.Err(fmt::format("kiv: request {} pending, code {}\n", *id, *code));
  screen.Err("kiv: approve in the kiv approval app\n");
  // A non-empty warning from KeepNote is shown, but the request stays filed and the wait goes on.
  if (std::string w = KeepNote(env, f); !w.empty()) screen.Err(w);
  return AwaitRender(screen, env, f, wait, rep);
}

// Fills the report's kind, id and code, then waits for the answer named by the id in
// <dir>/out/<user>. The flag passed is true unless JSON output was asked for.
int AwaitRender(Screen& screen, Env& env, const Filed& f, Duration wait, Report& rep) {
  rep.kind = f.Kind;
  rep.id = f.ID;
  rep.code = f.Code;
  const int status = WaitForAnswer(screen, env, f.Dir + "/out/" + f.User, f.ID, wait, !rep.json,
                                   "waiting for approval", &rep);
  // When the wait is interrupted or times out, the filed request is withdrawn so it no longer
  // waits for approval; rep.withdrawn is true only when WithdrawFiled returns kApproved. Other
  // statuses withdraw nothing.
  if (status == kInterrupted) {
    screen.Err(fmt::format("kiv: interrupted: withdrawing request {}\n", f.ID));
    rep.withdrawn = WithdrawFiled(screen, env, f, false) == kApproved;
    return rep.End(env, kInterrupted);
  }
  if (status == kTimedOut) rep.withdrawn = WithdrawFiled(screen, env, f, false) == kApproved;
  return rep.End(env, status);
}

}  // namespace kiv::kivrequest
