#include "os/internal/osservice/container.h"

#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent/crash_trace.h"
#include "os/internal/osservice/background.h"
#include "os/internal/pkg/log/log.h"

namespace tvl::osservice {
namespace {

// How a provider starts its handler.
enum class Start {
  kNone,                 // no start-up call
  kInitLogged,           // Init; a failure is logged, the building goes on
  kInitFatal,            // Init; a failure ends the building
  kCheckInitFatal,       // Check, then Init; a failure ends the building
  kInitBackgroundPanic,  // Init on a task; a failure crashes only that task
  kCheckInitBackground,  // Check and Init on a task; a failure is logged
  kListenerBackground,   // no Init; StartListener on a task
};

struct Step {
  const char* title;  // "[Sqlite Service] init success."
  const char* word;   // "sqlite" in "Unable to init service sqlite: ..."
  Start start;
};

template <class T>
void RunStep(std::shared_ptr<T>& slot, const Factory<T>& factory, const TvlService& built, const Step& step) {
  if (!factory) {
    TVL_LOGW("{} not built in this program; slot left empty", step.title);
    return;
  }
  slot = factory(built);
  if (!slot) {
    TVL_LOGW("{} factory gave no handler; slot left empty", step.title);
    return;
  }
  const std::string success = fmt::format("{} init success.", step.title);
  std::shared_ptr<T> h = slot;
  switch (step.start) {
    case Start::kNone:
      TVL_LOGI("{}", success);
      return;
    case Start::kInitLogged:
      if (auto st = h->Init(); !st) {
        TVL_LOGE("Unable to init service {}: {}", step.word, st.error().Text());
        return;
      }
      TVL_LOGI("{}", success);
      return;
    case Start::kCheckInitFatal:
      h->Check();
      [[fallthrough]];
    case Start::kInitFatal:
      if (auto st = h->Init(); !st) {
        if (std::string_view(step.word) == "user") TVL_LOG_PANIC("[User service] init error.");
        TVL_LOG_PANIC("Unable to init service {}: {}", step.word, st.error().Text());
      }
      TVL_LOGI("{}", success);
      return;
    case Start::kInitBackgroundPanic:
      RunInBackground(step.word, [h, success, word = std::string(step.word)] {
        if (auto st = h->Init(); !st) TVL_LOG_PANIC("Unable to init service {}: {}", word, st.error().Text());
        TVL_LOGI("{}", success);
      });
      return;
    case Start::kCheckInitBackground:
      RunInBackground(step.word, [h, success, word = std::string(step.word)] {
        h->Check();
        if (auto st = h->Init(); !st) {
          TVL_LOGE("Unable to init service {}: {}", word, st.error().Text());
          return;
        }
        TVL_LOGI("{}", success);
      });
      return;
    case Start::kListenerBackground:
      if constexpr (std::is_same_v<T, WebsocketService>) {
        RunInBackground(step.word, [h] { h->StartListener(); });
      }
      TVL_LOGI("{}", success);
      return;
  }
}

std::atomic<TvlService*> g_service{nullptr};

}  // namespace

std::array<std::shared_ptr<OSService>, kServiceCount> TvlService::All() const {
  return {monitor, docker,  mini_app, network,  disk,      rdb,       sqlite,       storage,  codec,   download,  system,
          user,    setting, tvlfs,    fs_event, websocket, notification, snapshot, message, file_sync, permission};
}

std::unique_ptr<TvlService> BuildTvlService(const Providers& p) {
  auto svc = std::make_unique<TvlService>();
  TvlService& s = *svc;
  RunStep(s.monitor, p.monitor, s, {"[Monitor Service]", "monitor", Start::kInitLogged});
  RunStep(s.sqlite, p.sqlite, s, {"[Sqlite Service]", "sqlite", Start::kInitFatal});
  RunStep(s.websocket, p.websocket, s, {"[Websocket Service]", "websocket", Start::kListenerBackground});
  RunStep(s.setting, p.setting, s, {"[Setting Service]", "setting", Start::kNone});
  RunStep(s.user, p.user, s, {"[User Service]", "user", Start::kInitFatal});
  RunStep(s.notification, p.notification, s, {"[Notify Service]", "notify", Start::kNone});
  RunStep(s.snapshot, p.snapshot, s, {"[Snapshot Service]", "snapshot", Start::kNone});
  RunStep(s.rdb, p.rdb, s, {"[RDB Service]", "rdb", Start::kNone});
  RunStep(s.message, p.message, s, {"[Message Service]", "message", Start::kInitFatal});
  RunStep(s.tvlfs, p.tvlfs, s, {"[VFS Service]", "vfs", Start::kInitFatal});
  RunStep(s.disk, p.disk, s, {"[Disk Service]", "disk", Start::kInitFatal});
  RunStep(s.permission, p.permission, s, {"[Permission Service]", "permission", Start::kInitLogged});
  RunStep(s.system, p.system, s, {"[System Service]", "system", Start::kInitFatal});
  RunStep(s.storage, p.storage, s, {"[Storage Service]", "storage", Start::kInitFatal});
  RunStep(s.docker, p.docker, s, {"[Docker Service]", "docker", Start::kInitFatal});
  RunStep(s.mini_app, p.mini_app, s, {"[MiniApp Service]", "miniapp", Start::kNone});
  RunStep(s.network, p.network, s, {"[Network Service]", "network", Start::kCheckInitFatal});
  RunStep(s.codec, p.codec, s, {"[Codec Service]", "codec", Start::kInitBackgroundPanic});
  RunStep(s.download, p.download, s, {"[Downloader Service]", "Downloader", Start::kCheckInitBackground});
  RunStep(s.fs_event, p.fs_event, s, {"[FS event Service]", "fs event", Start::kInitFatal});
  RunStep(s.file_sync, p.file_sync, s, {"[File Sync Service]", "file sync", Start::kInitLogged});
  return svc;
}

void DestroyServices(const TvlService& svc) {
  std::vector<std::thread> tasks;
  for (const auto& h : svc.All()) {
    // One guarded task a slot (as SafeGo), joined so that the caller waits for all.
    tasks.emplace_back([h] {
      if (h) concurrent::RunGuarded([&] { (void)h->Destroy(); });
    });
  }
  for (auto& t : tasks) t.join();
}

void ReloadServices(const TvlService& svc) {
  TVL_LOGI("Reload Tvl Service...");
  if (svc.storage) svc.storage->Reload();
  if (svc.docker) svc.docker->Reload();
  if (svc.rdb) svc.rdb->Reload();
}

void InitTvlService() { InitTvlServiceWith(DefaultProviders()); }

void InitTvlServiceWith(const Providers& providers) {
  std::unique_ptr<TvlService> built;
  try {
    built = BuildTvlService(providers);
  } catch (const std::exception& e) {
    TVL_LOG_PANIC("Init tvl service panic: {}", e.what());
  } catch (...) {
    TVL_LOG_PANIC("Init tvl service panic: {}", "unknown exception");
  }
  // Published once and kept until the process ends.
  g_service.store(built.release());
}

TvlService* GetTvlService() { return g_service.load(); }

void ReloadTvlService() {
  if (TvlService* s = GetTvlService()) ReloadServices(*s);
}

void DestroyTvlService() {
  if (TvlService* s = GetTvlService()) DestroyServices(*s);
}

}  // namespace tvl::osservice
