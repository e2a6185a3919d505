#include "core/modules/tvlcore/pkg/coretask/coretask.h"

#include <mutex>

#include "common/osentity/notify.h"
#include "common/task-center/client.h"
#include "core/internal/gateway/files.h"
#include "core/internal/gateway/apps.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/stratafs/sfs/history.h"
#include "core/modules/tvlcore/pkg/stratafs/task/archive.h"
#include "core/modules/tvlcore/pkg/stratafs/task/copy.h"

namespace tvl::core::coretask {
namespace {

std::mutex mu;
natsasync::Connection conn;                       // the connection the client runs on
std::shared_ptr<taskcenter::TaskCenter> client;   // the client started here

}  // namespace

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

Status Init(natsasync::Connection nc) {
  if (!nc) return Err("no message bus connection");
  std::lock_guard lk(mu);
  auto c = taskcenter::Init(nc, std::make_shared<TaskCenter>());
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
    std::lock_guard lk(mu);
    c = client;
  }
  if (c) c->Shutdown(wait);
}

Status AddCronJobs(cron::Scheduler& sched) {
  auto id = sched.AddFunc(stratafs::sfs::kCleanCron, [] { stratafs::sfs::CleanFileHistoryOneWeekAgo(); });
  if (!id) return std::unexpected(id.error());
  return Ok();
}

void StartCron() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto st = AddCronJobs(cron::ProcessScheduler()); !st) log::Errorf("cron: {}", st.error().msg);
  });
}

}  // namespace tvl::core::coretask
