/*
 * Runs the core's task client on the message bus, with the OS service as its store. Init hands the
 * client an adapter and registers the file processors; the adapter then forwards store calls to
 * the gateway and turns progress into notices. As the client starts, the adapter also asks, on a
 * thread of its own, for tasks left by an earlier run to be marked failed. The current client and
 * its connection are shared under one mutex.
 */
#include "core/modules/tvlcore/pkg/coretask/coretask.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/concurrent/sleep.h"
#include "common/osentity/notify.h"
#include "common/task-center/client.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/gateway/files.h"
#include "core/internal/gateway/apps.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/tvlcore/pkg/stratafs/task/archive.h"
#include "core/modules/tvlcore/pkg/stratafs/task/copy.h"

namespace tvl::core::coretask {
namespace {

std::mutex mu;
natsasync::Connection conn;                       // the connection the client runs on
std::shared_ptr<taskcenter::TaskCenter> client;   // the client started here

}  // namespace

// Keep in step with the processors that Init registers: a type missing here would not have its
// interrupted tasks settled at the next start.
std::vector<std::string> OwnTaskTypes() {
  return {std::string(stratafs::task::kTaskTypeSFSCopy), std::string(stratafs::task::kTaskTypeExtract),
          std::string(stratafs::task::kTaskTypeCompress)};
}

TaskCenter::~TaskCenter() {
  // The thread uses this object's options, mutex and condition variable, so it must end before
  // they do. The stop cuts a pause short, but a gateway call under way is waited for.
  if (settle_.joinable()) {
    settle_.request_stop();
    settle_.join();
  }
}

void TaskCenter::HandleInterruptTask() {
  if (opts_.own_types.empty()) return;
  // Taken once and reused by each retry. With a start at 1000 and a retry at 4000, a task claimed
  // at 2500 is still later than the moment sent, so it is not marked.
  const int64_t started = taskcenter::SystemNowMs();
  {
    std::lock_guard lk(settle_mu_);
    // Cleared before the thread exists, so a waiter that comes right after this call cannot see
    // the initial true.
    settled_ = false;
  }
  settle_ = std::jthread([this, started](std::stop_token st) {
    auto pause = opts_.interrupt_retry;
    for (bool logged = false;;) {
      auto n = gateway::InterruptTasks(opts_.own_types, started);
      // Asked again only while the OS service or its store cannot answer yet; any
      // other answer is final.
      const bool again =
          !n && (n.error().code == tarvehttp::kCodeRequestErr || n.error().code == codes::kFail);
      if (n && *n > 0) log::Infof("任务中心: {} 个中断的任务已标记为失败", *n);
      if (!n && !again) log::Errorf("任务中心: 中断的任务未能标记: {}", n.error().msg);
      if (!again) break;
      if (!logged) {
        log::Warnf("任务中心: 中断的任务暂未能标记, 稍后重试: {}", n.error().msg);
        logged = true;
      }
      if (!concurrent::SleepFor(pause, st)) break;
      // With the default options the pauses are 1, 2, 4, 8, 16 and then 30 seconds, as 32 is
      // capped.
      pause = std::min(pause * 2, opts_.interrupt_retry_max);
    }
    std::lock_guard lk(settle_mu_);
    // Set however the loop ended: marked, refused for good or stopped. It means that the asking is
    // over, not that it succeeded.
    settled_ = true;
    settled_cv_.notify_all();
  });
}

bool TaskCenter::WaitInterruptSettled(std::chrono::milliseconds limit) {
  std::unique_lock lk(settle_mu_);
  return settled_cv_.wait_for(lk, limit, [&] { return settled_; });
}

std::vector<taskcenter::TaskDO> TaskCenter::ExtractTasksByType(const std::string& task_type, const std::string& status,
                                                               int64_t limit) {
  return gateway::ExtractTasksByType(task_type, status, limit);
}

void TaskCenter::PublishProgress(const taskcenter::UserGroupNamespace& ugn, int notify_type,
                                 const taskcenter::ProgressRecord& progress) {
  osentity::CommonNotify n;
  n.EventName = std::string(kEventProgress);
  n.Payload = nlohmann::json(progress);
  n.Persist = false;
  Status st = Ok();
  // An unknown notify type sends nothing.
  switch (notify_type) {
    case taskcenter::NotifyUser:
      st = gateway::PublishToUser(ugn.Username, n);
      break;
    case taskcenter::NotifyUGN:
      st = gateway::PublishToUGN(ugn, n);
      break;
    case taskcenter::NotifyAll:
      st = gateway::PublishToAll(n);
      break;
    default:
      return;
  }
  (void)st;  // a lost progress notice is followed by the next one
}

Status TaskCenter::PublishTaskStatusChange(const taskcenter::TaskDO& task, int notify_type) {
  return gateway::PublishTaskStatusChange(task, notify_type);
}

Status TaskCenter::SaveTask(taskcenter::TaskDO& task) { return gateway::SaveTask(task); }

Status TaskCenter::SaveTaskType(const taskcenter::TaskTypeDO& type) { return gateway::SaveTaskType(type); }

Status TaskCenter::UpdateTask(const taskcenter::TaskDO& task, bool persistent) {
  return gateway::UpdateTask(task, persistent);
}

Result<bool> TaskCenter::ClaimTask(const taskcenter::TaskDO& task) { return gateway::ClaimTask(task); }

Status Init(natsasync::Connection nc, std::vector<std::string> more_types) {
  if (!nc) return Err("no message bus connection");
  std::lock_guard lk(mu);
  TaskCenter::Options opts;
  // Added to the default own types, and before the client starts, because the settling at the
  // start reads this list.
  for (auto& t : more_types) opts.own_types.push_back(std::move(t));
  // A copy of the connection is passed, and the globals change only after success, so a failed
  // start leaves the former client and connection in place.
  auto c = taskcenter::Init(nc, std::make_shared<TaskCenter>(std::move(opts)));
  if (!c) return std::unexpected(c.error());
  // The client started before (if any) is replaced and gone: its connection may go too.
  client = *c;
  conn = std::move(nc);
  client->RegisterTaskType(std::make_shared<stratafs::task::SFSCopyTaskProcessor>());
  client->RegisterTaskType(std::make_shared<stratafs::task::UncompressTaskProcessor>());
  client->RegisterTaskType(std::make_shared<stratafs::task::CompressTaskProcessor>());
  return Ok();
}

void Shutdown(std::chrono::milliseconds wait) {
  std::shared_ptr<taskcenter::TaskCenter> c;
  {
    // Only the pointer is copied under the lock. The wait runs outside it, so it does not block
    // Init, and the copy keeps the client alive if Init replaces it meanwhile.
    std::lock_guard lk(mu);
    c = client;
  }
  if (c) c->Shutdown(wait);
}

}  // namespace tvl::core::coretask
