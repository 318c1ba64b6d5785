// kiv site <site file>: parses a site file and prints what kiv takes from it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kiv::admin {

// args are the arguments after "site": exactly one, the path of a site file.
// Prints "domain", "networks" (canonical prefixes joined by single blanks),
// "interface" when set, and "relay", one per line, and returns 0. Another
// number of arguments: "usage: kiv site <site file>" on err, 64. A file that
// cannot be read or parsed: "kiv site: <error>" on err, 1. The file's owner
// is not checked.
int siteCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kiv::admin
