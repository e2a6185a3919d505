// tarveapt: the update tool, a command line and (command "server") the local service.
#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/led/led.h"
#include "common/log/log.h"
#include "common/localize/localize.h"
#include "common/sutils/envfile.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "tarveapt/i18n/i18n.h"
#include "tarveapt/install/install.h"
#include "tarveapt/kupcli/kupcli.h"
#include "tarveapt/tarvehttp/client.h"
#include "tarveapt/utils/log.h"

namespace {

constexpr const char* kEnvFile = "/tarvelle/app/tarvelle.env";

// The module folder, the HTTP clients and the LED handler (the install shows the
// updating state).
void InitSubModule() {
  (void)tvl::sutils::MkdirAll(tvl::sutils::RootPath(tvl::kup::install::kKupModuleDir), 0755);
  tvl::kup::tarvehttp::InitHttpClient();
  (void)tvl::led::InitHandler();
}

}  // namespace

int main(int argc, char** argv) {
  // Files get their modes explicitly; the mask stays 022 for the whole run.
  ::umask(022);
  // Log lines: "YYYY/MM/DD hh:mm:ss text" on standard error, kept in the unit's journal.
  tvl::log::UseDatedPlainStderr();
  tvl::sutils::LoadEnvFile(tvl::sutils::RootPath(kEnvFile));
  // The catalogues, their watcher and the module folder only for a command that runs.
  auto prepare = [] {
    auto* ctl = tvl::localize::NewInstance();
    if (auto st = tvl::kup::i18n::Load(*ctl); !st) {
      tvl::kup::utils::Logf("localize init LoadFS err: {}", st.error().Text());
    }
    ctl->StartLocaleFileWatcher();
    InitSubModule();
  };
  std::vector<std::string> args(argv, argv + argc);
  int status = tvl::kup::kupcli::Run(args, std::cout, std::cerr, prepare);
  std::cout.flush();
  std::cerr.flush();
  // Background tasks (the locale watcher, the supervisor's checks) may still run:
  // end without running static destructors under them.
  std::_Exit(status);
}
