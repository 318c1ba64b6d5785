/*
 * Rebuilds the generated sudoers file from the current grants and the live local sudo windows,
 * then applies it. rootWindows and commandWindows reduce grants to per-account root windows and
 * per-account command rules. syncRootWith combines these with localRules, picks the session log
 * target and renders the text. It writes the text with writeSudoers only when something changed,
 * removes the file when nothing is left, and ends the sessions of accounts whose rules closed. It
 * then tells the seams which local windows remain. Problems are gathered along the way and
 * returned as one error instead of stopping the pass.
 */
#include "kiv/expire/root.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "kiv/core/sudo_transport.h"
#include "kiv/expire/sudo.h"
#include "reqbody/validate.h"

namespace kiv::expire {

namespace {

// The generated file is read up to this size. It is kiv's own file, and
// with many command rules it grows past 64 KiB: a read cut short would hide
// the rules a pass closes, and their sessions would not end.
constexpr std::size_t kMaxSudoers = 16 << 20;

// Joins argv with single spaces for log lines: {"a","-b","c"} gives "a -b c".
std::string Words(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

sudoers::RootWindows rootWindows(const std::vector<grant::Grant>& grants, Time now) {
  sudoers::RootWindows out;
  for (const grant::Grant& g : grants) {
    // Skipped: grants without a statement, non-root statements, invalid agent accounts, and grants
    // already expired at now. An expiry equal to now counts as expired.
    if (!g.statement || !g.statement->root || !ValidAgentAccount(g.principal) || !g.expiry.After(now)) continue;
    auto [it, added] = out.emplace(g.principal, g.expiry);
    // Several root grants of one account merge to the latest expiry: expiries of 10:00 and 12:00
    // give 12:00.
    if (!added && g.expiry.After(it->second)) it->second = g.expiry;
  }
  return out;
}

sudoers::CommandWindows commandWindows(const std::vector<grant::Grant>& grants, Time now,
                                       const std::function<Error(const std::string&)>& checkProgram) {
  sudoers::CommandWindows out;
  for (const grant::Grant& g : grants) {
    if (!g.statement || g.statement->root || g.statement->command.empty() || !ValidAgentAccount(g.principal) ||
        !g.expiry.After(now))
      continue;
    const std::vector<std::string>& argv = g.statement->command;
    Error bad = req::ValidCommand(argv);
    // checkProgram is asked about argv[0] only, and only when the command itself is valid. Either
    // failure drops just this grant, with a log line.
    if (!bad) bad = checkProgram(argv[0]);
    if (bad) {
      Logf("expire: no sudo for {}: {}", g.principal, bad);
      continue;
    }
    std::vector<sudoers::cmdRule>& rules = out[g.principal];
    // Identical argv from several grants become one rule, running from the earliest issue time to
    // the latest expiry. Grants issued at 9:00 ending 11:00 and issued at 10:00 ending 12:00 give
    // 9:00 to 12:00.
    auto same = std::find_if(rules.begin(), rules.end(), [&](const sudoers::cmdRule& r) { return r.argv == argv; });
    if (same == rules.end()) {
      rules.push_back({argv, g.statement->issuedAt, g.expiry});
      continue;
    }
    if (g.expiry.After(same->end)) same->end = g.expiry;
    if (g.statement->issuedAt.Before(same->start)) same->start = g.statement->issuedAt;
  }
  return out;
}

Error writeSudoers(const std::string& path, const std::string& content,
                   const std::function<Error(const std::string&)>& validate) {
  AtomicOptions how;
  how.mode = 0440;
  how.temp = TempFile::kUnique;
  how.check = validate;
  WriteStep step = WriteStep::kCreate;
  // step reports the stage that failed, which chooses the wrapping below.
  Error err = AtomicWriteFile(path, content, how, &step);
  if (!err) return err;
  switch (step) {
    case WriteStep::kMode:
      return Error::Wrap("sudoers: chmod", err);
    case WriteStep::kWrite:
      return Error::Wrap("sudoers: write", err);
    case WriteStep::kSync:
      return Error::Wrap("sudoers: sync", err);
    case WriteStep::kClose:
      return Error::Wrap("sudoers: close", err);
    case WriteStep::kCheck:
      // The validator's error is returned without a prefix.
      return err;
    case WriteStep::kPublish:
      return Error::Wrap("sudoers: rename", err);
    case WriteStep::kOpenDir:
    case WriteStep::kSyncDir:
      // Renamed: the new file is in place, only flushing its directory
      // failed. Treating it as not installed would remove it and end every
      // window it holds.
      Logf("expire: sudoers: {} is in place; flushing its directory: {}", path, err);
      return Error();
    default:
      // Any other step, kCreate included, gets the plain "sudoers" prefix.
      return Error::Wrap("sudoers", err);
  }
}

Error syncRootWith(const core::config& c, const core::Seams& seams, const std::vector<grant::Grant>& grants,
                   const std::vector<core::liveSudo>& windows, Time now) {
  std::vector<std::string> errors;
  // Only non-empty errors are collected.
  auto keep = [&errors](const Error& e) {
    if (e) errors.push_back(e.message());
  };

  sudoers::RootWindows root = rootWindows(grants, now);
  sudoers::CommandWindows commands = commandWindows(grants, now, seams.checkProgram);
  std::vector<sudoers::localRule> local = localRules(windows, now, seams.checkProgram);

  const std::string& path = c.sudoers;
  std::string current;
  bool existed = true, unreadable = false;
  // A missing file is only noted. Any other read failure marks the file unreadable, so it is
  // rewritten, or removed, even when the new text would match.
  if (Result<std::string> r = readRegular(path, kMaxSudoers); r.ok()) {
    current = std::move(*r);
  } else if (r.error().Is(ErrNotExist())) {
    existed = false;
  } else {
    Logf("expire: {} unreadable ({}); removing it", path, r.error());
    unreadable = true;
  }

  // Where the rules send sessions: the log server over TLS, or the relay
  // on loopback (sudo_transport.h); decided only when there are rules.
  sudoers::LogTarget target{c.sudoLogServer, c.sudoLogCA, false};
  // The transport is chosen only when some rule exists. If no log target can be had, all three
  // rule sets are dropped, and the file is removed below if it existed.
  if (!root.empty() || !commands.empty() || !local.empty()) {
    Result<core::TransportChoice> choice = core::sudoTransport(c, seams);
    Result<sudoers::LogTarget> t =
        choice.ok() ? core::sudoLogTarget(c, choice->transport) : Result<sudoers::LogTarget>(choice.error());
    if (t.ok()) {
      target = std::move(*t);
    } else {
      keep(Error::Wrap("no sudo rules", t.error()));
      root.clear();
      commands.clear();
      local.clear();
    }
  }

  // If checkProgram refuses kivBin, every local rule is dropped.
  if (!local.empty())
    if (Error e = seams.checkProgram(c.kivBin)) {
      keep(Error::Wrap("no local sudo", e));
      local.clear();
    }
  std::string localText;
  // This also runs when local is empty. A rendering error drops all local rules.
  if (Result<std::string> t = sudoers::localSudoers(local, target, c.kivBin); t.ok()) {
    localText = std::move(*t);
  } else {
    keep(t.error());
    local.clear();
  }
  std::string content;
  if (!root.empty() || !commands.empty()) {
    if (Result<std::string> t = sudoers::sudoersFor(root, commands, target); t.ok()) {
      content = std::move(*t);
    } else {
      keep(t.error());
      root.clear();
      commands.clear();
    }
  }
  // Local rules alone still need the file header.
  if (content.empty() && !localText.empty()) content = sudoers::kHeader;
  content += localText;

  // The file is written only when the text changed or the old file could not be read. An unchanged
  // file is left alone and nothing is logged.
  if (!content.empty() && (content != current || unreadable)) {
    if (Error e = writeSudoers(path, content, seams.validateSudoers)) {
      keep(e);
      // A failed write clears content and local. The file is then removed below, every account in
      // the old text counts as closed, and no local window stays open.
      content.clear();
      local.clear();
    } else {
      for (const auto& [account, end] : root) Logf("expire: root through sudo for {} until {}", account, Stamp(end));
      for (const auto& [account, rules] : commands)
        for (const sudoers::cmdRule& r : rules)
          Logf("expire: sudo for {} of {} until {}", account, Quote(Words(r.argv)), Stamp(r.end));
      for (const sudoers::localRule& r : local)
        Logf("expire: local sudo window {} for {} until {}", r.id, r.user, Stamp(r.end));
    }
  }
  // The file is removed when nothing is left to write and one was there. ENOENT is not counted as
  // a problem.
  if (content.empty() && existed && ::unlink(path.c_str()) != 0 && errno != ENOENT)
    keep(Error::Wrap("cannot remove " + path, Error::Sys("remove", path, errno)));

  Error ended;
  // rulesClosed compares the old and new texts. Every account whose rules went has its sessions
  // ended; all are tried, but only the first failure is kept.
  for (const std::string& account : sudoers::rulesClosed(current, content)) {
    Logf("expire: a sudo window of {} closed: ending its sessions", account);
    if (Error e = seams.endAccount(account); e && !ended) ended = e;
  }
  keep(ended);

  // The local windows that keep rules; what is left of the others goes.
  std::set<std::string> open;
  for (const sudoers::localRule& r : local) open.insert(r.id);
  // A failure to close the other local windows is only logged, never returned.
  if (Error e = seams.closeSudoWindows(open)) Logf("expire: {}", e);

  if (errors.empty()) return Error();
  std::string joined;
  // Problems are joined with newlines, unlike Joined's "; ".
  for (const std::string& e : errors) joined += (joined.empty() ? "" : "\n") + e;
  return Error::New(joined);
}

}  // namespace kiv::expire
