#include <cstdio>
#include <cstdlib>

#include "core/run.h"

// The process ends without running static destructors: server threads may still be
// winding down, and every log line has been written whole.
int main(int argc, char** argv) {
  int status = tvl::core::Main(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}
