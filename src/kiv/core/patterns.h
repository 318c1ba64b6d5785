// The patterns several commands share, each compiled once at start.
#pragma once

#include <re2/re2.h>

namespace kiv::core::patterns {

const RE2& agentAccount();        // an agent account name
const RE2& cgroupSession();       // a Linux login session's control-group line
const RE2& sudoLogServer();       // the sudo log server's host and port
const RE2& sudoersPath();         // an absolute path written into sudoers rules
const RE2& sudoersAgentLine();    // agent lines in a sudoers file
const RE2& sudoersRootLine();     // full-root agent lines
const RE2& sudoersWindowRule();   // windowed agent rules
const RE2& sudoersConflict();     // conflicting content in other sudoers files
const RE2& sudoersNumericUser();  // a numeric user id in sudoers
const RE2& sudoersInclude();      // sudoers include lines

// Compiles every pattern; a pattern that does not compile stops the program
// (logged, then core::Exit(1)). Called once before dispatch, for every
// command but authorized-keys, which uses none of them.
void CompileAll();

}  // namespace kiv::core::patterns
