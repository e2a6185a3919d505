// The task-center client: one per process that runs tasks.
//
// It registers task types with their processors, files new tasks, claims waiting
// tasks of its own types (at most the type's limit running at once in this process),
// runs them, obeys the control words on each task's subject and reports every change
// of state to the store (TaskCenterHandler).
//
// Threads: one consumer loop per type, one thread per running task, the message
// client's delivery threads for the wake-up and control subjects. All public methods
// are thread-safe.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/natsasync/bus.h"
#include "common/task-center/handler.h"
#include "common/task-center/processor.h"
#include "common/task-center/task.h"

namespace tvl::taskcenter {

class TaskCenter : public std::enable_shared_from_this<TaskCenter> {
 public:
  struct Options {
    NowFn now = SystemNowMs;  // the clock of start and end times and progress
  };

  // A client on the shared connection (which it keeps open while it lives) with its
  // store: calls the store's HandleInterruptTask once, then subscribes to
  // "tarve_task_center.consumer". An empty connection gives "nats conn is nil".
  static tvl::Result<std::shared_ptr<TaskCenter>> Create(natsasync::Connection nc,
                                                         std::shared_ptr<TaskCenterHandler> store,
                                                         Options opts);
  static tvl::Result<std::shared_ptr<TaskCenter>> Create(natsasync::Connection nc,
                                                         std::shared_ptr<TaskCenterHandler> store) {
    return Create(std::move(nc), std::move(store), Options{});
  }
  ~TaskCenter();
  TaskCenter(const TaskCenter&) = delete;
  TaskCenter& operator=(const TaskCenter&) = delete;

  // Registers a processor's type, replacing an earlier registration; an invalid type
  // (no Config, empty type or name, no operation at all) is ignored silently. Saves
  // the type in the store and starts its consumer loop, in the background.
  void RegisterTaskType(std::shared_ptr<Processor> processor);

  // Files a new task ("waiting", fresh uuid when empty) and wakes the local loop of
  // its type. Errors: "task is empty", "ugn is empty", "taskType is empty", or the
  // store's error.
  tvl::Status RequestTask(std::shared_ptr<TaskDO> task);

  // Publishes the type name on "tarve_task_center.consumer".
  tvl::Status TriggerTaskConsumer(const std::string& task_type);

  // The registered type or processor; "task type not exist" otherwise.
  tvl::Result<TaskTypeDO> GetTaskType(const std::string& task_type) const;
  tvl::Result<std::shared_ptr<Processor>> GetTaskProcessor(const std::string& task_type) const;

  // Stops taking tasks, cancels the contexts of running tasks and waits (bounded by
  // `wait`) for every thread of the client to end. Called by the destructor.
  void Shutdown(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  struct Slots;  // the per-type limit, shared by every loop of the type
  struct Control;
  TaskCenter(natsasync::Connection nc, std::shared_ptr<TaskCenterHandler> store, Options opts);

  // How the claim of a listed task ended.
  enum class Claim {
    kRunning,  // claimed: its run has started
    kLost,     // no longer waiting in the store (cancelled, paused, claimed elsewhere)
    kFailed,   // not claimed: the client is closing or the store could not be asked
  };

  void Wake(const std::string& task_type);
  void ConsumeLoop(const std::string& task_type);
  Claim ClaimAndRun(const std::string& task_type, const TaskDO& stored, const std::shared_ptr<Slots>& slots);
  void RunTask(std::shared_ptr<TaskDO> task, std::shared_ptr<Processor> proc, bool resumed,
               natsSubscription* control, std::shared_ptr<Slots> slots);
  void OnControl(const std::shared_ptr<TaskDO>& task, const std::shared_ptr<Processor>& proc, std::string_view word);
  // Reports the task's state: publishes its progress and status, then records it.
  tvl::Status UpdateTask(TaskDO& task);
  // The claim's report: records "processing" only while the stored task is still
  // waiting (the store's ClaimTask), and publishes only a claim that was won. A won
  // claim opens the task to control words. A crash of the store is an error.
  tvl::Result<bool> ClaimTask(TaskDO& task);
  // Parts of a report, with the task's runtime lock held: gives the task a main
  // progress (total 0) when it has none and stamps it with the task's status, owner
  // and type; then publishes that progress and the status change.
  void StampProgress(TaskDO& task);
  void PublishReport(TaskDO& task, int notify_type);
  void EndFailed(TaskDO& task, std::string err);
  std::shared_ptr<Slots> SlotsOf(const std::string& task_type, int64_t limit);
  template <class F>
  void Spawn(F&& fn);

  static void OnConsumerMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
  static void OnControlMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
  static void OnSubComplete(void* closure);

  natsasync::Connection conn_;
  std::shared_ptr<TaskCenterHandler> store_;
  Options opts_;
  natsSubscription* consumer_sub_ = nullptr;

  mutable std::mutex mu_;
  std::map<std::string, TaskTypeDO> types_;
  std::map<std::string, std::shared_ptr<Processor>> processors_;
  std::set<std::string> running_;      // types whose loop runs
  std::set<std::string> woken_;        // wake-ups that arrived while the loop ran
  std::map<std::string, std::shared_ptr<Slots>> slots_;
  std::set<std::shared_ptr<TaskDO>> active_;  // running tasks
  bool closing_ = false;

  std::mutex threads_mu_;
  std::condition_variable threads_cv_;
  int threads_ = 0;
};

// The process-wide client: Init creates it (on the main thread, before any
// registration) and keeps it; Client() returns it, nullptr before.
tvl::Result<std::shared_ptr<TaskCenter>> Init(natsasync::Connection nc, std::shared_ptr<TaskCenterHandler> store,
                                             TaskCenter::Options opts = {});
std::shared_ptr<TaskCenter> Client();

}  // namespace tvl::taskcenter
