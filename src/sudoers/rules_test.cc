#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/host_os.h"
#include "sudoers/sudoers.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kiv::sudoers {
namespace {

using namespace std::chrono_literals;

constexpr char kVisudo[] = "/usr/sbin/visudo";
constexpr char kCvtsudoers[] = "/usr/bin/cvtsudoers";
constexpr char kServer[] = "logs.example:30344";
constexpr char kCA[] = "/usr/local/etc/kiv/sudo-log-server.pem";
constexpr char kKiv[] = "/usr/local/bin/kiv";
constexpr char kID[] = "abcdefghijklmnopqrstuvwxyz";
constexpr char kID2[] = "zyxwvutsrqponmlkjihgfedcba";

// 2026-01-02T15:04:05Z
Time T0() { return Time::Unix(1767366245); }

// The host-OS value for one test.
class OnHost {
 public:
  explicit OnHost(platform::OS os) : old_(platform::HostOS()) { platform::SetHostOS(os); }
  ~OnHost() { platform::SetHostOS(old_); }

 private:
  platform::OS old_;
};

// A generated text as sudo's own tools see it.
class Sudoers {
 public:
  explicit Sudoers(const std::string& text) : path_(dir_.Path("zz-kiv-root")) {
    dir_.Write("zz-kiv-root", text, 0440);
  }

  // visudo -cqf: the exit status and what it said.
  kiv::testing::Outcome Check() const { return kiv::testing::RunProgram(kVisudo, {"-cqf", path_}); }

  // Every rule as cvtsudoers parses it: "<user> <runas> <notafter> <command>",
  // with the command as sudo matches it (escapes taken off).
  std::vector<std::string> Rules() const {
    kiv::testing::Outcome o = kiv::testing::RunProgram(kCvtsudoers, {"-f", "json", path_});
    EXPECT_EQ(o.code, 0) << o.output;
    std::vector<std::string> out;
    nlohmann::json j = nlohmann::json::parse(o.output, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "cvtsudoers said: " << o.output;
      return out;
    }
    for (const auto& shape : j.value("User_Specs", nlohmann::json::array())) {
      const std::string user = shape["User_List"][0]["username"];
      for (const auto& cmnd : shape["Cmnd_Specs"]) {
        std::string runas = cmnd["runasusers"][0]["username"];
        if (cmnd.contains("runasgroups")) runas += ":" + std::string(cmnd["runasgroups"][0]["usergroup"]);
        std::string notafter;
        for (const auto& opt : cmnd["Options"])
          if (opt.contains("notafter")) notafter = opt["notafter"];
        for (const auto& c : cmnd["Commands"])
          out.push_back(user + " " + runas + " " + notafter + " " + (c.value("negated", false) ? "!" : "") +
                        std::string(c["command"]));
      }
    }
    return out;
  }

  // The options of every defaults line, as "<user>: <option>=<value>".
  std::vector<std::string> Defaults() const {
    kiv::testing::Outcome o = kiv::testing::RunProgram(kCvtsudoers, {"-f", "json", path_});
    std::vector<std::string> out;
    nlohmann::json j = nlohmann::json::parse(o.output, nullptr, false);
    if (j.is_discarded()) return out;
    for (const auto& d : j.value("Defaults", nlohmann::json::array())) {
      const std::string user = d["Binding"][0]["username"];
      for (const auto& opt : d["Options"])
        for (const auto& [k, v] : opt.items())
          if (k != "operation") out.push_back(user + ": " + k + "=" + v.dump());
    }
    return out;
  }

 private:
  kiv::testing::TempDir dir_;
  std::string path_;
};

bool HaveSudoTools() { return ::access(kVisudo, X_OK) == 0 && ::access(kCvtsudoers, X_OK) == 0; }

TEST(RuleTime, FourteenDigitsInUTC) {
  EXPECT_EQ(ruleTime(T0()), "20260102150405Z");
  EXPECT_EQ(ruleTime(T0().Add(500ms)), "20260102150405Z");
  EXPECT_EQ(ruleTime(T0().In(3600)), "20260102150405Z");
  EXPECT_EQ(ruleTime(Time::Unix(1798761599)), "20261231235959Z");
}

TEST(SudoersCommand, EscapesWhatSudoersGivesMeaning) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  const Case cases[] = {
      {{"/usr/bin/systemctl", "restart", "a:b"}, R"(/usr/bin/systemctl restart a\:b)"},
      {{"/usr/bin/true"}, R"(/usr/bin/true "")"},
      {{"/usr/bin/env", "A=1,B=2"}, R"(/usr/bin/env A\=1\,B\=2)"},
      {{"/usr/sbin/g++-x", "-o", "/tmp/x.y", "user@host", "50%", "+1"},
       "/usr/sbin/g++-x -o /tmp/x.y user@host 50% +1"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = sudoersCommand(c.argv);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  // What the command check refuses never becomes a rule.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{}, {"usr/bin/x"}, {"/usr/bin/sudo", "-i"}, {"/usr/bin/x", "a b"},
                                             {"/usr/bin/x", "a\\b"}, {"/usr/bin/x", "*"}, {"/usr/bin/x", "#1"}}) {
    Result<std::string> got = sudoersCommand(bad);
    EXPECT_FALSE(got.ok()) << *got;
  }
}

TEST(SudoersDefaults, RecordsEverySessionOrRefuses) {
  EXPECT_EQ(sudoersDefaults("agent-ci", kServer, kCA),
            "Defaults:agent-ci log_servers=\"logs.example:30344(tls)\", log_server_verify, "
            "log_server_cabundle=\"/usr/local/etc/kiv/sudo-log-server.pem\", log_input, log_output, "
            "!ignore_iolog_errors\n");
  EXPECT_EQ(sudoersDefaults("alice", kServer, ""),
            "Defaults:alice log_servers=\"logs.example:30344(tls)\", log_server_verify, log_input, log_output, "
            "!ignore_iolog_errors\n");
  OnHost mac(platform::OS::kDarwin);
  EXPECT_EQ(sudoersDefaults("agent-ci", "logs.example:30343", kCA),
            "Defaults:agent-ci log_servers=logs.example:30343, log_input, log_output, !ignore_iolog_errors\n");
}

TEST(CommandTimeout, WholeMinutesRoundedUpOnMacOSOnly) {
  EXPECT_EQ(commandTimeout(T0(), T0().Add(30min)), "");
  OnHost mac(platform::OS::kDarwin);
  EXPECT_EQ(commandTimeout(T0(), T0().Add(30min)), " TIMEOUT=30m");
  EXPECT_EQ(commandTimeout(T0(), T0().Add(30min + 1s)), " TIMEOUT=31m");
  EXPECT_EQ(commandTimeout(T0(), T0().Add(1s)), " TIMEOUT=1m");
  EXPECT_EQ(commandTimeout(T0(), T0()), " TIMEOUT=1m");
}

TEST(SudoersFor, TheWholeFile) {
  RootWindows root = {{"agent-ci", T0()}};
  CommandWindows commands = {
      {"agent-b", {{{"/usr/bin/systemctl", "restart", "a:b"}, T0().Add(-1h), T0().Add(1h)}}},
      {"agent-ci", {{{"/usr/bin/true"}, T0().Add(-1h), T0()}}},
  };
  Result<std::string> got = sudoersFor(root, commands, kServer, "");
  ASSERT_TRUE(got.ok()) << got.error();
  const std::string defaults = " log_servers=\"logs.example:30344(tls)\", log_server_verify, log_input, "
                               "log_output, !ignore_iolog_errors\n";
  EXPECT_EQ(*got,
            "# Written by kiv expire for approved root windows; replaced on every\n"
            "# change, removed when none is open. Do not edit.\n"
            "Defaults:agent-b" + defaults +
            "agent-b ALL=(root) NOTAFTER=20260102160405Z NOPASSWD: LOG_INPUT: LOG_OUTPUT: "
            "/usr/bin/systemctl restart a\\:b\n"
            "Defaults:agent-ci" + defaults +
            "agent-ci ALL=(ALL:ALL) NOTAFTER=20260102150405Z NOPASSWD: LOG_INPUT: LOG_OUTPUT: ALL, !sudoedit\n"
            "agent-ci ALL=(root) NOTAFTER=20260102150405Z NOPASSWD: LOG_INPUT: LOG_OUTPUT: /usr/bin/true \"\"\n");

  // On macOS: the plain log server and a time-out per command.
  OnHost mac(platform::OS::kDarwin);
  got = sudoersFor({}, {{"agent-b", {{{"/usr/bin/true"}, T0().Add(-90s), T0()}}}}, "logs.example:30343", "");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_NE(got->find("agent-b ALL=(root) NOTAFTER=20260102150405Z TIMEOUT=2m NOPASSWD:"), std::string::npos)
      << *got;
}

TEST(SudoersFor, Refusals) {
  struct Case {
    std::string server, ca, account;
    std::vector<std::string> argv;
    std::string want;
  };
  const std::string noServer =
      "no valid -sudo-log-server (host:port): root is not granted without a log server";
  const Case cases[] = {
      {"", "", "agent-ci", {}, noServer},
      {"logs.example", "", "agent-ci", {}, noServer},
      {"Logs.example:1", "", "agent-ci", {}, noServer},
      {"logs.example:123456", "", "agent-ci", {}, noServer},
      {"-logs:1", "", "agent-ci", {}, noServer},
      {"logs.example:1\nroot ALL=(ALL) ALL", "", "agent-ci", {}, noServer},
      {kServer, "relative/ca.pem", "agent-ci", {}, "invalid -sudo-log-ca path"},
      {kServer, "/etc/../ca.pem", "agent-ci", {}, "invalid -sudo-log-ca path"},
      {kServer, "/etc/ca \"x\".pem", "agent-ci", {}, "invalid -sudo-log-ca path"},
      {kServer, kCA, "root", {}, "invalid account \"root\""},
      {kServer, kCA, "agent-ci ALL=(ALL) ALL\nagent-x", {}, "invalid account \"agent-ci ALL=(ALL) ALL\\nagent-x\""},
      {kServer, kCA, "agent-ci", {"/usr/bin/su"}, "command: su is not allowed as one command"},
  };
  for (const Case& c : cases) {
    RootWindows root;
    CommandWindows commands;
    if (c.argv.empty())
      root[c.account] = T0();
    else
      commands[c.account] = {{c.argv, T0(), T0()}};
    Result<std::string> got = sudoersFor(root, commands, c.server, c.ca);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(LocalSudoers, OneLinePerCommandOrOneForRoot) {
  std::vector<localRule> rules = {
      {"alice", kID, true, 0, T0()},
      {"alice", kID2, false, 2, T0().Add(1h)},
      {"bob_2", kID2, false, 1, T0()},
  };
  Result<std::string> got = localSudoers(rules, kServer, kCA, kKiv);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, sudoersDefaults("alice", kServer, kCA) +
                      "alice ALL=(root) NOTAFTER=20260102150405Z NOPASSWD: LOG_INPUT: LOG_OUTPUT: "
                      "/usr/local/bin/kiv sudo-run abcdefghijklmnopqrstuvwxyz *\n"
                      "alice ALL=(root) NOTAFTER=20260102160405Z NOPASSWD: LOG_INPUT: LOG_OUTPUT: "
                      "/usr/local/bin/kiv sudo-run zyxwvutsrqponmlkjihgfedcba 1\n"
                      "alice ALL=(root) NOTAFTER=20260102160405Z NOPASSWD: LOG_INPUT: LOG_OUTPUT: "
                      "/usr/local/bin/kiv sudo-run zyxwvutsrqponmlkjihgfedcba 2\n" +
                      sudoersDefaults("bob_2", kServer, kCA) +
                      "bob_2 ALL=(root) NOTAFTER=20260102150405Z NOPASSWD: LOG_INPUT: LOG_OUTPUT: "
                      "/usr/local/bin/kiv sudo-run zyxwvutsrqponmlkjihgfedcba 1\n");

  // No rules: nothing, and nothing is checked.
  got = localSudoers({}, "", "", "");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
}

TEST(LocalSudoers, Refusals) {
  struct Case {
    std::string server, kivBin;
    localRule rule;
    std::string want;
  };
  const Case cases[] = {
      {"", kKiv, {"alice", kID, true, 0, T0()},
       "no valid -sudo-log-server (host:port): root is not granted without a log server"},
      {kServer, "kiv", {"alice", kID, true, 0, T0()}, "invalid -kiv-bin path"},
      {kServer, "/usr/local/bin/../kiv", {"alice", kID, true, 0, T0()}, "invalid -kiv-bin path"},
      {kServer, "/usr/local/bin/kiv *", {"alice", kID, true, 0, T0()}, "invalid -kiv-bin path"},
      {kServer, kKiv, {"root", kID, true, 0, T0()}, "invalid local sudo window \"root\" \"abcdefghijklmnopqrstuvwxyz\""},
      {kServer, kKiv, {"agent-ci", kID, true, 0, T0()},
       "invalid local sudo window \"agent-ci\" \"abcdefghijklmnopqrstuvwxyz\""},
      {kServer, kKiv, {"kiv-gate", kID, true, 0, T0()},
       "invalid local sudo window \"kiv-gate\" \"abcdefghijklmnopqrstuvwxyz\""},
      {kServer, kKiv, {"alice", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", true, 0, T0()},
       "invalid local sudo window \"alice\" \"ABCDEFGHIJKLMNOPQRSTUVWXYZ\""},
      {kServer, kKiv, {"alice", kID, false, 9, T0()},
       "invalid local sudo window \"abcdefghijklmnopqrstuvwxyz\": 9 commands"},
      {kServer, kKiv, {"alice", kID, false, 0, T0()},
       "invalid local sudo window \"abcdefghijklmnopqrstuvwxyz\": 0 commands"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = localSudoers({c.rule}, c.server, kCA, c.kivBin);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Every form the generator makes, read by sudo's own parser: visudo accepts
// the file, and cvtsudoers finds exactly the rules meant, with the
// arguments sudo will match.
TEST(Visudo, AcceptsEveryFormAndReadsTheRulesMeant) {
  if (!HaveSudoTools()) GTEST_SKIP() << "no visudo or cvtsudoers here";
  const std::string every = "Az09._/@%+=:,-";  // every character an argument may have
  RootWindows root = {{"agent-a", T0()}, {"agent-" + std::string(30, 'z'), T0().Add(8h)}};
  CommandWindows commands = {
      {"agent-a",
       {{{"/usr/bin/systemctl", "restart", "a:b"}, T0(), T0().Add(1h)},
        {{"/usr/bin/true"}, T0(), T0()},
        {{"/usr/bin/env", every, "x=1,y=2", "--opt=a:b,c"}, T0(), T0()}}},
      {"agent-0-9", {{{"/opt/x-1.2/bin/g++", "ALL", "root", "-h"}, T0(), T0()}}},
  };
  std::vector<localRule> local = {
      {"_svc", kID, true, 0, T0()},
      {"a-b_c", kID2, false, 8, T0()},
      {"u" + std::string(31, '9'), kID, false, 1, T0()},
  };
  for (const std::string& server : {std::string(kServer), std::string("127.0.0.1:30344"), std::string("a:1")}) {
    for (const std::string& ca : {std::string(""), std::string(kCA), std::string("/A-z_0.9/ca.pem")}) {
      SCOPED_TRACE(server + " " + ca);
      Result<std::string> agents = sudoersFor(root, commands, server, ca);
      ASSERT_TRUE(agents.ok()) << agents.error();
      Result<std::string> users = localSudoers(local, server, ca, "/usr/local/bin/kiv_2.0-x");
      ASSERT_TRUE(users.ok()) << users.error();
      Sudoers file(*agents + *users);
      kiv::testing::Outcome check = file.Check();
      ASSERT_EQ(check.code, 0) << check.output << *agents << *users;
      const std::string z = "agent-" + std::string(30, 'z');
      const std::string u = "u" + std::string(31, '9');
      std::vector<std::string> want = {
          "agent-0-9 root 20260102150405Z /opt/x-1.2/bin/g++ ALL root -h",
          "agent-a ALL:ALL 20260102150405Z ALL",
          "agent-a ALL:ALL 20260102150405Z !sudoedit",
          "agent-a root 20260102160405Z /usr/bin/systemctl restart a:b",
          "agent-a root 20260102150405Z /usr/bin/true \"\"",
          "agent-a root 20260102150405Z /usr/bin/env " + every + " x=1,y=2 --opt=a:b,c",
          z + " ALL:ALL 20260102230405Z ALL",
          z + " ALL:ALL 20260102230405Z !sudoedit",
          "_svc root 20260102150405Z /usr/local/bin/kiv_2.0-x sudo-run abcdefghijklmnopqrstuvwxyz *",
      };
      for (int k = 1; k <= 8; ++k)
        want.push_back("a-b_c root 20260102150405Z /usr/local/bin/kiv_2.0-x sudo-run zyxwvutsrqponmlkjihgfedcba " +
                       std::to_string(k));
      want.push_back(u + " root 20260102150405Z /usr/local/bin/kiv_2.0-x sudo-run abcdefghijklmnopqrstuvwxyz 1");
      EXPECT_EQ(file.Rules(), want);
      std::vector<std::string> defaults = file.Defaults();
      ASSERT_EQ(defaults.size(), 6u * (ca.empty() ? 5 : 6)) << ::testing::PrintToString(defaults);
      EXPECT_EQ(defaults[0], "agent-0-9: log_servers=[\"" + server + "(tls)\"]");
      EXPECT_EQ(defaults[1], "agent-0-9: log_server_verify=true");
      if (!ca.empty()) {
        EXPECT_EQ(defaults[2], "agent-0-9: log_server_cabundle=\"" + ca + "\"");
      }
      EXPECT_EQ(defaults.back(), u + ": ignore_iolog_errors=false");
    }
  }

  // The macOS form too.
  OnHost mac(platform::OS::kDarwin);
  Result<std::string> agents = sudoersFor(root, commands, "logs.example:30343", "");
  ASSERT_TRUE(agents.ok());
  Sudoers file(*agents);
  kiv::testing::Outcome check = file.Check();
  EXPECT_EQ(check.code, 0) << check.output << *agents;
}

// A host whose sudo reaches the log server through its relay on loopback:
// the plain form naming the relay, nothing else of the rules changed, and
// visudo takes it.
TEST(Visudo, TheRelayForm) {
  const LogTarget relay{"127.0.0.1:344", "", true};
  EXPECT_EQ(sudoersDefaults("agent-ci", relay),
            "Defaults:agent-ci log_servers=127.0.0.1:344, log_input, log_output, !ignore_iolog_errors\n");
  RootWindows root = {{"agent-a", T0()}};
  CommandWindows commands = {{"agent-a", {{{"/usr/bin/systemctl", "restart", "a:b"}, T0(), T0().Add(1h)}}}};
  std::vector<localRule> local = {{"alice", kID, false, 2, T0()}};
  Result<std::string> agents = sudoersFor(root, commands, relay);
  ASSERT_TRUE(agents.ok()) << agents.error();
  Result<std::string> users = localSudoers(local, relay, "/usr/local/bin/kiv");
  ASSERT_TRUE(users.ok()) << users.error();
  // The same rules as the TLS form, line for line, but the defaults.
  Result<std::string> tlsAgents = sudoersFor(root, commands, kServer, kCA);
  Result<std::string> tlsUsers = localSudoers(local, kServer, kCA, "/usr/local/bin/kiv");
  ASSERT_TRUE(tlsAgents.ok() && tlsUsers.ok());
  auto rulesOf = [](const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      const std::string line = text.substr(at, nl - at + 1);
      if (line.rfind("Defaults:", 0) != 0) out += line;
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  };
  EXPECT_EQ(rulesOf(*agents + *users), rulesOf(*tlsAgents + *tlsUsers));
  EXPECT_EQ(agents->find("TIMEOUT="), std::string::npos) << "time-outs are macOS's";
  EXPECT_EQ((*agents + *users).find("(tls)"), std::string::npos);
  // Without a valid address, or with a bad CA path, nothing is made.
  EXPECT_EQ(sudoersFor(root, commands, LogTarget{"", "", true}).error().message(),
            "no valid -sudo-log-server (host:port): root is not granted without a log server");
  if (!HaveSudoTools()) GTEST_SKIP() << "no visudo or cvtsudoers here";
  Sudoers file(*agents + *users);
  kiv::testing::Outcome check = file.Check();
  ASSERT_EQ(check.code, 0) << check.output << *agents << *users;
  std::vector<std::string> defaults = file.Defaults();
  EXPECT_EQ(defaults[0], "agent-a: log_servers=[\"127.0.0.1:344\"]") << ::testing::PrintToString(defaults);
  EXPECT_NE(std::find(defaults.begin(), defaults.end(), "alice: ignore_iolog_errors=false"), defaults.end());
  EXPECT_NE(std::find(defaults.begin(), defaults.end(), "alice: log_input=true"), defaults.end())
      << ::testing::PrintToString(defaults);
}

// The checks before visudo matter: what they refuse would be another rule
// or a broken file.
TEST(Visudo, WhatTheChecksKeepOut) {
  if (!HaveSudoTools()) GTEST_SKIP() << "no visudo or cvtsudoers here";
  // A log server with a line end would add a rule of its own.
  const std::string injected = "Defaults:agent-a log_servers=\"a:1\nagent-a ALL=(ALL) ALL\n(tls)\"\n";
  EXPECT_NE(Sudoers(injected).Check().code, 0);
  // An unescaped argument with a comma is two commands to sudo.
  Sudoers raw("agent-a ALL=(root) NOPASSWD: /usr/bin/env x=1,/usr/bin/id\n");
  ASSERT_EQ(raw.Check().code, 0);
  EXPECT_EQ(raw.Rules(), (std::vector<std::string>{"agent-a root  /usr/bin/env x=1", "agent-a root  /usr/bin/id"}));
  Result<std::string> escaped = sudoersCommand({"/usr/bin/env", "x=1,/usr/bin/id"});
  ASSERT_TRUE(escaped.ok());
  Sudoers safe("agent-a ALL=(root) NOPASSWD: " + *escaped + "\n");
  EXPECT_EQ(safe.Rules(), std::vector<std::string>{"agent-a root  /usr/bin/env x=1,/usr/bin/id"});
}

TEST(RulesClosed, ReportsAccountsThatLostARule) {
  RootWindows root = {{"agent-a", T0()}, {"agent-b", T0()}};
  CommandWindows commands = {{"agent-c", {{{"/usr/bin/true"}, T0(), T0()}, {{"/usr/bin/id"}, T0(), T0()}}}};
  auto file = [](const RootWindows& r, const CommandWindows& c) {
    Result<std::string> s = sudoersFor(r, c, kServer, "");
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : std::string();
  };
  const std::string all = file(root, commands);

  struct Case {
    std::string name;
    std::string oldContent, newContent;
    std::vector<std::string> want;
  };
  RootWindows extended = root;
  extended["agent-a"] = T0().Add(2h);
  CommandWindows oneLess = commands;
  oneLess["agent-c"].pop_back();
  CommandWindows otherCommand = {{"agent-c", {{{"/usr/bin/true"}, T0(), T0()}, {{"/usr/bin/ls"}, T0(), T0()}}}};
  RootWindows rootToo = root;
  rootToo["agent-c"] = T0();
  const Case cases[] = {
      {"unchanged", all, all, {}},
      {"an extension changes only the end", all, file(extended, commands), {}},
      {"a new window closes nothing", file({{"agent-a", T0()}}, {}), all, {}},
      {"root withdrawn", all, file({{"agent-b", T0()}}, commands), {"agent-a"}},
      {"one command withdrawn", all, file(root, oneLess), {"agent-c"}},
      {"a command replaced", all, file(root, otherCommand), {"agent-c"}},
      {"root added beside commands", all, file(rootToo, commands), {}},
      {"the last window", all, "", {"agent-a", "agent-b", "agent-c"}},
      {"nothing before", "", "", {}},
      {"a line of another form with no line left",
       "agent-x ALL=(root) NOPASSWD: /usr/bin/id\n", "", {"agent-x"}},
      {"a line of another form whose account keeps rules",
       "agent-a ALL=(root) NOPASSWD: /usr/bin/id\n", all, {}},
      {"an account that ends like another is not that one",
       file({{"agent-a", T0()}}, {}) + "agent-x ALL=(root) /bin/id\n", "agent-agent-x ALL=(root) /bin/id\n",
       {"agent-a", "agent-x"}},
      {"a rule inside a line is not a rule", "x agent-a ALL=(ALL:ALL) NOTAFTER=1Z ALL\n", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(rulesClosed(c.oldContent, c.newContent), c.want) << c.name;
}

}  // namespace
}  // namespace kiv::sudoers
