#include "kiv/dispatch.h"

#include <cstdio>
#include <functional>
#include <iostream>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/zone.h"
#include "kiv/approvers.h"
#include "kiv/authorized_keys.h"
#include "kiv/config.h"
#include "kiv/patterns.h"
#include "kiv/policy_cmd.h"
#include "kiv/push_cmd.h"
#include "kiv/secrets_cmd.h"
#include "kiv/site_cmd.h"
#include "version/version.h"

namespace kiv {

namespace {

using Args = std::vector<std::string>;

// How a subcommand's arguments are treated before its handler runs.
enum class Parse {
  kFlags,        // shared flags parsed (site file read); arguments left over are fatal
  kFlagsNoSite,  // the same without reading the site file (reqport)
  kDefaults,     // defaults and the site file; the arguments go to the command untouched
  kNone,         // nothing parsed; the arguments go to the command
};

// A command that ends with an error (logged, status 1) or success.
using Handler = std::function<Error(config&, const Args&)>;
// A command that sets its own exit code.
using CodeHandler = std::function<int(config&, const Args&)>;

struct Subcommand {
  std::string_view name;
  Parse parse;
  Handler run;
  CodeHandler code;
};

Handler NotBuilt(std::string_view name) {
  return [name](config&, const Args&) { return Errorf("{}: not built yet", name); };
}

CodeHandler NotBuiltCode(std::string_view name) {
  return [name](config&, const Args&) {
    Logf("{}: not built yet", name);
    return 1;
  };
}

const std::vector<Subcommand>& Table() {
  static const std::vector<Subcommand> table = {
      {"serve", Parse::kFlags, NotBuilt("serve"), nullptr},
      {"gate", Parse::kFlags, NotBuilt("gate"), nullptr},
      {"sweep", Parse::kFlags, [](config& c, const Args&) { return sweepCmd(c, Now()); }, nullptr},
      {"prepare", Parse::kFlags, NotBuilt("prepare"), nullptr},
      {"reqport", Parse::kFlagsNoSite, NotBuilt("reqport"), nullptr},
      {"check", Parse::kFlags, NotBuilt("check"), nullptr},
      {"expire", Parse::kFlags, NotBuilt("expire"), nullptr},
      {"watch", Parse::kFlags, NotBuilt("watch"), nullptr},
      {"status", Parse::kFlags, NotBuilt("status"), nullptr},
      {"enroll", Parse::kDefaults, NotBuilt("enroll"), nullptr},
      {"policy-apply", Parse::kDefaults, NotBuilt("policy-apply"), nullptr},
      {"sudo-run", Parse::kDefaults, NotBuilt("sudo-run"), nullptr},
      {"apply-incoming", Parse::kFlags, NotBuilt("apply-incoming"), nullptr},
      {"net-dial", Parse::kNone, NotBuilt("net-dial"), nullptr},
      {"release-key", Parse::kFlags, [](config& c, const Args&) { return releaseKeyCmd(std::cout, c); }, nullptr},
      {"tls-key", Parse::kFlags, [](config& c, const Args& a) { return tlsKeyCmd(std::cout, c, a); }, nullptr},
      {"gate-key", Parse::kFlags, [](config& c, const Args&) { return gateKey(std::cout, c); }, nullptr},
      {"announce-key", Parse::kFlags, [](config& c, const Args&) { return announceKeyCmd(std::cout, c); }, nullptr},
      {"approve-key", Parse::kFlags,
       [](config& c, const Args&) { return approveKeyCmd(std::cin, std::cout, c); }, nullptr},
      {"sudoers-check", Parse::kFlags, nullptr, NotBuiltCode("sudoers-check")},
      {"authorized-keys", Parse::kNone, nullptr,
       [](config&, const Args& a) { return authorizedKeysCmd(a, std::cout, std::cerr); }},
      {"policy-principals", Parse::kNone, nullptr,
       [](config&, const Args& a) { return policyPrincipalsCmd(a, std::cout, std::cerr); }},
      {"site", Parse::kNone, nullptr,
       [](config&, const Args& args) { return siteCmd(args, std::cout, std::cerr); }},
  };
  return table;
}

const Subcommand* Find(std::string_view name) {
  for (const Subcommand& s : Table())
    if (s.name == name) return &s;
  return nullptr;
}

// The end of a command: a failure is logged and gives status 1.
int End(const Error& err) {
  if (!err) return 0;
  LogLine(err.message());
  return 1;
}

}  // namespace

int Main(const std::vector<std::string>& argv) {
  // The tables every command may use; a failure here stops the program.
  patterns::CompileAll();
  AmsterdamZone();
  if (argv.size() < 2) {
    std::cerr << kUsage << "\n";
    return 64;
  }
  const std::string& name = argv[1];
  Args rest(argv.begin() + 2, argv.end());

  if (name == "version" || name == "-version" || name == "--version") {
    std::cout << "kiv " << version::String() << "\n";
    return 0;
  }
  const Subcommand* sub = Find(name);
  if (sub == nullptr) {
    std::cerr << kUsage << "\n";
    return 64;
  }

  if (sub->parse == Parse::kNone) {
    config c = config::Defaults();
    return sub->code ? sub->code(c, rest) : End(sub->run(c, rest));
  }

  bool newKey = false;
  if (name == "tls-key" && !rest.empty() && rest.front() == "-new") {
    newKey = true;
    rest.erase(rest.begin());
  }
  Args flagArgs = sub->parse == Parse::kDefaults ? Args{} : rest;
  config c = flags(name, flagArgs);
  // What the command sees: the untouched arguments for the commands that
  // parse their own, the parsed list for watch, "-new" for tls-key.
  Args handed;
  if (sub->parse == Parse::kDefaults || name == "watch") handed = rest;
  if (newKey) handed = {"-new"};
  return sub->code ? sub->code(c, handed) : End(sub->run(c, handed));
}

}  // namespace kiv
