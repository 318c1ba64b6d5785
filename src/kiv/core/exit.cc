/*
 * Flushes the C++ and C output streams, then exits with the given status.
 */
#include "kiv/core/exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kiv::core {

void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::exit(status);
}

}  // namespace kiv::core
