// kiv-request, the client that agents and local users run to ask for
// access and wait for the owner's answer:
//
//   kiv-request render [-dir D] [-ttl 10m] [-wait 15m] <template-file | -> "<reason>"
//   kiv-request sudo [flags] -reason "<why>" (-command "<path> <args>"... | -root) <duration>
//   kiv-request ssh [flags] -reason "<why>" <target>[,<target>...] <principal> <duration>
//   kiv-request list [-json]
//   kiv-request wait [-wait 15m] [-json] <id>
//   kiv-request withdraw [-json] <id>
//   kiv-request -version
//
// It holds no keys and no privileges: render and sudo file request files
// into the host's runtime directory and watch for the answer files that
// kiv serve and kiv gate write; ssh signs with the machine's key and talks
// to other hosts' request ports over the tailnet.
//
// Exit statuses: 0 approved; 1 a local failure (or, for ssh, an error on
// some target); 2 refused, declined or denied; 3 timed out; 64 bad usage;
// 130 interrupted while waiting (the request withdrawn). help, -h and
// --help print the usage with the exit statuses and an example of each
// command on standard output.
#pragma once

#include <string>
#include <vector>

#include "kiv-request/env.h"

namespace kiv::kivrequest {

// The usage lines, each ending in a line feed: printed on standard error
// after a usage error, and first in the help.
extern const char kUsage[];

// Runs one command line (the arguments after the program's name) and
// returns the exit status.
int Main(const std::vector<std::string>& args, Env& env);

}  // namespace kiv::kivrequest
