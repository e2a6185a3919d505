#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/run.h"

// The allocator's settings (jemalloc reads them at its start): a background thread
// gives freed memory back to the system after the decay time, also while no request
// runs, so the memory of large listings and request bodies does not stay with the
// process.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0";
}

// "--print-routes" lists the routes (method, path, checks, file:line) and exits.
// The process ends without running static destructors: server threads may still be
// winding down, and every log line has been written whole.
int main(int argc, char** argv) {
  int status = argc == 2 && std::string_view(argv[1]) == "--print-routes" ? tvl::core::PrintRoutes()
                                                                          : tvl::core::Main(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}
