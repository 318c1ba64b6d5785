#include <iostream>
#include <string>
#include <vector>

#include "kiv/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int code = kiv::cli::Main(args);
  std::cout.flush();
  return code;
}
