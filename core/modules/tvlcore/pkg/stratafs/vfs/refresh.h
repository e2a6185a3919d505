// Folder refresh notices: bursts of changes to one folder of one owner become few
// "server_meta_status" notices {time, pufi} to the owner's clients. The first change
// is announced at once; later ones at the next 500 ms tick (at most one notice a
// tick); the window closes 2 s after the last change, with a final notice when a
// change is still unannounced. Folders of "pool-meta" and "pool-raw" get none.
//
// Time comes from an injectable timer source, so tests step it by hand. Thread-safe:
// one lock orders triggers against the end of their window, so a trigger either
// reaches a live window or opens a new one, and is never lost.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/osentity/owner_triple.h"
#include "common/ufi/ufi.h"

namespace tvl::stratafs::vfs {

inline constexpr std::string_view kEventMetaStatus = "server_meta_status";

// Time and delayed calls.
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual int64_t NowMs() = 0;
  // Runs `fn` once, `delay_ms` from now, on a thread of the source; returns its id.
  virtual uint64_t After(int64_t delay_ms, std::function<void()> fn) = 0;
  // A call not yet started never starts.
  virtual void Cancel(uint64_t id) = 0;
};
// The wall clock with one timer thread (made on first use, kept until exit).
TimerSource& SystemTimers();

// Sends one notice of the owner and folder UFI text at time `ms`.
using MetaStatusPublisher = std::function<void(const osentity::UserGroupNamespace&, const std::string& pufi, int64_t ms)>;
// The default: "server_meta_status" to the owner triple through the OS service.
MetaStatusPublisher DefaultMetaStatusPublisher();

class RefreshWindows {
 public:
  RefreshWindows(TimerSource& timers, MetaStatusPublisher publish)
      : timers_(timers), publish_(std::move(publish)) {}
  ~RefreshWindows();
  RefreshWindows(const RefreshWindows&) = delete;
  RefreshWindows& operator=(const RefreshWindows&) = delete;

  // Announces changes of the listed folders; pool-meta and pool-raw are skipped.
  void TriggerRefreshTimer(const osentity::UserGroupNamespace& ugn, const std::vector<ufi::UFI>& ufis);
  // Live windows (tests).
  size_t OpenWindows();

 private:
  struct Window {
    osentity::UserGroupNamespace ugn;
    std::string pufi;
    bool changed = false;
    uint64_t tick = 0, quiet = 0;
  };
  void Trigger(const osentity::UserGroupNamespace& ugn, const std::string& pufi);
  void OnTick(const std::string& key);
  void OnQuiet(const std::string& key);

  TimerSource& timers_;
  MetaStatusPublisher publish_;
  std::mutex mu_;
  std::map<std::string, Window> windows_;
};

// The process-wide windows on the wall clock and the default publisher.
RefreshWindows& ProcessRefreshWindows();
void TriggerRefreshTimer(const osentity::UserGroupNamespace& ugn, const std::vector<ufi::UFI>& ufis);

}  // namespace tvl::stratafs::vfs
