/*
 * Runs jobs at their cron times from one timer thread that compares each entry's next time with an
 * injected clock. AddFunc, Remove and a moved ManualClock raise wakeups_ and signal cv_, which
 * sends Loop round again; Loop hands due jobs to runs_, so a slow job does not hold up the timer.
 * The scheduler's mu_ guards the entries, the counter and the thread handle, and is not held while
 * the clock is read. Nothing runs until Start is called.
 */
#include "common/cron/scheduler.h"

#include <algorithm>

#include "common/concurrent/safe_go.h"

namespace tvl::cron {

using namespace std::chrono;

// Rounds down, so a second is reported once it has begun and not early.
Seconds SystemClock::Now() const { return floor<seconds>(system_clock::now()); }

Seconds ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void ManualClock::Set(Seconds t) {
  {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  Notify();
}

void ManualClock::Advance(seconds d) {
  {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  Notify();
}

int ManualClock::Subscribe(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  int id = next_id_++;
  subs_[id] = std::move(fn);
  return id;
}

void ManualClock::Unsubscribe(int id) {
  std::lock_guard lk(mu_);
  subs_.erase(id);
}

// Copies the callbacks and calls them with mu_ released, so that a callback may call Now or
// Unsubscribe without locking the same mutex twice.
void ManualClock::Notify() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, fn] : subs_) fns.push_back(fn);
  }
  for (auto& fn : fns) fn();
}

Scheduler::Scheduler(std::shared_ptr<Clock> clock, std::shared_ptr<const TimeZone> zone, FieldCount count)
    : clock_(std::move(clock)), zone_(std::move(zone)), count_(count) {
  sub_id_ = clock_->Subscribe([this] {
    std::lock_guard lk(mu_);
    ++wakeups_;
    cv_.notify_all();
  });
}

Scheduler::~Scheduler() {
  Stop();
  clock_->Unsubscribe(sub_id_);
}

Result<EntryId> Scheduler::AddFunc(std::string_view spec, std::function<void()> job,
                                   std::optional<FieldCount> count) {
  auto sched = Schedule::Parse(spec, count.value_or(count_));
  if (!sched) return Err(Wrap(sched.error(), "cron expression \"" + std::string(spec) + "\""));
  if (!job) return Err("cron job without a function");
  Seconds now = clock_->Now();
  std::lock_guard lk(mu_);
  EntryId id = next_id_++;
  entries_.push_back(Entry{id, std::string(spec), *sched,
                           std::make_shared<const std::function<void()>>(std::move(job)),
                           sched->Next(now, *zone_), Seconds{}});
  ++wakeups_;
  cv_.notify_all();
  return id;
}

void Scheduler::Remove(EntryId id) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  ++wakeups_;
  cv_.notify_all();
}

std::vector<EntryInfo> Scheduler::Entries() const {
  std::lock_guard lk(mu_);
  std::vector<EntryInfo> out;
  for (const Entry& e : entries_) out.push_back({e.id, e.spec, e.next, e.prev});
  return out;
}

void Scheduler::Start() {
  std::lock_guard lk(mu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

void Scheduler::Stop() {
  // Taking the handle out under the lock lets a second Stop find no thread and a later Start make
  // a new one. The join runs without mu_, because Loop needs mu_ to come out of its wait.
  std::jthread t;
  {
    std::lock_guard lk(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) {
    t.request_stop();
    {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
    t.join();
  }
  runs_.Wait();
}

void Scheduler::Loop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    // Noted before mu_ is given up: an entry added or a clock moved while the time is read makes
    // wakeups_ differ, so the wait below returns at once.
    uint64_t seen = wakeups_;
    lk.unlock();
    Seconds now = clock_->Now();
    lk.lock();
    std::vector<std::shared_ptr<const std::function<void()>>> due;
    Seconds earliest = Seconds::max();
    for (Entry& e : entries_) {
      if (e.next != Seconds{} && e.next <= now) {
        due.push_back(e.job);
        e.prev = e.next;
        // Counted from now, not from the due time: an "@every 5s" entry due at 5 s but seen at 12
        // s runs next at 17 s.
        e.next = e.schedule.Next(now, *zone_);
      }
      if (e.next != Seconds{}) earliest = std::min(earliest, e.next);
    }
    for (auto& job : due) {
      runs_.Go([job](std::stop_token) { (*job)(); });
    }
    // Sleep until the earliest entry is due, at most a second at a time so that a
    // change of the wall clock is noticed; a moved manual clock or a changed entry
    // list wakes us at once.
    auto wait = seconds{1};
    if (earliest != Seconds::max() && earliest - now < wait) wait = std::max(seconds{0}, earliest - now);
    if (wait > seconds{0}) {
      cv_.wait_for(lk, stop, wait, [&] { return wakeups_ != seen; });
    }
  }
}

Scheduler& ProcessScheduler() {
  static Scheduler* s = [] {
    // Never deleted, so its destructor does not run at process exit.
    auto* p = new Scheduler(std::make_shared<SystemClock>(), LocalZone());
    p->Start();
    return p;
  }();
  return *s;
}

}  // namespace tvl::cron
