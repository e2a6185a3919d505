// FSEventHandler: the file-event service. Raw file events of the kernel file monitor
// travel as JSON through the task stream "TVL_TASK_STREAM" of the local NATS server;
// the raw consumer hands each back to RawFileEventHandle, which applies it to the
// space's edge table, tells directory watchers, and announces changed folders to the
// space's clients. An event that cannot be applied yet is delivered again after a
// growing delay (the message is negatively acknowledged with that delay, so it stays
// in the stream across restarts); after the fifth failure the tree is repaired from
// disk by the RestoreHolder.
//
//   auto h = std::make_shared<fsevent::FSEventHandler>(deps);
//   h->Init();                       // stream, consumers, fetch loops
//   h->PublishRaw(ev);               // an event into the pipeline
//   h->AddDirWatcher(ugn, "syspool", "/photos");
//
// Thread-safe. The fetch loops run until Destroy (or the handler goes).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/natsasync/bus.h"
#include "common/osentity/file_meta.h"
#include "os/internal/osservice/fsevent/meta_events.h"
#include "os/internal/osservice/fsevent_service.h"
#include "os/internal/osservice/message_service.h"
#include "os/internal/osservice/miniapp_service.h"
#include "os/internal/osservice/notification_service.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/osservice/records.h"
#include "os/internal/osservice/tvlfs_service.h"
#include "os/internal/osservice/user_service.h"


namespace tvl::fsevent {

class RestoreHolder;

inline constexpr std::string_view kTaskStream = "TVL_TASK_STREAM";
inline constexpr std::string_view kTaskSubjects = "task.>";
inline constexpr std::string_view kSubjRaw = "task.raw-file-event-pipe";
inline constexpr std::string_view kSubjHigh = "task.high-spread-pipe";
inline constexpr std::string_view kSubjMid = "task.mid-spread-pipe";
inline constexpr std::string_view kSubjLow = "task.low-spread-pipe";
inline constexpr std::string_view kSubjDirWatch = "task.dir-watcher-pipe";
inline constexpr std::string_view kMetaStatusEvent = "server_meta_status";

// Attempts of a raw event before the repair takes over.
inline constexpr int kMaxRawAttempts = 5;
// The raw consumer's largest pull, and its unacknowledged deliveries at most: the raw
// loop applies what one pull brings in runs of many rows a transaction.
inline constexpr int kRawBatch = 1000;
inline constexpr int kRawMaxAckPending = 2000;

// The settings of one durable pull consumer of the task stream.
struct ConsumerSpec {
  std::string_view durable;
  std::string_view subject;
  std::chrono::seconds ack_wait;
  int max_ack_pending;
  int max_batch;
};
// The four consumers of this handler, in set-up order.
const std::vector<ConsumerSpec>& TaskConsumers();

// The system's busy status: 0 idle, 1 busy, 2 overloaded. Until the system handler
// reports it, the status reads idle.
class BusyStatus {
 public:
  virtual ~BusyStatus() = default;
  virtual int GetTarvelleBusyStatus() = 0;
};
std::shared_ptr<BusyStatus> IdleBusyStatus();

struct FSEventOptions {
  // A failed raw event waits attempts × retry_unit before its next delivery.
  std::chrono::milliseconds retry_unit{1000};
  // The longest pull request of a fetch loop.
  std::chrono::milliseconds pull_wait{30000};
  // Raw events pulled at most at once (the raw consumer's largest request).
  int raw_batch = kRawBatch;
  // How long the raw loop holds back while files are being written.
  std::chrono::milliseconds write_max_delay{30000};
  // Pause of a fetch loop after a failed pull that was not a time-out (NATS down),
  // doubled up to the maximum while it keeps failing.
  std::chrono::milliseconds backoff_min{100};
  std::chrono::milliseconds backoff_max{5000};
  // Folder notices: the tick and the quiet time that ends a debounce.
  std::chrono::milliseconds refresh_tick{500};
  std::chrono::milliseconds refresh_quiet{2000};
  // Deadline of stream and consumer set-up and of publishes.
  std::chrono::milliseconds js_deadline{10000};
  // App events: the wait before a restart's reload, the pause before a delivery to
  // an app that did not answer is queued again, and the delivery time-out of a
  // priority (null: 600 s, 300 s, else 60 s).
  std::chrono::milliseconds reload_delay{60000};
  std::chrono::milliseconds no_reply_retry{3000};
  std::function<std::chrono::milliseconds(std::optional<int16_t>)> delivery_timeout;
  // Pause of the high pipe's loop while the system is overloaded.
  std::chrono::milliseconds busy_pause{5000};
};

struct FSEventDeps {
  std::shared_ptr<osservice::RDBService> rdb;
  std::shared_ptr<osservice::UserService> users;
  std::shared_ptr<osservice::NotificationService> notify;
  std::shared_ptr<osservice::MessageService> message;
  std::shared_ptr<osservice::TvlFSService> tvlfs;
  // Files being written now, and a wait (real time) until none is; null: none.
  std::function<int64_t()> writing_counter;
  std::function<bool(std::chrono::milliseconds)> wait_write_idle;
  std::shared_ptr<BusyStatus> busy;  // null: idle
  // The app registry (looked up when an event comes; null or empty: no app hears of
  // anything).
  std::function<std::shared_ptr<osservice::MiniAppService>()> miniapp;
  // Replaces the app-event delivery (tests of the metadata side watch the events
  // here); null: the delivery of this handler.
  std::function<void(const osentity::FileEvent&)> app_events;
  // Unix milliseconds now (null: the system clock).
  std::function<int64_t()> now_millis;
  // Runs fn once after delay on a task of its own (null: a timer task of the handler,
  // cancelled by Destroy).
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  // The default-language text of a catalogue key with its arguments (null: the
  // process's catalogues).
  std::function<std::string(std::string_view, const std::vector<std::string>&)> translate;
  FSEventOptions opts;
  // The system mode; in mode 99 (power save) Init does nothing. Null: the mode file.
  std::function<int()> system_mode;
};

class FSEventHandler : public osservice::FSEventService, public std::enable_shared_from_this<FSEventHandler> {
 public:
  explicit FSEventHandler(FSEventDeps deps);
  ~FSEventHandler() override;

  void Check() override {}
  // Makes the repair holder (also the process-wide one), then the task stream and its
  // consumers, and starts the raw loop. Never fails: a stream that cannot be set up is
  // logged and leaves the handler without consumers.
  Status Init() override;
  // Stops the fetch loops (a pull in progress ends at once) and waits for them and
  // for the handler's background tasks.
  Status Destroy() override;

  void AddDirWatcher(const osentity::UserGroupNamespace& ugn, const std::string& pool, const std::string& dir) override;
  void RemoveDirWatcher(const osentity::UserGroupNamespace& ugn, const std::string& pool,
                        const std::string& dir) override;
  Status PublishRaw(const osservice::RawFileEvent& ev) override;
  // After reload_delay, queues again the rows left delivering (and waiting ones when
  // the task stream holds no pending message) of every space. Blocks for the delay;
  // the queueing runs on a task of its own.
  void ReloadEvent() override;
  // Deletes failed and done rows started more than 7 days ago, space by space; the
  // first failing space ends it.
  void CleanUpOldAppEvents() override;
  // Delivers one row to its app and records the outcome (blocks for the request).
  void ExecSpreadEvent(const osentity::UserGroupNamespace& ugn, uint64_t app_event_id) override;
  // The queueing of a reload, without the wait; the spaces it visited.
  std::vector<osentity::UserGroupNamespace> ReloadNow();

  // Applies one raw event; true when applied (or never applicable: unknown action
  // gives false), false when it must be tried again later.
  bool RawFileEventHandle(osservice::RawFileEvent ev);
  // Stores one row per app that hears of the event (replacing every older row of
  // the same UFI), and queues the rows of priority 1 to 3 on their pipes. Runs on the
  // caller's thread.
  void NewAppSpreadEvent(osentity::FileEvent ev) override;
  Status RestoreMeta(const osentity::UserGroupNamespace& ugn, const osentity::RestoreMetaParam& param) override;
  void CheckAndRefreshAllMeta() override;
  Status RunMetaSelfTest() override;
  // Handles one message of an app-event pipe: delivers its row, then acknowledges it.
  Status HandleSpreadTaskMsg(natsasync::Msg msg);
  // Reports an applied event to the directory watchers.
  void DetectWatchDirChange(const osservice::RawFileEvent& ev);
  // Announces changed folders of a space (debounced per folder).
  void TriggerRefreshTimer(const osentity::UserGroupNamespace& ugn, const std::string& pool,
                           const std::vector<std::string>& dirs);

  std::shared_ptr<RestoreHolder> GetRestoreHolder() const { return restore_; }
  // The holder that RestoreMeta and CheckAndRefreshAllMeta use: set by Init, null
  // before, in system mode 99 and after Destroy.
  std::shared_ptr<RestoreHolder> RunningRestoreHolder() const;
  // The metadata updates (null in system mode 99).
  MetaEvents* GetMetaEvents() const { return meta_.get(); }
  const FSEventDeps& deps() const { return deps_; }
  // True when the stream and the raw consumer are set up.
  bool StreamReady() const { return stream_ready_.load(); }
  // Raw events handled (acknowledged or re-queued) by the raw loop.
  uint64_t RawHandled() const { return raw_handled_.load(); }
  // Failed pulls that were not time-outs (the loops back off after each).
  uint64_t PullErrors() const { return pull_errors_.load(); }

  // The watch-map key of a space and pool: owner "-" namespace "_" pool ("" is "syspool").
  static std::string WatchKey(const osentity::UserGroupNamespace& ugn, const std::string& pool);

 private:
  // Stream and consumers.
  void InitTaskConsumer();
  bool EnsureStream();
  bool EnsureConsumer(const ConsumerSpec& spec);
  void SubscribeRawFileEvent();
  void RawLoop(std::stop_token st, natsasync::PullSubscription* sub);
  void ConsumerRawFileEvent(natsasync::Msg msg);
  // Applies the messages of one pull in stream order (runs of many events in one
  // transaction, the rest one by one; subtree renames on tasks of their own), then
  // acknowledges or re-queues each. Takes the messages.
  void HandleRawBatch(std::vector<natsasync::Msg> msgs);
  // The outcome of one raw event: acknowledged when applied; else delivered again
  // after a growing delay, or repaired from disk after its last attempt.
  void SettleRaw(natsasync::Msg& msg, osservice::RawFileEvent ev, bool ok);
  // What follows an applied event: watchers told; the app event handed on (queued
  // in `apps` when given, else on a task of its own).
  void AfterApplied(const osservice::RawFileEvent& ev, MetaEvents::Applied& a,
                    std::vector<osentity::FileEvent>* apps = nullptr);
  void QueueAppEvents(std::vector<osentity::FileEvent> apps);
  // Sleeps `d` unless stop is requested first; false when stopped.
  bool SleepFor(std::stop_token st, std::chrono::milliseconds d);

  void SubscribeSpreadTask(const ConsumerSpec& spec);
  void SpreadLoop(std::stop_token st, natsasync::PullSubscription* sub, bool high);
  // Keeps a bound subscription until Destroy; null when there is none.
  natsasync::PullSubscription* KeepSubscription(Result<natsasync::PullSubscription> sub);
  void PublishSpread(std::string_view pipe, const osentity::UserGroupNamespace& ugn, uint64_t id);
  void UpdateAppEvent(const osentity::UserGroupNamespace& ugn, int64_t id, const std::vector<std::string>& cols,
                      const db::Params& vals);
  void RunAfter(std::chrono::milliseconds delay, std::function<void()> fn);
  int64_t Now() const;
  std::string Tr(std::string_view key, const std::vector<std::string>& args = {}) const;
  std::vector<osentity::UserGroupNamespace> AllSpaces();

  void SendWatchDirChange(const osservice::DirWatchEvent& ev);
  // The one thread that runs every folder's debounce (ticks and quiet times), so
  // that a folder that keeps changing holds no worker of the pool.
  void RefreshLoop(std::stop_token st);
  void PushMetaStatus(const osentity::UserGroupNamespace& ugn, const std::string& ufi);

  FSEventDeps deps_;
  std::shared_ptr<RestoreHolder> restore_;
  mutable std::mutex published_mu_;  // published_
  std::shared_ptr<RestoreHolder> published_;
  std::unique_ptr<MetaEvents> meta_;

  natsasync::JetStream js_;
  std::mutex subs_mu_;
  std::vector<std::unique_ptr<natsasync::PullSubscription>> subs_;
  std::vector<std::jthread> loops_;
  std::atomic<bool> stream_ready_{false};
  std::atomic<uint64_t> raw_handled_{0};
  std::atomic<uint64_t> pull_errors_{0};
  std::stop_source stop_;
  std::mutex sleep_mu_;
  std::condition_variable_any sleep_cv_;

  std::mutex watch_mu_;
  std::map<std::string, std::vector<std::string>> watch_dirs_;

  struct Debounce {
    osentity::UserGroupNamespace ugn;
    std::string ufi;
    std::chrono::steady_clock::time_point next_tick, end;
    bool changed = false;  // a change came since the last notice
  };
  std::mutex refresh_mu_;
  std::condition_variable_any refresh_cv_;
  std::map<std::string, Debounce> refresh_;
  std::jthread refresh_thread_;

  // Background tasks still running (debounces, delayed work) that use this handler.
  std::atomic<int> tasks_{0};
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  void TaskStarted();
  void TaskEnded();
};

}  // namespace tvl::fsevent
