#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/run.h"

// "--print-routes" lists the routes (method, path, checks, file:line) and exits.
// The process ends without running static destructors: server threads may still be
// winding down, and every log line has been written whole.
int main(int argc, char** argv) {
  int status = argc == 2 && std::string_view(argv[1]) == "--print-routes" ? tvl::core::PrintRoutes()
                                                                          : tvl::core::Main(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}
