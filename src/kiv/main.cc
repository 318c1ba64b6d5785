#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "kiv/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int code = kiv::Main(args);
  std::cout.flush();
  return code;
}
