// tarveapt: the update tool. This entry sets the process up (file mode mask, message
// catalogues, HTTP clients); its commands and the local service are added on top.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "common/concurrent/plain_log.h"
#include "common/log/log.h"
#include "common/localize/localize.h"
#include "tarveapt/i18n/i18n.h"
#include "tarveapt/tarvehttp/client.h"

int main(int argc, char** argv) {
  // Files get their modes explicitly; the mask stays 022 for the whole run.
  ::umask(022);
  // Log lines: "YYYY/MM/DD hh:mm:ss text" on standard error, kept in the unit's journal.
  tvl::log::UseDatedPlainStderr();
  auto* ctl = tvl::localize::NewInstance();
  if (auto st = tvl::kup::i18n::Load(*ctl); !st) {
    tvl::concurrent::PlainPrintf("load i18n catalogues err:{}", st.error().Text());
  }
  tvl::kup::tarvehttp::InitHttpClient();
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::printf("usage: tarveapt <command>\n");
    return 0;
  }
  std::fprintf(stderr, "tarveapt: no command given (see --help)\n");
  return 1;
}
