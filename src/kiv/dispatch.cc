#include "kiv/dispatch.h"

#include <functional>
#include <iostream>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/zone.h"
#include "kiv/admin/approvers.h"
#include "kiv/admin/authorized_keys.h"
#include "kiv/admin/check_cmd.h"
#include "kiv/admin/enroll.h"
#include "kiv/admin/policy_apply.h"
#include "kiv/admin/policy_cmd.h"
#include "kiv/admin/prepare.h"
#include "kiv/admin/push_cmd.h"
#include "kiv/admin/secrets_cmd.h"
#include "kiv/admin/site_cmd.h"
#include "kiv/admin/sudoers_check.h"
#include "kiv/core/config.h"
#include "kiv/core/patterns.h"
#include "kiv/expire/expire.h"
#include "kiv/expire/relay_dial.h"
#include "kiv/gate/gate.h"
#include "kiv/reqportd/reqportd.h"
#include "kiv/sudorelay/relay.h"
#include "kiv/serve/serve.h"
#include "kiv/sudo/sudo_run.h"
#include "kiv/watch/watch.h"
#include "version/version.h"

namespace kiv::cli {

namespace {

using core::config;
using Args = std::vector<std::string>;

// How a subcommand's arguments are treated before its handler runs.
enum class Parse {
  kFlags,        // shared flags parsed (site file read); arguments left over are fatal
  kFlagsNoSite,  // the same without reading the site file (reqport)
  kFlagsHanded,  // shared flags parsed; the same argument list also goes to the command (watch)
  kFlagsNew,     // an optional leading -new is taken off and goes to the command, then kFlags
  kDefaults,     // defaults and the site file; the arguments go to the command untouched
  kNone,         // nothing parsed; the arguments go to the command
};

// A command that ends with an error (logged, status 1) or success.
using Handler = std::function<Error(config&, const Args&)>;
// A command that sets its own exit code.
using CodeHandler = std::function<int(config&, const Args&)>;

// Whether the command needs the shared tables (the patterns and the
// display zone) made before it runs. sshd starts `authorized-keys` for
// every login to an agent account and waits for it: it uses neither, so it
// does not pay for them (the patterns are checked to compile by their own
// tests and compile again where they are first used).
enum class Tables { kMade, kSkipped };

struct Subcommand {
  std::string_view name;
  Parse parse;
  Handler run;
  CodeHandler code;
  Tables tables = Tables::kMade;
};

int PrintVersion(config&, const Args&) {
  std::cout << "kiv " << version::String() << "\n";
  return 0;
}

const std::vector<Subcommand>& Table() {
  static const std::vector<Subcommand> table = {
      {"serve", Parse::kFlags, [](config& c, const Args&) { return serve::Run(c); }, nullptr},
      {"gate", Parse::kFlags, [](config& c, const Args&) { return gate::Run(c); }, nullptr},
      {"sweep", Parse::kFlags, [](config& c, const Args&) { return admin::sweepCmd(c, Now()); }, nullptr},
      {"prepare", Parse::kFlags, [](config& c, const Args&) { return admin::prepareCmd(c); }, nullptr},
      {"reqport", Parse::kFlagsNoSite, [](config& c, const Args&) { return reqportd::Run(c); }, nullptr},
      {"check", Parse::kFlags, [](config& c, const Args&) { return admin::checkCmd(std::cout, c, Now()); }, nullptr},
      {"expire", Parse::kFlags, [](config& c, const Args&) { return expire::Run(c); }, nullptr},
      {"watch", Parse::kFlagsHanded, [](config& c, const Args& a) { return watch::Run(c, a); }, nullptr},
      {"status", Parse::kFlags, nullptr,
       [](config& c, const Args&) {
         admin::statusCmd(std::cout, c);
         return 0;
       }},
      {"enroll", Parse::kDefaults,
       [](config& c, const Args& a) { return admin::enrollCmd(std::cin, std::cout, c, a); }, nullptr},
      {"policy-apply", Parse::kDefaults,
       [](config& c, const Args& a) { return admin::policyApplyCmd(std::cout, c, a); }, nullptr},
      {"sudo-relay", Parse::kFlags, [](config& c, const Args&) { return sudorelay::Run(c); }, nullptr},
      {"sudo-run", Parse::kDefaults, [](config& c, const Args& a) { return sudo::sudoRun(c, a); }, nullptr},
      {"apply-incoming", Parse::kFlags,
       [](config& c, const Args&) { return admin::applyIncomingCmd(std::cout, c); }, nullptr},
      {"net-dial", Parse::kNone, [](config&, const Args& a) { return expire::netDial(a); }, nullptr},
      {"release-key", Parse::kFlags,
       [](config& c, const Args&) { return admin::releaseKeyCmd(std::cout, c); }, nullptr},
      {"tls-key", Parse::kFlagsNew,
       [](config& c, const Args& a) { return admin::tlsKeyCmd(std::cout, c, a); }, nullptr},
      {"gate-key", Parse::kFlags, [](config& c, const Args&) { return admin::gateKey(std::cout, c); },
       nullptr},
      {"announce-key", Parse::kFlags,
       [](config& c, const Args&) { return admin::announceKeyCmd(std::cout, c); }, nullptr},
      {"approve-key", Parse::kFlags,
       [](config& c, const Args&) { return admin::approveKeyCmd(std::cin, std::cout, c); }, nullptr},
      {"sudoers-check", Parse::kFlags, nullptr,
       [](config& c, const Args&) { return admin::sudoersCheck(std::cout, c); }},
      {"authorized-keys", Parse::kNone, nullptr,
       [](config&, const Args& a) { return admin::authorizedKeysCmd(a, std::cout, std::cerr); },
       Tables::kSkipped},
      {"policy-principals", Parse::kNone, nullptr,
       [](config&, const Args& a) { return admin::policyPrincipalsCmd(a, std::cout, std::cerr); }},
      {"site", Parse::kNone, nullptr,
       [](config&, const Args& a) { return admin::siteCmd(a, std::cout, std::cerr); }},
      {"version", Parse::kNone, nullptr, PrintVersion},
      {"-version", Parse::kNone, nullptr, PrintVersion},
      {"--version", Parse::kNone, nullptr, PrintVersion},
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
  const Subcommand* sub = argv.size() < 2 ? nullptr : Find(argv[1]);
  // The tables the commands use; a failure here stops the program.
  if (sub == nullptr || sub->tables == Tables::kMade) {
    core::patterns::CompileAll();
    AmsterdamZone();
  }
  if (sub == nullptr) {
    std::cerr << kUsage << "\n";
    return 64;
  }
  const std::string& name = argv[1];
  Args rest(argv.begin() + 2, argv.end());

  if (sub->parse == Parse::kNone) {
    config c = config::Defaults();
    return sub->code ? sub->code(c, rest) : End(sub->run(c, rest));
  }

  // What the command sees: "-new" for tls-key, the untouched arguments for
  // the commands that parse their own, the parsed list for watch.
  Args handed;
  if (sub->parse == Parse::kFlagsNew && !rest.empty() && rest.front() == "-new") {
    handed = {"-new"};
    rest.erase(rest.begin());
  }
  config c = core::flags(name, sub->parse == Parse::kDefaults ? Args{} : rest);
  if (sub->parse == Parse::kDefaults || sub->parse == Parse::kFlagsHanded) handed = rest;
  return sub->code ? sub->code(c, handed) : End(sub->run(c, handed));
}

}  // namespace kiv::cli
