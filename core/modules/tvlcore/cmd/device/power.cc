/*
 * Switches power save on and off, by request or from a background watcher that looks for idle
 * time. Routes and watcher meet in Switch, which changes the mode and then informs clients and
 * restarts the service. The idle time lives in the key-value store: the setting route stores it
 * first, and the watcher is then started from the stored value. The watcher thread is shared state
 * behind a mutex, and replacing or stopping it waits for the old thread to end.
 */
#include "core/modules/tvlcore/cmd/device/power.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/safe_go.h"
#include "core/internal/application/hooks.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/pkg/route.h"
#include "core/modules/tvlcore/cmd/device/device.h"
#include "core/modules/tvlcore/cmd/device/system.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"

namespace tvl::core::device {
namespace {

inline constexpr std::string_view kOnTitle = "message.notify.device_on_power_save_title";
inline constexpr std::string_view kOnContent = "message.notify.device_on_power_save_content";
inline constexpr std::string_view kOffTitle = "message.notify.device_off_power_save_title";
inline constexpr std::string_view kOffContent = "message.notify.device_off_power_save_content";

// The mode change comes first and alone decides the result: if it fails, nobody is told and
// nothing restarts. Later failures are only logged. One clock reading serves both the event and
// the notice, so their times agree.
Status Switch(const Env& env, bool on) {
  if (auto st = on ? env.set_mode(osconst::kModePowerSave) : env.rollback_mode(); !st) return st;
  const auto now = env.now();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  osentity::CommonNotify event;
  event.EventName = std::string(kEventPowerSaveChange);
  event.Payload = nlohmann::json{{"timestamp", ms}, {"status", on ? "on" : "off"}};
  if (auto st = env.publish_to_all(event); !st) log::Warnf("power save event: {}", st.error().Text());
  auto st = env.notify(i18n::TrDefault(on ? kOnTitle : kOffTitle),
                       i18n::TrDefault(on ? kOnContent : kOffContent, {NoticeTime(now)}));
  if (!st) log::Warnf("power save notice: {}", st.error().Text());
  // The task captures its own copy of the restart function, because it may still run after env is
  // gone.
  concurrent::SafeGo([restart = env.restart_service] {
    if (auto s = restart(); !s) log::Errorf("power save restart: {}", s.error().Text());
  });
  return Ok();
}

// The one watcher of the process.
std::mutex watcher_mu;
std::jthread watcher;

// With an idle time of 300 the first query comes after 360 s, the idle wait plus one tick. A
// failed switch does not end the loop; the next tick that finds no request tries again.
void Watch(Env env, int64_t idle, std::stop_token stop) {
  if (!env.wait(stop, std::chrono::seconds(idle))) return;
  while (env.wait(stop, kWatcherTick)) {
    if (env.mode() == osconst::kModePowerSave) continue;
    if (!FindsNoRequest(idle)) continue;
    log::Infof("no request for {} s: entering power save", idle);
    if (auto st = Switch(env, true); !st) log::Errorf("automatic power save: {}", st.error().Text());
  }
}

// The idle time of a request: 300 when absent or not an integer.
int64_t IdleTimeOf(const web::Context& ctx) {
  const std::string text = ctx.Query("idleTime");
  int64_t v = 0;
  // The whole text must be a number: "600" gives 600, while "600s", "+600" and a value too large
  // for 64 bits give 300. "-5" parses and is left for the caller to refuse.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kMinIdleSeconds;
  return v;
}

}  // namespace

Status EnterPowerSave() { return Switch(CurrentEnv(), true); }
Status LeavePowerSave() { return Switch(CurrentEnv(), false); }

void TurnOnPowerSave(web::Context& ctx) {
  if (CurrentEnv().mode() == osconst::kModePowerSave) return reply::OkData(ctx);
  if (auto st = EnterPowerSave(); !st) return reply::FromError(ctx, st.error());
  reply::OkData(ctx);
}

void TurnOffPowerSave(web::Context& ctx) {
  // Returning here keeps a repeated call from rolling the mode back again or stopping the shares.
  if (CurrentEnv().mode() != osconst::kModePowerSave) return reply::OkData(ctx);
  if (const auto& stop_shares = application::Hooks().share_stop_all_srv) stop_shares();
  if (auto st = LeavePowerSave(); !st) return reply::FromError(ctx, st.error());
  reply::OkData(ctx);
}

void GetPowerSaveStatus(web::Context& ctx) { reply::OkData(ctx, CurrentEnv().mode() == osconst::kModePowerSave); }

void GetAutoPowerSave(web::Context& ctx) { reply::OkData(ctx, StoredIdleTime()); }

void SetAutoPowerSave(web::Context& ctx) {
  const int64_t idle = IdleTimeOf(ctx);
  if (idle < 0) return reply::ParamErr(ctx);
  if (idle == 0) {
    StopAutoPowerSave();
    if (auto st = kv::DeleteSysKV(kPowerSaveKey, kPowerSaveKey, kPowerSaveKey); !st) {
      log::Debugf("auto power save off: {}", st.error().Text());
    }
    return reply::OkData(ctx);
  }
  // A value from 1 to 299 is stored as 300. The store must come before InitAutoPowerSave, which
  // reads the row back; if it fails, a running watcher keeps its old time.
  if (auto st = kv::PutSysKV(kPowerSaveKey, kPowerSaveKey, kPowerSaveKey, std::max(idle, kMinIdleSeconds)); !st) {
    return reply::FromError(ctx, st.error());
  }
  InitAutoPowerSave();
  reply::OkData(ctx);
}

int64_t StoredIdleTime() {
  int64_t idle = 0;
  (void)kv::GetSysKV(kPowerSaveKey, kPowerSaveKey, kPowerSaveKey, &idle);
  return idle;
}

void InitAutoPowerSave() {
  if (const int64_t idle = StoredIdleTime(); idle > 0) StartAutoPowerSave(idle);
}

void StartAutoPowerSave(int64_t idle) {
  Env env = CurrentEnv();
  // Declared outside the locked block so that its destructor joins the old thread after the mutex
  // is released. The watcher thread itself must not call this, since it would wait for its own
  // end.
  std::jthread old;
  {
    std::lock_guard lk(watcher_mu);
    old = std::move(watcher);
    watcher = std::jthread([env = std::move(env), idle](std::stop_token stop) {
      // An exception leaving a thread's function would end the process, so it is caught and
      // reported here.
      try {
        Watch(env, idle, stop);
      } catch (...) {
        concurrent::ReportCrash(std::current_exception());
      }
    });
  }
  // The old watcher ends at its wait (its destructor asks it to stop and waits).
}

void StopAutoPowerSave() {
  std::jthread old;
  {
    std::lock_guard lk(watcher_mu);
    old = std::move(watcher);
  }
}

// For 300 the window is [300s]. The comparison drops series whose rate is zero, so an empty result
// means no counted request.
std::string IdleQuery(int64_t idle_seconds) {
  return "rate(" + std::string(pkg::kMetricRequestDuration) + "_count{method!=\"HEAD\"}[" +
         std::to_string(idle_seconds) + "s]) > 0";
}

bool FindsNoRequest(int64_t idle_seconds) {
  const auto now = CurrentEnv().now();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  tarvehttp::OSInvokeArgs a;
  a.path = std::string(kPrometheusQueryPath);
  a.method = "GET";
  a.query = {{"query", {IdleQuery(idle_seconds)}}, {"ts", {std::to_string(ms)}}};
  const tarvehttp::Response r = tarvehttp::OSInvoke(a);
  // An empty array gives true; null or a failed call gives false, so an outage of the monitoring
  // does not send the device into power save.
  return r.Ok() && r.data.is_array() && r.data.empty();
}

}  // namespace tvl::core::device
