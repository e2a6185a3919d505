/*
 * Merges the writes to a file into one notice, given once the file has been quiet for a set time.
 * Trigger creates or extends an entry, and the thread in Run takes due entries from a heap ordered
 * by time, calls the callbacks and then removes them. Entries, heap and flags are guarded by mu_,
 * which is released during callbacks so that new writes can still be recorded.
 */
#include "os/internal/osservice/vfs/write_tracker.h"

#include "common/log/log.h"

namespace tvl::vfs {

namespace {
class SteadyClock : public TrackerClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& l, std::condition_variable& cv, TimePoint deadline) override {
    cv.wait_until(l, deadline);
  }
};
}  // namespace

std::shared_ptr<TrackerClock> SteadyTrackerClock() { return std::make_shared<SteadyClock>(); }

WriteTracker::WriteTracker(Options opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = SteadyTrackerClock();
  // Started last, because Run uses the clock at once.
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

WriteTracker::~WriteTracker() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WriteTracker::Trigger(uint32_t dev, uint64_t ino, bool from_create) {
  std::lock_guard l(mu_);
  Key key{dev, ino};
  auto now = opts_.clock->Now();
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // A create never extends an entry that already exists; only real writes do.
    if (from_create) return;
    Entry& e = it->second;
    if (e.finishing) {
      // Written while its event is on the way: a new quiet period from this write.
      e.again = true;
      e.deadline = now + opts_.quiet;
      return;
    }
    // Only the entry moves, the heap keeps the old time. With a quiet time of 3000 ms, writes at 0
    // and 2000 leave a heap item at 3000; Run finds deadline 5000 there and queues it again.
    e.deadline = now + opts_.quiet;
    if (!e.counted) {
      e.counted = true;
      writing_.fetch_add(1);
    }
    return;
  }
  // A file only created is tracked but not counted in writing_ until its first write.
  Entry e{.deadline = now + opts_.quiet, .counted = !from_create};
  if (e.counted) writing_.fetch_add(1);
  entries_.emplace(key, e);
  heap_.push({e.deadline, key});
  cv_.notify_one();
}

bool WriteTracker::IsWriting(uint32_t dev, uint64_t ino) const {
  std::lock_guard l(mu_);
  return entries_.contains(Key{dev, ino});
}

bool WriteTracker::WaitFinish(uint32_t dev, uint64_t ino, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return done_cv_.wait_for(l, limit, [&] { return !entries_.contains(Key{dev, ino}); });
}

bool WriteTracker::WaitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return done_cv_.wait_for(l, limit, [&] { return writing_.load() == 0; });
}

void WriteTracker::Poke() {
  std::lock_guard l(mu_);
  cv_.notify_all();
}

size_t WriteTracker::Tracked() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

void WriteTracker::Run(std::stop_token) {
  std::unique_lock l(mu_);
  std::vector<Key> due;
  while (!stop_) {
    auto now = opts_.clock->Now();
    while (!heap_.empty() && heap_.top().at <= now) {
      Due d = heap_.top();
      heap_.pop();
      auto it = entries_.find(d.key);
      if (it == entries_.end() || it->second.finishing) continue;
      if (it->second.deadline > d.at) {
        heap_.push({it->second.deadline, d.key});  // written meanwhile: look again then
        continue;
      }
      // The entry stays in the map until the callbacks return, so WaitFinish does not return
      // before the event has been handed on and flushed.
      it->second.finishing = true;
      due.push_back(d.key);
    }
    if (!due.empty()) {
      l.unlock();
      for (const Key& k : due) {
        if (!opts_.on_finished) continue;
        try {
          opts_.on_finished(k.dev, k.ino);
        } catch (const std::exception& e) {
          TVL_LOGE("write tracker: {}", e.what());
        }
      }
      if (opts_.after_round) {
        try {
          opts_.after_round();
        } catch (const std::exception& e) {
          TVL_LOGE("write tracker: {}", e.what());
        }
      }
      l.lock();
      for (const Key& k : due) {
        auto it = entries_.find(k);
        if (it == entries_.end()) continue;
        Entry& e = it->second;
        // A write came in during the callbacks: the entry is kept and queued for a second notice.
        if (e.again) {
          e.again = false;
          e.finishing = false;
          if (!e.counted) {
            e.counted = true;
            writing_.fetch_add(1);
          }
          heap_.push({e.deadline, k});
          continue;
        }
        if (e.counted) writing_.fetch_sub(1);
        entries_.erase(it);
      }
      due.clear();
      done_cv_.notify_all();
      continue;
    }
    if (heap_.empty()) {
      cv_.wait(l);
    } else {
      opts_.clock->WaitUntil(l, cv_, heap_.top().at);
    }
  }
}

}  // namespace tvl::vfs
