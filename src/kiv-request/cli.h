// kiv-request, the client that agents and local users run to ask for
// access and wait for the owner's answer:
//
//   kiv-request render [-dir D] [-ttl 10m] [-wait 15m] <template-file | -> "<reason>"
//   kiv-request sudo [flags] -reason "<why>" (-command "<path> <args>"... | -root) <duration>
//   kiv-request ssh [flags] -reason "<why>" <target>[,<target>...] <principal> <duration>
//   kiv-request -version
//
// It holds no keys and no privileges: render and sudo file request files
// into the host's runtime directory and watch for the answer files that
// kiv serve and kiv gate write; ssh signs with the machine's key and talks
// to other hosts' request ports over the tailnet.
//
// Exit statuses: 0 approved; 1 a local failure (or, for ssh, an error on
// some target); 2 refused, declined or denied; 3 timed out; 64 bad usage.
#pragma once

#include <string>
#include <vector>

#include "kiv-request/env.h"

namespace kiv::kivrequest {

// The four usage lines, each ending in a line feed.
extern const char kUsage[];

// Runs one command line (the arguments after the program's name) and
// returns the exit status.
int Main(const std::vector<std::string>& args, Env& env);

}  // namespace kiv::kivrequest
