/*
 * Implements kiv site. It loads one site file through site::Load and writes its domain, networks,
 * optional interface and relay to out as "key value" lines. Usage and load errors go to err, with
 * exit codes 64 and 1.
 */
#include "kiv/admin/site_cmd.h"

#include <fmt/format.h>

#include "site/site.h"

namespace kiv::admin {

int siteCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) {
    err << "usage: kiv site <site file>\n";
    // 64 is the sysexits convention for a usage error, which keeps it apart from the 1 returned
    // for a bad file.
    return 64;
  }
  auto s = site::Load(args[0]);
  if (!s.ok()) {
    err << "kiv site: " << s.error().message() << "\n";
    return 1;
  }
  // Joins the parsed prefixes with single blanks in their String() form, so
  // "FD7A:115C:A1E0:0::/48" prints as "fd7a:115c:a1e0::/48".
  std::string networks;
  for (const auto& p : s->Networks) {
    if (!networks.empty()) networks += ' ';
    networks += p.String();
  }
  std::string text = fmt::format("domain {}\nnetworks {}\n", s->Domain, networks);
  // The interface line appears only when the file set one; domain, networks and relay are printed
  // every time.
  if (!s->Interface.empty()) text += fmt::format("interface {}\n", s->Interface);
  text += fmt::format("relay {}\n", s->Relay);
  out << text;
  out.flush();
  return 0;
}

}  // namespace kiv::admin
