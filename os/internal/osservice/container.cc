/*
 * Builds the service's handlers one after another, starts each by its provider's policy and
 * publishes the finished set for the process. A build step fills its slot before the next factory
 * runs, so the order of the steps is the dependency order. Late slots stay null until the last
 * step has set the completion flag. Reload and destroy work on the published container, which
 * stays reachable afterwards.
 */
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

struct Step {
  const char* title;  // "[Sqlite Service] init success."
  const char* word;   // "sqlite" in "Unable to init service sqlite: ..."
  // The panic line of a fatal failure when the slot has its own
  // (else "Unable to init service <word>: <error>").
  const char* fatal_text = nullptr;
};

// Makes one handler and starts it. The slot is filled before the start-up call, so a handler whose
// Init failed under a logged or background policy remains in the container. An empty factory and a
// factory that returns null both leave the slot null.
template <class T>
void RunStep(std::shared_ptr<T>& slot, const Provider<T>& provider, const Building& built, const Step& step) {
  const Factory<T>& factory = provider.make;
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
  // The background tasks copy this pointer and so keep the handler alive while they run, even if
  // the container goes away first.
  std::shared_ptr<T> h = slot;
  switch (provider.start) {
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
      // Check runs before Init and its outcome is not examined here; only Init decides whether the
      // building goes on.
      h->Check();
      [[fallthrough]];
    case Start::kInitFatal:
      if (auto st = h->Init(); !st) {
        // The panic macro throws, so a slot with its own text never reaches the general line below
        // it.
        if (step.fatal_text) TVL_LOG_PANIC("{}", step.fatal_text);
        TVL_LOG_PANIC("Unable to init service {}: {}", step.word, st.error().Text());
      }
      TVL_LOGI("{}", success);
      return;
    case Start::kInitBackgroundPanic:
      // The texts are captured by value because `step` is a temporary of the caller and is gone
      // once RunStep returns. The success line is logged when Init has finished, not when the task
      // is launched.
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
      // Tested at compile time, so this template also compiles for handler types without a
      // StartListener. For those the policy logs an error and starts nothing.
      if constexpr (requires { h->StartListener(); }) {
        RunInBackground(step.word, [h] { h->StartListener(); });
      } else {
        TVL_LOGE("{} has no listener to start", step.title);
      }
      // Logged as soon as the listener task is launched; the building does not wait for the
      // listener.
      TVL_LOGI("{}", success);
      return;
  }
}

// The published container, kept until the process ends.
std::atomic<std::shared_ptr<TvlService>*> g_service{nullptr};

}  // namespace


// If a step throws, `cells` is released with its flag unset, so late slots handed out earlier keep
// answering null. Handlers already captured by background tasks live on until those tasks end.
std::shared_ptr<TvlService> BuildTvlService(const Providers& p) {
  auto cells = std::make_shared<detail::Cells>();
  TvlService& s = cells->svc;
  // Takes the cells weakly: a factory may store a late slot in its handler without forming a cycle
  // that would keep the container alive.
  const Building b(s, cells);
  RunStep(s.monitor, p.monitor, b, {"[Monitor Service]", "monitor"});
  RunStep(s.sqlite, p.sqlite, b, {"[Sqlite Service]", "sqlite"});
  RunStep(s.websocket, p.websocket, b, {"[Websocket Service]", "websocket"});
  RunStep(s.setting, p.setting, b, {"[Setting Service]", "setting"});
  RunStep(s.user, p.user, b, {"[User Service]", "user", "[User service] init error."});
  RunStep(s.notification, p.notification, b, {"[Notify Service]", "notify"});
  RunStep(s.snapshot, p.snapshot, b, {"[Snapshot Service]", "snapshot"});
  RunStep(s.rdb, p.rdb, b, {"[RDB Service]", "rdb"});
  RunStep(s.message, p.message, b, {"[Message Service]", "message"});
  RunStep(s.tvlfs, p.tvlfs, b, {"[VFS Service]", "vfs"});
  RunStep(s.disk, p.disk, b, {"[Disk Service]", "disk"});
  RunStep(s.permission, p.permission, b, {"[Permission Service]", "permission"});
  RunStep(s.system, p.system, b, {"[System Service]", "system"});
  RunStep(s.storage, p.storage, b, {"[Storage Service]", "storage"});
  RunStep(s.docker, p.docker, b, {"[Docker Service]", "docker"});
  RunStep(s.mini_app, p.mini_app, b, {"[MiniApp Service]", "miniapp"});
  RunStep(s.network, p.network, b, {"[Network Service]", "network"});
  RunStep(s.codec, p.codec, b, {"[Codec Service]", "codec"});
  RunStep(s.download, p.download, b, {"[Downloader Service]", "Downloader"});
  RunStep(s.fs_event, p.fs_event, b, {"[FS event Service]", "fs event"});
  RunStep(s.file_sync, p.file_sync, b, {"[File Sync Service]", "file sync"});
  // Pairs with the acquire load in Late: a thread that sees true also sees all the slots written
  // above. Setting it earlier would expose a half-built container.
  cells->complete.store(true, std::memory_order_release);
  // The returned pointer shares ownership of the whole Cells object while pointing at its `svc`.
  // Late slots therefore work exactly as long as someone holds the container.
  return std::shared_ptr<TvlService>(cells, &cells->svc);
}

void DestroyServices(const TvlService& svc) {
  std::vector<std::thread> tasks;
  // A null slot still gets a thread, which ends at once. The copy in the capture keeps the handler
  // alive during its Destroy.
  for (const auto& h : svc.All()) {
    // One guarded task a slot (as SafeGo), joined so that the caller waits for all.
    tasks.emplace_back([h] {
      if (h) concurrent::RunGuarded([&] { (void)h->Destroy(); });
    });
  }
  for (auto& t : tasks) t.join();
}

// Null slots are skipped, so a program built with only some of the handlers can still reload.
void ReloadServices(const TvlService& svc) {
  TVL_LOGI("Reload Tvl Service...");
  if (svc.storage) svc.storage->Reload();
  if (svc.docker) svc.docker->Reload();
  if (svc.rdb) svc.rdb->Reload();
}

void InitTvlService() { InitTvlServiceWith(DefaultProviders()); }

// The panic log throws again from both handlers, so the store is reached only after a complete
// build and GetTvlService keeps answering null after a failure.
void InitTvlServiceWith(const Providers& providers) {
  std::shared_ptr<TvlService> built;
  try {
    built = BuildTvlService(providers);
  } catch (const std::exception& e) {
    TVL_LOG_PANIC("Init tvl service panic: {}", e.what());
  } catch (...) {
    TVL_LOG_PANIC("Init tvl service panic: {}", "unknown exception");
  }
  // Published once and kept until the process ends.
  g_service.store(new std::shared_ptr<TvlService>(std::move(built)));
}

// The holder behind this pointer is never freed, so the result stays valid until the process ends,
// even after DestroyTvlService, which ends the handlers but leaves the container published.
TvlService* GetTvlService() {
  auto* s = g_service.load();
  return s ? s->get() : nullptr;
}

void ReloadTvlService() {
  if (TvlService* s = GetTvlService()) ReloadServices(*s);
}

void DestroyTvlService() {
  if (TvlService* s = GetTvlService()) DestroyServices(*s);
}

}  // namespace tvl::osservice
