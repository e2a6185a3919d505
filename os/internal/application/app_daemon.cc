/*
 * The work list, meaning the spaces and the preset and normal apps, is read before the wait, so
 * later changes to users or apps are not picked up by the same call. Once the ready check passes,
 * the system mode narrows the list and one task per remaining app installs it. The call blocks in
 * group.Wait() because the tasks borrow its locals.
 */
#include "os/internal/application/app_daemon.h"

#include <spdlog/spdlog.h>

#include <thread>

#include "common/concurrent/safe_go.h"
#include "common/osentity/system_mode.h"
#include "common/web/client.h"
#include "os/internal/application/metamigrate.h"
#include "os/internal/pkg/log/log.h"

namespace tvl::application {

std::vector<osentity::UserGroupNamespace> SpaceList(const std::vector<std::string>& usernames) {
  if (usernames.empty()) return {};
  return SpacesOf(usernames);
}

bool HeadOK(const std::string& url) {
  static web::Client* client = new web::Client();  // shared by every call, never destroyed
  web::ClientRequest req;
  req.method = "HEAD";
  req.url = url;
  req.read_timeout = std::chrono::seconds(5);
  auto r = client->Do(std::move(req));
  // A request that fails outright gives false too; r is tested before the response is read.
  return r && (*r)->Status() == 200;
}

void RunAppDaemon(bool keep_running, const osservice::TvlService& svc, AppDaemonOptions opts) {
  daemon::Supervisor& sup = opts.supervisor ? *opts.supervisor : daemon::Default();
  sup.RegisterLogger(opts.device_uuid ? opts.device_uuid() : "", spdlog::default_logger());

  const auto spaces = SpaceList(svc.user ? svc.user->ListUsername() : std::vector<std::string>{});
  std::vector<osentity::AppInfo> apps;
  if (svc.mini_app) {
    apps = svc.mini_app->GetPresetAppList();
    auto normal = svc.mini_app->GetNormalAppList();
    apps.insert(apps.end(), normal.begin(), normal.end());
  } else {
    TVL_LOGI("app daemon: no mini-app handler yet (the apps work provides it); no app to start");
  }

  const std::string url = "http://localhost:" + std::to_string(opts.port) + kReadyPath;
  auto ready = opts.api_ready ? opts.api_ready : [url] { return HeadOK(url); };
  while (!ready()) {
    // Looked at only after a failed check, so a stop request can wait for one check plus one
    // poll_pause.
    if (opts.stop.stop_requested()) return;
    TVL_LOGD("等待OS服务启动...");
    std::this_thread::sleep_for(opts.poll_pause);
  }

  // Read after the wait, so the mode at readiness decides, not the one at the call.
  const int mode = opts.mode ? opts.mode() : static_cast<int>(osconst::kModeNormal);
  if (mode == osconst::kModeInitial || mode == osconst::kModeAbnormal || mode == osconst::kModePowerSave) {
    std::erase_if(apps, [](const osentity::AppInfo& a) { return a.AppCode != kCoreServerAppCode; });
  }
  // This also guards the tasks below: without a mini_app handler the list is empty and
  // svc.mini_app is not dereferenced.
  if (apps.empty()) return;

  concurrent::ErrGroup group;
  for (auto app : apps) {
    // app is copied into each task, which sets its own UGNList.
    concurrent::SafeGoWithErrGroup(group, [&sup, &svc, &spaces, keep_running, app]() mutable -> Status {
      if (!keep_running) (void)sup.Stop(app.AppCode);
      app.UGNList = spaces;
      return svc.mini_app->InstallApp(app, true);
    });
  }
  if (auto st = group.Wait(); !st) TVL_LOGE("RunAppDaemon err: {}", st.error().Text());
}

}  // namespace tvl::application
