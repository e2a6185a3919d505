#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/osentity/system_mode.h"
#include "common/sutils/root.h"
#include "common/web/app.h"
#include "os/cmd/run.h"
#include "os/cmd/server.h"

// The allocator's settings (jemalloc reads them at its start): a background thread
// gives freed memory back to the system after the decay time, also while no request
// runs, so the memory of large request bodies does not stay with the process.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0";
}

// "--print-listen" prints the OS API's listen address as the service would use it
// (environment, else the environment file, else the default) and exits; status 2
// when the setting is unusable. The run script asks this rather than parsing the
// setting itself.
static int PrintListen() {
  tvl::cmd::LoadEnvFile(tvl::sutils::RootPath(tvl::cmd::kEnvFile));
  auto a = tvl::cmd::GetListenAddress();
  if (!a) {
    std::fprintf(stderr, "%s\n", a.error().msg.c_str());
    return 2;
  }
  std::printf("%s\n", a->String().c_str());
  return 0;
}

// "--print-routes" prints the routes the service would serve in the system mode of
// the mode file (the normal road when it cannot be read), one a line: method, path,
// checks, the file and line of the registration, and exits. Nothing starts.
static int PrintRoutes() {
  auto mode = tvl::osentity::GetSystemMode();
  std::fputs(tvl::web::FormatRoutes(tvl::cmd::RoadRoutes(mode ? *mode : tvl::osconst::kModeNormal)).c_str(), stdout);
  return 0;
}

static constexpr const char* kUsage =
    "usage: tarvelleos [test | --print-listen | --print-routes]\n"
    "  (no argument)   run the OS service\n"
    "  test            run it without starting the apps\n"
    "  --print-listen  print the OS API's listen address and exit\n"
    "  --print-routes  print the routes it would serve and exit\n";

// The process ends without running static destructors: background tasks of the
// handlers may still be running, and Main has flushed the log. A command line it
// does not know is refused before anything is read or written.
int main(int argc, char** argv) {
  const std::string_view flag = argc == 2 ? argv[1] : "";
  if (argc > 2 || (argc == 2 && flag != "test" && flag != "--print-listen" && flag != "--print-routes")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  int status = flag == "--print-listen"   ? PrintListen()
               : flag == "--print-routes" ? PrintRoutes()
                                          : tvl::cmd::Main(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}
