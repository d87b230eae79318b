// queue-store: the store tool's command line (see tool.hpp).
#include <iostream>
#include <string>
#include <vector>

#include "tool/tool.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qs::tool::run(args, std::cout, std::cerr);
}
