// The system mode: one integer in "/tarvelle-mode", shared by the OS service, the core
// server and the update tool.
//
// Every access takes an advisory lock on "/tarvelle-mode.lock": shared to read,
// exclusive for the whole read-write sequence of a change. Where a program keeps a
// SystemModeListener, the listener's reader-writer lock is always taken before the
// file lock. Writes go through a temporary file and an atomic rename, so a reader
// never sees a half-written mode; the listener watches the file through its folder,
// so a replaced file is still seen.
//
// A mode file that cannot be read, does not parse or holds a negative number reads as
// 10 (abnormal). All paths pass through RootPath.
#pragma once

#include <functional>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::osconst {

using Mode = long;

inline constexpr Mode kModeFactory = 1;
inline constexpr Mode kModeInitial = 2;
inline constexpr Mode kModeNormal = 3;
inline constexpr Mode kModeRestoring = 8;
inline constexpr Mode kModeAbnormal = 10;
inline constexpr Mode kModeAssembly = 12;
inline constexpr Mode kModePowerSave = 99;

}  // namespace tvl::osconst

namespace tvl::osentity {

using osconst::Mode;

inline constexpr std::string_view kModeFile = "/tarvelle-mode";
inline constexpr std::string_view kPrevModeFile = "/tarvelle-prev-mode";
inline constexpr std::string_view kModeLockFile = "/tarvelle-mode.lock";

// The state the system LED shows for a mode.
enum class LedStatus { Connecting, Normal, Abnormal };

// Installs the function that sets the system LED (the program's LED handler). Until one
// is installed, mode changes light nothing. Set once at start, before modes change.
void SetSystemLedSetter(std::function<void(LedStatus)> setter);

// The LED status of a mode: 2, 99 connecting; 3 normal; 8, 10 abnormal; any other
// mode (1, 12, ...) none.
std::optional<LedStatus> LedStatusOfMode(Mode m);

// Reads the mode under a shared lock. A lock failure gives 10 and the error; otherwise
// no error and the mode (10 when the file is unusable).
Result<Mode> GetSystemMode();
// How many times this process has read the mode file through GetSystemMode (tests see
// that a path keeps to the listener's copy).
uint64_t SystemModeFileReads();
// The update tool's stricter read: the read error, the parse error or "系统状态异常" for
// a negative number.
Result<Mode> GetSystemModeStrict();

// Under the exclusive lock: the current mode (10 when unusable) into the previous-mode
// file, the new mode into the mode file, sync, then the LED. Errors of the lock and the
// writes are returned; after a failure of the second write the previous-mode file has
// already been rewritten.
Status SetSystemMode(Mode m);
// As SetSystemMode, but stops (writing nothing) when the current mode cannot be read.
Status SetSystemModeStrict(Mode m);

// Under the exclusive lock: the previous mode (10 when missing) into the mode file, the
// LED, then the previous-mode file is removed.
Status RollbackSystemMode();

// Sets the LED for a mode through the installed setter.
void LightOnLedForMode(Mode m);

// The in-memory copy of the mode, kept in step with the file by a watcher.
// Thread-safe; GetSystemMode never touches the file.
class SystemModeListener {
 public:
  // Reads the mode (an unreadable file caches 10) and starts watching the file; a
  // watch that cannot start is ignored (the listener then updates only on its own
  // calls).
  static std::unique_ptr<SystemModeListener> NewSystemModeListener();
  ~SystemModeListener();
  SystemModeListener(const SystemModeListener&) = delete;
  SystemModeListener& operator=(const SystemModeListener&) = delete;

  Mode GetSystemMode() const;
  // The package SetSystemMode under the write lock; the cache changes only on success.
  Status SetSystemMode(Mode m);
  // Re-reads the file under the write lock (errors give 10).
  void ReloadSystemMode();
  // The package RollbackSystemMode under the write lock; the cache follows through the
  // watcher (or the next reload).
  Status RollbackSystemMode();
  // The LED for the cached mode.
  void LightOnLed() const;
  // Calls fn(previous, current) after every change of the cached mode (a change of the
  // file seen by the watch, or a SetSystemMode or ReloadSystemMode that changed it), on
  // the thread that saw it, outside the listener's lock. fn must not block for long.
  void OnChange(std::function<void(Mode, Mode)> fn);
  // True while the watch loop runs.
  bool Watching() const { return watching_.load(); }

 private:
  SystemModeListener() = default;
  Status StartListenModeChange();

  // Tells the hooks of a change (called without mu_ held).
  void Changed(Mode before, Mode after);

  // Writers hold mu_ around the file and the copy; readers take the copy alone.
  mutable std::shared_mutex mu_;
  std::atomic<Mode> current_{osconst::kModeAbnormal};
  std::mutex hooks_mu_;
  std::vector<std::function<void(Mode, Mode)>> hooks_;
  std::atomic<bool> watching_{false};
  std::jthread watch_;
};

// The process-wide listener of the OS service and the core server; set once at start.
inline SystemModeListener* ModeListener = nullptr;

// The process's current mode: the listener's when the process made one, else the mode
// file's (10 when it cannot be read).
Mode CurrentSystemMode();

}  // namespace tvl::osentity
