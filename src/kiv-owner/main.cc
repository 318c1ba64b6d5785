// kiv-owner: the owner's console (see cli.h).
#include <signal.h>

#include <string>
#include <vector>

#include "kiv-owner/cli.h"
#include "kiv-owner/env.h"

int main(int argc, char** argv) {
  // A host or relay peer that goes away must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  kiv::owner::Env env = kiv::owner::DefaultEnv();
  return kiv::owner::Main(args, env);
}
