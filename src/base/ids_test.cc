/*
 * Table tests for the identifier checks declared in base/ids.h. Each case pairs a check with an
 * input and the expected verdict. Lengths are built with std::string(n, c), so the boundary cases
 * sit exactly at each pattern's limit and one past it. Four suites look at the checks from
 * different sides: a shared pattern table, accepted and refused ValidLocalUser names, ids with
 * hosts and secret names, and SecretEnvName's reserved names matched exactly, by prefix and by
 * suffix, in any letter case.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace kiv {
namespace {

// Each row carries a name for failure messages. Because every check is a full match, any extra
// byte must make the check fail, including a trailing line end.
TEST(Identifiers, Patterns) {
  // The 26 letters are the exact length of the id pattern. substr(1) gives 25 and appending "a"
  // gives 27, the two lengths on either side of the limit.
  const std::string id = "abcdefghijklmnopqrstuvwxyz";  // 26
  struct {
    const char* what;
    // A plain function pointer, so every check with the string_view signature fits the same table.
    bool (*check)(std::string_view);
    std::string in;
    bool ok;
  } cases[] = {
      {"id", ValidID, id, true},
      {"id of 2-7", ValidID, "234567234567234567234567aa", true},
      {"id too short", ValidID, id.substr(1), false},
      {"id too long", ValidID, id + "a", false},
      {"id upper case", ValidID, "Abcdefghijklmnopqrstuvwxyz", false},
      {"id with 1", ValidID, "1bcdefghijklmnopqrstuvwxyz", false},
      {"id with 8", ValidID, "8bcdefghijklmnopqrstuvwxyz", false},
      {"id with line end", ValidID, id.substr(1) + "\n", false},
      {"code", ValidCode, "ABC23", true},
      {"code of the whole alphabet", ValidCode, "XYZ89", true},
      {"code with I", ValidCode, "ABCDI", false},
      {"code with L", ValidCode, "ABCDL", false},
      {"code with O", ValidCode, "ABCDO", false},
      {"code with U", ValidCode, "ABCDU", false},
      {"code with 0", ValidCode, "ABCD0", false},
      {"code with 1", ValidCode, "ABCD1", false},
      {"code lower case", ValidCode, "abcde", false},
      {"code of 4", ValidCode, "ABCD", false},
      {"code of 6", ValidCode, "ABCDEF", false},
      {"code with line end", ValidCode, "ABCD\n", false},
      {"host", ValidHost, "web-1", true},
      {"host of one digit", ValidHost, "7", true},
      {"host of 63", ValidHost, "a" + std::string(62, 'b'), true},
      {"host of 64", ValidHost, "a" + std::string(63, 'b'), false},
      {"host starting with -", ValidHost, "-web", false},
      {"host with dot", ValidHost, "web.example", false},
      {"host upper case", ValidHost, "Web", false},
      {"host empty", ValidHost, "", false},
      {"user", ValidLocalUser, "alice", true},
      {"user with underscore first", ValidLocalUser, "_svc", true},
      {"user of 32", ValidLocalUser, "a" + std::string(31, 'b'), true},
      {"user of 33", ValidLocalUser, "a" + std::string(32, 'b'), false},
      {"user root", ValidLocalUser, "root", false},
      {"user agent-x", ValidLocalUser, "agent-x", false},
      {"user kiv", ValidLocalUser, "kiv", false},
      {"user kiv-gate", ValidLocalUser, "kiv-gate", false},
      {"user kivrunner", ValidLocalUser, "kivrunner", true},
      {"user upper case", ValidLocalUser, "Alice", false},
      {"user starting with digit", ValidLocalUser, "1alice", false},
      {"agent account", ValidAgentAccount, "agent-web1", true},
      {"agent account of one", ValidAgentAccount, "agent-x", true},
      {"agent account of 30", ValidAgentAccount, "agent-" + std::string(30, 'a'), true},
      {"agent account of 31", ValidAgentAccount, "agent-" + std::string(31, 'a'), false},
      {"agent account bare prefix", ValidAgentAccount, "agent-", false},
      {"agent account upper case", ValidAgentAccount, "agent-Web", false},
      {"agent account with underscore", ValidAgentAccount, "agent-a_b", false},
      {"agent account without dash", ValidAgentAccount, "agentx", false},
      {"agent account with line end", ValidAgentAccount, "agent-x\n", false},
      {"account name root", ValidAccountName, "root", true},
      {"account name kiv-gate", ValidAccountName, "kiv-gate", true},
      {"account name of 33", ValidAccountName, "a" + std::string(32, 'b'), false},
      {"account name starting with -", ValidAccountName, "-a", false},
      {"push principal agent", ValidPushPrincipal, "agent-build", true},
      {"push principal local", ValidPushPrincipal, "root", true},
      {"push principal long agent", ValidPushPrincipal, "agent-" + std::string(30, 'a'), true},
      {"push principal too long", ValidPushPrincipal, "agent-" + std::string(31, 'a'), false},
      {"push principal capital", ValidPushPrincipal, "agent-Build", false},
      {"push principal empty", ValidPushPrincipal, "", false},
      {"output", ValidOutputName, id, true},
      {"output refusal", ValidOutputName, id + ".err", true},
      {"output other suffix", ValidOutputName, id + ".txt", false},
      {"output short suffix", ValidOutputName, id + ".er", false},
      {"output suffix alone", ValidOutputName, ".err", false},
      {"output with path", ValidOutputName, "../" + id, false},
      {"output twice refused", ValidOutputName, id + ".err.err", false},
      {"output user", ValidOutputUser, "alice", true},
      {"output user starting with a digit", ValidOutputUser, "1password", true},
      {"output user starting with -", ValidOutputUser, "-x", true},
      {"output user of 32", ValidOutputUser, std::string(32, 'a'), true},
      {"output user of 33", ValidOutputUser, std::string(33, 'a'), false},
      {"output user empty", ValidOutputUser, "", false},
      {"output user dot", ValidOutputUser, ".", false},
      {"output user dot dot", ValidOutputUser, "..", false},
      {"output user with slash", ValidOutputUser, "a/b", false},
      {"output user upper case", ValidOutputUser, "Alice", false},
  };
  // EXPECT_EQ continues after a mismatch, so one run reports every failing row by its name and its
  // input passed through Quote.
  for (const auto& c : cases) EXPECT_EQ(c.check(c.in), c.ok) << c.what << ": " << Quote(c.in);
}

// "agent" and "kivx" pass because only the exact names "root" and "kiv" and the prefixes "agent-"
// and "kiv-" are reserved. "agent-" is refused here even though it is not a valid agent account.
// The 33-letter string is one past the 32 the account form allows.
TEST(FormsTest, ValidLocalUser) {
  for (const char* ok : {"alice", "_svc", "a", "deploy-bot", "x_1", "kivx", "agent",
                         "abcdefghijklmnopqrstuvwxyzabcdef"})
    EXPECT_TRUE(ValidLocalUser(ok)) << ok;
  for (const char* bad :
       {"", "root", "agent-x", "agent-", "kiv", "kiv-gate", "kiv-", "Alice", "aLice", "1abc",
        "-abc", "a.b", "a b", "abcdefghijklmnopqrstuvwxyzabcdefg"})
    EXPECT_FALSE(ValidLocalUser(bad)) << bad;
}

TEST(FormsTest, IdsHostsSecrets) {
  // 24 letters plus "2" and "7" make 26 characters, all inside the base32 alphabet.
  EXPECT_TRUE(ValidID("abcdefghijklmnopqrstuvwx27"));
  // In order, the refused ids are: empty, 25 characters, 27 characters, one containing "1" and "8"
  // (outside 2 to 7), and one with a capital first letter.
  for (const char* bad : {"", "abcdefghijklmnopqrstuvwx2", "abcdefghijklmnopqrstuvwx278",
                          "abcdefghijklmnopqrstuvwx18", "Abcdefghijklmnopqrstuvwx27"})
    EXPECT_FALSE(ValidID(bad)) << bad;
  // h63 is one letter followed by 62 dashes, 63 characters in all, which is the host limit. Dashes
  // are allowed everywhere but the first position. h63 + "a" makes 64.
  std::string h63 = "a" + std::string(62, '-');
  for (std::string ok : std::vector<std::string>{"web1", "0", "a-b", h63})
    EXPECT_TRUE(ValidHost(ok)) << ok;
  // "web_1" fails because the host alphabet has no underscore, and "web.1" because it has no dot.
  for (std::string bad : std::vector<std::string>{"", "-a", "Web1", "web.1", "web_1", h63 + "a"})
    EXPECT_FALSE(ValidHost(bad)) << bad;
  // s128 is "_" plus 127 letters, the 128-character maximum of the secret-name pattern. Adding one
  // more letter gives 129, which must fail.
  std::string s128 = "_" + std::string(127, 'A');
  for (std::string ok : std::vector<std::string>{"TOKEN", "_x", "a1_B", s128})
    EXPECT_TRUE(ValidSecretName(ok)) << ok;
  // "1A" fails on its leading digit; "A-B" and "A B" fail on characters outside letters, digits
  // and underscore.
  for (std::string bad : std::vector<std::string>{"", "1A", "A-B", "A B", s128 + "A"})
    EXPECT_FALSE(ValidSecretName(bad)) << bad;
}

// Near misses pin down where each reserved match ends. PS1 and PATHS pass while PS4 and PATH fail;
// LCX passes while LC_ALL fails; LUA_PATH passes while LUA_INIT_5_4 fails; COMMANDS passes while
// COMMAND fails. "X" plus 127 digits is 128 characters and passes, while "X" plus 128 digits
// fails.
TEST(SecretEnvName, Table) {
  struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"API_TOKEN", true},
      {"db_password", true},
      {"_private", true},
      {"A", true},
      {"X" + std::string(127, '1'), true},
      {"X" + std::string(128, '1'), false},
      {"", false},
      {"1TOKEN", false},
      {"API-TOKEN", false},
      {"API TOKEN", false},
      {"T\u00d6KEN", false},
      // reserved exactly, in any letter case
      {"PATH", false},
      {"path", false},
      {"Home", false},
      {"TZ", false},
      {"BASH_ENV", false},
      {"_JAVA_OPTIONS", false},
      {"_java_options", false},
      {"JAVA_TOOL_OPTIONS", false},
      {"GIT_EXEC_PATH", false},
      {"PS4", false},
      {"PS1", true},
      {"PATHS", true},
      // reserved by prefix
      {"LD_PRELOAD", false},
      {"Ld_preload", false},
      {"LC_ALL", false},
      {"LCX", true},
      {"BASH_FUNC_x%%", false},  // fails the form as well
      {"BASH_FUNC_X", false},
      {"SYSTEMD_PAGER", false},
      {"GIT_CONFIG_GLOBAL", false},
      {"GIT_CONFIGX", false},
      {"LUA_INIT_5_4", false},
      {"LUA_PATH", true},
      // reserved by suffix
      {"MY_COMMAND", false},
      {"my_command", false},
      {"PROMPT_COMMAND", false},
      {"COMMAND", false},
      {"COMMANDS", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SecretEnvName(c.name), c.ok) << Quote(c.name);
}

}  // namespace
}  // namespace kiv
