// The shared patterns.
#include "kiv/core/patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::core {
namespace {

TEST(PatternsTest, Match) {
  // Compiled first, so a pattern that does not compile ends the process here.
  patterns::CompileAll();
  EXPECT_TRUE(RE2::FullMatch("agent-web1", patterns::agentAccount()));
  EXPECT_FALSE(RE2::FullMatch("agent-", patterns::agentAccount()));
  EXPECT_FALSE(RE2::FullMatch("agent-Web", patterns::agentAccount()));
  std::string scope, uid, session;
  // The three groups capture the scope path, the numeric user id and the session id.
  EXPECT_TRUE(RE2::FullMatch("0::/user.slice/user-1001.slice/session-c12.scope",
                             patterns::cgroupSession(), &scope, &uid, &session));
  EXPECT_EQ(uid, "1001");
  EXPECT_EQ(session, "c12");
  EXPECT_TRUE(RE2::FullMatch("logs.example.net:30344", patterns::sudoLogServer()));
  // Without a port, the log server pattern does not match.
  EXPECT_FALSE(RE2::FullMatch("logs.example.net", patterns::sudoLogServer()));
  EXPECT_TRUE(RE2::FullMatch("/usr/bin/systemctl", patterns::sudoersPath()));
  // A path with a space does not match.
  EXPECT_FALSE(RE2::FullMatch("/usr/bin/a b", patterns::sudoersPath()));
  std::string account;
  // (?m) lets ^ match at the start of any line, so the root line is found after the comment line.
  EXPECT_TRUE(RE2::PartialMatch("# x\nagent-a ALL=(ALL:ALL) NOTAFTER=20261106153027Z ALL\n",
                                patterns::sudoersRootLine(), &account));
  EXPECT_EQ(account, "agent-a");
  std::string runas, rest;
  // The window rule captures the account, the run-as list with its parentheses, and the command
  // that follows the NOTAFTER and TIMEOUT options.
  EXPECT_TRUE(RE2::PartialMatch("agent-b ALL=(root) NOTAFTER=20261106153027Z TIMEOUT=5m /bin/ls\n",
                                patterns::sudoersWindowRule(), &account, &runas, &rest));
  EXPECT_EQ(runas, "(root)");
  EXPECT_EQ(rest, "/bin/ls");
  EXPECT_TRUE(RE2::PartialMatch("Defaults log_output", patterns::sudoersConflict()));
  EXPECT_TRUE(RE2::PartialMatch("ALL   ALL =", patterns::sudoersConflict()));
  EXPECT_TRUE(RE2::PartialMatch("#1001 ALL", patterns::sudoersNumericUser()));
  EXPECT_TRUE(RE2::PartialMatch("@includedir /etc/sudoers.d", patterns::sudoersInclude()));
}

}  // namespace
}  // namespace kiv::core
