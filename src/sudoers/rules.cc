#include <chrono>
#include <cstdlib>
#include <set>

#include "base/ids.h"
#include "base/text.h"
#include "platform/host_os.h"
#include "reqbody/validate.h"
#include "sudoers/sudoers.h"

namespace kiv::sudoers {

namespace {

// A fixed pattern, compiled once for the life of the process.
const RE2& Compile(const char* text) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return *new RE2(text, opts);
}

bool Darwin() { return platform::HostOS() == platform::OS::kDarwin; }

// The log server and its CA bundle, which every rule names.
Error CheckLogServer(std::string_view server, std::string_view ca) {
  if (!RE2::FullMatch(server, logServerPattern()))
    return Error::New("no valid -sudo-log-server (host:port): root is not granted without a log server");
  if (!ca.empty() && (!RE2::FullMatch(ca, pathPattern()) || ca.find("..") != std::string_view::npos))
    return Error::New("invalid -sudo-log-ca path");
  return Error();
}

constexpr std::string_view kRecorded = " NOPASSWD: LOG_INPUT: LOG_OUTPUT: ";

}  // namespace

const RE2& logServerPattern() {
  static const RE2& re = Compile(R"(^[a-z0-9]([a-z0-9.-]{0,251}[a-z0-9])?:[0-9]{1,5}$)");
  return re;
}

const RE2& pathPattern() {
  static const RE2& re = Compile(R"(^/[A-Za-z0-9._/-]{1,200}$)");
  return re;
}

const RE2& agentLinePattern() {
  static const RE2& re = Compile(R"((?m)^(agent-[a-z0-9-]{1,30}) ALL=)");
  return re;
}

const RE2& windowRulePattern() {
  static const RE2& re = Compile(
      R"((?m)^(agent-[a-z0-9-]{1,30}) ALL=(\([A-Za-z:]+\)) NOTAFTER=[0-9]+Z(?: TIMEOUT=[0-9]+m)? (.*)$)");
  return re;
}

const RE2& conflictPattern() {
  static const RE2& re = Compile(
      R"(agent-|kiv-agents|log_server|iolog|log_input|log_output|LOG_INPUT|LOG_OUTPUT|NOLOG_|log_subcmds|ALL\s+ALL\s*=)");
  return re;
}

const RE2& numericUserPattern() {
  static const RE2& re = Compile("^#[0-9]");
  return re;
}

const RE2& includePattern() {
  static const RE2& re = Compile("^[@#]include");
  return re;
}

std::string ruleTime(Time t) {
  // 2026-01-02T15:04:05Z -> 20260102150405Z
  std::string out;
  for (char ch : FormatRFC3339(t.UTC()))
    if (ch >= '0' && ch <= '9') out += ch;
  return out + "Z";
}

LogTarget hostLogTarget(std::string_view server, std::string_view ca) {
  return LogTarget{std::string(server), std::string(ca), Darwin()};
}

std::string sudoersDefaults(std::string_view account, std::string_view server, std::string_view ca) {
  return sudoersDefaults(account, hostLogTarget(server, ca));
}

std::string sudoersDefaults(std::string_view account, const LogTarget& target) {
  if (target.plain)
    return fmt::format("Defaults:{} log_servers={}, log_input, log_output, !ignore_iolog_errors\n", account,
                       target.server);
  std::string s = fmt::format("Defaults:{} log_servers=\"{}(tls)\", log_server_verify", account, target.server);
  if (!target.ca.empty()) s += fmt::format(", log_server_cabundle=\"{}\"", target.ca);
  return s + ", log_input, log_output, !ignore_iolog_errors\n";
}

Result<std::string> sudoersCommand(const std::vector<std::string>& argv) {
  if (Error e = req::ValidCommand(argv)) return e;
  if (argv.size() == 1) return argv[0] + " \"\"";
  std::string s = argv[0];
  for (std::size_t i = 1; i < argv.size(); ++i) {
    s += ' ';
    for (char ch : argv[i]) {
      if (ch == ',' || ch == ':' || ch == '=' || ch == '\\') s += '\\';
      s += ch;
    }
  }
  return s;
}

std::string commandTimeout(Time start, Time end) {
  if (!Darwin()) return "";
  using std::chrono::minutes;
  const Duration length = end.Sub(start);
  long long m = std::chrono::duration_cast<minutes>(length).count();
  if (length > minutes(m)) ++m;
  if (m < 1) m = 1;
  return fmt::format(" TIMEOUT={}m", m);
}

Result<std::string> sudoersFor(const RootWindows& root, const CommandWindows& commands,
                               std::string_view server, std::string_view ca) {
  return sudoersFor(root, commands, hostLogTarget(server, ca));
}

Result<std::string> sudoersFor(const RootWindows& root, const CommandWindows& commands,
                               const LogTarget& target) {
  if (Error e = CheckLogServer(target.server, target.ca)) return e;
  std::set<std::string> accounts;
  for (const auto& [account, end] : root) accounts.insert(account);
  for (const auto& [account, rules] : commands) accounts.insert(account);

  std::string out(kHeader);
  for (const std::string& account : accounts) {
    if (!ValidAgentAccount(account)) return Errorf("invalid account {}", Quote(account));
    out += sudoersDefaults(account, target);
    if (auto r = root.find(account); r != root.end())
      out += fmt::format("{} ALL=(ALL:ALL) NOTAFTER={}{}ALL, !sudoedit\n", account, ruleTime(r->second),
                         kRecorded);
    auto c = commands.find(account);
    if (c == commands.end()) continue;
    for (const cmdRule& rule : c->second) {
      Result<std::string> command = sudoersCommand(rule.argv);
      if (!command.ok()) return command.error();
      out += fmt::format("{} ALL=(root) NOTAFTER={}{}{}{}\n", account, ruleTime(rule.end),
                         commandTimeout(rule.start, rule.end), kRecorded, *command);
    }
  }
  return out;
}

Result<std::string> localSudoers(const std::vector<localRule>& rules, std::string_view server,
                                 std::string_view ca, std::string_view kivBin) {
  return localSudoers(rules, hostLogTarget(server, ca), kivBin);
}

Result<std::string> localSudoers(const std::vector<localRule>& rules, const LogTarget& target,
                                 std::string_view kivBin) {
  if (rules.empty()) return std::string();
  if (Error e = CheckLogServer(target.server, target.ca)) return e;
  if (!RE2::FullMatch(kivBin, pathPattern()) || kivBin.find("..") != std::string_view::npos)
    return Error::New("invalid -kiv-bin path");
  std::string out;
  std::set<std::string> defaulted;
  for (const localRule& r : rules) {
    if (!ValidLocalUser(r.user) || !ValidID(r.id))
      return Errorf("invalid local sudo window {} {}", Quote(r.user), Quote(r.id));
    if (!r.root && (r.n < 1 || r.n > req::kMaxCommands))
      return Errorf("invalid local sudo window {}: {} commands", Quote(r.id), r.n);
    if (defaulted.insert(r.user).second) out += sudoersDefaults(r.user, target);
    const std::string head = fmt::format("{} ALL=(root) NOTAFTER={}{}{} sudo-run {}", r.user,
                                         ruleTime(r.end), kRecorded, kivBin, r.id);
    if (r.root) {
      out += head + " *\n";
      continue;
    }
    for (std::size_t k = 1; k <= r.n; ++k) out += fmt::format("{} {}\n", head, k);
  }
  return out;
}

std::vector<std::string> rulesClosed(std::string_view oldContent, std::string_view newContent) {
  // The patterns are for whole contents ((?m)); each is matched against
  // one line at a time, so a match never starts inside a line.
  auto eachLine = [](std::string_view content, auto&& each) {
    while (!content.empty()) {
      const std::size_t nl = content.find('\n');
      each(content.substr(0, nl));
      content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    }
  };
  auto eachRule = [&eachLine](std::string_view content, auto&& each) {
    eachLine(content, [&each](std::string_view line) {
      std::string account, runas, rest;
      if (RE2::PartialMatch(line, windowRulePattern(), &account, &runas, &rest))
        each(account, fmt::format("{} {} {}", account, runas, rest));
    });
  };
  auto eachAccount = [&eachLine](std::string_view content, auto&& each) {
    eachLine(content, [&each](std::string_view line) {
      std::string account;
      if (RE2::PartialMatch(line, agentLinePattern(), &account)) each(account);
    });
  };

  std::set<std::string> kept, present;
  eachRule(newContent, [&kept](std::string_view, std::string key) { kept.insert(std::move(key)); });
  eachAccount(newContent, [&present](std::string_view account) { present.emplace(account); });

  std::vector<std::string> closed;
  std::set<std::string, std::less<>> reported;
  auto report = [&](std::string_view account) {
    if (reported.emplace(account).second) closed.emplace_back(account);
  };
  eachRule(oldContent, [&](std::string_view account, const std::string& key) {
    if (!kept.count(key)) report(account);
  });
  // Accounts none of whose lines is left at all, whatever form they had.
  eachAccount(oldContent, [&](std::string_view account) {
    if (!present.count(std::string(account))) report(account);
  });
  return closed;
}

}  // namespace kiv::sudoers
