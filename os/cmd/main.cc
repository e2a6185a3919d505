#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/sutils/root.h"
#include "os/cmd/run.h"
#include "os/cmd/server.h"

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

// The process ends without running static destructors: background tasks of the
// handlers may still be running, and Main has flushed the log.
int main(int argc, char** argv) {
  int status = argc == 2 && std::string_view(argv[1]) == "--print-listen" ? PrintListen()
                                                                          : tvl::cmd::Main(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}
