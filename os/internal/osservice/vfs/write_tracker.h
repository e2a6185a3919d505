// WriteTracker coalesces the write records of files into one "write finished" event
// per file, given once the file has been quiet for the quiet period (3 s by default).
// A newly created regular file is tracked from its creation, so that a file created
// and never written also gets its event.
//
//   vfs::WriteTracker wt({.on_finished = [](uint32_t dev, uint64_t ino) { ... }});
//   wt.Trigger(dev, ino, /*from_create=*/false);   // each write record
//   wt.IsWriting(dev, ino);                        // true until the event was given
//
// All files share one timer thread: a write record of a tracked file costs one map
// look-up under a mutex. A write that arrives while a file's event is on its way
// tracks the file again from that write, so the last write is never absorbed. Time comes from an injectable clock; with a manual clock the
// tests move the time and call Poke to let the timer thread look again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tvl::vfs {

class TrackerClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~TrackerClock() = default;
  virtual TimePoint Now() = 0;
  // Waits on cv (l held) until `deadline` of this clock or a notification.
  virtual void WaitUntil(std::unique_lock<std::mutex>& l, std::condition_variable& cv, TimePoint deadline) = 0;
};

// The steady clock with real waits.
std::shared_ptr<TrackerClock> SteadyTrackerClock();

class WriteTracker {
 public:
  struct Options {
    std::function<void(uint32_t dev, uint64_t ino)> on_finished;
    // After the events of the files that became quiet together were given (null: nothing).
    std::function<void()> after_round;
    std::chrono::milliseconds quiet{3000};
    std::shared_ptr<TrackerClock> clock;  // null: the steady clock
  };

  explicit WriteTracker(Options opts);
  ~WriteTracker();
  WriteTracker(const WriteTracker&) = delete;
  WriteTracker& operator=(const WriteTracker&) = delete;

  // A write record (from_create false) or the creation of a regular file (true). A
  // creation of a file that is tracked already changes nothing.
  void Trigger(uint32_t dev, uint64_t ino, bool from_create);
  // True while the file is tracked (from its first record until its event was given).
  bool IsWriting(uint32_t dev, uint64_t ino) const;
  // True when the file is not tracked or its tracking ends within `limit` (real time).
  bool WaitFinish(uint32_t dev, uint64_t ino, std::chrono::milliseconds limit) const;
  // Tracked files that have had at least one write record.
  int64_t WritingCounter() const { return writing_.load(); }
  // Waits (real time) until WritingCounter is 0; false when `limit` passed first.
  bool WaitIdle(std::chrono::milliseconds limit) const;
  // Lets the timer thread look at the clock again (after a manual clock moved).
  void Poke();
  // Files tracked now.
  size_t Tracked() const;

 private:
  struct Key {
    uint32_t dev;
    uint64_t ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      return std::hash<uint64_t>()(k.ino) ^ (std::hash<uint32_t>()(k.dev) * 0x9e3779b97f4a7c15ull);
    }
  };
  struct Entry {
    TrackerClock::TimePoint deadline;
    bool counted = false;    // raised WritingCounter
    bool finishing = false;  // its event is being given
    bool again = false;      // a write arrived while finishing
  };
  struct Due {
    TrackerClock::TimePoint at;
    Key key;
    bool operator>(const Due& o) const { return at > o.at; }
  };

  void Run(std::stop_token st);

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;             // the timer thread
  mutable std::condition_variable done_cv_;  // WaitFinish and WaitIdle
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> heap_;
  std::atomic<int64_t> writing_{0};
  bool stop_ = false;
  std::jthread thread_;
};

}  // namespace tvl::vfs
