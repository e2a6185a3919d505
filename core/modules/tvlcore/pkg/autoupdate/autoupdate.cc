/*
 * Runs one automatic update from start to end. CheckAutoUpdate takes its own copy of the hooks
 * through Filled, reads the switch, sleeps the drawn pause and asks the update tool for an update.
 * It then repeats the download request until the package is reported ready or the limit passes,
 * and asks for the install. Stop reaches a running check through a generation number: raising it
 * makes the default pause answer false, on which the check returns without a log line.
 */
#include "core/modules/tvlcore/pkg/autoupdate/autoupdate.h"

#include <condition_variable>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"

namespace tvl::core::autoupdate {
namespace {

std::mutex env_mu;
// Callers hold env_mu. The object is never deleted, so it stays valid while statics are destroyed
// at exit.
Env& EnvRef() {
  static auto* e = new Env();
  return *e;
}

// The shutdown of the default pause: Stop wakes every sleeper of the current
// generation; a later check starts a new one.
struct Stopper {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;
};
Stopper& Stops() {
  static auto* s = new Stopper();
  return *s;
}

bool DefaultSleep(std::chrono::milliseconds d, uint64_t gen) {
  auto& s = Stops();
  std::unique_lock lk(s.mu);
  // True after the full pause, false once the generation has moved on. The predicate is tested
  // before waiting, so a Stop that came earlier in the check ends this pause at once.
  return !s.cv.wait_for(lk, d, [&] { return s.generation != gen; });
}

std::optional<std::string> DefaultReadSwitch() {
  auto row = kv::GetSysKVRaw(kSwitchKey, kSwitchKey, kSwitchKey);
  if (!row || !row->Value) return std::nullopt;
  return *row->Value;
}

int64_t DefaultDraw() {
  std::random_device rd;
  std::uniform_int_distribution<int64_t> d(0, kMaxDelayMs - 1);
  return d(rd);
}

bool ParseBool(const std::string& t, bool* out) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (t == on) return *out = true, true;
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (t == off) return *out = false, true;
  }
  return false;
}

// The Env with every unset member filled.
Env Filled() {
  Env env;
  {
    std::lock_guard lk(env_mu);
    env = EnvRef();
  }
  if (!env.read_switch) env.read_switch = DefaultReadSwitch;
  if (!env.kup) env.kup = kuputils::Handler();
  if (!env.now) env.now = [] { return Clock::now(); };
  if (!env.sleep) {
    // Read once per check: after a Stop raises 4 to 5, each later default pause of that check
    // answers false.
    uint64_t gen;
    {
      auto& s = Stops();
      std::lock_guard lk(s.mu);
      gen = s.generation;
    }
    env.sleep = [gen](std::chrono::milliseconds d) { return DefaultSleep(d, gen); };
  }
  if (!env.draw_delay_ms) env.draw_delay_ms = DefaultDraw;
  return env;
}

bool Enabled(const Env& env) {
  auto raw = env.read_switch();
  if (!raw) return false;
  std::string text = *raw;
  // A stored "true" with its quotes is unwrapped to true; a JSON boolean or number keeps its raw
  // text, so 1 is on. Text that does not parse is compared as it stands, without an exception.
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_discarded() && j.is_string()) text = j.get<std::string>();
  bool on = false;
  return ParseBool(text, &on) && on;
}

}  // namespace

void SetEnv(Env env) {
  std::lock_guard lk(env_mu);
  EnvRef() = std::move(env);
}

bool ifEnableAutoUpdate() { return Enabled(Filled()); }

void CheckAutoUpdate() {
  Env env = Filled();
  if (!Enabled(env)) {
    log::Infof("[自动升级检测]未开启自动升级");
    return;
  }
  int64_t delay = env.draw_delay_ms();
  if (delay < 0 || delay >= kMaxDelayMs) delay = 0;
  if (!env.sleep(std::chrono::milliseconds(delay))) return;
  const std::string user(kUser), type(kUpdateType);
  auto check = env.kup->CheckModules(user, type);
  if (!check) {
    log::Errorf("[自动升级检测]检测失败: {}", check.error().Text());
    return;
  }
  if (!check->UpdateFlag) {
    log::Infof("[自动升级检测]检测完成,无需升级");
    return;
  }
  log::Infof("[自动升级检测]检测完成,开始升级");
  (void)env.kup->PreDownload(user, type, true);  // starts the download; its answer says nothing yet
  const auto deadline = env.now() + kPollLimit;
  // With instant answers the polls fall at 0, 5, ... 295 s, which makes 60.
  while (env.now() < deadline) {
    auto r = env.kup->PreDownload(user, type, true);
    if (r.msg == kMsgPackageReady) {
      log::Infof("[自动升级检测]开始安装");
      auto done = env.kup->ExecUpdate(user, type);
      if (!done.Ok()) log::Errorf("[自动升级检测]安装失败: {}", done.msg);
      return;
    }
    if (!env.sleep(kPollPause)) return;
  }
  log::Errorf("[自动升级检测]预下载超时");
}

void Stop() {
  auto& s = Stops();
  std::lock_guard lk(s.mu);
  ++s.generation;
  s.cv.notify_all();
}

}  // namespace tvl::core::autoupdate
