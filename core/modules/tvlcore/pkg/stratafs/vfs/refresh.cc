/*
 * Limits how often change notices for a path go out to its owner. The first trigger for an owner
 * and path publishes at once and opens a window; later ones only mark it changed and push back its
 * quiet deadline. A repeating tick publishes a marked window, and the quiet timer closes it,
 * publishing a change no tick has reported. Timers run on one background thread that calls back
 * without its lock, because the callbacks take the windows' lock and then set or cancel timers.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/refresh.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "common/concurrent/safe_go.h"
#include "common/osentity/notify.h"
#include "core/internal/gateway/files.h"
#include "core/modules/tvlcore/pkg/stratafs/configs/configs.h"

namespace tvl::stratafs::vfs {
namespace {

constexpr int64_t kTickMs = 500;
// Counted from the latest trigger: with triggers at 0, 300 and 2100 ms, notices go out at 0, 500
// and 2500 ms and the window closes at 4100.
constexpr int64_t kQuietMs = 2000;

class WallTimers : public TimerSource {
 public:
  WallTimers() {
    std::thread([this] { Run(); }).detach();  // lives until exit
  }
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  uint64_t After(int64_t delay_ms, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    // Ids start at 1, so the 0 in a new Window matches no timer.
    uint64_t id = ++next_;
    // The steady clock keeps delays right when the wall clock is changed, and the multimap lets
    // timers share a due time.
    due_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), std::make_pair(id, std::move(fn)));
    cv_.notify_all();
    return id;
  }
  void Cancel(uint64_t id) override {
    std::lock_guard lk(mu_);
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (it->second.first == id) {
        due_.erase(it);
        return;
      }
    }
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = due_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        // A new timer also wakes this wait, and the loop then looks for the earliest one again.
        cv_.wait_until(lk, first->first);
        continue;
      }
      auto fn = std::move(first->second.second);
      due_.erase(first);
      lk.unlock();
      // An exception leaving this thread would end the process.
      try {
        fn();
      } catch (...) {
      }
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<uint64_t, std::function<void()>>> due_;
};

}  // namespace

TimerSource& SystemTimers() {
  // Never destroyed, since the detached thread uses it until exit.
  static WallTimers* t = new WallTimers();  // kept until exit
  return *t;
}

MetaStatusPublisher DefaultMetaStatusPublisher() {
  return [](const osentity::UserGroupNamespace& ugn, const std::string& pufi, int64_t ms) {
    osentity::CommonNotify n{std::string(kEventMetaStatus), nlohmann::json{{"time", ms}, {"pufi", pufi}}, false};
    // Sent from a task of its own, so a trigger or the timer thread does not wait for the gateway;
    // the result is dropped.
    concurrent::SafeGo([ugn, n] { (void)core::gateway::PublishToUGN(ugn, n); });
  };
}

RefreshWindows::~RefreshWindows() {
  std::lock_guard lk(mu_);
  for (auto& [k, w] : windows_) {
    timers_.Cancel(w.tick);
    timers_.Cancel(w.quiet);
  }
  windows_.clear();
}

void RefreshWindows::TriggerRefreshTimer(const osentity::UserGroupNamespace& ugn, const std::vector<ufi::UFI>& ufis) {
  for (const auto& u : ufis) {
    if (u.StorageType == ufi::kPoolMeta || u.StorageType == ufi::kPoolRaw) continue;
    Trigger(ugn, u.Serialize());
  }
}

void RefreshWindows::Trigger(const osentity::UserGroupNamespace& ugn, const std::string& pufi) {
  std::string key = configs::OwnerKey(ugn) + "-" + pufi;
  {
    std::lock_guard lk(mu_);
    auto it = windows_.find(key);
    if (it != windows_.end()) {
      it->second.changed = true;
      timers_.Cancel(it->second.quiet);
      it->second.quiet = timers_.After(kQuietMs, [this, key] { OnQuiet(key); });
      return;
    }
    Window w{ugn, pufi, false, 0, 0};
    w.tick = timers_.After(kTickMs, [this, key] { OnTick(key); });
    w.quiet = timers_.After(kQuietMs, [this, key] { OnQuiet(key); });
    windows_.emplace(key, std::move(w));
  }
  // Published after the lock is released, so a slow publisher does not hold up other windows.
  publish_(ugn, pufi, timers_.NowMs());
}

void RefreshWindows::OnTick(const std::string& key) {
  osentity::UserGroupNamespace ugn;
  std::string pufi;
  {
    std::lock_guard lk(mu_);
    auto it = windows_.find(key);
    if (it == windows_.end()) return;
    // Set again even when nothing changed, and the new id is stored so that OnQuiet can cancel it.
    it->second.tick = timers_.After(kTickMs, [this, key] { OnTick(key); });
    if (!it->second.changed) return;
    it->second.changed = false;
    ugn = it->second.ugn;
    pufi = it->second.pufi;
  }
  publish_(ugn, pufi, timers_.NowMs());
}

void RefreshWindows::OnQuiet(const std::string& key) {
  osentity::UserGroupNamespace ugn;
  std::string pufi;
  {
    std::lock_guard lk(mu_);
    auto it = windows_.find(key);
    if (it == windows_.end()) return;
    // Without this the tick would outlive its window.
    timers_.Cancel(it->second.tick);
    bool changed = it->second.changed;
    ugn = it->second.ugn;
    pufi = it->second.pufi;
    windows_.erase(it);
    if (!changed) return;
  }
  publish_(ugn, pufi, timers_.NowMs());
}

size_t RefreshWindows::OpenWindows() {
  std::lock_guard lk(mu_);
  return windows_.size();
}

RefreshWindows& ProcessRefreshWindows() {
  static RefreshWindows* w = new RefreshWindows(SystemTimers(), DefaultMetaStatusPublisher());  // kept until exit
  return *w;
}

void TriggerRefreshTimer(const osentity::UserGroupNamespace& ugn, const std::vector<ufi::UFI>& ufis) {
  ProcessRefreshWindows().TriggerRefreshTimer(ugn, ufis);
}

}  // namespace tvl::stratafs::vfs
