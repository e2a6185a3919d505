/*
 * Converts task types, tasks and progress records to and from JSON, and keeps and publishes the
 * progress of a running task. StartProgress builds a Progress from what Attach put in the shared
 * runtime, so Attach has to come first. From then on either a periodic thread or the increments
 * themselves call PrepareLocked, which brings the record up to date and copies it, and Deliver,
 * which hands the copy to the store. Locks are taken in the order deliver_mu_, then mu_; the
 * task's runtime lock is released before anything is delivered or any thread is joined.
 */
#include "common/task-center/task.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cmath>

#include "common/concurrent/crash_trace.h"
#include "common/sutils/json_depth.h"
#include "common/task-center/handler.h"

namespace tvl::taskcenter {

namespace {

// Reads an optional key: missing or null leaves the field; a wrong type throws.
template <class T>
void Get(const nlohmann::json& j, const char* key, T& out) {
  // A field that is absent keeps its value, so reading into an object that is already filled
  // merges instead of resetting.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw std::invalid_argument(fmt::format("{}: want a truth value", key));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw std::invalid_argument(fmt::format("{}: want a text", key));
  } else if constexpr (std::is_integral_v<T>) {
    if (!it->is_number_integer() && !it->is_number_unsigned())
      throw std::invalid_argument(fmt::format("{}: want an integer", key));
    // The library would convert a negative number silently: an id of -1 would become
    // 18446744073709551615 in a uint64_t.
    if (std::is_unsigned_v<T> && it->is_number_integer() && it->template get<int64_t>() < 0)
      throw std::invalid_argument(fmt::format("{}: want a non-negative integer", key));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!it->is_number()) throw std::invalid_argument(fmt::format("{}: want a number", key));
  }
  out = it->template get<T>();
}

// A paused task is not final, since it can still be resumed.
bool IsFinal(const std::string& s) { return s == kStatusSuccess || s == kStatusFailed || s == kStatusCancel; }

// Plain text replacement, so other percent signs or braces in the template are harmless. "%d" is
// looked for first and one occurrence is replaced: "{} of %d" with 5 gives "{} of 5". A template
// without a placeholder comes back unchanged.
std::string ApplyCountTemplate(const std::string& tmpl, int64_t n) {
  std::string out = tmpl;
  for (const char* ph : {"%d", "{}"}) {
    if (auto pos = out.find(ph); pos != std::string::npos) {
      out.replace(pos, 2, std::to_string(n));
      return out;
    }
  }
  return out;
}

}  // namespace

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of canonical text and the terminating zero.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

// The result is a fraction and is not clamped: 1 of 4 gives "0.2500", 3 of 2 gives "1.5000". A
// total of 0 is answered first to avoid the division.
std::string PercentText(int64_t current, int64_t total) {
  if (total == 0) return "0";
  return fmt::format("{:.4f}", static_cast<double>(current) / static_cast<double>(total));
}

// x is an amount per second. Byte rates step by 1024, so 1536 gives "1.50 KB/s"; a multiple counts
// in thousandths, so 1500 gives "1.50x"; every other type, RateCount included, takes the plain
// form, "12.00/s".
std::string RateText(int rate_type, double x) {
  switch (rate_type) {
    case RateBytes:
      if (x < 1024) return fmt::format("{:.2f} B/s", x);
      if (x < 1048576) return fmt::format("{:.2f} KB/s", x / 1024);
      if (x < 1073741824) return fmt::format("{:.2f} MB/s", x / 1048576);
      return fmt::format("{:.2f} GB/s", x / 1073741824);
    case RateMultiple:
      return fmt::format("{:.2f}x", x / 1000);
    default:
      return fmt::format("{:.2f}/s", x);
  }
}

// ---- JSON ------------------------------------------------------------------------

void to_json(nlohmann::json& j, const TaskTypeDO& t) {
  j = {{"taskType", t.TaskType},
       {"taskName", t.TaskName},
       {"notifyType", t.NotifyType},
       {"notifyTimeInterval", t.NotifyTimeInterval},
       {"notifyPercentInterval", t.NotifyPercentInterval},
       {"notifyIncrement", t.NotifyIncrement},
       {"notifyIncrementTotalTmpl", t.NotifyIncrementTotalTmpl},
       {"notifyRate", t.NotifyRate},
       {"rateType", t.RateType},
       {"limit", t.Limit},
       {"abilityFlag", t.AbilityFlag},
       {"persistent", t.Persistent}};
}

void from_json(const nlohmann::json& j, TaskTypeDO& t) {
  if (!j.is_object()) throw std::invalid_argument("task type: want an object");
  Get(j, "taskType", t.TaskType);
  Get(j, "taskName", t.TaskName);
  Get(j, "notifyType", t.NotifyType);
  Get(j, "notifyTimeInterval", t.NotifyTimeInterval);
  Get(j, "notifyPercentInterval", t.NotifyPercentInterval);
  Get(j, "notifyIncrement", t.NotifyIncrement);
  Get(j, "notifyIncrementTotalTmpl", t.NotifyIncrementTotalTmpl);
  Get(j, "notifyRate", t.NotifyRate);
  Get(j, "rateType", t.RateType);
  Get(j, "limit", t.Limit);
  Get(j, "abilityFlag", t.AbilityFlag);
  Get(j, "persistent", t.Persistent);
}

void to_json(nlohmann::json& j, const ProgressRecord& p) {
  j = {{"id", p.Id},           {"taskType", p.TaskType},       {"taskTitle", p.TaskTitle}, {"start", p.Start},
       {"total", p.Total},     {"current", p.Current},         {"percent", p.Percent},     {"processDesc", p.ProcessDesc},
       {"remain", p.Remain},   {"rate", p.Rate},               {"cost", p.Cost},           {"extra", p.Extra},
       {"status", p.Status}};
}

void from_json(const nlohmann::json& j, ProgressRecord& p) {
  if (!j.is_object()) throw std::invalid_argument("progress: want an object");
  Get(j, "id", p.Id);
  Get(j, "taskType", p.TaskType);
  Get(j, "taskTitle", p.TaskTitle);
  Get(j, "start", p.Start);
  Get(j, "total", p.Total);
  Get(j, "current", p.Current);
  Get(j, "percent", p.Percent);
  Get(j, "processDesc", p.ProcessDesc);
  Get(j, "remain", p.Remain);
  Get(j, "rate", p.Rate);
  Get(j, "cost", p.Cost);
  // Unlike the keys read with Get, an explicit null is stored here, because null is a legal value
  // of this free-form field.
  if (auto it = j.find("extra"); it != j.end()) p.Extra = *it;
  Get(j, "status", p.Status);
}

void to_json(nlohmann::json& j, const TaskDO& t) {
  nlohmann::json progress = nullptr;
  // Snapshot copies under the progress lock, so the numbers belong together even while a publisher
  // thread is changing them.
  if (t.Progress) progress = t.Progress->Snapshot();
  j = {{"id", t.Id},
       {"ugn", t.UGN},
       {"uuid", t.UUID},
       {"taskType", t.TaskType},
       {"taskTitle", t.TaskTitle},
       {"currentContent", t.CurrentContent},
       {"payload", t.Payload},
       {"status", t.Status},
       {"deleted", t.Deleted},
       {"startAt", t.StartAt},
       {"endAt", t.EndAt},
       {"progress", progress},
       {"errMsg", t.ErrMsg}};
}

void from_json(const nlohmann::json& j, TaskDO& t) {
  if (!j.is_object()) throw std::invalid_argument("task: want an object");
  Get(j, "id", t.Id);
  if (auto it = j.find("ugn"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("ugn: want an object");
    // Checked before the conversion so that the error names the exact key, such as "ugn.username:
    // want a text".
    for (const char* k : {"username", "groupname", "namespace"}) {
      if (auto f = it->find(k); f != it->end() && !f->is_null() && !f->is_string())
        throw std::invalid_argument(fmt::format("ugn.{}: want a text", k));
    }
    t.UGN = it->get<UserGroupNamespace>();
  }
  Get(j, "uuid", t.UUID);
  Get(j, "taskType", t.TaskType);
  Get(j, "taskTitle", t.TaskTitle);
  if (auto it = j.find("currentContent"); it != j.end()) t.CurrentContent = *it;
  if (auto it = j.find("payload"); it != j.end()) t.Payload = *it;
  Get(j, "status", t.Status);
  Get(j, "deleted", t.Deleted);
  Get(j, "startAt", t.StartAt);
  Get(j, "endAt", t.EndAt);
  if (auto it = j.find("progress"); it != j.end() && !it->is_null()) {
    // This progress has no store or type yet, and PrepareLocked yields nothing to deliver without
    // a store.
    t.Progress = std::make_shared<taskcenter::Progress>(it->get<ProgressRecord>());
  }
  Get(j, "errMsg", t.ErrMsg);
}

template <class T>
static tvl::Result<T> ParseRecord(std::string_view body) {
  // The depth is measured on the raw text, before a value is built from it. Parsing then runs with
  // exceptions off and reports bad text as a discarded value; the try block below turns the throws
  // of from_json into errors.
  if (!sutils::JSONDepthWithin(body)) return tvl::Err("JSON nested too deep");
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return tvl::Err("invalid JSON");
  if (!j.is_object()) return tvl::Err("want a JSON object");
  try {
    return j.get<T>();
  } catch (const std::exception& e) {
    return tvl::Err(e.what());
  }
}

tvl::Result<TaskDO> ParseTaskDO(std::string_view body) { return ParseRecord<TaskDO>(body); }
tvl::Result<TaskTypeDO> ParseTaskTypeDO(std::string_view body) { return ParseRecord<TaskTypeDO>(body); }

// ---- Progress --------------------------------------------------------------------

Progress::~Progress() { StopPeriodic(); }

ProgressRecord Progress::Snapshot() const {
  std::lock_guard lk(mu_);
  return rec_;
}

void Progress::Mutate(const std::function<void(ProgressRecord&)>& fn) {
  std::lock_guard lk(mu_);
  fn(rec_);
}

std::optional<Progress::Pending> Progress::PrepareLocked(int64_t now) {
  // A total of 0 means there is nothing to measure against, so such a progress is never published
  // from here.
  if (rec_.Total == 0) return std::nullopt;
  const bool increment = type_ && type_->NotifyIncrement;
  if (rec_.Status == kStatusFailed || rec_.Status == kStatusCancel) {
    // published as it stands
  } else if (increment) {
    if (!type_->NotifyIncrementTotalTmpl.empty())
      rec_.ProcessDesc = ApplyCountTemplate(type_->NotifyIncrementTotalTmpl, rec_.Current);
  } else {
    // Reaching the total counts as success even if nobody set the status. An overshoot is cut
    // back: 1200 of 1000 is published as 1000 with percent "1".
    if (rec_.Status == kStatusSuccess || (rec_.Total > 0 && rec_.Current >= rec_.Total)) {
      rec_.Current = rec_.Total;
      rec_.Percent = "1";
      rec_.Cost = now - rec_.Start;
      rec_.Remain = 0;
      rec_.Status = kStatusSuccess;
    } else {
      rec_.Cost = now - rec_.Start;
      if (type_ && type_->NotifyRate) {
        // The rate covers the time since the last publication, not the whole run. With 200 done at
        // 1000 ms and 700 at 3000 ms it is 500 / 2 = 250 per second; with a total of 1700, Remain
        // is 1000 / 250 = 4. Remain is thus in seconds, while Cost is in milliseconds.
        double secs = static_cast<double>(now - last_time_) / 1000.0;
        double rate = secs > 0 ? static_cast<double>(rec_.Current - last_current_) / secs : 0;
        if (secs > 0 && rate > 0) {
          rec_.Rate = RateText(type_->RateType, rate);
          rec_.Remain = static_cast<int64_t>(std::trunc(static_cast<double>(rec_.Total - rec_.Current) / rate));
        } else {
          // No time passed or no advance: no estimate is possible, and -1 marks the remaining time
          // as unknown.
          rec_.Rate = "0";
          rec_.Remain = -1;
        }
      }
    }
    // Starts the next rate window. IncrementProgress also measures its percent threshold from
    // last_current_, so each publication resets that too.
    last_time_ = now;
    last_current_ = rec_.Current;
  }
  if (!store_) return std::nullopt;
  return Pending{store_, ugn_, type_ ? type_->NotifyType : 0, rec_};
}

void Progress::Deliver(const std::optional<Pending>& p) {
  if (p) p->store->PublishProgress(p->ugn, p->notify_type, p->rec);
}

void Progress::Publish(int64_t now) {
  // Held over both steps. Otherwise two threads could prepare in one order and deliver in the
  // other, and the audience would see the count go backwards.
  std::lock_guard order(deliver_mu_);
  std::optional<Pending> pending;
  {
    std::lock_guard lk(mu_);
    pending = PrepareLocked(now);
  }
  Deliver(pending);
}

// Needs type_ to be set, which StartProgress checks. The interval is read once, so a later change
// of the type does not affect a running publisher.
void Progress::StartPeriodic(std::stop_token run) {
  const auto interval = std::chrono::milliseconds(type_->NotifyTimeInterval);
  std::lock_guard lk(periodic_mu_);
  periodic_ = std::jthread([this, run, interval](std::stop_token own) {
    std::mutex m;
    std::unique_lock lk(m);
    while (true) {
      // The thread's own stop request ends the wait at once. The run's token does not wake it, so
      // a cancelled run may be noticed only when the interval is over. The local mutex guards
      // nothing; the wait merely requires one.
      periodic_cv_.wait_for(lk, own, interval, [&] { return run.stop_requested(); });
      if (own.stop_requested() || run.stop_requested()) return;
      // A thread of its own, joined by StopPeriodic: a crash in the store's publication
      // is reported like one of SafeGo's and the publisher goes on.
      concurrent::RunGuarded([&] { Publish(now_ ? now_() : SystemNowMs()); });
    }
  });
}

// Waits for a publication in progress to finish, so the caller must not hold deliver_mu_, mu_ or a
// lock the store needs, and must not be the publisher thread itself. The thread uses this object,
// hence the destructor's call. Repeated calls do nothing, since a joined thread is no longer
// joinable.
void Progress::StopPeriodic() {
  std::lock_guard lk(periodic_mu_);
  if (periodic_.joinable()) {
    periodic_.request_stop();
    periodic_.join();
  }
}

// ---- TaskDO ----------------------------------------------------------------------

std::string TaskDO::EventUUID() const { return std::string(kSubjectPrefix) + UUID; }

// The token belongs to the run that is current now; one kept from an earlier run does not follow a
// replaced stop source.
std::stop_token TaskDO::GetTaskCtx() const {
  std::lock_guard lk(rt->mu);
  return rt->run.get_token();
}

void TaskDO::SaveTempVariable(std::any v) {
  std::lock_guard lk(rt->mu);
  rt->temp = std::move(v);
}

std::any TaskDO::GetTempVariable() const {
  std::lock_guard lk(rt->mu);
  return rt->temp;
}

void TaskDO::RemoveTempVariable() {
  std::lock_guard lk(rt->mu);
  rt->temp.reset();
}

// A progress that already exists keeps the store, type and clock it was created with. An empty
// clock falls back to the system clock, because StartProgress calls it unchecked.
void TaskDO::Attach(std::shared_ptr<TaskCenterHandler> store, std::optional<TaskTypeDO> type, NowFn now) {
  std::lock_guard lk(rt->mu);
  rt->store = std::move(store);
  rt->type = std::move(type);
  rt->now = now ? std::move(now) : NowFn(SystemNowMs);
}

void TaskDO::StartProgress(int64_t total, std::optional<int64_t> current) {
  std::shared_ptr<taskcenter::Progress> old;
  std::shared_ptr<taskcenter::Progress> p;
  std::stop_token run;
  {
    std::lock_guard lk(rt->mu);
    const int64_t now = rt->now();
    ProgressRecord rec;
    rec.Id = UUID;
    rec.TaskType = TaskType;
    rec.TaskTitle = TaskTitle;
    rec.Status = Status;
    rec.Total = total;
    rec.Current = current.value_or(0);
    // Starting at 50 of 200, for example, shows "0.2500" at once.
    rec.Percent = PercentText(rec.Current, total);
    rec.Start = now;
    p = std::make_shared<taskcenter::Progress>(std::move(rec));
    p->ugn_ = UGN;
    p->type_ = rt->type;
    p->store_ = rt->store;
    p->now_ = rt->now;
    p->last_time_ = now;
    p->last_current_ = 0;
    old = std::move(Progress);
    Progress = p;
    run = rt->run.get_token();
  }
  // Done after the runtime lock is released: the old publisher may be inside the store, and
  // joining it under a lock that call needs would deadlock.
  if (old) old->StopPeriodic();
  // Without a periodic publisher, publications come from IncrementProgress alone.
  if (total != 0 && p->type_ && p->type_->NotifyTimeInterval > 0) p->StartPeriodic(run);
}

tvl::Result<std::string> TaskDO::StartSubProgress(int64_t total, std::optional<int64_t>) {
  std::lock_guard lk(rt->mu);
  if (!Progress || total == 0) return tvl::Err(kErrSubProgress);
  return NewUUID();
}

// Works on the progress found at the start of the call; if StartProgress replaces it meanwhile,
// this delta still goes to the old one.
void TaskDO::IncrementProgress(int64_t delta) {
  std::shared_ptr<taskcenter::Progress> p;
  {
    std::lock_guard lk(rt->mu);
    p = Progress;
  }
  if (!p) return;
  const int64_t now = p->now_ ? p->now_() : SystemNowMs();
  bool periodic;
  {
    std::lock_guard lk(p->periodic_mu_);
    periodic = p->periodic_.joinable();
  }
  std::lock_guard order(p->deliver_mu_);
  std::optional<Progress::Pending> pending;
  {
    std::lock_guard lk(p->mu_);
    auto& r = p->rec_;
    // Count-only types have no percent or threshold: each call publishes if the total is not 0.
    if (p->type_ && p->type_->NotifyIncrement) {
      r.Current += delta;
      pending = p->PrepareLocked(now);
    } else {
      r.Current += delta;
      r.Percent = PercentText(r.Current, r.Total);
      r.Status = r.Current < r.Total ? kStatusProcessing : kStatusSuccess;
      if (periodic) {
        // With a publisher running, intermediate steps wait for its next tick and only completion
        // is delivered immediately.
        if (IsFinal(r.Status)) pending = p->PrepareLocked(now);
      } else if (r.Total != 0) {
        const double share = static_cast<double>(r.Current - p->last_current_) / static_cast<double>(r.Total);
        const double interval = p->type_ ? p->type_->NotifyPercentInterval : 0;
        // The interval is a fraction and must be exceeded: with 0.05 and a total of 1000, an
        // advance of 50 since the last publication stays silent and 51 publishes. With 0, any
        // advance does.
        if (share > interval) pending = p->PrepareLocked(now);
      }
    }
  }
  p->Deliver(pending);
}

std::function<void(int64_t)> TaskDO::IncrementCallback() {
  // The copy holds the progress that exists now, so take the callback after StartProgress; one
  // taken earlier keeps adding to the previous progress, or does nothing if there was none.
  auto self = *this;  // shares the runtime and the progress
  return [self](int64_t delta) mutable { self.IncrementProgress(delta); };
}

void TaskDO::StopProgressPublisher() {
  std::shared_ptr<taskcenter::Progress> p;
  {
    std::lock_guard lk(rt->mu);
    p = Progress;
  }
  if (p) p->StopPeriodic();
}

// Reads the fields without taking the runtime lock, so a caller copying a running task must hold
// it. The copied progress has no store, type or publisher, so changing it neither publishes nor
// affects the original.
TaskDO TaskDO::Detached() const {
  TaskDO t;
  t.Id = Id;
  t.UGN = UGN;
  t.UUID = UUID;
  t.TaskType = TaskType;
  t.TaskTitle = TaskTitle;
  t.CurrentContent = CurrentContent;
  t.Payload = Payload;
  t.Status = Status;
  t.Deleted = Deleted;
  t.StartAt = StartAt;
  t.EndAt = EndAt;
  if (Progress) t.Progress = std::make_shared<taskcenter::Progress>(Progress->Snapshot());
  t.ErrMsg = ErrMsg;
  return t;
}

}  // namespace tvl::taskcenter
