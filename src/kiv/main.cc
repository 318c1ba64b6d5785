/*
 * Runs the kiv command dispatcher on argv and exits with its status.
 */
#include <string>
#include <vector>

#include "kiv/core/exit.h"
#include "kiv/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  kiv::core::Exit(kiv::cli::Main(args));
}
