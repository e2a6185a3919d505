/*
 * Runs the file-event pipeline from the NATS task stream to the metadata tables and the parties
 * told of a change. Init builds the metadata layer and the restore holder, then the stream, its
 * consumers and their fetch loops. A raw event passes through HandleRawBatch into the metadata
 * layer, AfterApplied tells folder watchers and apps, and SettleRaw acknowledges, delays or hands
 * the event to the restore. Changed folders go through a debounce thread that sends notices. Pool
 * tasks hold a shared pointer to the handler and are counted, so it has to be owned by a
 * shared_ptr before Init, and Destroy waits for the count to reach zero.
 */
#include "os/internal/osservice/fsevent/fsevent_handler.h"

#include <chrono>

#include <fmt/format.h>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/safe_go.h"
#include "common/concurrent/worker_pool.h"
#include "common/log/log.h"
#include "common/natsasync/bus.h"
#include "common/osentity/notify.h"
#include "common/osentity/system_mode.h"
#include "common/sutils/path.h"
#include "os/internal/osservice/fsevent/meta_selftest.h"
#include "os/internal/osservice/fsevent/restore.h"

namespace tvl::fsevent {

namespace {

class Idle : public BusyStatus {
 public:
  int GetTarvelleBusyStatus() override { return 0; }
};

// Notices carry wall-clock time for their receivers; the debounce deadlines use the steady clock
// instead, so that a clock change cannot shift them.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::shared_ptr<BusyStatus> IdleBusyStatus() { return std::make_shared<Idle>(); }

// Each entry gives the durable name, subject, acknowledgement wait, limit of unacknowledged
// messages and largest batch. The server keeps a consumer's progress under its durable name, so a
// renamed one starts afresh. The raw name is repeated in SubscribeRawFileEvent and has to match.
const std::vector<ConsumerSpec>& TaskConsumers() {
  using std::chrono::seconds;
  static const std::vector<ConsumerSpec> v{
      {"rawFileEventConsumer", kSubjRaw, seconds(3600), kRawMaxAckPending, kRawBatch},
      {"highTaskConsumer", kSubjHigh, seconds(600), 10, 1},
      {"midTaskConsumer", kSubjMid, seconds(300), 15, 1},
      {"lowTaskConsumer", kSubjLow, seconds(60), 30, 1},
  };
  return v;
}

FSEventHandler::FSEventHandler(FSEventDeps deps) : deps_(std::move(deps)) {
  // Filling in the optional dependencies here lets later code call them without a null test. A
  // system mode that cannot be read counts as 0.
  if (!deps_.busy) deps_.busy = IdleBusyStatus();
  if (!deps_.system_mode) {
    deps_.system_mode = [] {
      auto m = osentity::GetSystemMode();
      return m ? static_cast<int>(*m) : 0;
    };
  }
}

// Covers an owner that drops the handler without calling Destroy. After an earlier Destroy the
// loops and subscriptions are already gone, and there is nothing left to join.
FSEventHandler::~FSEventHandler() {
  (void)Destroy();
  std::unique_lock l(tasks_mu_);
  tasks_cv_.wait(l, [&] { return tasks_.load() == 0; });
}

// Called before a task is handed to the pool, not inside the task; otherwise Destroy could see
// zero while a queued task still waits to run. TaskEnded balances it, from the task itself or from
// the caller when the pool refuses.
void FSEventHandler::TaskStarted() { tasks_.fetch_add(1); }
// The count falls and the waiter is woken under the mutex. Without the lock, the waiter could see
// zero and destroy the condition variable while notify_all is still using it.
void FSEventHandler::TaskEnded() {
  std::lock_guard l(tasks_mu_);
  if (tasks_.fetch_sub(1) == 1) tasks_cv_.notify_all();
}

Status FSEventHandler::Init() {
  // This returns before the metadata layer and the restore holder exist, so in this mode
  // RestoreMeta answers that it is not ready.
  if (deps_.system_mode() == static_cast<int>(osconst::kModePowerSave)) {
    TVL_LOGI("file events: system mode 99, no task stream and no consumers");
    return Ok();
  }
  // The metadata layer reaches the stream, the notices and the app events only
  // through these callbacks.
  std::weak_ptr<FSEventHandler> weak = weak_from_this();
  // The handler owns meta_, so the "go" hook keeps a weak pointer: a shared one would form a cycle
  // and the handler would not be freed. The hooks that capture "this" rely on meta_ being a
  // member.
  meta_ = std::make_unique<MetaEvents>(MetaEventsDeps{
      .rdb = deps_.rdb,
      .tvlfs = deps_.tvlfs,
      .publish = [this](const osservice::RawFileEvent& ev) { return PublishRaw(ev); },
      .refresh = [this](const osentity::UserGroupNamespace& ugn, const std::string& pool,
                        const std::vector<std::string>& dirs) { TriggerRefreshTimer(ugn, pool, dirs); },
      .app_events = [this](osentity::FileEvent ev) { NewAppSpreadEvent(std::move(ev)); },
      .go = [weak](std::function<void()> fn) {
        // When the handler is already being destroyed the lock fails and the function is dropped.
        auto self = weak.lock();
        if (!self) return;
        self->TaskStarted();
        if (!concurrent::GoPool([self, fn = std::move(fn)] {
              fn();
              self->TaskEnded();
            }))
          self->TaskEnded();
      },
  });
  restore_ = std::make_shared<RestoreHolder>(RestoreHolder::Deps{
      .rdb = deps_.rdb,
      .notify = deps_.notify,
      .users = deps_.users,
      .app_events = [this](osentity::FileEvent ev) { NewAppSpreadEvent(std::move(ev)); },
  });
  {
    // published_ is the copy that callers on other threads read, under its own mutex. The fetch
    // loops use restore_ directly, which is set before they start.
    std::lock_guard l(published_mu_);
    published_ = restore_;
  }
  // This comes last because the loops may deliver events at once, and those need meta_ and
  // restore_. A stream that cannot be set up is logged, and Init still returns Ok.
  InitTaskConsumer();
  return Ok();
}

Status FSEventHandler::Destroy() {
  {
    // TriggerRefreshTimer tests the stop flag under this same mutex. Once the lock is released it
    // can no longer start the refresh thread, so the join below cannot miss one.
    std::lock_guard l(refresh_mu_);
    stop_.request_stop();
  }
  if (refresh_thread_.joinable()) {
    refresh_thread_.request_stop();
    refresh_thread_.join();
  }
  {
    // Passing through the mutex lets a thread that is just entering SleepFor reach its wait first,
    // so that the notification does not fall between its test and its wait.
    std::lock_guard l(sleep_mu_);
  }
  sleep_cv_.notify_all();
  {
    // A pull in progress ends when its subscription is closed.
    std::lock_guard l(subs_mu_);
    for (auto& s : subs_) s->Unsubscribe();
  }
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  loops_.clear();
  {
    // The loops hold raw pointers to these subscriptions, so they are freed after the joins and
    // not where they are closed.
    std::lock_guard l(subs_mu_);
    subs_.clear();
  }
  js_ = {};
  {
    std::lock_guard l(published_mu_);
    // From here on new restore requests are refused; one that already runs keeps the holder alive
    // through its own shared pointer.
    published_ = nullptr;
  }
  // The handler's own background tasks (notices, app events) end before Destroy
  // returns: they hold the handler and reach the services it was given.
  std::unique_lock l(tasks_mu_);
  tasks_cv_.wait(l, [&] { return tasks_.load() == 0; });
  return Ok();
}

// The copy is made under the lock, so the caller's holder stays valid even when Destroy clears
// published_ right afterwards.
std::shared_ptr<RestoreHolder> FSEventHandler::RunningRestoreHolder() const {
  std::lock_guard l(published_mu_);
  return published_;
}

// Ok means that the restore was started, not that it succeeded. The task takes its arguments by
// value, because the caller's references may be gone before it runs.
Status FSEventHandler::RestoreMeta(const osentity::UserGroupNamespace& ugn, const osentity::RestoreMetaParam& param) {
  auto h = RunningRestoreHolder();
  if (!h) return Err(std::string(osservice::kErrFSEventNotReady));
  const uint64_t root = SpaceRootIno(ugn, param.PoolName);
  concurrent::SafeGo([h, ugn, root, param] { h->RestoreByUgnAndPath(ugn, root, param); });
  return Ok();
}

void FSEventHandler::CheckAndRefreshAllMeta() {
  if (auto h = RunningRestoreHolder()) h->CheckAndRefreshAllMeta();
}

Status FSEventHandler::RunMetaSelfTest() {
  if (!deps_.rdb) return Err("no database service");
  return MetaSelfTest(deps_.rdb).Run();
}

// Returns true when the full time has passed and false when a stop was requested. The predicate
// stays false, so a stray wake-up does not shorten the sleep, and the final test tells a stop that
// coincides with the end of the time from a plain time-out.
bool FSEventHandler::SleepFor(std::stop_token st, std::chrono::milliseconds d) {
  std::unique_lock l(sleep_mu_);
  return !sleep_cv_.wait_for(l, st, d, [] { return false; }) && !st.stop_requested();
}

// ---- The task stream -----------------------------------------------------------

void FSEventHandler::InitTaskConsumer() {
  if (!deps_.message) {
    TVL_LOGE("CreateOrUpdateStream err: {}", "no message service");
    return;
  }
  natsasync::Connection nc = deps_.message->GetNatsConn();
  if (!nc) {
    TVL_LOGE("CreateOrUpdateStream err: {}", "no NATS connection");
    return;
  }
  auto js = nc.JetStream({.wait = deps_.opts.js_deadline});
  if (!js) {
    TVL_LOGE("CreateOrUpdateStream err: {}", js.error().msg);
    return;
  }
  js_ = std::move(*js);
  if (!EnsureStream()) return;
  // The consumers are set up concurrently; each that stands gets its fetch loop.
  std::vector<std::jthread> setups;
  const auto& specs = TaskConsumers();
  // The set-up threads write different elements at the same time. That is allowed for char, but
  // vector<bool> packs several flags into one word and would make it a data race.
  std::vector<char> ok(specs.size(), 0);
  for (size_t i = 0; i < specs.size(); ++i) {
    setups.emplace_back([this, &specs, &ok, i] { ok[i] = EnsureConsumer(specs[i]) ? 1 : 0; });
  }
  // Clearing the vector joins the threads, so the flags are complete before they are read below.
  setups.clear();
  for (size_t i = 0; i < specs.size(); ++i) {
    if (!ok[i]) continue;
    if (specs[i].subject == kSubjRaw) SubscribeRawFileEvent();
    else SubscribeSpreadTask(specs[i]);
  }
}

bool FSEventHandler::EnsureStream() {
  const std::string name(kTaskStream);
  // With interest retention the server keeps a message until the consumers of its subject have
  // acknowledged it, and drops one for which no consumer exists. Events published before the
  // consumers stand are therefore not stored for them.
  natsasync::StreamSettings st{
      .name = name, .subjects = {std::string(kTaskSubjects)}, .retention = natsasync::Retention::kInterest};
  // A consumer whose acknowledged floor lies past the stream's last message outlived
  // the stream's store: the stream is made anew (empty).
  auto reported = [&name](natsasync::StreamRecreate why, const std::string&) {
    if (why == natsasync::StreamRecreate::kConsumersAhead) TVL_LOGW("NATS流[{}]序号错乱,重新创建该持久化流", name);
  };
  if (auto s = js_.EnsureStream(st, deps_.opts.js_deadline, reported); !s) {
    TVL_LOGE("CreateOrUpdateStream err: {}", s.error().msg);
    return false;
  }
  return true;
}

bool FSEventHandler::EnsureConsumer(const ConsumerSpec& spec) {
  const std::string stream(kTaskStream);
  // The server refuses a pull that goes beyond these limits: pull_wait has to stay within 30 s,
  // and the batch option within the consumer's max_batch. The delivery limit is the same for the
  // four consumers and matches the give-up point of SettleRaw.
  natsasync::ConsumerSettings cc{.durable = std::string(spec.durable),
                                 .filter_subject = std::string(spec.subject),
                                 .ack_wait = spec.ack_wait,
                                 .max_deliver = kMaxRawAttempts,
                                 .max_ack_pending = spec.max_ack_pending,
                                 .max_request_batch = spec.max_batch,
                                 .max_request_expires = std::chrono::milliseconds(30000)};
  Status s = js_.UpsertConsumer(stream, cc);
  // The server does not allow certain settings of an existing consumer to be changed. Deleting and
  // adding it again gets round that, at the price of the consumer's stored progress.
  if (!s) {
    (void)js_.DeleteConsumer(stream, cc.durable);
    s = js_.AddConsumer(stream, cc);
  }
  if (!s) {
    TVL_LOGE("consumer {} not set up: {}", cc.durable, s.error().msg);
    return false;
  }
  return true;
}

// The subscription lives on the heap, so the returned pointer stays valid when subs_ grows. The
// handler keeps ownership; a failed bind gives null.
natsasync::PullSubscription* FSEventHandler::KeepSubscription(Result<natsasync::PullSubscription> sub) {
  if (!sub) return nullptr;
  auto owned = std::make_unique<natsasync::PullSubscription>(std::move(*sub));
  natsasync::PullSubscription* p = owned.get();
  std::lock_guard l(subs_mu_);
  subs_.push_back(std::move(owned));
  return p;
}

void FSEventHandler::SubscribeRawFileEvent() {
  const std::string durable("rawFileEventConsumer");
  auto bound = js_.PullSubscribe(std::string(kTaskStream), durable, std::string(kSubjRaw));
  if (!bound) {
    TVL_LOGE("subscribeRawFileEvent err: {}", bound.error().msg);
    return;
  }
  natsasync::PullSubscription* sub = KeepSubscription(std::move(bound));
  stream_ready_ = true;
  loops_.emplace_back([this, sub, st = stop_.get_token()] {
    concurrent::RunGuarded([&] { RawLoop(st, sub); });
  });
}

void FSEventHandler::RawLoop(std::stop_token st, natsasync::PullSubscription* sub) {
  // A batch option of zero or less would ask for nothing, so it counts as 1.
  const int batch = std::max(1, deps_.opts.raw_batch);
  natsasync::PullLoopOptions o{.batch = batch,
                               .wait = deps_.opts.pull_wait,
                               .backoff_min = deps_.opts.backoff_min,
                               .backoff_max = deps_.opts.backoff_max};
  natsasync::PullHooks hooks{
      .on_messages = [this](std::vector<natsasync::Msg> msgs) { HandleRawBatch(std::move(msgs)); },
      // NATS is down or the subscription is gone: the loop pauses, longer each time,
      // rather than spin on a failing pull.
      .on_error =
          [this](const std::string& error, std::chrono::milliseconds) {
            pull_errors_.fetch_add(1);
            TVL_LOGD("raw file event pull failed: {}", error);
          },
      .next = [this, batch]() -> natsasync::PullRequest {
        // Holding back while files are being written lets their events gather into larger batches.
        // With three open writes the hook blocks in wait_write_idle for up to write_max_delay: if
        // the writes end, a normal pull follows; if not, a pull that takes what is there and
        // returns. A missing counter counts as no writes.
        int64_t writing = deps_.writing_counter ? deps_.writing_counter() : 0;
        if (writing <= 0 || (deps_.wait_write_idle && deps_.wait_write_idle(deps_.opts.write_max_delay))) {
          // No file is being written (or the last open write has ended): what waits, up
          // to a batch; when nothing does, the pull waits for the next event.
          return {.batch = batch, .wait = deps_.opts.pull_wait};
        }
        // Files are still being written after the longest hold: what waits, in a batch.
        return {.batch = batch, .wait = deps_.opts.pull_wait, .no_wait = true};
      }};
  sub->Run(st, o, hooks);
}

// Sorts a batch into malformed messages, subtree renames and the rest, and groups the rest with
// PlanRuns. evs and of run in parallel, evs[i] being parsed from *of[i]. The pointers in of stay
// valid because msgs is not resized.
void FSEventHandler::HandleRawBatch(std::vector<natsasync::Msg> msgs) {
  std::vector<osservice::RawFileEvent> evs;
  std::vector<natsasync::Msg*> of;
  evs.reserve(msgs.size());
  of.reserve(msgs.size());
  for (natsasync::Msg& m : msgs) {
    osservice::RawFileEvent ev;
    std::string_view body = m.Data();
    // A body that does not parse will not parse on a later delivery either, so it is acknowledged
    // to get it out of the stream.
    if (auto p = ev.FromJSON(body); !p) {
      TVL_LOGE("[修复]原始文件数据格式错误: {} ({})", body, p.error().msg);
      (void)m.Ack();
      raw_handled_.fetch_add(1);
      continue;
    }
    if (ev.action == kActSubtreeRename) {
      // A subtree rename may run long, and a newer rename of the same folder cancels
      // it while it runs: it goes on a task of its own.
      auto own = std::make_shared<natsasync::Msg>(std::move(m));
      // Just the message travels to the task, and ConsumerRawFileEvent parses it again. If the
      // pool refuses the task, the message is neither acknowledged nor sent back here, and the
      // server delivers it again once the acknowledgement wait is over.
      auto self = shared_from_this();
      TaskStarted();
      if (!concurrent::GoPool([self, own] {
            self->ConsumerRawFileEvent(std::move(*own));
            self->TaskEnded();
          })) {
        TaskEnded();
      }
      continue;
    }
    evs.push_back(std::move(ev));
    of.push_back(&m);
  }
  std::vector<osentity::FileEvent> apps;
  for (const auto& seg : PlanRuns(evs)) {
    std::optional<std::vector<MetaEvents::Applied>> res;
    std::vector<osservice::RawFileEvent> run;
    // A run of several events is applied in one call, with results in the order of the run. For
    // seg {2, 3, 5} and k = 1, run[1] is evs[3], its result is (*res)[1] and its message is
    // *of[3].
    if (seg.size() > 1 && meta_) {
      run.reserve(seg.size());
      for (size_t i : seg) run.push_back(evs[i]);
      // When the call does not complete, a result that may be half set is thrown away, which sends
      // the segment down the one-by-one path.
      if (!concurrent::RunGuarded([&] { res = meta_->ApplyRun(run); })) res.reset();
    }
    if (res) {
      for (size_t k = 0; k < seg.size(); ++k) {
        auto& a = (*res)[k];
        if (a.ok) AfterApplied(run[k], a, &apps);
        SettleRaw(*of[seg[k]], evs[seg[k]], a.ok);
      }
      continue;
    }
    // One by one: single events, and a run whose transaction failed (a bad row among
    // them then fails alone).
    for (size_t i : seg) {
      bool ok = false;
      concurrent::RunGuarded([&] { ok = RawFileEventHandle(evs[i]); });
      SettleRaw(*of[i], evs[i], ok);
    }
  }
  // The app events of the runs are queued together, in their order, after the messages are
  // settled. Events handled one by one are not among them: AfterApplied has queued those already.
  QueueAppEvents(std::move(apps));
}

void FSEventHandler::ConsumerRawFileEvent(natsasync::Msg msg) {
  osservice::RawFileEvent ev;
  std::string_view body = msg.Data();
  if (auto p = ev.FromJSON(body); !p) {
    TVL_LOGE("[修复]原始文件数据格式错误: {} ({})", body, p.error().msg);
    (void)msg.Ack();
    raw_handled_.fetch_add(1);
    return;
  }
  // Starting from false makes a handler that breaks off count as a failed attempt, which SettleRaw
  // then retries.
  bool ok = false;
  concurrent::RunGuarded([&] { ok = RawFileEventHandle(ev); });
  SettleRaw(msg, std::move(ev), ok);
}

void FSEventHandler::SettleRaw(natsasync::Msg& msg, osservice::RawFileEvent ev, bool ok) {
  if (ok) {
    (void)msg.Ack();
    raw_handled_.fetch_add(1);
    return;
  }
  // The attempt count: the body's counter (events re-published by older versions
  // carry theirs) plus the deliveries of this message.
  uint64_t delivered = std::max<uint64_t>(1, msg.NumDelivered());
  // With a body counter of 0 or 1, the third delivery gives 1 + 3 - 1 = 3. A body that arrives
  // with 3 gives 4 on its second delivery, so earlier attempts still count.
  uint64_t attempts = std::max<uint64_t>(1, ev.sendTimes) + delivered - 1;
  // Capped because the field has 8 bits: 256 would wrap to 0 and make an old event look new.
  ev.sendTimes = static_cast<uint8_t>(std::min<uint64_t>(attempts + 1, 255));
  // For a body that starts at 0 or 1 this becomes true on delivery number kMaxRawAttempts, which
  // is also the consumer's delivery limit. The last delivery thus hands the event to the restore;
  // with a lower limit on the consumer the event would stop coming and be lost.
  if (attempts + 1 > kMaxRawAttempts) {
    TVL_LOGD("[修复]原始文件事件恢复: {}", ev.ToJSON());
    if (restore_) restore_->RestoreByRawFileEvent(ev);
    (void)msg.Ack();
    raw_handled_.fetch_add(1);
    return;
  }
  // The message stays in the stream and comes back after the delay, so a restart in
  // between loses nothing.
  auto delay = deps_.opts.retry_unit * static_cast<int64_t>(attempts + 1);
  if (auto s = msg.NakWithDelay(delay); !s)
    TVL_LOGE("[修复]原始文件事件重发失败: {} ({})", ev.ToJSON(), s.error().msg);
  // Failed attempts count as well, so the counter gives settled deliveries, not distinct events.
  raw_handled_.fetch_add(1);
}

Status FSEventHandler::PublishRaw(const osservice::RawFileEvent& ev) {
  if (!deps_.message) return Err("PublishRaw err: no message service");
  auto r = deps_.message->JetStreamPublish(std::string(kSubjRaw), ev.ToJSON());
  if (!r) {
    TVL_LOGE("PublishRaw err: {}", r.error().msg);
    return std::unexpected(r.error());
  }
  return Ok();
}

// False sends the event back for another attempt; that includes the case of a handler without a
// metadata layer.
bool FSEventHandler::RawFileEventHandle(osservice::RawFileEvent ev) {
  if (!meta_) return false;
  auto a = meta_->Apply(ev);
  if (!a.ok) return false;
  AfterApplied(ev, a);
  return true;
}

void FSEventHandler::AfterApplied(const osservice::RawFileEvent& ev, MetaEvents::Applied& a,
                                  std::vector<osentity::FileEvent>* apps) {
  // Watchers are told before the test for an app event, because a change that concerns no app may
  // still lie in a watched folder.
  DetectWatchDirChange(ev);
  if (!a.app) return;
  a.app->UGN = ev.ugn;
  a.app->UFI = PoolMetaUFI(ev.poolName, a.app->FullPath);
  a.app->SrcUFI = PoolMetaUFI(ev.poolName, a.app->SrcFullPath);
  // A run passes a list to gather the events of its batch; a single event comes without one and is
  // queued at once.
  if (apps) {
    apps->push_back(std::move(*a.app));
    return;
  }
  std::vector<osentity::FileEvent> one;
  one.push_back(std::move(*a.app));
  QueueAppEvents(std::move(one));
}

void FSEventHandler::QueueAppEvents(std::vector<osentity::FileEvent> apps) {
  if (apps.empty()) return;
  auto self = shared_from_this();
  TaskStarted();
  if (!concurrent::GoPool([self, apps = std::move(apps)]() mutable {
        // Each event is guarded on its own, so one that fails does not take the rest of the list
        // with it.
        for (auto& e : apps) concurrent::RunGuarded([&] { self->NewAppSpreadEvent(std::move(e)); });
        self->TaskEnded();
      }))
    TaskEnded();
}

// ---- Directory watchers ------------------------------------------------------------

std::string FSEventHandler::WatchKey(const osentity::UserGroupNamespace& ugn, const std::string& pool) {
  // An empty pool name is the system pool, whichever way a caller names it.
  return ugn.Owner() + "-" + ugn.Namespace + "_" + (pool.empty() ? std::string(osentity::kSysPool) : pool);
}

// A folder added twice is stored twice, and RemoveDirWatcher erases both entries in one call:
// registrations are not counted.
void FSEventHandler::AddDirWatcher(const osentity::UserGroupNamespace& ugn, const std::string& pool,
                                   const std::string& dir) {
  std::lock_guard l(watch_mu_);
  watch_dirs_[WatchKey(ugn, pool)].push_back(dir);
}

void FSEventHandler::RemoveDirWatcher(const osentity::UserGroupNamespace& ugn, const std::string& pool,
                                      const std::string& dir) {
  std::lock_guard l(watch_mu_);
  auto it = watch_dirs_.find(WatchKey(ugn, pool));
  if (it == watch_dirs_.end()) return;
  std::erase(it->second, dir);
  if (it->second.empty()) watch_dirs_.erase(it);
}

// Runs for each applied event. The folder list is copied under the lock, so the matching and
// sending on the pool work on a snapshot and do not hold up AddDirWatcher or RemoveDirWatcher.
void FSEventHandler::DetectWatchDirChange(const osservice::RawFileEvent& ev) {
  std::vector<std::string> dirs;
  {
    std::lock_guard l(watch_mu_);
    auto it = watch_dirs_.find(WatchKey(ev.ugn, ev.poolName));
    if (it != watch_dirs_.end()) dirs = it->second;
  }
  if (dirs.empty() || ev.fullPath.empty()) return;
  auto self = shared_from_this();
  TaskStarted();
  bool queued = concurrent::GoPool([self, ev, dirs = std::move(dirs)] {
    // The first match in order of registration wins. With "/a" added before "/a/b", a change of
    // "/a/b/x" is reported for "/a".
    auto folder_of = [&](const std::string& p) -> std::optional<std::string> {
      if (p.empty()) return std::nullopt;
      for (const auto& d : dirs)
        if (sutils::IsSubDir(d, p)) return d;
      return std::nullopt;
    };
    auto send = [&](const std::string& w, int change, const std::string& src, const std::string& full) {
      osservice::DirWatchEvent m{.ugn = ev.ugn,
                                 .poolName = ev.poolName,
                                 .watchDir = w,
                                 .fileType = ev.fileType,
                                 .changeType = static_cast<osservice::WatchChangeType>(change),
                                 .inode = ev.inode,
                                 .srcFullPath = src,
                                 .fullPath = full};
      self->SendWatchDirChange(m);
    };
    switch (ev.action) {
      case kActCreate:
        // Creation is reported for folders (type 2). A new file is announced as change 2 when its
        // writing has finished.
        if (ev.fileType == 2)
          if (auto w = folder_of(ev.fullPath)) send(*w, 1, "", ev.fullPath);
        break;
      case kActUnlink:
        if (auto w = folder_of(ev.fullPath)) send(*w, 3, "", ev.fullPath);
        break;
      case kActWriteFinished:
        if (auto w = folder_of(ev.fullPath)) send(*w, 2, "", ev.fullPath);
        break;
      case kActRename: {
        auto ws = folder_of(ev.srcFullPath);
        auto wd = folder_of(ev.fullPath);
        // With "/in" watched, "/in/a" to "/in/b" sends one message, 6, with both paths. A move out
        // of "/in" sends 4 with the old path, and a move into it sends 5 with the new one. A move
        // between two watched folders sends 4 for the first and 5 for the second.
        if (ws && wd && *ws == *wd) {
          send(*ws, 6, ev.srcFullPath, ev.fullPath);
        } else {
          if (ws) send(*ws, 4, "", ev.srcFullPath);
          if (wd) send(*wd, 5, "", ev.fullPath);
        }
        break;
      }
      default: break;
    }
    self->TaskEnded();
  });
  if (!queued) TaskEnded();
}

void FSEventHandler::SendWatchDirChange(const osservice::DirWatchEvent& ev) {
  // Watch messages are sent on a best-effort basis: the publish result is ignored, and a failure
  // does not bring the raw event back.
  if (!deps_.message) return;
  nlohmann::json j = ev;
  (void)deps_.message->JetStreamPublish(std::string(kSubjDirWatch), j.dump());
}

// ---- Folder-change notices -----------------------------------------------------------

void FSEventHandler::TriggerRefreshTimer(const osentity::UserGroupNamespace& ugn, const std::string& pool,
                                         const std::vector<std::string>& dirs) {
  using clock = std::chrono::steady_clock;
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    // Pool "p" and folder "/docs" give "/ufi/pool-raw/p/docs". Together with the owner and the
    // namespace this is the debounce key, so the same folder in two spaces is timed separately.
    std::string ufi = sutils::JoinPath({"/", "ufi", "pool-raw", pool, dir});
    std::string key = ugn.Owner() + "-" + ugn.Namespace + ufi;
    {
      std::lock_guard l(refresh_mu_);
      if (stop_.stop_requested()) return;
      auto now = clock::now();
      auto it = refresh_.find(key);
      if (it != refresh_.end()) {
        // A debounce of this folder runs: the change is noted and its quiet time
        // starts again.
        it->second.changed = true;
        it->second.end = now + deps_.opts.refresh_quiet;
        continue;
      }
      // The entry starts with changed = false because the task queued below announces this first
      // change; true would repeat it at the next tick.
      refresh_[key] = Debounce{.ugn = ugn, .ufi = ufi, .next_tick = now + deps_.opts.refresh_tick,
                               .end = now + deps_.opts.refresh_quiet, .changed = false};
      // The thread starts with the first change and is then reused. The test is made under
      // refresh_mu_, so two callers cannot both start it.
      if (!refresh_thread_.joinable())
        refresh_thread_ = std::jthread([this](std::stop_token st) { RefreshLoop(st); });
    }
    refresh_cv_.notify_all();
    // The first change of a folder is announced at once.
    auto self = shared_from_this();
    TaskStarted();
    if (!concurrent::GoPool([self, ugn, ufi] {
          self->PushMetaStatus(ugn, ufi);
          self->TaskEnded();
        }))
      TaskEnded();
  }
}

// Say the tick is 1 s and the quiet time 3 s, with changes at 0 s and 0.4 s. The first is
// announced by TriggerRefreshTimer, the second by the tick at 1 s. The ticks at 2 s and 3 s find
// nothing new, and the entry goes at 3.4 s without a further notice.
void FSEventHandler::RefreshLoop(std::stop_token st) {
  using clock = std::chrono::steady_clock;
  std::unique_lock l(refresh_mu_);
  while (!st.stop_requested()) {
    if (refresh_.empty()) {
      refresh_cv_.wait(l, st, [&] { return !refresh_.empty(); });
      continue;
    }
    auto wake = clock::time_point::max();
    // The loop sleeps until the earliest deadline among the folders. A later change merely pushes
    // an end back, so at worst the loop wakes early, finds nothing due and computes a new
    // deadline.
    for (const auto& [k, d] : refresh_) wake = std::min({wake, d.next_tick, d.end});
    refresh_cv_.wait_until(l, st, wake, [&] { return clock::now() >= wake; });
    if (st.stop_requested()) break;
    // Ticks push a notice when a change came since the last one; a debounce ends
    // its quiet time after the last change, with a last notice when one is owed.
    std::vector<std::pair<osentity::UserGroupNamespace, std::string>> push;
    auto now = clock::now();
    for (auto it = refresh_.begin(); it != refresh_.end();) {
      Debounce& d = it->second;
      // Ticks that were missed are skipped over, so a late loop sends one notice instead of
      // several. The tick has to be positive, or the inner loop would not end.
      if (now >= d.next_tick) {
        while (d.next_tick <= now) d.next_tick += deps_.opts.refresh_tick;
        if (d.changed) {
          d.changed = false;
          push.emplace_back(d.ugn, d.ufi);
        }
      }
      // When tick and end fall due in the same pass, the tick has already cleared changed and no
      // second notice is added.
      if (now >= d.end) {
        if (d.changed) push.emplace_back(d.ugn, d.ufi);
        it = refresh_.erase(it);
      } else {
        ++it;
      }
    }
    if (push.empty()) continue;
    // The notices go out without the lock, so a slow notify service does not block
    // TriggerRefreshTimer on the event path. That is why push holds copies: entries may change or
    // vanish meanwhile.
    l.unlock();
    for (const auto& [ugn, ufi] : push) PushMetaStatus(ugn, ufi);
    l.lock();
  }
}

void FSEventHandler::PushMetaStatus(const osentity::UserGroupNamespace& ugn, const std::string& ufi) {
  if (!deps_.notify) return;
  osentity::CommonNotify n;
  n.EventName = std::string(kMetaStatusEvent);
  n.Payload = nlohmann::json{{"time", NowMillis()}, {"pufi", ufi}};
  // The notice is a hint about the folder's present state and is not kept; its publish result is
  // ignored as well.
  n.Persist = false;
  (void)deps_.notify->PublishToUGN(ugn, n);
}

}  // namespace tvl::fsevent
