// The process cron scheduler.
//
// Jobs are added with a cron expression (see schedule.h) and run when their time comes,
// each due run on a task of its own: jobs due at the same second run side by
// side, and a job still running when it falls due again runs a second time beside
// itself. A job that throws is caught and logged by the task launcher; the scheduler
// goes on. When the clock jumps past several due times of a job, the job runs once and
// is then scheduled after the new time.
//
// The clock and the time zone are injected: the program uses the system clock and the
// machine's zone, tests a ManualClock they move by hand and any zone they like.
//
// ProcessScheduler() is the one scheduler of the process, created and started on first
// use with the system clock and local zone. All members are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/concurrent/safe_go.h"
#include "common/cron/schedule.h"
#include "common/tvlerrors/error.h"

namespace tvl::cron {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Seconds Now() const = 0;
  // Calls `fn` whenever the clock is moved by hand; returns an id for Unsubscribe.
  // The system clock never calls it.
  virtual int Subscribe(std::function<void()> fn) { (void)fn; return 0; }
  virtual void Unsubscribe(int id) { (void)id; }
};

class SystemClock final : public Clock {
 public:
  Seconds Now() const override;
};

// A clock that stands still until Set or Advance moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Seconds start) : now_(start) {}
  Seconds Now() const override;
  void Set(Seconds t);
  void Advance(std::chrono::seconds d);
  int Subscribe(std::function<void()> fn) override;
  void Unsubscribe(int id) override;

 private:
  void Notify();
  mutable std::mutex mu_;
  Seconds now_;
  int next_id_ = 1;
  std::map<int, std::function<void()>> subs_;
};

using EntryId = int64_t;

struct EntryInfo {
  EntryId id = 0;
  std::string spec;
  Seconds next{};  // zero when the schedule names no further time
  Seconds prev{};  // zero before the first run
};

class Scheduler {
 public:
  // `count`: the field counts AddFunc accepts unless a call names its own (the
  // default reads five or six fields, as the OS service's jobs are written).
  Scheduler(std::shared_ptr<Clock> clock, std::shared_ptr<const TimeZone> zone, FieldCount count = FieldCount::kAny);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; a bad expression (or one of a field count refused, see Schedule::Parse)
  // is an error and adds nothing. `count` replaces the scheduler's own for this job.
  Result<EntryId> AddFunc(std::string_view spec, std::function<void()> job,
                          std::optional<FieldCount> count = std::nullopt);
  // Removes an entry; an unknown id is ignored. A run already started goes on.
  void Remove(EntryId id);
  // The entries in the order they were added.
  std::vector<EntryInfo> Entries() const;

  // Starts and stops the timer thread (both idempotent; the destructor stops it).
  // Stop also waits for the runs already started to end.
  void Start();
  void Stop();

 private:
  struct Entry {
    EntryId id;
    std::string spec;
    Schedule schedule;
    std::shared_ptr<const std::function<void()>> job;
    Seconds next;
    Seconds prev;
  };
  void Loop(std::stop_token stop);

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<const TimeZone> zone_;
  FieldCount count_;
  int sub_id_ = 0;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t wakeups_ = 0;
  EntryId next_id_ = 1;
  std::vector<Entry> entries_;
  std::jthread thread_;
  // The runs in progress; declared last, so it is waited for before the rest goes.
  concurrent::TaskGroup runs_;
};

Scheduler& ProcessScheduler();

}  // namespace tvl::cron
