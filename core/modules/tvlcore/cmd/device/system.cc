#include "core/modules/tvlcore/cmd/device/system.h"

#include <time.h>

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/concurrent/safe_go.h"
#include "common/jsonrec/jsonrec.h"
#include "common/osentity/account.h"
#include "common/sutils/cmd.h"
#include "core/internal/application/hooks.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/device/device.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"

namespace tvl::core::device {
namespace {

inline constexpr std::string_view kShutdownTitle = "message.notify.device_shutdown_title";
inline constexpr std::string_view kShutdownContent = "message.notify.device_shutdown_content";
inline constexpr std::string_view kRestartTitle = "message.notify.device_restart_title";
inline constexpr std::string_view kRestartContent = "message.notify.device_restart_content";
inline constexpr std::chrono::seconds kPowerDownPause{1};

// What the core runs itself stops before the OS side pulls the storage away: the LAN
// shares (stopped, then their configuration removed), the cameras of every space and
// the downloads, at the same time. Returns once all have ended; a step whose hook is
// empty is skipped, and a failure or crash inside a step is only logged.
void StopCoreServices(const std::vector<std::string>& users) {
  const application::HookSet& h = application::Hooks();
  std::vector<std::function<void()>> steps;
  if (h.share_stop_all_srv || h.share_clean_all) {
    steps.push_back([&h] {
      if (h.share_stop_all_srv) h.share_stop_all_srv();
      if (h.share_clean_all) h.share_clean_all();
    });
  }
  if (h.stop_all_camera) steps.push_back([&h, &users] { h.stop_all_camera(users); });
  if (h.remove_all_download_task) steps.push_back([&h] { h.remove_all_download_task(); });
  concurrent::ErrGroup group;
  for (auto& step : steps) {
    concurrent::SafeGoWithErrGroup(group, [step = std::move(step)]() -> Status {
      step();
      return Ok();
    });
  }
  (void)group.Wait();
}

void PowerDown(web::Context& ctx, bool restart) {
  if (restart) {
    log::Infof("========执行设备重启========");
  } else {
    log::Infof("========执行设备关机========");
  }
  Env env = CurrentEnv();
  concurrent::SafeGo([env, restart] {
    env.sleep(kPowerDownPause);
    (void)sutils::RunCmd(sutils::Cmd("sync"));
    (void)sutils::RunCmd(restart ? sutils::Cmd("reboot") : sutils::Cmd("shutdown", {"-h", "now"}));
  });
  concurrent::SafeGo([env, restart] {
    const std::string when = NoticeTime(env.now());
    auto st = env.notify(i18n::TrDefault(restart ? kRestartTitle : kShutdownTitle),
                         i18n::TrDefault(restart ? kRestartContent : kShutdownContent, {when}));
    if (!st) log::Warnf("power-down notice: {}", st.error().Text());
  });
  reply::OkData(ctx);
}

}  // namespace

std::string NoticeTime(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

bool ImportOpen() {
  Env env = CurrentEnv();
  return env.mode() == osconst::kModeInitial && env.admin_user().empty();
}

void ResetAll(web::Context& ctx) {
  auto body = ctx.ReadJSON();
  if (!body || !body->is_object()) return reply::ParamErr(ctx);
  auto p = jsonrec::Decode<osentity::CheckPwdParam>(*body);
  if (!p) return reply::ParamErr(ctx);
  // The caller's own password: an administrator's token with another account's
  // password must not wipe the appliance.
  p->Username = ctx.Header(web::kHeaderUsername);
  Env env = CurrentEnv();
  if (auto st = env.check_pwd(ctx.Language(), *p); !st) return reply::FromError(ctx, Error(st.error().Text()));
  log::Infof("========执行设备重置========");
  StopCoreServices(env.list_usernames());
  if (auto st = env.reset_system(); !st) return reply::FromError(ctx, Error(st.error().Text()));
  reply::OkData(ctx);
}

void ShutdownSystem(web::Context& ctx) { PowerDown(ctx, false); }
void RestartSystem(web::Context& ctx) { PowerDown(ctx, true); }

}  // namespace tvl::core::device
