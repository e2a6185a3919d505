#include <cstdio>
#include <cstdlib>

#include "os/cmd/run.h"

// The process ends without running static destructors: background tasks of the
// handlers may still be running, and Main has flushed the log.
int main(int argc, char** argv) {
  int status = tvl::cmd::Main(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}
