/*
 * Holds the process-wide regular expressions. Each accessor builds its pattern on the first call
 * into a function-local static and returns that same object afterwards. Patterns written here go
 * through Compile, and those the sudoers library builds go through Checked; either way, a pattern
 * that failed to compile is logged and ends the program. CompileAll calls every accessor, so such
 * a failure shows at start.
 */
#include "kiv/core/patterns.h"

#include <string>

#include "base/log.h"
#include "kiv/core/exit.h"
#include "sudoers/sudoers.h"

namespace kiv::core::patterns {

namespace {

const RE2& Compile(const char* text) {
  RE2::Options opts;
  // RE2's own error logging is off, so the failure is reported once, by the Logf below.
  opts.set_log_errors(false);
  auto* re = new RE2(text, opts);  // lives for the whole process
  if (!re->ok()) {
    Logf("pattern {} does not compile: {}", text, re->error());
    Exit(1);
  }
  return *re;
}

// A pattern compiled where its rules are made (the sudoers library), checked
// here like the others.
const RE2& Checked(const RE2& re) {
  if (!re.ok()) {
    Logf("pattern {} does not compile: {}", re.pattern(), re.error());
    Exit(1);
  }
  return re;
}

}  // namespace

const RE2& agentAccount() {
  // Matches agent- followed by 1 to 30 lowercase letters, digits or hyphens, so agent- alone does
  // not match.
  static const RE2& re = Compile("^agent-[a-z0-9-]{1,30}$");
  return re;
}

const RE2& cgroupSession() {
  static const RE2& re =
      Compile(R"(^0::(/user\.slice/user-([0-9]+)\.slice/session-([0-9A-Za-z]+)\.scope)$)");
  return re;
}

const RE2& sudoLogServer() {
  static const RE2& re = Checked(sudoers::logServerPattern());
  return re;
}

const RE2& sudoersPath() {
  static const RE2& re = Checked(sudoers::pathPattern());
  return re;
}

const RE2& sudoersAgentLine() {
  static const RE2& re = Checked(sudoers::agentLinePattern());
  return re;
}

const RE2& sudoersRootLine() {
  static const RE2& re = Compile(R"((?m)^(agent-[a-z0-9-]{1,30}) ALL=\(ALL:ALL\))");
  return re;
}

const RE2& sudoersWindowRule() {
  static const RE2& re = Checked(sudoers::windowRulePattern());
  return re;
}

const RE2& sudoersConflict() {
  static const RE2& re = Checked(sudoers::conflictPattern());
  return re;
}

const RE2& sudoersNumericUser() {
  static const RE2& re = Checked(sudoers::numericUserPattern());
  return re;
}

const RE2& sudoersInclude() {
  static const RE2& re = Checked(sudoers::includePattern());
  return re;
}

void CompileAll() {
  agentAccount();
  cgroupSession();
  sudoLogServer();
  sudoersPath();
  sudoersAgentLine();
  sudoersRootLine();
  sudoersWindowRule();
  sudoersConflict();
  sudoersNumericUser();
  sudoersInclude();
}

}  // namespace kiv::core::patterns
