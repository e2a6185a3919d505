/*
 * Connects the share facade to the application layer: the hooks forward account closing, stopping
 * and cleaning to the ShareFS() object, looked up at each call, and the background task runs its
 * Init, ignoring the list passed in.
 */
#include "core/modules/tvlcore/internal/application/fs-share/start.h"

#include "core/internal/application/hooks.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/internal/application/fs-share/tvl_share_fs.h"

namespace tvl::core::fsshare {

void InstallHooks() {
  auto& h = application::Hooks();
  h.share_close_user = [](const std::string& username) -> Status {
    ShareFS().CloseUser(username);
    return Ok();
  };
  h.share_stop_all_srv = [] { ShareFS().StopAllSrv(); };
  h.share_clean_all = [] { ShareFS().CleanAll(); };
}

void StartInBackground(const std::vector<UGN>&) {
  log::Debugf("[TvlCore]启动共享服务...");
  (void)ShareFS().Init();
}

}  // namespace tvl::core::fsshare
