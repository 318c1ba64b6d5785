// kiv-request: the client that agents run (see cli.h).
#include <string>
#include <vector>

#include "kiv-request/cli.h"
#include "kiv-request/env.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  kiv::kivrequest::Env env = kiv::kivrequest::DefaultEnv();
  return kiv::kivrequest::Main(args, env);
}
