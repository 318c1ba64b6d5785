// Secret templates and the output files they are rendered into.
//
// Template language: a small subset of the common double-brace syntax.
// Text outside actions is copied as it is; "{{- " and " -}}" remove the
// white space on their side of an action; a comment ("{{/* ... */}}") gives
// nothing; the only action is {{ secret "NAME" }} (the name in double
// quotes or backquotes, matching ^[A-Za-z_][A-Za-z0-9_]{0,127}$). Nothing
// else is allowed: no variables, pipelines, other functions, conditionals,
// loops, definitions or includes. At most 65536 bytes and 64 distinct names.
//
// Output files (under the runtime directory `run`):
//   run/out/<user>/<id>[.err]        rendered outputs and refusals, 0640
//   run/sudo-secrets/<sudo id>/NAME  one sudo window's secrets, 0600
//   run/sudo-secrets/<sudo id>/uid   the requesting account's uid
// Every output file's modification time is the moment it expires; the
// sweeps remove a file once that moment has passed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"

namespace kiv::render {

inline constexpr std::size_t kMaxTemplate = 65536;
inline constexpr std::size_t kMaxNames = 64;
inline constexpr std::size_t kMaxSudoSecrets = 4;

// Secret values by name; each is wiped when the map goes away.
using Values = std::map<std::string, SecretBytes>;

// One piece of a parsed template: text to copy, or a secret reference.
struct Piece {
  bool secret = false;
  std::string_view text;  // points into the template
  std::string name;
};

// Parses a template into its pieces. Errors, in this order:
//   "render: template too large"
//   "render: template syntax error or unsupported construct"
//   "render: template definitions are not allowed"
//   then for the top-level pieces in order:
//   "render: only {{ secret \"NAME\" }} actions are allowed"
//   "render: invalid secret name"
//   "render: unsupported template construct"
//   "render: too many distinct secret names"
Result<std::vector<Piece>> parseTemplate(std::string_view tmpl);

// The distinct secret names of a template, sorted in byte order.
Result<std::vector<std::string>> Names(std::string_view tmpl);

// The template with every secret reference replaced by its value, built in
// one buffer of exactly the output's size. A name without a value:
//   "render: no value for secret <q name>"
Result<SecretBytes> Execute(std::string_view tmpl, const Values& values);

// Creates dir/name as a new file holding data (writeNew) and returns its
// path. The name must match ^[a-z2-7]{26}(\.err)?$, else "render: invalid
// output name".
Result<std::string> WriteNamed(const std::string& dir, std::string_view name,
                               std::span<const std::uint8_t> data, Time expiry);

// Creates path as a new file with mode 0640 (whatever the file-creation
// mask) holding data, whose access and modification times are expiry. The
// file is written under a temporary name beside it (".<name>.<random>") and
// gets its times before it is linked to path, so a sweep never sees the
// output without its expiry; an existing path (a file, a link, anything) is
// left alone and fails the write. Errors, in the output's words:
// "render: create output: open <path>: %w", "render: chmod output: %w",
// "render: write output: %w", "render: close output: %w". Nothing is left
// behind after a failure: no temporary file and no output.
Error writeNew(const std::string& path, std::span<const std::uint8_t> data, Time expiry);

// How long a writer's temporary file is left to its writer: the sweeps
// remove a name that is not an output's (or a secret's) only once its
// status last changed (st_ctime, which no one can set back) that long ago,
// since it carries the expiry as its modification time only just before it
// is linked into place.
inline constexpr Duration kTempGrace = std::chrono::minutes(1);

// The outcome of a sweep: how many files went, and the first error kept.
struct Swept {
  int count = 0;
  Error err;
};

// Removes the regular files in run/out/*/ whose modification time lies
// before now - grace; a name that is not an output name (a writer's
// temporary file, or one left behind) only once its status has not changed
// for kTempGrace as well. A missing run/out is no error. Errors are
// kept and the sweep goes on: "render: read out dir: %w", "render: read
// user dir: %w", "render: remove: %w". Only regular files in directories
// are looked at (nothing is followed); directories are never removed.
Swept Sweep(const std::string& run, Duration grace, Time now);

// Writes the secrets of one sudo command window: run/sudo-secrets/<sudoID>
// (0700) with one file per value (0600, the raw value) and the file uid
// (the decimal uid). Each file is written as writeNew writes an output: its
// times are set to expiry before its name appears. Errors:
//   "render: bad sudo request id or secrets"     (an id not of request form,
//                                                 or not 1 to 4 values)
//   "render: <run>/sudo-secrets missing or not 0700 (kiv prepare)"
//   "render: secrets for this sudo request were delivered already"
//   "render: bad secret name <q>"                 (also the name uid)
// and the errors of the file system. Any error after the request
// directory was made removes it with everything in it.
Error WriteSudoSecrets(const std::string& run, std::string_view sudoID, uid_t uid,
                       const Values& values, Time expiry);

// Whether the sudo window of a request id, whose secrets directory has the
// given modification time, is over.
using WindowOver = std::function<bool(const std::string& id, Time start)>;

// Removes expired or finished sudo secrets: non-directories in
// run/sudo-secrets go; in each request directory a file is kept only when
// the window is not over (over, when given), it is a regular file and its
// modification time is after now; while the window is not over, a name that
// is not a secret name (a writer's temporary file) is kept as well until
// its status has not changed for kTempGrace. A directory left empty is
// removed, except one that was empty already and changed within kTempGrace
// while its window is not over: a delivery that has just made it. count is
// the number of files removed; removal errors are not reported.
Swept SweepSudoSecrets(const std::string& run, Time now, const WindowOver& over);

}  // namespace kiv::render
