/*
 * Keeps compiled models in a map for reuse and drops those left idle. Callers enter through
 * getCompiledModel, which looks up under the shared lock and compiles under the exclusive one; the
 * eviction thread sleeps in GcLoop and calls RunEvictionPass after each full interval. The two
 * sides meet in cacheMutex and the atomic time of last use in each entry, while gcSleepMu only
 * serves the thread's sleep. The default options read the settings when the instance is first
 * built, so the settings must be in place before that.
 */
#include "ai/runtime/openvino_runtime.h"

#include <malloc.h>

#include <vector>

#include "ai/runtime/log.h"
#include "ai/runtime/settings.h"
#include "common/sutils/cmd.h"

namespace tvl::ai {

namespace {
constexpr const char* kRestartLine = "垃圾回收计数达到3次，执行服务重启\n";
constexpr const char* kUnit = "tarvelleai";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::shared_ptr<infer::Core> MakeDefaultCore() {
  auto core = std::make_shared<infer::Core>();
  for (const auto& device : core->get_available_devices()) {
    log(INFO, "available_devices: %s\n", device.c_str());
  }
  // With the default model folder this is "model/cache/".
  core->set_property({{"CACHE_DIR", ModelPath("cache/")}});
  core->set_property({{"ENABLE_MMAP", "true"}});
  core->set_property("AUTO", {{"ENABLE_STARTUP_FALLBACK", "false"}, {"MULTI_DEVICE_PRIORITIES", "GPU,CPU"}});
  core->add_extension(infer::kTokenizerExtension);
  return core;
}
}  // namespace

void RestartAiUnit() {
  auto st = sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("systemctl", {"restart", kUnit}), std::chrono::minutes(1)));
  if (!st) log(WARN, "systemctl restart %s: %s", kUnit, st.error().msg.c_str());
}

OpenVinoRuntimeSingleton::Options OpenVinoRuntimeSingleton::DefaultOptions() {
  Options o;
  o.now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  o.restart_unit = RestartAiUnit;
  o.make_core = MakeDefaultCore;
  o.gc_interval_s = Settings().model_idle_seconds;
  return o;
}

OpenVinoRuntimeSingleton& OpenVinoRuntimeSingleton::getInstance() {
  // A function-local static: concurrent first callers wait for one construction, and
  // a constructor that throws leaves it unbuilt for the next call.
  static OpenVinoRuntimeSingleton instance(DefaultOptions());
  return instance;
}

OpenVinoRuntimeSingleton::OpenVinoRuntimeSingleton(Options options) : options_(std::move(options)) {
  core = options_.make_core ? options_.make_core() : std::make_shared<infer::Core>();
  // Started last: if make_core throws, no thread is running yet. Destroying a std::thread that is
  // still joinable would end the process.
  if (options_.gc_interval_s > 0) startGarbageCollector(options_.gc_interval_s);
}

OpenVinoRuntimeSingleton::~OpenVinoRuntimeSingleton() {
  // Must come before the lock: an eviction pass takes cacheMutex itself, so joining the thread
  // while holding it could wait forever.
  stopGarbageCollector();
  std::unique_lock lk(cacheMutex);
  compiledModels.clear();
}

// The returned pointer shares ownership, so a model evicted during a call lives until that caller
// lets go of it. The factory must not call back into this cache, as cacheMutex is held and is not
// recursive.
std::shared_ptr<infer::CompiledModel> OpenVinoRuntimeSingleton::getCompiledModel(ModelKey key,
                                                                                 const Factory& factory) {
  {
    std::shared_lock lk(cacheMutex);
    auto it = compiledModels.find(key);
    if (it != compiledModels.end()) {
      // Several readers may store at once under the shared lock, which is why the time is atomic.
      it->second.last_used_ns->store(Now());
      return it->second.model;
    }
  }
  std::unique_lock lk(cacheMutex);
  // Looked up again because another thread may have compiled the same model between the two locks;
  // without this it would be compiled twice.
  auto it = compiledModels.find(key);
  if (it != compiledModels.end()) {
    it->second.last_used_ns->store(Now());
    return it->second.model;
  }
  auto model = std::make_shared<CompiledModel>(factory());
  // The time is taken after the factory returns, so a long compilation does not count as idle
  // time. The atomic sits behind a pointer because it cannot be moved, and the entry is moved into
  // the map.
  Entry e{model, std::make_unique<std::atomic<std::int64_t>>(Now())};
  compiledModels.emplace(key, std::move(e));
  return model;
}

void OpenVinoRuntimeSingleton::startGarbageCollector(std::int64_t interval_s) {
  if (gcThread.joinable()) return;
  // Cleared before the thread starts, or a loop started after a stop would return at once.
  gcStop = false;
  gcThread = std::thread([this, interval_s] { GcLoop(interval_s); });
}

void OpenVinoRuntimeSingleton::stopGarbageCollector() {
  {
    // Setting the flag under the mutex keeps it from falling between the thread's check and its
    // wait, where the notification would be missed and the join would last a whole interval.
    std::lock_guard lk(gcSleepMu);
    gcStop = true;
  }
  gcSleepCv.notify_all();
  if (gcThread.joinable()) gcThread.join();
}

void OpenVinoRuntimeSingleton::GcLoop(std::int64_t interval_s) {
  for (;;) {
    {
      std::unique_lock lk(gcSleepMu);
      // True means that a stop was asked for; a timeout gives false and leads to a pass.
      if (gcSleepCv.wait_for(lk, std::chrono::seconds(interval_s), [this] { return gcStop.load(); })) return;
    }
    // An exception that left the thread's function would end the whole process.
    try {
      RunEvictionPass(interval_s);
    } catch (const std::exception& e) {
      log(ERROR, "model eviction failed: %s", e.what());
    }
  }
}

std::size_t OpenVinoRuntimeSingleton::RunEvictionPass(std::int64_t interval_s) {
  auto idle_too_long = [&](const Entry& e, std::int64_t now) {
    // Integer division drops the fraction: with a limit of 300, a model idle for 300.9 seconds
    // stays and one idle for 301 goes. A use stored after now was read gives a negative difference
    // and also stays.
    return (now - e.last_used_ns->load()) / kNanosPerSecond > interval_s;
  };
  // Keys, not iterators, since the map may change while no lock is held between the two looks.
  std::vector<int> candidates;
  {
    std::shared_lock lk(cacheMutex);
    std::int64_t now = Now();
    for (const auto& [key, entry] : compiledModels) {
      if (idle_too_long(entry, now)) candidates.push_back(key);
    }
  }
  if (candidates.empty()) return 0;
  if (options_.before_write_lock) options_.before_write_lock();

  std::size_t dropped = 0;
  bool restart = false;
  {
    std::unique_lock lk(cacheMutex);
    // A model used again since the look under the read lock stays.
    std::int64_t now = Now();
    for (int key : candidates) {
      auto it = compiledModels.find(key);
      if (it != compiledModels.end() && idle_too_long(it->second, now)) {
        compiledModels.erase(it);
        ++dropped;
      }
    }
    // Only a pass that itself emptied the cache counts. The counter is never reset, so from its
    // third such pass on each one asks for a restart.
    if (dropped > 0 && compiledModels.empty()) {
      if (++gcEmptyCount > 2) restart = true;
    }
  }
  // The dropped models' networks were made of many blocks below the allocator's
  // mapping threshold; hand the free pages of its heaps back to the system, or the
  // server would keep the size of its busiest hour.
  if (dropped > 0) ::malloc_trim(0);
  // Runs after the lock is released, so lookups are not blocked while the restart command is
  // waited for.
  if (restart) {
    log(INFO, "%s", kRestartLine);
    options_.restart_unit();
  }
  return dropped;
}

bool OpenVinoRuntimeSingleton::Contains(ModelKey key) const {
  std::shared_lock lk(cacheMutex);
  return compiledModels.count(key) > 0;
}

std::size_t OpenVinoRuntimeSingleton::CachedCount() const {
  std::shared_lock lk(cacheMutex);
  return compiledModels.size();
}

}  // namespace tvl::ai
