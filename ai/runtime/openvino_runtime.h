// The AI server's one inference runtime: the Core, configured once, and the cache of
// compiled models keyed by ModelKey, shared by every call of every pipeline.
//
// A miss calls the pipeline's factory under the write lock, so compilations never
// overlap; a hit refreshes the entry's time of last use under the read lock. An
// eviction thread drops models idle for longer than its interval; the third pass
// (and every later one) that leaves the cache empty restarts the server's unit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "ai/runtime/infer.h"
#include "ai/runtime/model_key.h"

namespace tvl::ai {

class OpenVinoRuntimeSingleton {
 public:
  using CompiledModel = infer::CompiledModel;
  using Factory = std::function<CompiledModel()>;

  // What the runtime takes from its surroundings; tests replace each.
  struct Options {
    // Steady-clock time in nanoseconds.
    std::function<std::int64_t()> now_ns;
    // Asks the service manager to restart the unit ("systemctl restart tarvelleai").
    std::function<void()> restart_unit;
    // Builds and configures the Core; throws on failure.
    std::function<std::shared_ptr<infer::Core>()> make_core;
    // Called by an eviction pass between its look under the read lock and its
    // erase under the write lock (tests use it to touch a model in between).
    std::function<void()> before_write_lock;
    // Interval of the eviction thread in seconds; 0 starts no thread.
    std::int64_t gc_interval_s = 300;
  };
  static Options DefaultOptions();

  // The process-wide instance, built by the first caller (others wait). A failed
  // construction throws to the caller; the next call tries again.
  static OpenVinoRuntimeSingleton& getInstance();

  explicit OpenVinoRuntimeSingleton(Options options);
  ~OpenVinoRuntimeSingleton();
  OpenVinoRuntimeSingleton(const OpenVinoRuntimeSingleton&) = delete;
  OpenVinoRuntimeSingleton& operator=(const OpenVinoRuntimeSingleton&) = delete;

  std::shared_ptr<infer::Core> getCore() const { return core; }

  // The compiled model of key; factory is called only on a miss, under the write
  // lock. Its exceptions pass to the caller and leave the cache unchanged.
  std::shared_ptr<CompiledModel> getCompiledModel(ModelKey key, const Factory& factory);

  // Starts the eviction thread; at most once per instance.
  void startGarbageCollector(std::int64_t interval_s);
  // Stops the eviction thread and waits for it (its sleep is cut short).
  void stopGarbageCollector();

  // One eviction pass with the given idle limit, as the thread runs it after each
  // sleep. Returns the number of models dropped.
  std::size_t RunEvictionPass(std::int64_t interval_s);

  std::uint64_t EmptyCount() const { return gcEmptyCount.load(); }
  bool Contains(ModelKey key) const;
  std::size_t CachedCount() const;

 private:
  struct Entry {
    std::shared_ptr<CompiledModel> model;
    std::unique_ptr<std::atomic<std::int64_t>> last_used_ns;
  };

  std::int64_t Now() const { return options_.now_ns(); }
  void GcLoop(std::int64_t interval_s);

  Options options_;
  std::shared_ptr<infer::Core> core;
  std::unordered_map<int, Entry> compiledModels;
  mutable std::shared_mutex cacheMutex;
  std::thread gcThread;
  std::atomic<bool> gcStop{false};
  std::atomic<std::uint64_t> gcEmptyCount{0};
  std::mutex gcSleepMu;
  std::condition_variable gcSleepCv;
};

// Runs "systemctl restart tarvelleai" (an argument vector, no shell) and waits for it,
// at most a minute; a failure is logged and otherwise ignored.
void RestartAiUnit();

}  // namespace tvl::ai
